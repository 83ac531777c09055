"""Second generation: an input layer hands on the values fed to it, at its input_bits,
whatever its output_bits says; the layer reading it would be told its output_bits. On
both simulated v2 chips a model whose input layer gives another width is refused with
hw_only, naming the input layer, and without it the host computes the layer as the
unmapped forward does; unset or equal, the program is that of the model without the
key, and the told-layer check finds nothing."""

from v2_chips import PRELUDE


def test_second_generation_input_output_bits_other_than_input_bits_are_left_to_the_host(run_scenario):
    run_scenario(
        PRELUDE,
        """
told = sim.velmo_py_test_told_differences
told.restype = ctypes.py_object
told.argtypes = [ctypes.py_object]

def kind(name, weights_bits):
    # Each maps behind inputs of as many bits as its weights; 4-bit weights need 4-bit
    # outputs on a DepthwiseConv2D and a Dense1D.
    narrow = {} if weights_bits == 8 else {"output_bits": 4}
    if name == "Conv2D":
        return L(core.Conv2D, "x", filters=8, kernel_size=3, kernel_stride=1, padding=1, pool_type=0,
                 weights_bits=weights_bits, activation=1)
    if name == "DepthwiseConv2D":
        return L(core.DepthwiseConv2D, "x", kernel_size=3, kernel_stride=1, padding=1, pool_type=0,
                 weights_bits=weights_bits, activation=1, **narrow)
    return L(core.Dense1D, "x", units=10, weights_bits=weights_bits, activation=1, **narrow)

def model(name, weights_bits, input_bits, **output_bits):
    m = core.Model()
    m.add(L(core.InputData, "in", input_width=8, input_height=8, input_channels=4, input_bits=input_bits,
            **output_bits))
    m.add(kind(name, weights_bits))
    # Weights -1..1 keep the sums of the inputs' high bits apart.
    rng = np.random.default_rng(3)
    weights = m.get_layer("x").variables["weights"]
    m.get_layer("x").variables["weights"] = rng.integers(-1, 2, weights.shape).astype(weights.dtype)
    return m

def names(m):
    return [s.name for s in m.sequences]

def refused(m, chip, message):
    try:
        m._map(chip, True)
    except RuntimeError as error:
        assert str(error) == message, str(error)
    else:
        raise AssertionError("mapped")
    assert m.sequences == [] and all(each.mapping is None for each in m.layers)

rng = np.random.default_rng(17)
x8 = rng.integers(0, 256, (2, 8, 8, 4), dtype=np.uint8)
for name in ("Conv2D", "DepthwiseConv2D", "Dense1D"):
    for chip in chips:
        # Told 4-bit values, fed 8-bit ones (4-bit weights, which 4-bit inputs take).
        # Told 8-bit values, fed 4-bit ones (8-bit weights, which 4-bit inputs refuse).
        for weights_bits, input_bits, output_bits, plain_refusal in (
                (4, 8, 4, None), (8, 4, 8, "Error when mapping layer 'x': Input bits should be >= weights bits.")):
            label = (name, chip, input_bits, output_bits)
            x = x8 if input_bits == 8 else x8 & 15
            refused(model(name, weights_bits, input_bits, output_bits=output_bits), chip,
                    "Error when mapping layer 'in': output_bits should be equal to input_bits: %d (got %d)"
                    % (input_bits, output_bits))
            m = model(name, weights_bits, input_bits, output_bits=output_bits)
            unmapped = m.forward(x)
            if input_bits == 8:
                # The values' high bits count: the host does not read them as 4-bit ones.
                assert not np.array_equal(unmapped, m.forward(x & 15)), label
            m._map(chip, False)
            assert names(m) == ["SW/x"], (label, names(m))
            np.testing.assert_array_equal(m.forward(x), unmapped)
            # The same values declared plainly: mapped, or refused by the layer's own rule.
            plain = model(name, weights_bits, input_bits)
            if plain_refusal:
                refused(plain, chip, plain_refusal)
            else:
                plain._map(chip, True)
                assert names(plain) == ["HW/x"], label
        # Unset or equal: the program of the model without the key, told what the host computes.
        for input_bits, weights_bits in ((8, 8), (4, 4)):
            if input_bits == 4 and name != "Conv2D":
                continue
            plain = model(name, weights_bits, input_bits)
            same = model(name, weights_bits, input_bits, output_bits=input_bits)
            for hw_only in (True, False):
                plain._map(chip, hw_only)
                same._map(chip, hw_only)
                assert names(same) == ["HW/x"], (name, chip, input_bits, names(same))
                assert same.sequences[0].program == plain.sequences[0].program, (name, chip, input_bits)
                assert told(same) == [], (name, chip, input_bits, told(same))
""",
    )
