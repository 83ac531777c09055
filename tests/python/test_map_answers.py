"""What map answers is final: a model it maps runs as its graph says, a program the chip
cannot hold is refused at map, and a refusal names the layer to mend and why. Each
scenario runs in a fresh interpreter (the device list is built once per process)."""

PRELUDE = """
import ctypes
import sys
sys.path.insert(0, {tests!r})
import numpy as np
import velmo.core as core
from layer_builders import layer, unit_weights
sim = ctypes.PyDLL(core.__file__)
for preset in (b"duet_v1", b"tz318_v1_flash", b"halvo_v2_soc", b"bench_v2"):
    sim.velmo_sim_add_preset(preset)
duet_v1, tz318_v1_flash, halvo_v2_soc, bench_v2 = core.devices()
FIRST_GENERATION = {{"duet_v1": duet_v1, "tz318_v1_flash": tz318_v1_flash, "halvo_v2_soc": halvo_v2_soc}}

def model_of(width, height, channels, bits, *items):
    model = core.Model([layer(core.InputData, "in", input_width=width, input_height=height,
                              input_channels=channels, input_bits=bits)])
    for item, inbound in items:
        model.add(item, [model.get_layer(name) for name in inbound])
    return weigh(model)

def weigh(model):
    # Weights -1, 0 and 1, which every weight width stores.
    rng = np.random.default_rng(5)
    for each in model.layers:
        for name in each.variables.names:
            if name.startswith("weights"):
                values = each.variables[name]
                each.variables[name] = rng.integers(-1, 2, values.shape).astype(values.dtype)
    return model

def v1_conv(name, kind=core.Convolutional, missing=None, **entries):
    p = dict(filters=8, kernel_width=3, kernel_height=3, stride_x=1, stride_y=1, padding=1, pool_type=0,
             weights_bits=2, activation=1, act_bits=2)
    p.update(entries)
    p.pop(missing, None)
    return layer(kind, name, **p)

def conv(name, missing=None, **entries):
    p = dict(filters=8, kernel_size=3, kernel_stride=1, padding=1, pool_type=0, weights_bits=8, activation=1)
    p.update(entries)
    p.pop(missing, None)
    return layer(core.Conv2D, name, **p)

def chip(x, model, name, bits):
    # The simulated chip's answer for a sequence ending with `name` that reads x: per
    # sample, (sum of the values it reads + flat index) mod 2^bits.
    shape = tuple(model.get_layer(name).output_dims)
    sums = x.reshape(len(x), -1).astype(np.int64).sum(axis=1)
    values = (sums[:, None] + np.arange(int(np.prod(shape)))) % (1 << bits)
    return values.astype(np.uint8).reshape((len(x),) + shape)

def refused(model, device, hw_only, kind, message):
    # The map raises exactly `kind` with `message` and leaves the model unmapped.
    try:
        model._map(device, hw_only)
    except Exception as error:
        assert type(error) is kind and str(error) == message, (type(error).__name__, str(error))
    else:
        raise AssertionError("mapped: " + str([sequence.name for sequence in model.sequences]))
    assert len(model.sequences) == 0
    assert all(each.mapping is None for each in model.layers)

def names(model):
    return [sequence.name for sequence in model.sequences]
"""


def test_first_generation_branches_get_sequences_of_their_own(run_scenario):
    # in -> full1 -> full2 (read by no layer), and sepa3 reading the input: full2 and
    # sepa3 once shared a sequence, which would have fed sepa3 with full2's output.
    run_scenario(
        PRELUDE,
        """
def model():
    return model_of(20, 9, 4, 2,
                    (layer(core.FullyConnected, "full1", units=2047, weights_bits=2, activation=1, act_bits=2), []),
                    (layer(core.FullyConnected, "full2", units=8196, weights_bits=2, activation=1, act_bits=2), []),
                    (v1_conv("sepa3", core.SeparableConvolutional, pool_type=2, pooling_width=-1,
                             pooling_height=-1), ["in"]))

x = np.random.default_rng(1).integers(0, 4, (3, 20, 9, 4), dtype=np.uint8)
for chip_name, device in FIRST_GENERATION.items():
    for hw_only in (True, False):
        m = model()
        m._map(device, hw_only)
        assert names(m) == ["HW/full1", "HW/full2", "HW/sepa3"], (chip_name, hw_only, names(m))
        # The model's output is sepa3's, which the chip computes from the input alone.
        expected = chip(x, m, "sepa3", 2)
        assert len(np.unique(expected)) > 2
        for batch_size in (0, 2):
            np.testing.assert_array_equal(m.forward(x, batch_size), expected)
""",
    )


def test_a_first_generation_fan_out_maps_on_the_chip_as_chains(run_scenario):
    # A layer read by two layers (of equal depth: an alternate layer) or three ends its
    # sequence, which hands its output out; each reader starts a sequence reading it.
    run_scenario(
        PRELUDE,
        """
def two_readers():
    return model_of(8, 8, 3, 2, (v1_conv("a"), []), (v1_conv("b"), []), (v1_conv("c"), ["a"]), (v1_conv("d"), []))

def three_readers():
    return model_of(8, 8, 3, 2, (v1_conv("a"), []), (v1_conv("b"), []), (v1_conv("c"), ["a"]),
                    (v1_conv("e", kernel_width=5, kernel_height=5), ["a"]))

x = np.random.default_rng(3).integers(0, 4, (3, 8, 8, 3), dtype=np.uint8)
for model, sequences, last in ((two_readers, ["HW/a", "HW/b", "HW/c-d"], "d"),
                               (three_readers, ["HW/a", "HW/b", "HW/c", "HW/e"], "e")):
    for chip_name, device in FIRST_GENERATION.items():
        for hw_only in (True, False):
            m = model()
            m._map(device, hw_only)
            assert names(m) == sequences, (chip_name, hw_only, names(m))
            assert all(sequence.backend == core.BackendType.Hardware for sequence in m.sequences)
            # The model's output is the last layer's: the chip's answer for the
            # sequence ending with it, which reads a's output, itself the chip's answer
            # for the sequence of a alone, which reads the input.
            expected = chip(chip(x, m, "a", 2), m, last, 2)
            assert len(np.unique(expected)) > 2
            for batch_size in (0, 2):
                np.testing.assert_array_equal(m.forward(x, batch_size), expected)
""",
    )


def test_a_program_larger_than_the_chip_memory_is_refused_at_map(run_scenario):
    # 224 x 16 x 16 two-bit inputs (57,344) and 1,024 four-bit units: the program needs
    # 88,171,992 bytes, more than the chip's 64 MiB (67,108,864). Its size does not
    # depend on the weights' values, which stay 0. What the host computes for a mapped
    # model is checked in test_mapped_run.py, and the same figures from the programming
    # check, on a virtual device's program, in test_hardware_device.py.
    run_scenario(
        PRELUDE,
        """
def model():
    m = core.Model([layer(core.InputData, "in", input_width=224, input_height=16, input_channels=16, input_bits=2)])
    m.add(layer(core.FullyConnected, "fc", units=1024, weights_bits=4, activation=1, act_bits=2), [])
    return m

refused(model(), duet_v1, True, RuntimeError,
        "Error when mapping layer 'fc': "
        "Invalid program: it needs 88171992 bytes of device memory, the device has 67108864")
m = model()
m._map(duet_v1, False)
assert names(m) == ["SW/fc"]
assert m.get_layer("fc").mapping is None
""",
    )


def test_a_program_the_chip_cannot_hold_names_the_layer_where_it_stops_fitting(run_scenario):
    # in (16 x 16 x 8) -> conv -> big_fc (2,048 inputs, 20,000 units), one sequence.
    # conv alone fits the chip; with big_fc the program needs more than its 64 MiB: the
    # refusal names big_fc, and without hw_only conv stays on the chip and big_fc goes to
    # the host, reading conv's output from the chip.
    run_scenario(
        PRELUDE,
        """
import struct

def model():
    m = model_of(16, 16, 8, 8, (conv("conv"), []),
                 (layer(core.Dense1D, "big_fc", units=20000, weights_bits=8, activation=1), []))
    return m

# The figure, from the program a virtual device of the same version and mesh keeps: one
# 16 x 16 x 8 input, its 16-byte descriptor, 20,000 one-byte outputs, the data part with
# its size prefix, the FNP2 filters (per unit 2 header words and 16 rows x 8 channels of
# 16 weight bytes: 514 words) and one pass of five 16-byte descriptor slots.
virtual = model()
virtual._map(core.Device(bench_v2.version, bench_v2.mesh), True)
assert names(virtual) == ["HW/conv-big_fc"]
program = virtual.sequences[0].program
data_part = len(program) - 4 - struct.unpack_from("<I", program)[0]
needed = 2048 + 16 + 20000 + data_part + 20000 * 514 * 4 + 5 * 16
assert needed == 82265648
refused(model(), bench_v2, True, RuntimeError, "Error when mapping layer 'big_fc': Invalid program: it needs "
        f"{needed} bytes of device memory, the device has 67108864")

m = model()
m._map(bench_v2, False)
assert names(m) == ["HW/conv", "SW/big_fc"]
assert m.get_layer("conv").mapping is not None and m.get_layer("big_fc").mapping is None
# big_fc computes on the host what an unmapped model of it alone computes from the
# chip's answer for conv.
x = np.random.default_rng(3).integers(0, 256, (2, 16, 16, 8)).astype(np.uint8)
alone = core.Model([layer(core.InputData, "in", input_width=16, input_height=16, input_channels=8, input_bits=8)])
alone.add(layer(core.Dense1D, "big_fc", units=20000, weights_bits=8, activation=1))
for name in m.get_layer("big_fc").variables.names:
    alone.get_layer("big_fc").variables[name] = m.get_layer("big_fc").variables[name]
expected = alone.forward(chip(x, m, "conv", 8))
assert len(np.unique(expected)) > 2
np.testing.assert_array_equal(m.forward(x), expected)
""",
    )


def test_a_layer_refused_by_its_rules_is_the_answer_whatever_the_mapping_throws_after(run_scenario):
    # conv2's 2-bit weights hold a 2; sepa1, which conv2 and conv3 read, ends a
    # sequence of its own before it.
    run_scenario(
        PRELUDE,
        """
def model():
    m = model_of(5, 6, 16, 1,
                 (v1_conv("sepa1", core.SeparableConvolutional, filters=100, kernel_width=7, kernel_height=7,
                          act_bits=1), []),
                 (v1_conv("conv2", kernel_width=1, kernel_height=1, act_bits=1), []),
                 (v1_conv("conv3", kernel_width=5, kernel_height=5, act_bits=1), ["sepa1"]))
    weights = m.get_layer("conv2").variables["weights"]
    weights.flat[0] = 2
    m.get_layer("conv2").variables["weights"] = weights
    return m

for device in FIRST_GENERATION.values():
    refused(model(), device, True, RuntimeError,
            "Error when mapping layer 'conv2': weights contain values out of range (-1, 1) (e.g.: 2)")
    m = model()
    m._map(device, False)
    assert names(m) == ["HW/sepa1", "SW/conv2-conv3"]
""",
    )


def test_a_missing_setting_names_its_layer(run_scenario):
    # Each exception keeps its type and text behind the layer's name.
    run_scenario(
        PRELUDE,
        """
def v1_pair(key):
    return model_of(8, 8, 4, 2, (v1_conv("a"), []), (v1_conv("b", missing=key), []))

def v2_pair(key):
    return model_of(8, 8, 3, 8, (conv("a"), []), (conv("b", missing=key), []))

def ic_read_twice():
    m = core.Model([layer(core.InputConv2D, "ic", input_width=16, input_height=16, input_channels=3, filters=8,
                          kernel_size=3, kernel_stride=1, padding=1, pool_type=0, pool_size=1, pool_stride=1,
                          weights_bits=8, activation=1, output_bits=8)])
    for name in ("a", "b"):
        m.add(conv(name), [m.get_layer("ic")])
    return weigh(m)

PREFIX = "Error when mapping layer '{}': "
MISSING = [("Convolutional", v1_pair, duet_v1, key) for key in ("stride_x", "stride_y", "padding")] + [
    ("Conv2D", v2_pair, bench_v2, key) for key in ("weights_bits", "padding", "pool_type")]
CASES = [(f"{kind} without {key}", lambda pair=pair, key=key: pair(key), device,
          ValueError, PREFIX.format("b") + "LayerParams: no key '" + key + "'")
         for kind, pair, device, key in MISSING] + [
    # Placed second, an input convolution finds no input_channels of its own.
    ("InputConvolutional placed second",
     lambda: model_of(8, 8, 1, 2, (v1_conv("a", act_bits=4), []),
                      (layer(core.InputConvolutional, "ic", input_width=8, input_height=8, filters=8,
                             kernel_width=3, kernel_height=3, stride_x=1, stride_y=1, padding=1, pool_type=0,
                             weights_bits=2, activation=1, act_bits=2), [])), duet_v1,
     ValueError, PREFIX.format("ic") + "LayerParams: no key 'input_channels'"),
    # 8192 x 8192 x 180 = 12,079,595,520 outputs: more than a shape may hold (2^32 - 1).
    # Refused before the backend sees the model, by the layer's own text.
    ("Conv2DTranspose doubling a 4096-wide input",
     lambda: model_of(4096, 4096, 3, 8, (conv("a"), []),
                      (layer(core.Conv2DTranspose, "t", filters=180, kernel_size=3, kernel_stride=2, padding=1,
                             weights_bits=8, activation=1), [])), bench_v2,
     RuntimeError, "Layer 't': Tensor shape size 12079595520 exceeds maximum shape size (4294967295)"),
    # An input convolution, which maps on the HRC, read by two layers.
    ("InputConv2D read twice", ic_read_twice, bench_v2,
     RuntimeError, PREFIX.format("ic") + "A layer mapped on HRC supports 1 outbound only"),
    # The last-layer rule would read the Add's missing output scales; its own rules
    # refuse it first.
    ("16-bit Add ending the model",
     lambda: model_of(8, 8, 3, 8, (conv("a"), []), (conv("b"), []),
                      (layer(core.Add, "add", output_bits=16), ["b", "a"])), bench_v2,
     RuntimeError, PREFIX.format("add") + "Output must be 8-bit."),
    ("first-generation FullyConnected without activation on a second-generation chip",
     lambda: model_of(8, 8, 3, 8, (conv("a"), []),
                      (layer(core.FullyConnected, "f", units=4, weights_bits=4, activation=0), [])), bench_v2,
     RuntimeError, PREFIX.format("f") + "Unsupported layer type on v2."),
]
for label, make, device, kind, message in CASES:
    try:
        refused(make(), device, True, kind, message)
    except AssertionError as error:
        raise AssertionError(label + ": " + str(error))
""",
    )


def test_first_generation_output_bits_other_than_act_bits_are_left_to_the_host(run_scenario):
    # The NPs compute act_bits-bit activations whatever "output_bits" says: with 4 they
    # map as without the key; with 8 the chip would give 4-bit values where the host
    # computes 8-bit ones, so the map refuses the layer, and without hw_only the host
    # computes it as unmapped.
    run_scenario(
        PRELUDE,
        """
def kinds(**bits):
    fc = layer(core.FullyConnected, "x", units=8, weights_bits=2, activation=1, **bits)
    ic = layer(core.InputConvolutional, "x", input_width=8, input_height=8, input_channels=3, filters=8,
               kernel_width=3, kernel_height=3, stride_x=1, stride_y=1, padding=1, pool_type=0, weights_bits=8,
               padding_value=0, activation=1, **bits)
    return [unit_weights(model_of(8, 8, 4, 4, (v1_conv("x", **bits), []))),
            unit_weights(model_of(8, 8, 4, 4, (v1_conv("x", core.SeparableConvolutional, **bits), []))),
            unit_weights(model_of(8, 8, 4, 4, (fc, []))),
            unit_weights(core.Model([ic]))]

rng = np.random.default_rng(11)
for index in range(4):
    first = kinds(act_bits=4, output_bits=8)[index]
    kind = first.get_layer("x").parameters.layer_type.name
    x = rng.integers(0, 16, (2, *first.input_shape), dtype=np.uint8)
    unmapped = first.forward(x)
    assert unmapped.dtype == np.uint8 and unmapped.max() > 15, (kind, unmapped.max())
    refused(first, duet_v1, True, RuntimeError,
            "Error when mapping layer 'x': With activation, output_bits should be equal to act_bits: 4 (got 8)")
    m = kinds(act_bits=4, output_bits=8)[index]
    m._map(duet_v1, False)
    assert names(m) == ["SW/x"], (kind, names(m))
    np.testing.assert_array_equal(m.forward(x), unmapped)
    # Equal to act_bits: the program of the layer without the key, on the chip.
    same, plain = kinds(act_bits=4, output_bits=4)[index], kinds(act_bits=4)[index]
    for hw_only in (True, False):
        same._map(duet_v1, hw_only)
        plain._map(duet_v1, hw_only)
        assert names(same) == ["HW/x"], (kind, names(same))
        assert same.sequences[0].program == plain.sequences[0].program, kind
        np.testing.assert_array_equal(same.forward(x), chip(x, same, "x", 4))
""",
    )


def test_first_generation_input_output_bits_other_than_input_bits_are_left_to_the_host(run_scenario):
    # The input layer hands on the values fed to it, 4-bit here, whatever its
    # "output_bits" says; the next layer's NPs would be told they read 2-bit values, so
    # the map refuses the input layer's width, and without hw_only the host computes the
    # model with the values fed, as unmapped. Unset or 4, the chip runs it.
    run_scenario(
        PRELUDE,
        """
def model(**bits):
    m = core.Model([layer(core.InputData, "in", input_width=8, input_height=8, input_channels=4, input_bits=4,
                          **bits)])
    m.add(v1_conv("x", act_bits=4), [])
    # Weights -1..1 and steps of 8 keep the sums of 4-bit values apart.
    m.get_layer("x").variables["act_step"] = np.full(8, 8.0, np.float32)
    return weigh(m)

x = np.random.default_rng(13).integers(0, 16, (2, 8, 8, 4), dtype=np.uint8)
for output_bits in (2, 1, 8):
    refused(model(output_bits=output_bits), duet_v1, True, RuntimeError,
            "Error when mapping layer 'in': output_bits should be equal to input_bits: 4 (got %d)" % output_bits)
m = model(output_bits=2)
unmapped = m.forward(x)
# The values' high bits count: the host does not read them as 2-bit ones.
assert not np.array_equal(unmapped, m.forward(x & 3))
m._map(duet_v1, False)
assert names(m) == ["SW/x"], names(m)
np.testing.assert_array_equal(m.forward(x), unmapped)
same, plain = model(output_bits=4), model()
for hw_only in (True, False):
    same._map(duet_v1, hw_only)
    plain._map(duet_v1, hw_only)
    assert names(same) == ["HW/x"], names(same)
    assert same.sequences[0].program == plain.sequences[0].program
    np.testing.assert_array_equal(same.forward(x), chip(x, same, "x", 4))
""",
    )


def test_a_strided_pooled_separable_cut_between_windows_and_by_filters_maps(run_scenario):
    # 8x8 input, stride 2 and max pooling 2 by 2: the convolution's 4x4 output pools to
    # 2x2. CNPs of width 4 cut the input at column 4, between two pooling windows, and
    # 8 filters an NP split the 16 filters in two: four NPs, none pooling a window
    # another one pools for the same filters.
    run_scenario(
        PRELUDE,
        """
m = model_of(8, 8, 8, 4, (v1_conv("sep", core.SeparableConvolutional, filters=16, stride_x=2, stride_y=2,
                                  weights_bits=4, act_bits=4, pool_type=1, pooling_width=2, pooling_height=2,
                                  pooling_stride_x=2, pooling_stride_y=2), []),
             (v1_conv("next", act_bits=4), []))
constraints = core.MapConstraints(duet_v1)
constraints.cnp_max_width = 4
constraints.cnp_max_filters = 8
m._map(duet_v1, hw_only=True, constraints=constraints)
nps = m.get_layer("sep").mapping.nps
assert len(nps) == 4, len(nps)
told = ctypes.PyDLL(core.__file__).velmo_py_test_told_differences
told.restype = ctypes.py_object
told.argtypes = [ctypes.py_object]
assert told(m) == [], told(m)
""",
    )


def test_a_run_a_max_pooled_layer_starts_answers_with_what_stopped_it(run_scenario):
    # A max-pooled layer cannot end a sequence. When the mapper cannot place the layer
    # after it (2,048 filters of 3 x 3 x 256 take 128 NPs, bench_v2 has 42), that is the
    # answer: the pooled layer maps once the later one fits. When every layer was placed
    # and no run holds the pooled layer, the refusal names it (c2, which b3 follows and
    # c4 reads).
    run_scenario(
        PRELUDE,
        """
def pooled_then_wide(filters):
    return model_of(16, 16, 8, 8, (conv("pooled", filters=256, pool_type=1, pool_size=2), []),
                    (conv("wide", filters=filters), []))

def pooled_fan_point():
    return model_of(8, 8, 3, 4, (v1_conv("c1"), []),
                    (v1_conv("c2", pool_type=1, pooling_width=2, pooling_height=2), []),
                    (v1_conv("b3"), ["c1"]), (v1_conv("c4"), ["c2"]))

refused(pooled_then_wide(2048), bench_v2, True, RuntimeError,
        "wide : not enough NPs available. 128 are needed but only 42 are available.")
refused(pooled_fan_point(), duet_v1, True, RuntimeError,
        "Error when mapping layer 'c2': A convolutional or separable convolutional layer with max pooling cannot be "
        "the last layer of a sequence")
for make, device, hw_only, sequences in ((lambda: pooled_then_wide(2048), bench_v2, False, ["SW/pooled-wide"]),
                                         (lambda: pooled_then_wide(64), bench_v2, True, ["HW/pooled-wide"]),
                                         (pooled_fan_point, duet_v1, False, ["HW/c1", "SW/c2-c4"])):
    m = make()
    m._map(device, hw_only)
    assert names(m) == sequences, names(m)
""",
    )


def test_what_the_mesh_mapper_cannot_place_is_refused_naming_the_layer(run_scenario):
    # The split planner's and the mapper's texts, behind the name of the layer being
    # placed; one naming the layer already keeps its form.
    run_scenario(
        PRELUDE,
        """
def one(width, height, channels, item):
    return model_of(width, height, channels, 8, (item, []))

def tnp_b(name, depthwise=False, **entries):
    p = dict(fifo_size=2, weights_bits=8, activation=1, output_bits=8)
    p.update(entries)
    return layer(core.DepthwiseBufferTempConv if depthwise else core.BufferTempConv, name, **p)

def transposed(kind, **entries):
    return layer(kind, "t", kernel_size=3, kernel_stride=2, weights_bits=8, activation=1, **entries)

def pooled_pair(first_generation):
    if first_generation:
        return model_of(8, 8, 4, 2, (v1_conv("p", pool_type=1, pooling_width=2, pooling_height=2,
                                             pooling_stride_x=2, pooling_stride_y=2), []), (v1_conv("b"), []))
    return model_of(8, 8, 4, 8, (conv("p", pool_type=1, pool_size=2), []), (conv("b"), []))

def limits(device, **values):
    constraints = core.MapConstraints(device)
    for key, value in values.items():
        setattr(constraints, key, value)
    return constraints

PREFIX = "Error when mapping layer '{}': "
CASES = [
    ("a depthwise TNP-B layer over 1,025 channels", lambda: one(4, 4, 1025, tnp_b("t", True)), bench_v2, {},
     PREFIX.format("t") + "Cannot split to fit inputs in ram."),
    ("a TNP-B filter over 1,024 channels", lambda: one(4, 4, 1024, tnp_b("t", filters=8)), bench_v2, {},
     PREFIX.format("t") + "Cannot split to fit weights in ram."),
    ("a transposed convolution over 129 rows", lambda: one(8, 129, 4, transposed(core.Conv2DTranspose, filters=4)),
     bench_v2, {}, PREFIX.format("t") + "Split by height is not supported."),
    ("a transposed depthwise convolution over 129 rows",
     lambda: one(8, 129, 4, transposed(core.DepthwiseConv2DTranspose)), bench_v2, {},
     PREFIX.format("t") + "Split by height is not supported."),
    ("max pooling 2 on NPs of one row", lambda: pooled_pair(False), bench_v2, {"cnp_max_height": 1},
     PREFIX.format("p") + "Cannot split by height."),
    ("max pooling 2 on NPs of one column", lambda: pooled_pair(False), bench_v2, {"cnp_max_width": 1},
     PREFIX.format("p") + "Cannot split by width."),
    ("first generation, max pooling 2 on NPs of one row", lambda: pooled_pair(True), duet_v1,
     {"cnp_max_height": 1}, PREFIX.format("p") + "Cannot split by height."),
    ("first generation, max pooling 2 on NPs of one column", lambda: pooled_pair(True), duet_v1,
     {"cnp_max_width": 1}, PREFIX.format("p") + "Cannot split by width."),
    ("a depthwise TNP-B layer on NPs of three filters", lambda: one(4, 4, 8, tnp_b("t", True)), bench_v2,
     {"cnp_max_filters": 3}, PREFIX.format("t") + "Cannot split by neurons."),
    # t1 pools, so no sequence ends with it; t2's 1,024 filters take both TNP-Bs, one
    # of which t1 holds.
    ("a TNP-B layer after a pooled one holding a TNP-B",
     lambda: model_of(4, 4, 8, 8, (tnp_b("t1", filters=8, pool_type=1), []), (tnp_b("t2", filters=1024), [])),
     bench_v2, {}, PREFIX.format("t2") + "TNP-B cannot be the first layer of a pass."),
    ("more NPs than the chip has",
     lambda: model_of(16, 16, 8, 8, (conv("pooled", filters=256, pool_type=1, pool_size=2), []),
                      (conv("wide", filters=2048), [])), bench_v2, {},
     "wide : not enough NPs available. 128 are needed but only 42 are available."),
]
for label, make, device, values, message in CASES:
    m = make()
    try:
        m._map(device, hw_only=True, constraints=limits(device, **values))
    except RuntimeError as error:
        assert str(error) == message, (label, str(error))
    else:
        raise AssertionError(label + ": mapped")
    assert len(m.sequences) == 0 and all(each.mapping is None for each in m.layers), label
""",
    )


def test_a_first_generation_merge_is_refused_for_the_skip_dma_engine_the_chip_lacks(run_scenario):
    # No first-generation chip has a skip-DMA engine, through which a merge goes. With
    # hw_only the refusal names the merge, whichever layer would have stored its input
    # (b of two branches, the stem of a residual) or the merge's own rule. Without it the
    # chip computes the layers before the first one that would need an engine, the host
    # the rest from the chip's outputs. bench_v2 maps the same graphs, and duet_v1 the
    # branches without their merge.
    run_scenario(
        PRELUDE,
        """
REFUSAL = "Error when mapping layer 'merge': The device has no skip-DMA engine for this merge layer."

def graph(shape, merge, make=v1_conv, bits=2):
    # branches: stem -> (a, b) -> merge(a, b) -> out (without a merge, b is the output);
    # residual: stem -> b -> merge(stem, b) -> out; after the input convolution: ic ->
    # b -> merge(ic, b) -> out, where the HRC's layer stores nothing.
    if shape == "after the input convolution":
        return model_of(8, 8, 1, 8, (layer(core.InputConvolutional, "ic", input_width=8, input_height=8,
                                           input_channels=1, filters=8, kernel_width=3, kernel_height=3,
                                           stride_x=1, stride_y=1, padding=1, padding_value=0, pool_type=0,
                                           weights_bits=8, activation=1, act_bits=2), []),
                        (make("b"), ["ic"]), (merge, ["ic", "b"]), (make("out"), ["merge"]))
    items = [(make("stem"), [])]
    if shape == "residual":
        items += [(make("b"), ["stem"]), (merge, ["stem", "b"])]
    else:
        items += [(make("a"), ["stem"]), (make("b"), ["stem"])] + ([(merge, ["a", "b"])] if merge else [])
    if merge:
        items.append((make("out"), ["merge"]))
    return model_of(8, 8, 2, bits, *items)

def host(m, name, values):
    # Convolution `name` of m computed by the host alone, on `values` as its input.
    copy = core.Model([layer(core.InputData, "given", input_width=values.shape[1], input_height=values.shape[2],
                             input_channels=values.shape[3], input_bits=2)])
    copy.add(v1_conv(name), [])
    for variable in m.get_layer(name).variables.names:
        copy.get_layer(name).variables[variable] = m.get_layer(name).variables[variable]
    return copy.forward(values)

def concatenated(m, first, second):
    # The host's output of m after a Concatenate of the two values.
    return host(m, "out", np.concatenate([first, second], axis=-1))

MERGES = {"Add": lambda: layer(core.Add, "merge"), "Concatenate": lambda: layer(core.Concatenate, "merge")}
SEQUENCES = {"branches": ["HW/stem", "HW/a", "SW/b-out"], "residual": ["SW/stem-out"],
             "after the input convolution": ["HW/ic", "HW/b", "SW/merge-out"]}
rng = np.random.default_rng(7)
x = rng.integers(0, 4, (3, 8, 8, 2), dtype=np.uint8)
x_ic = rng.integers(0, 256, (3, 8, 8, 1), dtype=np.uint8)
for merge_name, merge in MERGES.items():
    for shape, sequences in SEQUENCES.items():
        label = (merge_name, shape)
        inputs = x_ic if shape == "after the input convolution" else x
        unmapped = graph(shape, merge()).forward(inputs)
        for chip_name, device in FIRST_GENERATION.items():
            refused(graph(shape, merge()), device, True, RuntimeError, REFUSAL)
            m = graph(shape, merge())
            m._map(device, False)
            assert names(m) == sequences, (label, chip_name, names(m))
            # What the host computes, from the chip's answers where it reads them (the
            # host's Add arithmetic is checked on its own elsewhere).
            if shape == "residual":
                expected = unmapped
            elif merge_name == "Add":
                continue
            elif shape == "branches":
                stem = chip(x, m, "stem", 2)
                expected = concatenated(m, chip(stem, m, "a", 2), host(m, "b", stem))
            else:
                ic = chip(x_ic, m, "ic", 2)
                expected = concatenated(m, ic, chip(ic, m, "b", 2))
            assert len(np.unique(expected)) > 2, label
            np.testing.assert_array_equal(m.forward(inputs), expected, err_msg=str((label, chip_name)))
        # The second generation maps the same graphs on its chip.
        if shape != "after the input convolution":
            m = graph(shape, layer(core.Add, "merge", output_bits=8) if merge_name == "Add" else merge(), conv, 8)
            m._map(bench_v2, True)
            assert names(m) == ["HW/stem-out"], (label, names(m))
for chip_name, device in FIRST_GENERATION.items():
    m = graph("branches", None)
    m._map(device, True)
    assert names(m) == ["HW/stem", "HW/a", "HW/b"], (chip_name, names(m))
""",
    )
