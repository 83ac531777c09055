"""First generation: the chip stores each activation step in sixteenths (lround(16 x
step)), and the host computes with the step so stored. For every layer kind that stores
steps so (the HRC's input convolution, the CNP's convolutions, the FNP's dense layer,
learning or not), on duet_v1, a step and the step the chip stores for it (8.03 and 8.0,
2.03 and 2.0, 1.03 and 1.0) give the same unmapped forward and, mapped with hw_only True
and False, the same sequences, the same program bytes and mapped forwards equal to the
documented run; a layer that a rule leaves to the host computes there as unmapped. With
the float step the host's outputs differed wherever the quotient crossed an integer
(for 8.03 against 8.0: every accumulator that is a positive multiple of 8). All cases run
in one fresh interpreter (the device list is built once per process)."""

from chip_prelude import prelude

SCENARIO = prelude("duet_v1") + """chip = dict(chips)["duet_v1"]

STEM = dict(input_width=32, input_height=32, input_channels=1, kernel_width=7, kernel_height=7, stride_x=3,
            stride_y=3, padding=1, filters=96, weights_bits=8, padding_value=0, pool_type=0, activation=1, act_bits=4)
CONV = dict(filters=8, kernel_width=3, kernel_height=3, stride_x=1, stride_y=1, padding=1, weights_bits=2,
            pool_type=0, activation=1, act_bits=4)

def with_input(layer, width, height, channels):
    m = core.Model()
    m.add(L(core.InputData, "in", input_width=width, input_height=height, input_channels=channels, input_bits=4))
    m.add(layer)
    return ones(m)

def learning():
    # 64 inputs, 16 neurons of 8 unit weights each (neuron n reads inputs 5n + 3k mod 64).
    m = core.Model()
    m.add(L(core.InputData, "in", input_width=1, input_height=1, input_channels=64, input_bits=4))
    m.add(L(core.FullyConnected, "s", units=16, weights_bits=1, activation=1, act_bits=4))
    weights = np.zeros((64, 16), np.int8)
    for n in range(16):
        for k in range(8):
            weights[(5 * n + 3 * k) % 64, n] = 1
    m.get_layer("s").variables["weights"] = weights
    m.compile(core.VelmoUnsupervised(num_weights=8, num_classes=2))
    return m

# Per case: the model maker (its layer "s" takes the step), the layer's parameters (which
# the chip's answer depends on) and the sample's largest value (small enough that most
# outputs stay below the top of 4 bits). KINDS gives the type names that differ from
# the case's name.
CASES = {
    "InputConvolutional": (lambda: ones(core.Model([L(core.InputConvolutional, "s", **STEM)])), STEM, 2),
    "Convolutional": (lambda: with_input(L(core.Convolutional, "s", **CONV), 8, 8, 8), CONV, 1),
    "SeparableConvolutional": (lambda: with_input(L(core.SeparableConvolutional, "s", **CONV), 8, 8, 8), CONV, 1),
    "FullyConnected": (lambda: with_input(L(core.FullyConnected, "s", units=16, weights_bits=2, activation=1,
                                            act_bits=4), 1, 1, 64), dict(activation=1, act_bits=4), 1),
    "learning FullyConnected": (learning, dict(activation=1, act_bits=4), 1),
    # Pool type 3 is refused: without hw_only the layer runs on the host.
    "Convolutional, pool type 3": (lambda: with_input(L(core.Convolutional, "s", **dict(CONV, pool_type=3)), 8, 8, 8),
                                   CONV, 1),
}
KINDS = {"learning FullyConnected": "FullyConnected", "Convolutional, pool type 3": "Convolutional"}

def with_step(make, step):
    m = make()
    variables = m.get_layer("s").variables
    variables["act_step"] = np.full(variables["act_step"].shape, step, np.float32)
    return m

def mapped(make, step, hw_only, x, kind, params):
    # The sequences, the programs, and whether the mapped forward is the documented run:
    # the chip's answer for a hardware sequence, the host's (the unmapped forward) for a
    # software one; or the map's refusal.
    m = with_step(make, step)
    try:
        m._map(chip, hw_only)
    except Exception as error:
        return "%s: %s" % (type(error).__name__, error), None, None
    names = " ".join(s.name for s in m.sequences)
    if names.startswith("HW/"):
        documented = graphs.chip_output(x, m.get_layer("s"), kind, params)
    else:
        documented = with_step(make, step).forward(x)
    return names, [s.program for s in m.sequences], bool(np.array_equal(m.forward(x), documented))

outcomes = {}
for name, (make, params, top) in CASES.items():
    kind = KINDS.get(name, name)
    for step, stored in ((8.03, 8.0), (2.03, 2.0), (1.03, 1.0)):
        dims = make().layers[0].input_dims
        x = np.random.default_rng(3).integers(0, top + 1, (8, dims[1], dims[0], dims[2]), dtype=np.uint8)
        row = [bool(np.array_equal(with_step(make, step).forward(x), with_step(make, stored).forward(x)))]
        for hw_only in (True, False):
            names, programs, documented = mapped(make, step, hw_only, x, kind, params)
            _, stored_programs, _ = mapped(make, stored, hw_only, x, kind, params)
            row.append((names, programs == stored_programs, documented))
        outcomes[(name, step)] = tuple(row)
print(repr(outcomes))
"""

POOL_TYPE = ("RuntimeError: Error when mapping layer 's': Unsupported pooling type. The pooling type should be 0 "
             "(none), 1 (max) or 2 (average). 3 given.")

# Per case, for each step: the unmapped forwards of the step and of the step stored are
# equal; with hw_only True and False, the sequences (or the refusal), whether both
# steps give the same programs, and whether the mapped forward is the documented run.
EXPECTED = {
    "InputConvolutional": ("HW/s", "HW/s"),
    "Convolutional": ("HW/s", "HW/s"),
    "SeparableConvolutional": ("HW/s", "HW/s"),
    "FullyConnected": ("HW/s", "HW/s"),
    "learning FullyConnected": ("HW/s", "HW/s"),
    "Convolutional, pool type 3": (POOL_TYPE, "SW/s"),
}


def expected_row(strict, relaxed):
    def mapped(names):
        return (names, True, None) if names.startswith("RuntimeError") else (names, True, True)
    return (True, mapped(strict), mapped(relaxed))


def test_the_host_computes_with_the_step_the_chip_stores(run_isolated):
    outcomes = eval(run_isolated(SCENARIO).strip().splitlines()[-1])
    assert {name for name, _ in outcomes} == set(EXPECTED)
    for (name, step), got in outcomes.items():
        assert got == expected_row(*EXPECTED[name]), (name, step)
