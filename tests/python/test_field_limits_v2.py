"""Second generation: a layer maps only when the chip computes what the host computes.
Mapped with hw_only=True and hw_only=False on both simulated v2 chips (bench_v2 and
bench_v2_nohrc):
- a convolution without "kernel_stride" or without "activation" is programmed as the
  host computes it (stride 1, no activation): its program is that of the same model
  with those values written out; a transposed convolution, which the chip computes
  with stride 2 only, is refused without stride 2;
- lookup-table entries and activation shifts are refused past the ends of their signed
  fields, with a text that gives the range;
- rules added for what the registers hold are judged after the older rules of the
  layer's type, so that a layer keeps the message those gave (on a chip without HRC, an
  InputConv2D keeps the refusal for the missing component).
All cases run in one fresh interpreter (the device list is built once per process)."""

from v2_chips import PRELUDE


SCENARIO = PRELUDE + """DROP = object()

def entries(base, changes):
    p = dict(base)
    for key, value in changes.items():
        if value is DROP:
            del p[key]
        else:
            p[key] = value
    return p

def conv(name, **changes):
    base = dict(filters=8, kernel_size=3, kernel_stride=1, padding=1, pool_type=0, weights_bits=8, activation=1)
    return L(core.Conv2D, name, **entries(base, changes))

def depthwise(name, **changes):
    base = dict(kernel_size=3, kernel_stride=1, padding=1, pool_type=0, weights_bits=8, activation=1)
    return L(core.DepthwiseConv2D, name, **entries(base, changes))

def tnp(name, depthwise=False, **changes):
    base = dict(fifo_size=2, weights_bits=8, activation=1, output_bits=8)
    if not depthwise:
        base["filters"] = 8
    return L(core.DepthwiseBufferTempConv if depthwise else core.BufferTempConv, name, **entries(base, changes))

def with_weights(m):
    for layer in m.layers:
        variables = layer.variables
        if "weights" in variables.names:
            variables["weights"] = np.ones(variables["weights"].shape, variables["weights"].dtype)
    return m

def model(width, height, channels, *layers):
    m = core.Model()
    m.add(L(core.InputData, "in", input_width=width, input_height=height, input_channels=channels, input_bits=8))
    for layer in layers:
        m.add(layer)
    return with_weights(m)

def input_conv(width, kernel, **changes):
    base = dict(input_width=width, input_height=54, input_channels=3, kernel_size=kernel, kernel_stride=1, padding=0,
                filters=8, weights_bits=8, pool_type=0, pool_size=1, pool_stride=1, activation=1, output_bits=8)
    return with_weights(core.Model([L(core.InputConv2D, "ic", **entries(base, changes))]))

def lut(m, name, entry=None, shift=None):
    variables = m.get_layer(name).variables
    if entry is not None:
        table = np.zeros(2048, np.int32)
        table[5] = entry
        variables["lut_values"] = table
    if shift is not None:
        shifts = np.zeros(variables["activation_shift"].shape, np.int8)
        shifts[0] = shift
        variables["activation_shift"] = shifts
    return m

def lut_conv(entry=None, shift=None, **changes):
    return lut(model(8, 8, 3, conv("a", activation=2, **changes), conv("b")), "a", entry, shift)

# Pairs of models: the first leaves a parameter out, the second writes out the value the
# host takes for it. Both must map to the same program.
PAIRS = {
    "Conv2D without kernel_stride": lambda stride: model(8, 8, 3, conv("a", kernel_stride=stride), conv("b")),
    "Conv2D without kernel_stride, max pooling": lambda stride: model(
        8, 8, 3, conv("a", kernel_stride=stride, pool_type=1, pool_size=2), conv("b")),
    "DepthwiseConv2D without kernel_stride": lambda stride: model(
        8, 8, 8, conv("a"), depthwise("d", kernel_stride=stride), conv("b")),
    "DepthwiseConv2D without kernel_stride, max pooling": lambda stride: model(
        8, 8, 8, conv("a"), depthwise("d", kernel_stride=stride, pool_type=1, pool_size=2), conv("b")),
    "Conv2D without activation": lambda act: model(8, 8, 3, conv("a", activation=act, output_bits=8), conv("b")),
    "DepthwiseConv2D without activation": lambda act: model(
        8, 8, 8, conv("a"), depthwise("d", activation=act, output_bits=8), conv("b")),
    "BufferTempConv without activation": lambda act: model(4, 4, 8, tnp("t", activation=act)),
    "DepthwiseBufferTempConv without activation": lambda act: model(4, 4, 8, tnp("t", True, activation=act)),
}
WRITTEN_OUT = {"kernel_stride": 1, "activation": 0}

def transposed(depthwise, **changes):
    base = dict(kernel_size=3, kernel_stride=2, padding=1, weights_bits=8, activation=1)
    if not depthwise:
        base["filters"] = 8
    kind = core.DepthwiseConv2DTranspose if depthwise else core.Conv2DTranspose
    return model(8, 8, 8, conv("a"), L(kind, "t", **entries(base, changes)))

MODELS = {
    # An explicit stride is still read: with pooling it is refused, alone it maps to a
    # program of its own.
    "Conv2D kernel_stride 2, max pooling": lambda: model(
        8, 8, 3, conv("a", kernel_stride=2, pool_type=1, pool_size=2), conv("b")),
    # A transposed CNP doubles its input: the layer must have stride 2, which a missing
    # stride (taken as 1) is not.
    "Conv2DTranspose kernel_stride 2": lambda: transposed(False),
    "Conv2DTranspose kernel_stride 1": lambda: transposed(False, kernel_stride=1),
    "Conv2DTranspose without kernel_stride": lambda: transposed(False, kernel_stride=DROP),
    "DepthwiseConv2DTranspose kernel_stride 2": lambda: transposed(True),
    "DepthwiseConv2DTranspose without kernel_stride": lambda: transposed(True, kernel_stride=DROP),
    "lut entry 8191": lambda: lut_conv(entry=8191),
    "lut entry -8192": lambda: lut_conv(entry=-8192),
    "lut entry 8192": lambda: lut_conv(entry=8192),
    "lut entry -8193": lambda: lut_conv(entry=-8193),
    "activation shift 31": lambda: lut_conv(shift=31),
    "activation shift -32": lambda: lut_conv(shift=-32),
    "activation shift 32": lambda: lut_conv(shift=32),
    "activation shift -33": lambda: lut_conv(shift=-33),
    "lut entry 8192, kernel 4": lambda: lut_conv(entry=8192, kernel_size=4),
    "input conv lut entry 8192": lambda: lut(input_conv(16, 3, activation=2, padding=1), "ic", entry=8192),
    "input conv 5x5 on 5 wide": lambda: input_conv(5, 5),
    "input conv 2 channels, no activation": lambda: input_conv(16, 3, input_channels=2, activation=0),
    "pool type 3, kernel 4": lambda: model(8, 8, 3, conv("a", pool_type=3, kernel_size=4), conv("b")),
    "BufferTempConv 2048 channels, 4-bit weights": lambda: model(8, 2, 2048, tnp("t", fifo_size=0, weights_bits=4)),
}

def program(m):
    return [bytes(s.program) for s in m.sequences]

outcomes = {name: map_on_every_chip(make) for name, make in MODELS.items()}
for name, make in PAIRS.items():
    key = "kernel_stride" if "kernel_stride" in name else "activation"
    results = map_on_every_chip(lambda: make(DROP))
    same = []
    for chip in chips:
        left_out, written_out = make(DROP), make(WRITTEN_OUT[key])
        left_out._map(chip, True)
        written_out._map(chip, True)
        same.append(program(left_out) == program(written_out))
    outcomes[name] = (results, same)
# The comparison above can tell programs apart: stride 2 is programmed otherwise.
strided = []
for chip in chips:
    one, two = PAIRS["Conv2D without kernel_stride"](1), PAIRS["Conv2D without kernel_stride"](2)
    one._map(chip, True)
    two._map(chip, True)
    strided.append(program(one) != program(two))
outcomes["stride 2 programs differ"] = strided
print(repr(outcomes))
"""

NO_HRC = ("RuntimeError", "Error when mapping layer 'ic': Layer should be mapped on HRC but the device does not have "
          "this hardware component.")
LUT_ENTRY = ("lut_values should only contain signed values that use no more than 14 bit (-8192 to 8191), 15 "
             "detected")
ACTIVATION_SHIFT = ("activation_shift should only contain signed values that use no more than 6 bit (-32 to 31), "
                    "7 detected")

def host(name, layer_type):
    """Without hw_only, a refused layer of a type the host's software forward does not cover."""
    return ("RuntimeError: Model: layer '" + name + "' is left to the host, which cannot compute it: software forward: "
            "layer '" + name + "' of type " + layer_type + " is not implemented by the runtime stand-in")


def host_lut(name, layer_type):
    """Without hw_only, a refused layer with a lookup-table activation, which the host's
    software forward does not compute."""
    return ("RuntimeError: Model: layer '" + name + "' is left to the host, which cannot compute it: software forward: "
            "layer '" + name + "' of type " + layer_type + " has a lookup-table activation, which the runtime "
            "stand-in does not implement")


def refused(name, text):
    return ("RuntimeError", "Error when mapping layer '" + name + "': " + text)


def both(strict, relaxed="mapped"):
    """The same outcome on bench_v2 and on bench_v2_nohrc."""
    return [(strict, relaxed)] * 2


# Per model, per chip (bench_v2, bench_v2_nohrc): what map(hw_only=True) gives, and what
# map(hw_only=False) gives.
EXPECTED = {
    "Conv2D kernel_stride 2, max pooling": both(refused("a", "The CNP cannot support both pooling and stride.")),
    "Conv2DTranspose kernel_stride 2": both(("mapped", ["HW/a-t"])),
    "Conv2DTranspose kernel_stride 1": both(refused("t", "Kernel stride must be 2"), host("t", "Conv2DTranspose")),
    "Conv2DTranspose without kernel_stride": both(refused("t", "Kernel stride must be 2"), host("t", "Conv2DTranspose")),
    "DepthwiseConv2DTranspose kernel_stride 2": both(("mapped", ["HW/a-t"])),
    "DepthwiseConv2DTranspose without kernel_stride": both(refused("t", "Kernel stride must be 2"), host("t", "DepthwiseConv2DTranspose")),
    "lut entry 8191": both(("mapped", ["HW/a-b"])),
    "lut entry -8192": both(("mapped", ["HW/a-b"])),
    "lut entry 8192": both(refused("a", LUT_ENTRY), host_lut("a", "Conv2D")),
    "lut entry -8193": both(refused("a", LUT_ENTRY), host_lut("a", "Conv2D")),
    "activation shift 31": both(("mapped", ["HW/a-b"])),
    "activation shift -32": both(("mapped", ["HW/a-b"])),
    "activation shift 32": both(refused("a", ACTIVATION_SHIFT), host_lut("a", "Conv2D")),
    "activation shift -33": both(refused("a", ACTIVATION_SHIFT), host_lut("a", "Conv2D")),
    # The values are judged after the rules of the layer's type.
    "lut entry 8192, kernel 4": both(refused("a", "Kernel size must be 1, 3, 5 or 7"), host_lut("a", "Conv2D")),
    "input conv lut entry 8192": [(refused("ic", LUT_ENTRY), host_lut("ic", "InputConv2D")), (NO_HRC, host_lut("ic", "InputConv2D"))],
    # A Valid 5 x 5 kernel leaves one column of a 5-wide input (a 7 x 7 kernel none: such
    # a layer is refused when it is added, see test_model.py).
    "input conv 5x5 on 5 wide": [(("mapped", ["HW/ic"]), "mapped"), (NO_HRC, "mapped")],
    "input conv 2 channels, no activation": both(
        refused("ic", "The first convolutional layer of a model can only be mapped if its activations are enabled")),
    "pool type 3, kernel 4": both(refused("a", "Kernel size must be 1, 3, 5 or 7")),
    "BufferTempConv 2048 channels, 4-bit weights": both(refused("t", "Only 8-bit weights are supported."),
                                                        host("t", "BufferTempConv")),
}

# Models without "kernel_stride" or "activation" map on both chips, with and without
# hw_only, to the program of the model with stride 1 or without activation written out.
PAIRS = {
    "Conv2D without kernel_stride": ["HW/a-b"],
    "Conv2D without kernel_stride, max pooling": ["HW/a-b"],
    "DepthwiseConv2D without kernel_stride": ["HW/a-b"],
    "DepthwiseConv2D without kernel_stride, max pooling": ["HW/a-b"],
    "Conv2D without activation": ["HW/a-b"],
    "DepthwiseConv2D without activation": ["HW/a-b"],
    "BufferTempConv without activation": ["HW/t"],
    "DepthwiseBufferTempConv without activation": ["HW/t"],
}


def test_second_generation_field_limits(run_isolated):
    outcomes = eval(run_isolated(SCENARIO).strip().splitlines()[-1])
    assert set(outcomes) == set(EXPECTED) | set(PAIRS) | {"stride 2 programs differ"}
    for name, per_chip in EXPECTED.items():
        for (got_strict, got_relaxed), (strict, relaxed) in zip(outcomes[name], per_chip, strict=True):
            assert got_strict == strict, name
            assert got_relaxed == relaxed, name
    for name, sequences in PAIRS.items():
        results, same_program = outcomes[name]
        assert results == both(("mapped", sequences)), name
        assert same_program == [True, True], name
    assert outcomes["stride 2 programs differ"] == [True, True]
