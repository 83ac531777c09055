import gc
import weakref

import numpy as np
import pytest

import native_hooks as hooks
import velmo.core as core
from layer_builders import built, conv2d, input_data, layer


@pytest.fixture
def conv4():
    """A Conv2D with 4-bit weights (int4) and ReLU over a 4x4x3 input."""
    _, c = built(input_data(4, 4, 3), conv2d("c", filters=2, weights_bits=4))
    return c


@pytest.fixture
def dense_v1():
    """A FullyConnected layer: column-major weights, int32 and float32 variables."""
    _, fc = built(input_data(1, 2, 3), layer(core.FullyConnected, "fc", units=4, weights_bits=8))
    return fc


def test_names_and_reading(conv4):
    variables = conv4.variables
    assert variables.names == [
        "weights",
        "input_shift",
        "bias",
        "bias_shift",
        "output_shift",
        "output_scales",
        "max_value",
        "max_value_shift",
    ]
    weights = variables["weights"]
    assert (weights.dtype, weights.shape) == (np.int8, (3, 3, 3, 2))
    assert hooks.variable_type(variables, "weights") == "int4"
    scales = variables["output_scales"]
    assert scales.dtype == np.uint8 and scales.tolist() == [1, 1]


def test_int8_array_written_to_int4_variable_stays_int4(conv4):
    variables = conv4.variables
    values = (np.arange(54) % 16 - 8).astype(np.int8).reshape(3, 3, 3, 2)
    variables["weights"] = values
    assert hooks.variable_type(variables, "weights") == "int4"
    back = variables["weights"]
    assert back.dtype == np.int8
    np.testing.assert_array_equal(back, values)


@pytest.mark.parametrize(
    "name, dtype",
    [("threshold", np.int32), ("act_step", np.float32), ("thswap", np.int32)],
)
def test_round_trip_of_wide_types(dense_v1, name, dtype):
    values = np.array([-7, 0, 3, 2**20], dtype=dtype)
    dense_v1.variables[name] = values
    back = dense_v1.variables[name]
    assert back.dtype == dtype
    np.testing.assert_array_equal(back, values)


def test_column_major_weights_read_back_and_written_unchanged(dense_v1):
    variables = dense_v1.variables
    # Stored as (units 4, inputs 6) column-major: read back as inputs x units.
    weights = variables["weights"]
    assert weights.shape == (6, 4)
    values = np.arange(24, dtype=np.int8).reshape(6, 4)
    variables["weights"] = values
    np.testing.assert_array_equal(variables["weights"], values)


def test_uint8_array_replaces_values(conv4):
    variables = conv4.variables
    values = np.array([3, 0, 255], dtype=np.uint8)
    variables["input_shift"] = values
    back = variables["input_shift"]
    np.testing.assert_array_equal(back, values)
    assert back.dtype == np.uint8
    assert hooks.variable_type(variables, "input_shift") == "uint8"


UNSUPPORTED = "Unsupported variable type for "
DIMENSIONS = "Cannot instantiate a Dense with {} dimensions (min 1, max 4).\n"
SHAPE = "Layer 'c': variable '{}' takes the shape {}, got {}"


@pytest.mark.parametrize(
    "name, value, message",
    [
        ("bias", np.zeros(2, dtype=np.float64), UNSUPPORTED + "bias expected int8 received float64"),
        ("weights", np.zeros((3, 3, 3, 2), dtype=np.uint8), UNSUPPORTED + "weights expected int8 received uint8"),
        ("input_shift", np.zeros(3, dtype=np.int8), UNSUPPORTED + "input_shift expected uint8 received int8"),
        ("output_scales", np.zeros(2, dtype=np.int64), UNSUPPORTED + "output_scales expected uint8 received int64"),
        ("bias", np.array(1, dtype=np.int8), DIMENSIONS.format(0)),
        ("bias", np.zeros((1, 1, 1, 1, 2), dtype=np.int8), DIMENSIONS.format(5)),
        ("nothing", np.zeros(2, dtype=np.int8), "Variables: no variable 'nothing'"),
        # The shapes come from the layer: 3 x 3 kernels over 3 channels, 2 filters.
        ("weights", np.zeros(54, dtype=np.int8), SHAPE.format("weights", "(3, 3, 3, 2)", "(54)")),
        ("weights", np.zeros((2, 3, 3, 3), dtype=np.int8), SHAPE.format("weights", "(3, 3, 3, 2)", "(2, 3, 3, 3)")),
        ("bias", np.zeros((1, 2), dtype=np.int8), SHAPE.format("bias", "(2)", "(1, 2)")),
        ("input_shift", np.zeros((3, 3, 1, 8), dtype=np.uint8), SHAPE.format("input_shift", "(3)", "(3, 3, 1, 8)")),
    ],
)
def test_refused_writes_raise_value_error_and_change_nothing(conv4, name, value, message):
    variables = conv4.variables
    before = variables[name] if name in variables.names else None
    with pytest.raises(ValueError) as error:
        variables[name] = value
    assert str(error.value) == message
    if before is not None:
        np.testing.assert_array_equal(variables[name], before)
        assert variables[name].dtype == before.dtype


def test_zero_extent_raises_runtime_error(conv4):
    with pytest.raises(RuntimeError) as error:
        conv4.variables["bias"] = np.zeros((2, 0), dtype=np.int8)
    assert str(error.value) == "Cannot have a shape with a dimension set to 0"
    assert conv4.variables["bias"].shape == (2,)


def test_wrong_python_types_raise_type_error(conv4):
    variables = conv4.variables
    with pytest.raises(TypeError):
        variables["bias"] = [1, 2]
    with pytest.raises(TypeError):
        variables[3] = np.zeros(2, dtype=np.int8)
    with pytest.raises(TypeError):
        variables[3]
    # Positional only: the methods carry no argument names.
    with pytest.raises(TypeError):
        variables.__setitem__(name="bias", value=np.zeros(2, dtype=np.int8))


def test_reading_unknown_variable_raises_value_error(conv4):
    with pytest.raises(ValueError) as error:
        conv4.variables["nothing"]
    assert str(error.value) == "Variables: no variable 'nothing'"


def test_read_array_is_a_copy(conv4):
    bias = conv4.variables["bias"]
    bias[:] = 5
    assert conv4.variables["bias"].tolist() == [0, 0]
    source = np.array([1, 2], dtype=np.int8)
    conv4.variables["bias"] = source
    source[0] = 9
    assert conv4.variables["bias"].tolist() == [1, 2]


def test_variables_keep_their_layer_alive():
    _, c = built(input_data(4, 4, 3), conv2d("c", filters=2))
    tracker = weakref.ref(c)
    variables = c.variables
    del c
    gc.collect()
    assert tracker() is not None
    assert variables["bias"].shape == (2,)
    del variables
    gc.collect()
    assert tracker() is None


# First-generation layers named "c" over a 4 x 4 x 4 input, 8 filters or units, whose
# column-major weights read back with the layer's own order reversed.
KERNELS = dict(filters=8, kernel_width=3, kernel_height=3, stride_x=1, stride_y=1, padding=1, pool_type=0)
V1_LAYERS = {
    "Convolutional": (core.Convolutional, KERNELS, "(3, 3, 4, 8)", "(8, 4, 3, 3)"),
    "FullyConnected": (core.FullyConnected, dict(units=8), "(64, 8)", "(8, 64)"),
    "SeparableConvolutional": (core.SeparableConvolutional, KERNELS, "(3, 3, 4, 1)", "(1, 4, 3, 3)"),
}


@pytest.mark.parametrize("kind", V1_LAYERS)
def test_first_generation_weights_take_the_shapes_of_their_layer(kind):
    layer_type, entries, read_back, own_order = V1_LAYERS[kind]
    m = core.Model()
    m.add(input_data(4, 4, 4, bits=4))
    m.add(layer(layer_type, "c", weights_bits=2, activation=1, act_bits=2, **entries))
    variables = m.get_layer("c").variables
    variables["act_step"] = np.full(8, 4.0, np.float32)
    if "weights_pw" in variables.names:
        variables["weights_pw"] = np.ones(variables["weights_pw"].shape, np.int8)
    w0 = np.random.default_rng(7).integers(-1, 2, variables["weights"].shape, dtype=np.int8)
    variables["weights"] = w0
    x = np.random.default_rng(8).integers(0, 16, (2, 4, 4, 4), dtype=np.uint8)
    expected = m.forward(x)
    assert len(np.unique(expected)) > 1
    # A mistake is refused and changes nothing; w0 and its transpose (the layer's own
    # order) both give w0 back, and the same outputs.
    for wrong in (w0.reshape(-1), w0.reshape(2, -1), w0[:2]):
        with pytest.raises(ValueError) as error:
            variables["weights"] = wrong
        assert str(error.value) == "Layer 'c': variable 'weights' takes the shape %s or %s, got (%s)" % (
            read_back, own_order, ", ".join(map(str, wrong.shape)))
        np.testing.assert_array_equal(variables["weights"], w0)
    for right in (w0, w0.T):
        variables["weights"] = np.zeros_like(right)
        variables["weights"] = right
        np.testing.assert_array_equal(variables["weights"], w0)
        np.testing.assert_array_equal(m.forward(x), expected)
    # A one-dimensional variable takes no second dimension.
    with pytest.raises(ValueError) as error:
        variables["threshold"] = np.zeros((1, 8), np.int32)
    assert str(error.value) == "Layer 'c': variable 'threshold' takes the shape (8), got (1, 8)"
