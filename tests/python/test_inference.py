"""Model.forward, predict, fit and evaluate: input checks, label conversion, metrics,
power events and the classification accuracy.

Software runs use small 1 x 1 models whose Dense1D weights route inputs to chosen
output neurons, so every output is known in advance. Runs on a simulated chip happen
in a fresh interpreter; the simulated chip answers each sample with (sum of the
sample's bytes + flat index) mod 2^bits in the program's output shape, advances its
clock counter by 1000 per sample and, while power is measured, logs three events."""

import numpy as np
import pytest

import velmo.core as core
from layer_builders import layer


def input_layer(width, height, channels, bits=8, signed=0):
    return layer(
        core.InputData,
        "in",
        input_width=width,
        input_height=height,
        input_channels=channels,
        input_bits=bits,
        input_signed=signed,
    )


def router(inputs, units, pairs=None, activation=1, **extra):
    """in (1 x 1 x inputs) -> d (Dense1D): output neuron u is the sum of the inputs i
    with (i, u) in `pairs` (default: the identity)."""
    model = core.Model()
    model.add(input_layer(1, 1, inputs))
    model.add(layer(core.Dense1D, "d", units=units, weights_bits=8, activation=activation, **extra))
    weights = np.zeros((inputs, units), dtype=np.int8)
    for i, u in pairs if pairs is not None else [(k, k) for k in range(min(inputs, units))]:
        weights[i, u] = 1
    model.get_layer("d").variables["weights"] = weights
    return model


def samples(*rows):
    """One 1 x 1 x len(row) sample per row."""
    return np.array(rows, dtype=np.uint8).reshape(len(rows), 1, 1, -1)


def expect_error(kind, message, call):
    with pytest.raises(kind) as error:
        call()
    assert str(error.value) == message


EMPTY = "Cannot perform an inference on a model with no layers"


def test_forward_and_predict_run_every_sample():
    model = router(3, 3, pairs=[(0, 0), (1, 0), (2, 2)])
    x = samples([1, 2, 3], [100, 200, 7])
    # Unit 0 = in0 + in1 (clamped to 255), unit 1 = 0, unit 2 = in2.
    expected = np.array([[[[3, 0, 3]]], [[[255, 0, 7]]]], dtype=np.uint8)
    out = model.forward(x)
    assert out.dtype == np.uint8
    np.testing.assert_array_equal(out, expected)
    np.testing.assert_array_equal(model.forward(x, batch_size=1), expected)
    predicted = model.predict(x, 1)
    assert predicted.dtype == np.float32
    np.testing.assert_array_equal(predicted, expected.astype(np.float32))


def test_inputs_must_have_the_models_input_type():
    unsigned = router(2, 2)
    expect_error(ValueError, "Input dtype should be uint8", lambda: unsigned.forward(np.zeros((1, 1, 1, 2), np.int8)))
    signed8 = core.Model([input_layer(1, 1, 2, signed=1)])
    signed16 = core.Model([input_layer(1, 1, 2, bits=16, signed=1)])
    for model in (signed8, signed16):
        expect_error(
            ValueError,
            "Input dtype should be int8 or int16",
            lambda: model.predict(np.zeros((1, 1, 1, 2), np.float32)),
        )
    values = np.array([[[[-3, 7]]]])
    out = signed8.forward(values.astype(np.int8))
    assert out.dtype == np.int8
    np.testing.assert_array_equal(out, values)
    out = signed16.forward(values.astype(np.int16) * 1000)
    assert out.dtype == np.int16
    np.testing.assert_array_equal(out, values * 1000)
    # numpy's own conversion errors pass through: a zero extent.
    with pytest.raises(RuntimeError):
        unsigned.forward(np.zeros((0, 1, 1, 2), np.uint8))


def test_a_model_without_layers_runs_nothing():
    model = core.Model()
    x = samples([1, 2])
    for call in (lambda: model.forward(x), lambda: model.predict(x), lambda: model.fit(x, 1.0)):
        expect_error(ValueError, EMPTY, call)
    assert model.metrics.names == []


def test_metrics_and_power_events_of_a_software_run():
    model = router(2, 2)
    model.forward(samples([1, 2], [3, 4], [5, 6]))
    metrics = model.metrics
    assert sorted(metrics.names) == ["inference_end", "inference_frames", "inference_start"]
    assert metrics["inference_frames"] == 3
    assert 0 <= metrics["inference_end"] - metrics["inference_start"] < 60000
    assert model.power_events == []


def test_fit_label_forms():
    model = router(2, 2)
    x = samples([1, 2], [3, 4], [5, 6])
    # Without a chip fit runs as a forward; the runtime still checks the label count
    # (0, 1 or one per sample), which shows what the labels became.
    expected = model.forward(x)
    for labels in (3.0, 3, -2.0, np.array([1, 2, 3], dtype=np.uint8), [4, 5, 6], np.array([7]), [], [True]):
        np.testing.assert_array_equal(model.fit(x, labels), expected)
    np.testing.assert_array_equal(model.fit(x), expected)
    np.testing.assert_array_equal(model.fit(x, input_labels=[1, 2, 3], batch_size=2), expected)
    expect_error(
        ValueError,
        "Model: 2 labels for 3 samples; expected 0, 1 or one per sample",
        lambda: model.fit(x, np.array([1, 2], dtype=np.int64)),
    )
    expect_error(
        ValueError, "Model: 2 labels for 3 samples; expected 0, 1 or one per sample", lambda: model.fit(x, [1, 2])
    )


@pytest.mark.parametrize(
    "labels",
    [
        3.5,
        float("nan"),
        1e10,
        np.array([1.0, 2.0, 3.0]),
        np.array([True, False, True]),
        [1, "2", 3],
        [1.5],
    ],
)
def test_fit_refuses_labels_that_are_not_integers(labels):
    model = router(2, 2)
    x = samples([1, 2], [3, 4], [5, 6])
    expect_error(TypeError, "fit method expects integers as labels", lambda: model.fit(x, labels))
    assert model.metrics.names == []


def test_fit_labels_beyond_int32_are_a_cast_error():
    model = router(2, 2)
    with pytest.raises(RuntimeError):
        model.fit(samples([1, 2]), np.array([2**40], dtype=np.int64))
    with pytest.raises(TypeError):
        model.fit(samples([1, 2]), (1,))


def test_a_failing_step_keeps_the_earlier_metrics():
    model = router(2, 2)
    x = samples([1, 2], [3, 4], [5, 6])
    model.forward(x)
    before = {name: model.metrics[name] for name in model.metrics.names}
    with pytest.raises(ValueError):
        model.fit(x, [1, 2])
    assert {name: model.metrics[name] for name in model.metrics.names} == before


# Four samples of ten values, routed one to one onto ten output neurons (1 x 1 x 10).
# With two classes, class 0 owns neurons 0-4 and class 1 neurons 5-9.
EVAL_INPUTS = samples(
    [0, 0, 9, 0, 0, 0, 0, 0, 0, 0],  # maximum at neuron 2: class 0 (of 2), class 2 (of 10)
    [0, 0, 0, 0, 0, 0, 0, 9, 0, 0],  # neuron 7: class 1, class 7
    [0, 5, 0, 0, 0, 0, 0, 0, 5, 0],  # equal maxima at 1 and 8: the first wins
    [0, 0, 0, 0, 0, 0, 0, 0, 0, 0],  # nothing above the start value 0: -1
)


@pytest.mark.parametrize(
    "labels, num_classes, accuracy",
    [
        ([0, 1, 1, 0], 2, 0.5),  # predictions 0, 1, 0, -1
        ([0, 1, 0, 0], 2, 0.75),
        ([[0], [1], [0], [0]], 2, 0.75),  # (n, 1) labels: element i along the first axis
        ([2, 7, 1, 0], 0, 0.75),  # one class per neuron: 2, 7, 1, -1
        ([2, 7, 1, -1], 0, 1.0),
        ([0, 1, 0, -1], 5, 0.5),  # two neurons per class: 1, 3, 0, -1
    ],
)
def test_evaluate_with_byte_outputs(labels, num_classes, accuracy):
    model = router(10, 10)
    assert model.evaluate(EVAL_INPUTS, np.array(labels), num_classes) == pytest.approx(accuracy)
    assert model.metrics["inference_frames"] == 4


def test_evaluate_with_float_and_int32_outputs():
    # Without an activation the predict step gives float32 values: the all-zero sample
    # beats the lowest float and predicts class 0.
    linear = router(10, 10, activation=0)
    assert linear.evaluate(EVAL_INPUTS, [0, 1, 0, 0], 2) == 1.0
    # A ReLU with 16 output bits runs the forward step and gives int32 values.
    wide = router(10, 10, output_bits=16)
    assert wide.forward(EVAL_INPUTS).dtype == np.int32
    assert wide.evaluate(EVAL_INPUTS, [0, 1, 0, 0], 2) == 1.0
    # Inputs and labels are converted to uint8 and int32 on the way in.
    assert wide.evaluate(EVAL_INPUTS.astype(np.int64).tolist(), [0.0, 1.0, 0.0, 0.0], 2, 2) == 1.0


def test_evaluate_refusals():
    model = router(10, 10)
    expect_error(
        ValueError, "Inputs and labels must have the same size.", lambda: model.evaluate(EVAL_INPUTS, [0, 1, 0])
    )
    expect_error(ValueError, "Cannot classify with 1class(es).", lambda: model.evaluate(EVAL_INPUTS, [0] * 4, 1))
    expect_error(
        ValueError,
        "The number of neurons [10] is not a multiple of  the number of classes [3].",
        lambda: model.evaluate(EVAL_INPUTS, [0] * 4, 3),
    )
    expect_error(ValueError, EMPTY, lambda: core.Model().evaluate(EVAL_INPUTS, [0] * 4))
    # Labels whose rows hold no element.
    with pytest.raises(IndexError):
        model.evaluate(EVAL_INPUTS, np.zeros((4, 0), np.int32), 2)


def signed_router(bits):
    """in (1 x 1 x 2, signed, `bits` bits) -> d (Dense1D without activation): the two
    inputs as they are, one class each."""
    model = core.Model()
    model.add(input_layer(1, 1, 2, bits=bits, signed=1))
    model.add(layer(core.Dense1D, "d", units=2, weights_bits=8, activation=0))
    model.get_layer("d").variables["weights"] = np.eye(2, dtype=np.int8)
    return model


# Class 0, 1, 0 with the signed values; cast to uint8 (232, 24), (251, 3), (44, 254)
# would predict 0, 0, 1.
SIGNED_INPUTS = np.array([[1000, -1000], [-5, 3], [300, -2]]).reshape(3, 1, 1, 2)
SIGNED_LABELS = [0, 1, 0]


def with_value(inputs, dtype, *placed):
    """`inputs` as `dtype`, with (flat index, value) pairs written in."""
    values = np.array(inputs, dtype=dtype)
    for index, value in placed:
        values.reshape(-1)[index] = value
    return values


# (model, inputs, labels, accuracy): evaluate takes the arrays forward takes as they
# are, and any other input whose every value is an integer of the input's type.
# router(10, 10) with two classes predicts 0, 1, 0, -1 for EVAL_INPUTS.
EVALUATE_ACCEPTS = {
    "uint8 array": (lambda: router(10, 10), EVAL_INPUTS, [0, 1, 0, 0], 0.75),
    "int16 array within 0..255": (
        lambda: router(10, 10), with_value(EVAL_INPUTS, np.int16, (39, 255)), [0, 1, 0, 1], 1.0),
    "int8 array of non-negative values": (lambda: router(10, 10), EVAL_INPUTS.astype(np.int8), [0, 1, 0, 0], 0.75),
    "uint64 array": (lambda: router(10, 10), EVAL_INPUTS.astype(np.uint64), [0, 1, 0, 0], 0.75),
    "float64 array of integers": (lambda: router(10, 10), EVAL_INPUTS.astype(np.float64), [0, 1, 0, 0], 0.75),
    "bool array": (lambda: router(10, 10), EVAL_INPUTS > 6, [0, 1, 0, 0], 0.5),  # 0, 1, -1, -1
    "nested list": (lambda: router(10, 10), EVAL_INPUTS.tolist(), [0, 1, 0, 0], 0.75),
    "object array of Python integers": (lambda: router(10, 10), EVAL_INPUTS.astype(object), [0, 1, 0, 0], 0.75),
    "signed 8-bit input, int8 array": (
        lambda: signed_router(8), np.array([[-5, 3], [7, -7]], np.int8).reshape(2, 1, 1, 2), [1, 0], 1.0),
    "signed 8-bit input, int16 array past int8": (
        lambda: signed_router(8), SIGNED_INPUTS.astype(np.int16), SIGNED_LABELS, 1.0),
    "signed 16-bit input, int16 array": (lambda: signed_router(16), SIGNED_INPUTS.astype(np.int16), SIGNED_LABELS, 1.0),
    "signed input, nested list": (lambda: signed_router(16), SIGNED_INPUTS.tolist(), SIGNED_LABELS, 1.0),
    "signed input, int64 array": (lambda: signed_router(16), SIGNED_INPUTS, SIGNED_LABELS, 1.0),
    "signed input, uint8 array": (
        lambda: signed_router(8), np.array([[200, 3], [0, 1]], np.uint8).reshape(2, 1, 1, 2), [0, 1], 1.0),
}


@pytest.mark.parametrize("make, inputs, labels, accuracy", EVALUATE_ACCEPTS.values(), ids=EVALUATE_ACCEPTS.keys())
def test_evaluate_takes_what_forward_takes_and_what_converts_unchanged(make, inputs, labels, accuracy):
    assert make().evaluate(inputs, labels, 2) == pytest.approx(accuracy)


def object_array(inputs, scalar):
    """`inputs` as an array of objects, each value held as `scalar` (a numpy type)."""
    return np.array([scalar(v) for v in np.ravel(inputs).tolist()], dtype=object).reshape(np.shape(inputs))


FLOAT_SCALARS = [np.float16, np.float32, np.float64, np.longdouble]
WIDE_INT_SCALARS = [np.int16, np.int32, np.int64]


@pytest.mark.parametrize(
    "scalar", FLOAT_SCALARS + [np.int8, np.uint8, np.uint16, np.uint32, np.uint64] + WIDE_INT_SCALARS + [np.bool_],
    ids=lambda t: t.__name__)
def test_evaluate_takes_numpy_scalars_of_integer_values_that_fit(scalar):
    # The bools are EVAL_INPUTS > 6, which predicts 0, 1, -1, -1 (as the bool array does).
    inputs, accuracy = (EVAL_INPUTS > 6, 0.5) if scalar is np.bool_ else (EVAL_INPUTS, 0.75)
    assert router(10, 10).evaluate(object_array(inputs, scalar), [0, 1, 0, 0], 2) == pytest.approx(accuracy)


@pytest.mark.parametrize("scalar", FLOAT_SCALARS + WIDE_INT_SCALARS, ids=lambda t: t.__name__)
def test_evaluate_takes_numpy_scalars_for_a_signed_input(scalar):
    # SIGNED_INPUTS runs from -1000 to 1000, which each of these types holds.
    assert signed_router(16).evaluate(object_array(SIGNED_INPUTS, scalar), SIGNED_LABELS, 2) == 1.0


def fits(dtype, value, target="uint8"):
    return f"evaluate: input of dtype {dtype} holds {value}, which does not fit {target}"


# (model, inputs, message): the first value, in the array's order, that its type does
# not hold.
EVALUATE_REFUSES = {
    "int16 array past 255": (
        lambda: router(10, 10), with_value(EVAL_INPUTS, np.int16, (13, 511), (20, 256)), fits("int16", 511)),
    "int8 array holding a negative value": (
        lambda: router(10, 10), with_value(EVAL_INPUTS, np.int8, (5, -1)), fits("int8", -1)),
    "int32 array holding a negative value": (
        lambda: router(10, 10), with_value(EVAL_INPUTS, np.int32, (39, -256)), fits("int32", -256)),
    "float64 array holding a fraction": (
        lambda: router(10, 10), with_value(EVAL_INPUTS, np.float64, (2, 9.5)), fits("float64", 9.5)),
    "float64 array holding a NaN": (
        lambda: router(10, 10), with_value(EVAL_INPUTS, np.float64, (1, np.nan)), fits("float64", "nan")),
    "float32 array holding an infinity": (
        lambda: router(10, 10), with_value(EVAL_INPUTS, np.float32, (0, np.inf)), fits("float32", "inf")),
    "float64 array past 255": (
        lambda: router(10, 10), with_value(EVAL_INPUTS, np.float64, (0, 256.0)), fits("float64", 256.0)),
    "list past 255": (
        lambda: router(10, 10), with_value(EVAL_INPUTS, np.int64, (3, 300)).tolist(), fits("int64", 300)),
    "list of a Python integer past int64": (
        lambda: router(10, 10), [[[[1] * 9 + [2**70]]]], fits("object", 2**70)),
    "list of strings": (lambda: router(10, 10), [[[["1"] * 10]]], fits("<U1", "'1'")),
    "complex array": (lambda: router(10, 10), EVAL_INPUTS.astype(np.complex64), fits("complex64", "0j")),
    "signed input, int32 array past int16": (
        lambda: signed_router(8), with_value(SIGNED_INPUTS, np.int32, (3, 40000)), fits("int32", 40000, "int16")),
    "signed input, list past int16": (
        lambda: signed_router(16), with_value(SIGNED_INPUTS, np.int64, (5, -32769)).tolist(),
        fits("int64", -32769, "int16")),
    "signed input, uint16 array past int16": (
        lambda: signed_router(16), with_value(SIGNED_INPUTS, np.uint16, (0, 32768)), fits("uint16", 32768, "int16")),
    "signed input, float64 fraction": (
        lambda: signed_router(8), with_value(SIGNED_INPUTS, np.float64, (4, -0.5)), fits("float64", -0.5, "int16")),
    # float16 holds 32768 but not 32767, to which the bound must not round.
    "signed input, float16 array past int16": (
        lambda: signed_router(16), with_value(SIGNED_INPUTS, np.float16, (1, 32768)),
        fits("float16", 32768.0, "int16")),
    "object array, np.float32 fraction": (
        lambda: router(10, 10), with_value(EVAL_INPUTS.astype(object), object, (6, np.float32(3.5))),
        fits("object", "np.float32(3.5)")),
    "object array, np.float16 past 255": (
        lambda: router(10, 10), with_value(EVAL_INPUTS.astype(object), object, (6, np.float16(256))),
        fits("object", "np.float16(256.0)")),
    "object array, np.float64 NaN": (
        lambda: router(10, 10), with_value(EVAL_INPUTS.astype(object), object, (6, np.float64("nan"))),
        fits("object", "np.float64(nan)")),
    "object array, negative np.int64": (
        lambda: router(10, 10), with_value(EVAL_INPUTS.astype(object), object, (6, np.int64(-1))),
        fits("object", "np.int64(-1)")),
    "object array, np.uint16 past 255": (
        lambda: router(10, 10), with_value(EVAL_INPUTS.astype(object), object, (6, np.uint16(256))),
        fits("object", "np.uint16(256)")),
    "object array, np.complex64": (
        lambda: router(10, 10), with_value(EVAL_INPUTS.astype(object), object, (6, np.complex64(3))),
        fits("object", "np.complex64(3+0j)")),
    "signed input, object array, np.float16 past int16": (
        lambda: signed_router(16), with_value(SIGNED_INPUTS.astype(object), object, (1, np.float16(32768))),
        fits("object", repr(np.float16(32768)), "int16")),
}


@pytest.mark.parametrize("make, inputs, message", EVALUATE_REFUSES.values(), ids=EVALUATE_REFUSES.keys())
def test_evaluate_refuses_what_does_not_convert_unchanged(make, inputs, message):
    model = make()
    labels = [0] * len(inputs)
    expect_error(ValueError, message, lambda: model.evaluate(inputs, labels, 2))
    assert model.metrics.names == []  # nothing ran


SCENARIO = """
import ctypes
import sys
sys.path.insert(0, {tests!r})
import numpy as np
import velmo.core as core
from layer_builders import layer
sim = ctypes.PyDLL(core.__file__)
v = core.HwVersion.Bench_v2
word = v.vendor_id | v.product_id << 8 | v.major_rev << 16 | v.minor_rev << 24
assert sim.velmo_sim_add_device(word, 1) == 0  # a system-on-chip with the bench_v2 mesh
# The clock counter starts 296 counts before it wraps.
assert sim.velmo_sim_set_fault(0, b"clock_counter_start", b"4294967000") == 0
dev, = core.devices()

from snippet_checks import raises

def last_labels():
    buffer = (ctypes.c_int32 * 16)()
    n = sim.velmo_sim_last_labels(0, buffer, 16)
    return list(buffer[:n])

def conv(name):
    return layer(core.Conv2D, name, filters=4, kernel_size=3, kernel_stride=1, padding=1, pool_type=0,
                 weights_bits=8, activation=1)

model = core.Model([layer(core.InputData, "in", input_width=4, input_height=4, input_channels=2, input_bits=8)])
model.add(conv("a"))
model.add(conv("b"))
x = np.random.default_rng(2).integers(0, 256, size=(3, 4, 4, 2), dtype=np.uint8)
"""


@pytest.fixture
def scenario(run_scenario):
    return lambda body: run_scenario(SCENARIO, body)


def test_runs_on_a_chip_record_its_clocks_and_power(scenario):
    scenario(
        """
model._map(dev, True)
program = model.sequences[0].program
soc = dev.soc
soc.power_measurement_enabled = True
out = model.forward(x)
# The chip's answer: (sum of the sample's bytes + flat index) mod 256, (4, 4, 4) each.
sums = x.reshape(3, -1).astype(np.int64).sum(axis=1)
expected = ((sums[:, None] + np.arange(64)) % 256).astype(np.uint8).reshape(3, 4, 4, 4)
np.testing.assert_array_equal(out, expected)
metrics = model.metrics
assert sorted(metrics.names) == [
    "inference_clk", "inference_end", "inference_frames", "inference_start", "program_clk"]
# 1000 counts per sample, across the wrap of the 32-bit counter.
assert metrics["inference_clk"] == 3000
assert metrics["program_clk"] == len(program) // 4
assert metrics["inference_frames"] == 3
events = model.power_events
kept = soc.power_meter.events()
assert len(events) == 3 and [(e.ts, e.voltage, e.current) for e in events] == [
    (e.ts, e.voltage, e.current) for e in kept]
assert model.power_events[0] is not model.power_events[0]

# No layer of a second-generation model learns: fit is refused before the chip sees a
# label, which leaves the earlier metrics and no power events.
before = {name: metrics[name] for name in metrics.names}
raises(RuntimeError, "Sequence HW/a-b has no learning layer: the layers of a second-generation model do not learn",
       lambda: model.fit(x, [4, 5, 6]))
assert last_labels() == []
assert model.power_events == []
assert {name: metrics[name] for name in metrics.names} == before

# Without power measurement the events stay empty.
soc.power_measurement_enabled = False
model.predict(x)
assert model.power_events == []
assert model.metrics["inference_clk"] == 3000
"""
    )


LEARNING_CHIP = """
import ctypes
import sys
sys.path.insert(0, {tests!r})
import numpy as np
import velmo.core as core
from layer_builders import input_data, layer
sim = ctypes.PyDLL(core.__file__)
assert sim.velmo_sim_add_preset(b"duet_v1") == 0
dev, = core.devices()

def last_labels():
    buffer = (ctypes.c_int32 * 16)()
    n = sim.velmo_sim_last_labels(0, buffer, 16)
    return list(buffer[:n])

# in (1 x 1 x 32) -> fc (2 units learning on the chip, one connection each)
model = core.Model()
model.add(input_data(1, 1, 32, bits=4))
model.add(layer(core.FullyConnected, "fc", units=2, weights_bits=1, activation=1, act_bits=1))
weights = np.zeros((32, 2), dtype=np.int8)
weights[0, :] = 1
model.get_layer("fc").variables["weights"] = weights
model.compile(core.VelmoUnsupervised(num_weights=1, num_classes=2))
model._map(dev, True)
x = np.zeros((3, 1, 1, 32), dtype=np.uint8)
"""


def test_fit_labels_reach_the_chip_as_the_overloads_make_them(run_scenario):
    run_scenario(
        LEARNING_CHIP,
        """
for labels, sent in ((3.0, [3]), ([4, 5, 6], [4, 5, 6]), (np.array([7, 8, 9], dtype=np.int16), [7, 8, 9])):
    model.fit(x, labels)
    assert last_labels() == sent
""",
    )


def test_a_virtual_device_runs_in_software(scenario):
    scenario(
        """
model._map(core.Device(core.HwVersion.Bench_v2, dev.mesh), True)
assert model.sequences[0].program is not None
out = model.forward(x)
# Zero weights and biases: every ReLU output is 0.
assert out.shape == (3, 4, 4, 4) and not out.any()
assert sorted(model.metrics.names) == ["inference_end", "inference_frames", "inference_start"]
"""
    )


HUGE = 2**31 - 1


def pooled_conv(pool_size):
    """in (8 x 8 x 8) -> c (Conv2D, 3 x 3 Same, max pooling of `pool_size`), no
    activation: the pooled accumulators as int32."""
    model = core.Model()
    model.add(input_layer(8, 8, 8))
    model.add(
        layer(core.Conv2D, "c", filters=8, kernel_size=3, kernel_stride=1, padding=int(core.Same), weights_bits=8,
              activation=0, pool_type=1, pool_size=pool_size)
    )
    model.get_layer("c").variables["weights"] = np.random.default_rng(3).integers(-8, 8, (3, 3, 8, 8), dtype=np.int8)
    return model


def test_a_pooling_window_larger_than_its_input_pools_the_whole_input(tmp_path):
    path = tmp_path / "huge_window.fbz"
    pooled_conv(HUGE).save(str(path))
    loaded = core.Model(str(path))
    x = np.random.default_rng(4).integers(0, 256, (2, 8, 8, 8), dtype=np.uint8)
    out = loaded.forward(x)
    assert out.shape == (2, 1, 1, 8)
    np.testing.assert_array_equal(out, pooled_conv(8).forward(x))
