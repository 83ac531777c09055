import numpy as np
import pytest

import native_hooks as hooks

# Element type, numpy dtype of the converter, numpy dtype given back.
ROUND_TRIPS = [
    ("int32", np.int32, np.int32),
    ("float32", np.float32, np.float32),
    ("uint8", np.uint8, np.uint8),
    ("int16", np.int16, np.int16),
    ("int8", np.int8, np.int8),
]


@pytest.mark.parametrize("type_name, dtype, back", ROUND_TRIPS)
def test_round_trip_of_every_converter(type_name, dtype, back):
    values = np.arange(24).reshape(2, 3, 4).astype(dtype) - dtype(5)
    name, extents, layout, storage = hooks.numpy_to_tensor(values, type_name)
    assert (name, extents, layout) == (type_name, [2, 3, 4], hooks.ROW_MAJOR)
    assert storage == values.tobytes()
    array = hooks.tensor_to_numpy(type_name, extents, storage)
    assert array.dtype == back
    np.testing.assert_array_equal(array, values)


# Narrow types: one byte per element, signed ones as int8, unsigned ones as uint8.
@pytest.mark.parametrize(
    "type_name, converter, dtype",
    [
        ("int4", "int8", np.int8),
        ("int2", "int8", np.int8),
        ("bit", "int8", np.int8),
        ("uint4", "uint8", np.uint8),
        ("uint2", "uint8", np.uint8),
    ],
)
def test_narrow_types_take_one_byte_per_element(type_name, converter, dtype):
    values = np.array([[1, 0, 3], [2, 1, 0]], dtype=dtype)
    name, extents, _, storage = hooks.numpy_to_tensor(values, converter, type_name)
    assert (name, extents, storage) == (type_name, [2, 3], values.tobytes())
    array = hooks.tensor_to_numpy(type_name, [2, 3], storage)
    assert array.dtype == dtype
    np.testing.assert_array_equal(array, values)


def test_int4_tensor_reads_back_signed_bytes():
    array = hooks.tensor_to_numpy("int4", [4], bytes([0xF8, 0x07, 0xFF, 0x00]))
    assert array.dtype == np.int8
    assert array.tolist() == [-8, 7, -1, 0]


def test_values_are_cast_by_numpy():
    # float64 to int8: truncated towards zero, then wrapped modulo 256.
    _, _, _, storage = hooks.numpy_to_tensor(np.array([1.9, -1.9, 300.0]), "int8")
    assert storage == np.array([1, -1, 44], dtype=np.int8).tobytes()  # 300 - 256 = 44
    # Wider integers wrap: 70000 - 65536 = 4464.
    _, _, _, storage = hooks.numpy_to_tensor(np.array([70000], dtype=np.int64), "int16")
    assert storage == np.array([4464], dtype=np.int16).tobytes()


def test_nested_list_is_accepted_like_an_array():
    name, extents, _, storage = hooks.numpy_to_tensor([[1, 2, 3], [4, 5, 6]], "int32")
    assert (name, extents) == ("int32", [2, 3])
    assert storage == np.arange(1, 7, dtype=np.int32).tobytes()


def test_non_contiguous_array_is_taken_in_logical_order():
    values = np.arange(6, dtype=np.int16).reshape(2, 3).T  # shape (3, 2), not C-contiguous
    assert not values.flags.c_contiguous
    _, extents, layout, storage = hooks.numpy_to_tensor(values, "int16")
    assert (extents, layout) == ([3, 2], hooks.ROW_MAJOR)
    assert storage == np.array([0, 3, 1, 4, 2, 5], dtype=np.int16).tobytes()


@pytest.mark.parametrize(
    "source, message",
    [
        (5, "Cannot instantiate a Dense with 0 dimensions (min 1, max 4).\n"),
        (np.array(3, dtype=np.int8), "Cannot instantiate a Dense with 0 dimensions (min 1, max 4).\n"),
        (np.zeros((1, 1, 1, 1, 2), dtype=np.int8), "Cannot instantiate a Dense with 5 dimensions (min 1, max 4).\n"),
        ([[1, 2], [3]], "Invalid source array."),  # ragged: numpy refuses it
        ("text", "Invalid source array."),
    ],
)
def test_refused_sources_raise_value_error(source, message):
    with pytest.raises(ValueError) as error:
        hooks.numpy_to_tensor(source, "int8")
    assert str(error.value) == message


@pytest.mark.parametrize("shape", [(3, 0), (0,), (2, 2, 0, 1)])
def test_zero_extent_raises_runtime_error(shape):
    with pytest.raises(RuntimeError) as error:
        hooks.numpy_to_tensor(np.zeros(shape, dtype=np.float32), "float32")
    assert str(error.value) == "Cannot have a shape with a dimension set to 0"


def test_row_major_and_column_major_tensors():
    storage = np.arange(6, dtype=np.int32).tobytes()
    row = hooks.tensor_to_numpy("int32", [2, 3], storage, hooks.ROW_MAJOR)
    assert row.tolist() == [[0, 1, 2], [3, 4, 5]]
    # Column-major extents (2, 3): element (a, b) is stored at a + 2 * b, and the array
    # comes back with its axes reversed, element [b][a].
    col = hooks.tensor_to_numpy("int32", [2, 3], storage, hooks.COL_MAJOR)
    assert col.shape == (3, 2)
    assert col.tolist() == [[0, 1], [2, 3], [4, 5]]


def test_column_major_three_dimensions():
    # Extents (A, B, C) = (2, 3, 4): element (a, b, c) at a + 2 * b + 6 * c holds that index.
    storage = np.arange(24, dtype=np.uint8).tobytes()
    array = hooks.tensor_to_numpy("uint8", [2, 3, 4], storage, hooks.COL_MAJOR)
    assert array.shape == (4, 3, 2)
    assert array[3][2][1] == 1 + 2 * 2 + 6 * 3


def test_arrays_own_their_values():
    array = hooks.tensor_to_numpy("int8", [3], bytes([1, 2, 3]))
    assert array.flags.owndata and array.flags.writeable and array.base is None
    source = np.array([1, 2, 3], dtype=np.int8)
    _, _, _, storage = hooks.numpy_to_tensor(source, "int8")
    source[0] = 9
    assert storage == bytes([1, 2, 3])
