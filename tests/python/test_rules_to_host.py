"""Layers that the chip would compute otherwise than the host are refused by a rule that
names them, and with hw_only=False they run on the host:
- first generation (duet_v1, halvo_v2_soc, tz318_v1_flash): an input convolution whose
  padding is neither Valid (0) nor Same (1), which the layer computes as Valid and the
  HRC as Same, or which leaves it no output, or with max pooling fewer than 2 pooled
  rows; a convolution that an older rule refuses keeps that rule's message when a newer
  one (the pool type) refuses it too; a max-pooled layer read outside its run, which
  cannot end it, stays inside it (the host computes its output for the readers
  outside), and one that no run can hold is named;
- second generation (bench_v2): a transposed convolution with pooling, which the CNP's
  transposed mode does not do; an Add channel whose input shifts are both above 0,
  which the merge byte cannot tell from the shifts less their minimum (its program was
  that of another Add); an input convolution with stride 0, which the layer computes as
  stride 1 and the HRC's registers would hold as 0; a Conv2D or DepthwiseConv2D
  striding by more than 2, which the CNP's one stride bit cannot say.
With hw_only=False the refused layer runs on the host, and the mapped model's forward
equals the unmapped one (the runtime stand-in computes no transposed convolution on the
host: the map then says so). All cases run in one fresh interpreter (the device list is
built once per process)."""

from chip_prelude import prelude

SCENARIO = prelude("bench_v2", "duet_v1", "halvo_v2_soc", "tz318_v1_flash") + f"""chips = dict(chips)

# 7x7 kernel, strides 3, 96 filters on one channel, no pooling.
STEM = dict(input_channels=1, kernel_width=7, kernel_height=7, stride_x=3, stride_y=3, filters=96, weights_bits=8,
            padding_value=0, pool_type=0, activation=1, act_bits=4)

def stem(width, height, padding):
    return ones(core.Model([L(core.InputConvolutional, "stem", input_width=width, input_height=height,
                              padding=padding, **STEM)]))

CONV = dict(filters=8, kernel_width=3, kernel_height=3, stride_x=1, stride_y=1, padding=1, weights_bits=2,
            pool_type=0, activation=1, act_bits=4)

def conv(threshold=None, weight=None, **entries):
    m = core.Model()
    m.add(L(core.InputData, "in", input_width=8, input_height=8, input_channels=3, input_bits=4))
    m.add(L(core.Convolutional, "a", **dict(CONV, **entries)))
    variables = ones(m).get_layer("a").variables
    if threshold is not None:
        values = np.array(variables["threshold"])
        values.reshape(-1)[0] = threshold
        variables["threshold"] = values
    if weight is not None:
        values = np.array(variables["weights"])
        values.reshape(-1)[-1] = weight
        variables["weights"] = values
    return m

def transposed(kind, then_conv=False, **pooling):
    m = core.Model()
    m.add(L(core.InputData, "in", input_width=8, input_height=8, input_channels=4, input_bits=8))
    p = dict(kernel_size=3, kernel_stride=2, weights_bits=8, activation=1, **pooling)
    if kind is core.Conv2DTranspose:
        p["filters"] = 4
    m.add(L(kind, "t", **p))
    if then_conv:
        m.add(L(core.Conv2D, "c", filters=4, kernel_size=3, kernel_stride=1, padding=1, pool_type=0, weights_bits=8,
                activation=1))
    return ones(m)

POOLED = dict(CONV, pool_type=1, pooling_width=2, pooling_height=2)

def fan_point(reader_of_c2_feeds_output=False):
    # in -> c1 -> c2 (max pooling) -> c3 -> ... -> c6; b7 reads c2; b8 reads c6, or b7;
    # fc9 reads b8.
    m = core.Model()
    m.add(L(core.InputData, "in", input_width=8, input_height=8, input_channels=3, input_bits=4))
    m.add(L(core.Convolutional, "c1", **CONV))
    m.add(L(core.Convolutional, "c2", **POOLED))
    for name in ("c3", "c4", "c5", "c6"):
        m.add(L(core.Convolutional, name, **CONV))
    m.add(L(core.Convolutional, "b7", **CONV), [m.get_layer("c2")])
    m.add(L(core.Convolutional, "b8", **CONV), [m.get_layer("b7" if reader_of_c2_feeds_output else "c6")])
    m.add(L(core.FullyConnected, "fc9", units=4, weights_bits=2, activation=1, act_bits=4))
    return ones(m)

def unplaceable_pooled():
    # c2 (max pooling) is followed by b3, which reads c1, not c2.
    m = core.Model()
    m.add(L(core.InputData, "in", input_width=8, input_height=8, input_channels=3, input_bits=4))
    m.add(L(core.Convolutional, "c1", **CONV))
    m.add(L(core.Convolutional, "c2", **POOLED))
    m.add(L(core.Convolutional, "b3", **CONV), [m.get_layer("c1")])
    m.add(L(core.Convolutional, "c4", **CONV), [m.get_layer("c2")])
    return ones(m)

def pooled_stem(stride_y):
    # 3 x 3 kernel on 16 x 5, 2 x 2 max pooling: stride 2 gives 3 rows, then 2; stride 3,
    # 2 rows, then 1.
    return ones(core.Model([L(core.InputConvolutional, "stem", input_width=16, input_height=5, input_channels=1,
                              kernel_width=3, kernel_height=3, stride_x=1, stride_y=stride_y, padding=1, filters=8,
                              weights_bits=8, padding_value=0, pool_type=1, pooling_width=2, pooling_height=2,
                              activation=1, act_bits=4)]))

def strided(kind, stride, activation=1):
    m = core.Model()
    m.add(L(core.InputData, "in", input_width=12, input_height=12, input_channels=4, input_bits=8))
    p = dict(kernel_size=3, kernel_stride=stride, padding=1, pool_type=0, weights_bits=8, activation=activation)
    if kind is core.Conv2D:
        p["filters"] = 4
    m.add(L(kind, "c", **p))
    return ones(m)

# in (8 x 8 x 4) -> x -> y -> add(y, x) -> z, every channel of the Add with the shifts
# (a, b, o).
def add(a, b, o):
    def conv(name):
        return L(core.Conv2D, name, filters=4, kernel_size=3, kernel_stride=1, padding=1, pool_type=0, weights_bits=8,
                 activation=1)
    m = core.Model()
    m.add(L(core.InputData, "in", input_width=8, input_height=8, input_channels=4, input_bits=8))
    m.add(conv("x"))
    m.add(conv("y"))
    m.add(L(core.Add, "add"), [m.get_layer("y"), m.get_layer("x")])
    m.add(conv("z"))
    variables = ones(m).get_layer("add").variables
    variables["a_shift"] = np.full(4, a, np.uint8)
    variables["b_shift"] = np.full(4, b, np.uint8)
    variables["output_shift"] = np.full(4, o, np.int8)
    return m

def input_conv(stride):
    return ones(core.Model([L(core.InputConv2D, "ic", input_width=16, input_height=16, input_channels=3, kernel_size=3,
                              kernel_stride=stride, padding=1, filters=8, weights_bits=8, pool_type=0, pool_size=0,
                              pool_stride=0, activation=1, output_bits=8)]))

V1 = ("duet_v1", "halvo_v2_soc", "tz318_v1_flash")
V2 = ("bench_v2",)
MODELS = {{
    # 16 x 16: 4 x 4 outputs computed as Valid.
    "input convolution, valid": (V1, lambda: stem(16, 16, 0)),
    "input convolution, same": (V1, lambda: stem(16, 16, 1)),
    "input convolution, padding 2": (V1, lambda: stem(16, 16, 2)),
    "input convolution, padding -1": (V1, lambda: stem(16, 16, -1)),
    # 52 x 6: computed as Valid, six rows would leave a 7 x 7 kernel no output (refused
    # when added, see test_model.py).
    "input convolution 52 x 6, same": (V1, lambda: stem(52, 6, 1)),
    # The pool type comes after the threshold and weight rules.
    "pool type 3": (V1, lambda: conv(pool_type=3)),
    "pool type 3, threshold 600000": (V1, lambda: conv(600000, pool_type=3)),
    "threshold 524287": (V1, lambda: conv(524287)),
    "pool type 3, 2-bit weight 2": (V1, lambda: conv(weight=2, pool_type=3)),
    "2-bit weight 1": (V1, lambda: conv(weight=1)),
    # A max-pooled layer read outside its run cannot end it: the run goes on past it.
    "max-pooled fan point, b7 a dead end": (V1, lambda: fan_point()),
    "max-pooled fan point, b7 feeds the output": (V1, lambda: fan_point(True)),
    "max-pooled layer no run can hold": (V1, unplaceable_pooled),
    # The pooled rows, read through the layer's output shape.
    "input convolution, two pooled rows": (V1, lambda: pooled_stem(2)),
    "input convolution, one pooled row": (V1, lambda: pooled_stem(3)),
    # The CNP strides by 1 or 2.
    "Conv2D, stride 2": (V2, lambda: strided(core.Conv2D, 2)),
    "Conv2D, stride 3": (V2, lambda: strided(core.Conv2D, 3)),
    "Conv2D, stride 12": (V2, lambda: strided(core.Conv2D, 12)),
    "Conv2D, stride 0": (V2, lambda: strided(core.Conv2D, 0)),
    "DepthwiseConv2D, stride 2": (V2, lambda: strided(core.DepthwiseConv2D, 2)),
    "DepthwiseConv2D, stride 3": (V2, lambda: strided(core.DepthwiseConv2D, 3)),
    # The NPs hold no activation but none, ReLU and a lookup table.
    "Conv2D, activation 3": (V2, lambda: strided(core.Conv2D, 1, activation=3)),
    "DepthwiseConv2D, activation 3": (V2, lambda: strided(core.DepthwiseConv2D, 1, activation=3)),
    # Transposed convolutions have no pooling.
    "transposed, no pooling": (V2, lambda: transposed(core.Conv2DTranspose, pool_type=0)),
    "transposed, max 2": (V2, lambda: transposed(core.Conv2DTranspose, pool_type=1, pool_size=2)),
    "transposed, max 2, then Conv2D": (V2, lambda: transposed(core.Conv2DTranspose, True, pool_type=1, pool_size=2)),
    "transposed, global average": (V2, lambda: transposed(core.Conv2DTranspose, pool_type=2, pool_size=-1)),
    "transposed, pool type 3": (V2, lambda: transposed(core.Conv2DTranspose, pool_type=3)),
    "depthwise transposed, no pooling": (V2, lambda: transposed(core.DepthwiseConv2DTranspose)),
    "depthwise transposed, global average": (V2, lambda: transposed(core.DepthwiseConv2DTranspose, pool_type=2,
                                                                     pool_size=-1)),
    "depthwise transposed, max 2, then Conv2D": (V2, lambda: transposed(core.DepthwiseConv2DTranspose, True,
                                                                         pool_type=1, pool_size=2)),
    "add (0, 0, 0)": (V2, lambda: add(0, 0, 0)),
    "add (1, 0, 0)": (V2, lambda: add(1, 0, 0)),
    "add (0, 1, 0)": (V2, lambda: add(0, 1, 0)),
    "add (1, 1, -1)": (V2, lambda: add(1, 1, -1)),
    "add (2, 1, -1)": (V2, lambda: add(2, 1, -1)),
    "input convolution, stride 1": (V2, lambda: input_conv(1)),
    "input convolution, stride 0": (V2, lambda: input_conv(0)),
}}

def same_forward(make, chip):
    # The forward of the model mapped without hw_only equals its unmapped forward.
    unmapped = make()
    dims = unmapped.layers[0].input_dims
    # Samples are (width, height, channels), as the input's dimensions.
    x = np.random.default_rng(3).integers(0, 16, (2, dims[0], dims[1], dims[2]), dtype=np.uint8)
    expected = unmapped.forward(x)
    m = make()
    m._map(chip, False)
    return bool(np.array_equal(m.forward(x), expected))

outcomes = {{}}
for name, (names, make) in MODELS.items():
    for chip_name in names:
        strict, relaxed = outcome(make(), chips[chip_name], True), outcome(make(), chips[chip_name], False)
        # Only a model wholly on the host computes as unmapped; the chip gives its own answers.
        same = same_forward(make, chips[chip_name]) if relaxed.startswith("mapped SW/") else None
        outcomes[(name, chip_name)] = (strict, relaxed, same)
print(repr(outcomes))
"""


def refused(layer, text):
    return "RuntimeError: Error when mapping layer '{}': {}".format(layer, text)


PADDING = "Unsupported padding.\n The padding should be 0 (valid) or 1 (same). {} given."
POOL_TYPE = "Unsupported pooling type. The pooling type should be 0 (none), 1 (max) or 2 (average). {} given."
NO_POOLING = "Transposed convolutions have no pooling. The pooling type should be 0 (none). {} given."
THRESHOLD = "threshold should be between -524288 and 524287. Receives threshold {}"
MAX_POOL_LAST = ("A convolutional or separable convolutional layer with max pooling cannot be the last layer of a "
                 "sequence")
POOLED_ROWS = "with max pooling, output second dimension size must be at least 2"
STRIDE = "Unsupported kernel stride. The kernel stride should be 1 or 2. {} given."
# The stand-in computes no transposed convolution on the host.
HOST_LACKS = ("RuntimeError: Model: layer 't' is left to the host, which cannot compute it: software forward: layer "
              "'t' of type {} is not implemented by the runtime stand-in")

HOST_LACKS_ACTIVATION = ("RuntimeError: Model: layer 'c' is left to the host, which cannot compute it: software "
                         "forward: layer 'c' of type {} has an activation of type 3, which the runtime stand-in "
                         "does not implement")
ADD_SHIFTS = "This model cannot be mapped in hardware, one of the Add input shifts must be 0."
KERNEL_STRIDE = "Unsupported kernel stride.\n The kernel stride should be >= 1. {} given."

# Per model: map(hw_only=True), map(hw_only=False), and, for a model that then runs wholly
# on the host, whether its forward equals the unmapped forward (None otherwise), on every
# chip of its generation.
EXPECTED = {
    "input convolution, valid": ("mapped HW/stem", "mapped HW/stem", None),
    "input convolution, same": ("mapped HW/stem", "mapped HW/stem", None),
    # Once mapped as Same (4 x 4 x 96 declared, the HRC padding the input).
    "input convolution, padding 2": (refused("stem", PADDING.format(2)), "mapped SW/stem", True),
    "input convolution, padding -1": (refused("stem", PADDING.format(-1)), "mapped SW/stem", True),
    "input convolution 52 x 6, same": ("mapped HW/stem", "mapped HW/stem", None),
    "pool type 3": (refused("a", POOL_TYPE.format(3)), "mapped SW/a", True),
    "pool type 3, threshold 600000": (refused("a", THRESHOLD.format(600000)), "mapped SW/a", True),
    "threshold 524287": ("mapped HW/a", "mapped HW/a", None),
    "pool type 3, 2-bit weight 2": (refused("a", "weights contain values out of range (-1, 1) (e.g.: 2)"),
                                    "mapped SW/a", True),
    "2-bit weight 1": ("mapped HW/a", "mapped HW/a", None),
    # Once refused naming b7 ("A layer of a sequence must read the output of the layer
    # before it") and mapped HW/c1 SW/c2-fc9 without hw_only.
    "max-pooled fan point, b7 a dead end": ("mapped HW/c1-c6 HW/b7 HW/b8-fc9", "mapped HW/c1-c6 HW/b7 HW/b8-fc9",
                                            None),
    "max-pooled fan point, b7 feeds the output": ("mapped HW/c1-c6 HW/b7-fc9", "mapped HW/c1-c6 HW/b7-fc9", None),
    "max-pooled layer no run can hold": (refused("c2", MAX_POOL_LAST), "mapped HW/c1 SW/c2-c4", None),
    "input convolution, two pooled rows": ("mapped HW/stem", "mapped HW/stem", None),
    "input convolution, one pooled row": (refused("stem", POOLED_ROWS), "mapped SW/stem", True),
    "Conv2D, stride 2": ("mapped HW/c", "mapped HW/c", None),
    # Once mapped HW/c, the chip striding by 1 and the host by 3.
    "Conv2D, stride 3": (refused("c", STRIDE.format(3)), "mapped SW/c", True),
    "Conv2D, stride 12": (refused("c", STRIDE.format(12)), "mapped SW/c", True),
    # Computed as 1, by the layer and the chip.
    "Conv2D, stride 0": ("mapped HW/c", "mapped HW/c", None),
    "DepthwiseConv2D, stride 2": ("mapped HW/c", "mapped HW/c", None),
    "DepthwiseConv2D, stride 3": (refused("c", STRIDE.format(3)), "mapped SW/c", True),
    # Once mapped HW/c, the chip computing no activation.
    "Conv2D, activation 3": (refused("c", "c does not support activation type 'Unknown'."),
                             HOST_LACKS_ACTIVATION.format("Conv2D"), None),
    "DepthwiseConv2D, activation 3": (refused("c", "c does not support activation type 'Unknown'."),
                                      HOST_LACKS_ACTIVATION.format("DepthwiseConv2D"), None),
    "transposed, no pooling": ("mapped HW/t", "mapped HW/t", None),
    # Once mapped HW/t with a declared (1, 1, 4) output; after max pooling, a Conv2D was
    # programmed for 8 x 8 inputs while the transposed NPs gave 16 x 16.
    "transposed, max 2": (refused("t", NO_POOLING.format(1)), HOST_LACKS.format("Conv2DTranspose"), None),
    "transposed, max 2, then Conv2D": (refused("t", NO_POOLING.format(1)), HOST_LACKS.format("Conv2DTranspose"), None),
    "transposed, global average": (refused("t", NO_POOLING.format(2)), HOST_LACKS.format("Conv2DTranspose"), None),
    "transposed, pool type 3": (refused("t", POOL_TYPE.format(3)), HOST_LACKS.format("Conv2DTranspose"), None),
    "depthwise transposed, no pooling": ("mapped HW/t", "mapped HW/t", None),
    "depthwise transposed, global average": (refused("t", NO_POOLING.format(2)), HOST_LACKS.format("DepthwiseConv2DTranspose"), None),
    "depthwise transposed, max 2, then Conv2D": (refused("t", NO_POOLING.format(1)), HOST_LACKS.format("DepthwiseConv2DTranspose"), None),
    # The merge byte of (1, 1, -1) was that of (0, 0, 0), the byte of (2, 1, -1) that of
    # (1, 0, 0); only a channel with an input shift of 0 is what the byte holds.
    "add (0, 0, 0)": ("mapped HW/x-z", "mapped HW/x-z", None),
    "add (1, 0, 0)": ("mapped HW/x-z", "mapped HW/x-z", None),
    "add (0, 1, 0)": ("mapped HW/x-z", "mapped HW/x-z", None),
    "add (1, 1, -1)": (refused("add", ADD_SHIFTS), "mapped SW/x-z", True),
    "add (2, 1, -1)": (refused("add", ADD_SHIFTS), "mapped SW/x-z", True),
    # Once recorded with 0 in the HRC's stride fields.
    "input convolution, stride 1": ("mapped HW/ic", "mapped HW/ic", None),
    "input convolution, stride 0": (refused("ic", KERNEL_STRIDE.format(0)), "mapped SW/ic", True),
}


def test_refused_layers_run_on_the_host(run_isolated):
    outcomes = eval(run_isolated(SCENARIO).strip().splitlines()[-1])
    assert {name for name, _ in outcomes} == set(EXPECTED)
    for (name, chip), got in outcomes.items():
        assert got == EXPECTED[name], (name, chip)
