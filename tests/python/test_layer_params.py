import copy

import pytest

import native_hooks as hooks
import velmo.core as core

LAYER_TYPES = [
    ("Unknown", 0),
    ("InputData", 1),
    ("InputConvolutional", 2),
    ("FullyConnected", 3),
    ("Convolutional", 4),
    ("SeparableConvolutional", 5),
    ("Add", 6),
    ("Dense2D", 7),
    ("Concatenate", 12),
    ("Conv2D", 14),
    ("InputConv2D", 15),
    ("DepthwiseConv2D", 16),
    ("Conv2DTranspose", 17),
    ("ExtractToken", 18),
    ("Dequantizer", 19),
    ("DepthwiseConv2DTranspose", 20),
    ("BufferTempConv", 21),
    ("DepthwiseBufferTempConv", 22),
    ("StatefulRecurrentLegacy", 23),
    ("Dense1D", 25),
]


def test_layer_type_members_in_order_and_exported():
    assert [(name, int(member)) for name, member in core.LayerType.__members__.items()] == LAYER_TYPES
    for name, _ in LAYER_TYPES:
        assert getattr(core, name) is getattr(core.LayerType, name)
    assert core.LayerType.__doc__.startswith("The layer type")
    assert core.Dense1D == core.LayerType.Dense1D and int(core.Dense1D) == 25


@pytest.mark.parametrize(
    "enum, members",
    [
        (
            "Padding",
            [("Valid", 0, "No padding"), ("Same", 1, "Padded so that output size is input size divided by the stride")],
        ),
        (
            "PoolType",
            [
                ("NoPooling", 0, "No pooling applied"),
                ("Max", 1, "Maximum pixel value is selected"),
                ("Average", 2, "Average pixel value is selected"),
            ],
        ),
        (
            "ActivationType",
            [
                ("NoActivation", 0, "No activation is applied"),
                ("ReLU", 1, "ReLU activation is selected"),
                ("LUT", 2, "LUT activation is selected"),
            ],
        ),
    ],
)
def test_parameter_enums(enum, members):
    cls = getattr(core, enum)
    assert [(name, int(member)) for name, member in cls.__members__.items()] == [(n, v) for n, v, _ in members]
    for name, value, doc in members:
        assert getattr(core, name) is getattr(cls, name)
        assert cls(value) == getattr(cls, name)
        assert doc in cls.__doc__
    assert core.Same is core.Padding.Same and core.LUT is core.ActivationType.LUT


def test_enum_docstrings():
    assert core.Padding.__doc__.startswith(
        "Sets the effective padding of the input for convolution, thereby determining the output dimensions. "
        "Naming conventions are the same as Keras/Tensorflow."
    )
    assert core.PoolType.__doc__.startswith("The pooling type")
    assert core.ActivationType.__doc__.startswith("The activation type")
    assert core.LayerParams.__doc__ == "Parameters dictionary for layers"


def conv(**entries):
    return core.LayerParams(core.LayerType.Conv2D, entries)


def test_plain_keys_and_attributes():
    params = core.LayerParams(layer_type=core.Conv2D, entries={"filters": 8, "padding": -3})
    assert params.layer_type == core.LayerType.Conv2D
    assert params.get("filters") == 8
    assert params.padding == -3
    assert params.has("filters") and not params.has("kernel_width")
    assert sorted(dir(params)) == ["filters", "padding"]


@pytest.mark.parametrize(
    "entries, key, expected",
    [
        ({"kernel_width": 3, "kernel_height": 5}, "kernel_size", [3, 5]),
        ({"stride_x": 2, "stride_y": 4}, "kernel_stride", [2, 4]),
        ({"pooling_width": 1, "pooling_height": 7}, "pool_size", [1, 7]),
        ({"pooling_stride_x": 2, "pooling_stride_y": 1}, "pool_stride", [2, 1]),
    ],
)
def test_composite_keys_read_two_plain_keys(entries, key, expected):
    params = conv(**entries)
    assert params.get(key) == expected
    assert getattr(params, key) == expected
    assert not params.has(key)
    assert key not in dir(params)


def test_plain_key_wins_over_composite_key():
    params = conv(kernel_size=3, kernel_width=1, kernel_height=2)
    assert params.get("kernel_size") == 3
    assert params.kernel_size == 3


def test_composite_key_with_a_missing_plain_key_fails_in_the_dictionary():
    with pytest.raises(ValueError) as error:
        conv(kernel_width=3).get("kernel_size")
    assert str(error.value) == "LayerParams: no key 'kernel_height'"


@pytest.mark.parametrize("key", ["Kernel_size", "kernel_Size", "kernel", "", "filters "])
def test_unknown_keys_raise_value_error(key):
    params = conv(kernel_width=3, kernel_height=5, filters=1)
    with pytest.raises(ValueError) as error:
        params.get(key)
    assert str(error.value) == f"Key {key} not found"


def test_attribute_access_to_unknown_key_raises_value_error():
    params = conv()
    with pytest.raises(ValueError) as error:
        params.missing
    assert str(error.value) == "Key missing not found"
    # hasattr only swallows AttributeError.
    with pytest.raises(ValueError):
        hasattr(params, "missing")


def test_copy_is_an_independent_dictionary():
    params = conv(filters=4)
    copied = copy.copy(params)
    assert copied is not params
    assert copied.layer_type == core.Conv2D and copied.filters == 4
    hooks.set_layer_param(params, "filters", 9)
    hooks.set_layer_param(copied, "units", 3)
    assert (params.filters, copied.filters) == (9, 4)
    assert not params.has("units") and copied.units == 3


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((14, {}), {}),  # an int is not a LayerType
        ((core.Conv2D, {"a": "b"}), {}),
        ((core.Conv2D, {1: 2}), {}),
        ((core.Conv2D, {"a": 2**31}), {}),
        ((core.Conv2D, [("a", 1)]), {}),
    ],
)
def test_bad_constructor_arguments_raise_type_error(args, kwargs):
    with pytest.raises(TypeError):
        core.LayerParams(*args, **kwargs)


def test_int32_limits_are_kept():
    params = conv(low=-(2**31), high=2**31 - 1)
    assert (params.low, params.high) == (-(2**31), 2**31 - 1)
