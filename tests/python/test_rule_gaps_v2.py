"""Second generation: what the rules accept, the chip is programmed with. Each model
below once passed the rules and then failed while its layers were programmed (or
crashed in the mapping); mapped with hw_only=True on both simulated v2 chips it is now
refused by a rule that names the layer, or it maps. The rule refusals are statuses:
with hw_only=False the same models map. All cases run in one fresh interpreter (the
device list is built once per process)."""

from v2_chips import PRELUDE


SCENARIO = PRELUDE + """
def conv(name, kernel=3, **entries):
    p = dict(filters=8, kernel_size=kernel, kernel_stride=1, padding=1, pool_type=0, weights_bits=8, activation=1)
    p.update(entries)
    return L(core.Conv2D, name, **p)

def tnp(name, depthwise=False, **entries):
    p = dict(fifo_size=2, weights_bits=8, activation=1, output_bits=8)
    if not depthwise:
        p["filters"] = 8
    p.update(entries)
    return L(core.DepthwiseBufferTempConv if depthwise else core.BufferTempConv, name, **p)

def model(width, height, channels, *items):
    m = core.Model()
    m.add(L(core.InputData, "in", input_width=width, input_height=height, input_channels=channels, input_bits=8))
    for item, inbound in items:
        m.add(item, [m.get_layer(name) for name in inbound or ()])
    for layer in m.layers:
        variables = layer.variables
        if "weights" in variables.names:
            variables["weights"] = np.ones(variables["weights"].shape, variables["weights"].dtype)
    return m

def shared_merge(r_kernel):
    # a -> b -> m = Add(b, a) -> c, nobody reads c; r reads m.
    return model(8, 8, 3, (conv("a"), None), (conv("b"), None), (L(core.Add, "m"), ["b", "a"]),
                 (conv("c"), None), (conv("r", r_kernel), ["m"]))

def lut_model(entry):
    m = model(8, 8, 3, (conv("a", activation=2), None), (conv("b"), None))
    table = np.zeros(2048, np.int32)
    table[5] = entry
    m.get_layer("a").variables["lut_values"] = table
    return m

MODELS = {
    "shared merge, r refused": lambda: shared_merge(4),
    "shared merge": lambda: shared_merge(3),
    "unread concatenate": lambda: model(8, 8, 3, (conv("conv1"), None),
                                        (L(core.Concatenate, "cat"), ["conv1", "in"]),
                                        (conv("conv3"), ["conv1"]), (conv("conv5"), None)),
    "fifo 15": lambda: model(4, 4, 8, (tnp("t", fifo_size=15), None)),
    "depthwise fifo 13": lambda: model(4, 4, 8, (tnp("t", depthwise=True, fifo_size=13), None)),
    "fifo 0": lambda: model(4, 4, 8, (tnp("t", fifo_size=0), None)),
    "depthwise fifo 0": lambda: model(4, 4, 8, (tnp("t", depthwise=True, fifo_size=0), None)),
    "fifo 1": lambda: model(4, 4, 8, (tnp("t", fifo_size=1), None)),
    "depthwise fifo 1": lambda: model(4, 4, 8, (tnp("t", depthwise=True, fifo_size=1), None)),
    "2048 channels": lambda: model(8, 2, 2048, (tnp("t", fifo_size=1), None)),
    "lut entry 8192": lambda: lut_model(8192),
    "dense after a TNP-B": lambda: model(33, 31, 2, (tnp("t", depthwise=True, fifo_size=1), None),
                                         (L(core.Dense1D, "d", units=100, weights_bits=8, activation=0,
                                            output_bits=28), None)),
    "pool type 3": lambda: model(8, 8, 3, (conv("a", pool_type=3), None), (conv("b"), None)),
    "dense2d last": lambda: model(8, 8, 3, (conv("a"), None), (L(core.Dense2D, "d", units=4), None)),
    "16-bit add last": lambda: model(8, 8, 3, (conv("a"), None), (conv("b"), None),
                                     (L(core.Add, "add", output_bits=16), ["b", "a"])),
}

outcomes = {name: map_on_every_chip(make) for name, make in MODELS.items()}
print(repr(outcomes))
"""

SKIP = "A layer that feeds a skip connection must also feed a layer of the same sequence."
# Without hw_only a refused TNP-B layer, or one with a lookup-table activation, is left
# to the host, whose software forward does not cover it.
HOST = ("RuntimeError: Model: layer '{0}' is left to the host, which cannot compute it: software forward: layer "
        "'{0}' of type {1} is not implemented by the runtime stand-in")
HOST_LUT = ("RuntimeError: Model: layer '{0}' is left to the host, which cannot compute it: software forward: layer "
            "'{0}' of type {1} has a lookup-table activation, which the runtime stand-in does not implement")


class PerChip(tuple):
    """What map(hw_only=True) gives on bench_v2 and on bench_v2_nohrc, where they differ."""

    def __new__(cls, *outcomes):
        return super().__new__(cls, outcomes)


# Per model: what map(hw_only=True) gives on both chips, and whether map(hw_only=False)
# maps (None: not asserted).
EXPECTED = {
    # The shared merge once failed programming c ("Cannot use P2P OUT mode for multiple
    # NPs"): c passes m on to r through a skip-DMA store, and its own output, read by no
    # layer of the sequence, would leave it point to point as well.
    "shared merge, r refused": (("RuntimeError", "Error when mapping layer 'r': Kernel size must be 1, 3, 5 or 7"),
                                "mapped"),
    "shared merge": (("RuntimeError", "Error when mapping layer 'c': " + SKIP), "mapped"),
    # Once an IndexError: a Concatenate no layer reads.
    "unread concatenate": (("RuntimeError", "Error when mapping layer 'cat': Must be followed by a merge layer."),
                           "mapped"),
    # The TNP-B registers hold the FIFO size and the size plus one in 4 bits; a depthwise
    # channel's weight word 12 taps; a standard NP counts its channels in 11 bits.
    "fifo 15": (("RuntimeError", "Error when mapping layer 't': The maximum FIFO size is 14 (got 15)"),
                HOST.format('t', 'BufferTempConv')),
    "depthwise fifo 13": (("RuntimeError", "Error when mapping layer 't': The maximum FIFO size is 12 (got 13)"),
                          HOST.format('t', 'DepthwiseBufferTempConv')),
    # The layer counts a FIFO size of 0 as 1 (one weight row), which the registers'
    # depth 0 would not hold.
    "fifo 0": (("RuntimeError", "Error when mapping layer 't': The minimum FIFO size is 1 (got 0)"),
               HOST.format('t', 'BufferTempConv')),
    "depthwise fifo 0": (("RuntimeError", "Error when mapping layer 't': The minimum FIFO size is 1 (got 0)"),
                         HOST.format('t', 'DepthwiseBufferTempConv')),
    "fifo 1": (("mapped", ["HW/t"]), "mapped"),
    "depthwise fifo 1": (("mapped", ["HW/t"]), "mapped"),
    "2048 channels": (("RuntimeError",
                       "Error when mapping layer 't': The maximum input channel value is 2047 (got 2048)"),
                      HOST.format('t', 'BufferTempConv')),
    # Table entries are signed 14-bit fields ("... cannot fit in a 14 bits signed
    # integer" while programming).
    "lut entry 8192": (("RuntimeError", "Error when mapping layer 'a': lut_values should only contain signed values "
                        "that use no more than 14 bit (-8192 to 8191), 15 detected"), HOST_LUT.format('a', 'Conv2D')),
    # Once "Unsupported padding.": no padded layout holds d's input, so d starts a
    # sequence of its own and reads its input flat; its memory is now counted so.
    "dense after a TNP-B": (("mapped", ["HW/t", "HW/d"]), "mapped"),
    # Pooling types other than none, max and average once passed the rules and then
    # failed programming ("LayerParams: no key 'pool_size'").
    "pool type 3": (("RuntimeError", "Error when mapping layer 'a': Unsupported pooling type. The pooling type should "
                     "be 0 (none), 1 (max) or 2 (average). 3 given."), "mapped"),
    # The last-layer rule reads the output scales of a last layer without activation and
    # with more than 8 output bits, and throws for a layer without them ("Variables: no
    # variable 'output_scales'"); the layer's own rules refuse it, and that refusal is
    # the answer.
    "dense2d last": (("RuntimeError", "Error when mapping layer 'd': Unsupported layer type on v2."), None),
    "16-bit add last": (("RuntimeError", "Error when mapping layer 'add': Output must be 8-bit."), "mapped"),
}


def test_hardware_only_map_gives_the_rule_message(run_isolated):
    outcomes = eval(run_isolated(SCENARIO).strip().splitlines()[-1])
    assert set(outcomes) == set(EXPECTED)
    for name, (strict, relaxed) in EXPECTED.items():
        per_chip = strict if isinstance(strict, PerChip) else (strict,) * len(outcomes[name])
        for (got_strict, got_relaxed), chip_strict in zip(outcomes[name], per_chip, strict=True):
            assert got_strict == chip_strict, name
            if relaxed is not None:
                assert got_relaxed == relaxed, name
