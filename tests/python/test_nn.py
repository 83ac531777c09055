"""core.nn: the runtime's software operations on numpy arrays. Each function is compared
with a plain-Python version of its formula (exact integers, saturation at the end), and
the argument handling of the wrappers is checked: forced casts, range checks, patch
geometry and the transposed-convolution padding."""

import itertools

import numpy as np
import pytest

import velmo.core as core

nn = core.nn
Same, Valid = core.Padding.Same, core.Padding.Valid
rng = np.random.default_rng(2024)


# ---------------------------------------------------------------------------------
# The formulas, on Python integers.


def sat(value, bits):
    return max(-(1 << (bits - 1)), min((1 << (bits - 1)) - 1, value))


def clamp_unsigned(value, bits):
    return max(0, min((1 << bits) - 1, value))


def rounded_rshift(value, amount):
    return value if amount == 0 else (value + (1 << (amount - 1))) >> amount


def shift_by(value, amount):
    return value << amount if amount >= 0 else rounded_rshift(value, -amount)


def per_element(a, f):
    """f(value, channel) over a, channel being the index along the last axis."""
    a = np.asarray(a)
    out = np.empty(a.shape, dtype=np.int64)
    for index in np.ndindex(a.shape):
        out[index] = f(int(a[index]), index[-1])
    return out


def geometry(size, kernel, stride, padding):
    """(out, lead, trail) along one axis."""
    if padding == Same:
        out = -(-size // stride)
        total = max((out - 1) * stride + kernel - size, 0)
        return out, total // 2, total - total // 2
    return (size - kernel) // stride + 1, 0, 0


def conv_reference(x, w, stride, padding, bits=32, pad_value=None, depthwise=False):
    d0, d1, channels = x.shape
    k0, k1 = w.shape[:2]
    o0, l0, t0 = geometry(d0, k0, stride, padding)
    o1, l1, t1 = geometry(d1, k1, stride, padding)
    depth = channels if depthwise else w.shape[3]
    out = np.zeros((o0, o1, depth), dtype=np.int64)
    for ox, oy, f in itertools.product(range(o0), range(o1), range(depth)):
        total = 0
        for i, j in itertools.product(range(k0), range(k1)):
            u, v = ox * stride + i - l0, oy * stride + j - l1
            inside = 0 <= u < d0 and 0 <= v < d1
            for ch in [f] if depthwise else range(channels):
                if inside:
                    value = int(x[u, v, ch])
                elif pad_value is not None:
                    value = int(pad_value[ch])
                else:
                    continue
                weight = int(w[i, j, 0, ch]) if depthwise else int(w[i, j, ch, f])
                total += value * weight
        out[ox, oy, f] = sat(total, bits)
    return out


def transpose_reference(x, w, stride, pad0, pad1):
    d0, d1, channels = x.shape
    k0, k1, _, filters = w.shape
    o0, o1 = d0 * stride, d1 * stride
    out = np.zeros((o0, o1, filters), dtype=np.int64)
    for ix, iy, i, j in itertools.product(range(d0), range(d1), range(k0), range(k1)):
        u, v = ix * stride + i - pad0, iy * stride + j - pad1
        if 0 <= u < o0 and 0 <= v < o1:
            for ch, f in itertools.product(range(channels), range(filters)):
                out[u, v, f] += int(x[ix, iy, ch]) * int(w[i, j, ch, f])
    return np.vectorize(lambda v: sat(int(v), 32))(out)


def max_pool_reference(x, window0, window1, stride0, stride1, padding, bits):
    d0, d1, channels = x.shape
    o0, l0, _ = geometry(d0, window0, stride0, padding)
    o1, l1, _ = geometry(d1, window1, stride1, padding)
    out = np.zeros((o0, o1, channels), dtype=np.int64)
    for ox, oy, c in itertools.product(range(o0), range(o1), range(channels)):
        values = [
            int(x[u, v, c])
            for u in range(ox * stride0 - l0, ox * stride0 - l0 + window0)
            for v in range(oy * stride1 - l1, oy * stride1 - l1 + window1)
            if 0 <= u < d0 and 0 <= v < d1
        ]
        out[ox, oy, c] = sat(max(values), bits)
    return out


def ints(shape, low, high):
    return rng.integers(low, high, size=shape, endpoint=True)


def check(result, expected, dtype=np.int32):
    assert result.dtype == dtype
    assert result.shape == np.shape(expected)
    assert np.array_equal(result, np.asarray(expected).astype(dtype))


# ---------------------------------------------------------------------------------
# Element-wise functions


def test_shifts():
    a = ints((3, 4), -(2**31), 2**31 - 1).astype(np.int32)
    left = ints(4, 0, 40).astype(np.uint8)
    signed = ints(4, -40, 40).astype(np.int8)
    check(nn.lshift(a, left, 16), per_element(a, lambda v, c: sat(v << int(left[c]), 16)))
    check(nn.shift(a, signed, 20), per_element(a, lambda v, c: sat(shift_by(v, int(signed[c])), 20)))
    check(nn.shift_out(a, signed, 12), per_element(a, lambda v, c: clamp_unsigned(shift_by(v, int(signed[c])), 12)))


def test_matmul_add_and_concatenate():
    a = ints((3, 5), -1000, 1000)
    b = ints((5, 2), -1000, 1000)
    product = [[sum(int(a[r, k]) * int(b[k, c]) for k in range(5)) for c in range(2)] for r in range(3)]
    check(nn.matmul(a, b, 32, False), product)
    check(nn.matmul(a, b.T, 12, True), [[sat(v, 12) for v in row] for row in product])

    x = np.array([2**31 - 1, -5, 7], dtype=np.int32)
    check(nn.add(x, [1, -7, 1], 32), [2**31 - 1, -12, 8])
    check(nn.add(x, [1, -7, 1], 4), [7, -8, 7])

    left = ints((2, 3, 1), -9, 9)
    right = ints((2, 3, 2), -9, 9)
    check(nn.concatenate(left, right), np.concatenate([left, right], axis=-1))


def test_scale_out_narrows_its_operands_like_numpy():
    a = ints((2, 3), -5000, 5000)
    scales = ints(3, 0, 255)
    shifts = ints(3, -3, 6)
    for signed, bits in ((0, 8), (1, 12)):
        limit = clamp_unsigned if signed == 0 else sat
        expected = per_element(a, lambda v, c: limit(shift_by(v * int(scales[c]), -int(shifts[c])), bits))
        check(nn.scale_out(a, scales, shifts, bits, signed), expected)
    # 300 reaches the operation as the uint8 44, and 200 as the int8 -56 (a shift of
    # 56 to the left, which saturates).
    check(nn.scale_out([[1, 1000]], [300, 1], [0, 200], 16, 1), [[44, 32767]])
    check(nn.scale_out([[1, 1000]], [44, 1], [0, -56], 16, 1), [[44, 32767]])


def test_activations_tables_and_dequantize():
    a = ints((4, 3), -50, 50)
    tops = np.array([10, 0, 30])
    check(nn.relu_activation(a, tops), per_element(a, lambda v, c: min(max(v, 0), int(tops[c]))))
    table = ints(7, -100, 100)
    check(nn.look_up(a, table), per_element(a, lambda v, c: int(table[v % 7])))
    factors = np.array([0.5, -2.0, 0.125], dtype=np.float32)
    check(nn.dequantize(a, factors), a.astype(np.float32) * factors, np.float32)


def test_extract_token_and_pooling():
    x = ints((3, 4, 5), -100, 100)
    check(nn.extract_token(x, 2, 1, 3), x[2:3, 1:2, 0:3])
    check(nn.global_average_pooling(x, 2), (x.sum(axis=(0, 1)) >> 2).reshape(1, 1, 5))


@pytest.mark.parametrize(
    "window0, window1, stride0, stride1, padding",
    [(2, 2, 2, 2, Same), (3, 2, 1, 2, Same), (2, 3, 2, 1, Valid)],
)
def test_max_pooling(window0, window1, stride0, stride1, padding):
    x = ints((5, 6, 2), -100, 100)
    expected = max_pool_reference(x, window0, window1, stride0, stride1, padding, 6)
    check(nn.max_pooling(x, window0, window1, stride0, stride1, padding, 6), expected)


def test_fifo_op_updates_its_own_copy():
    fifo = np.array([[1, 2], [3, 4], [5, 6]], dtype=np.int8)
    result = nn.fifo_op(fifo, [7, 8])
    check(result, [[3, 4], [5, 6], [7, 8]], np.int8)
    assert np.array_equal(fifo, [[1, 2], [3, 4], [5, 6]])


def test_depth_conv_like_and_stateful_legacy_ops():
    a = ints((4, 3), -1000, 1000)
    b = ints((4, 3), -128, 127)
    check(nn.depth_conv_like_op(a, b, 12), [sat(sum(int(a[t, c]) * int(b[t, c]) for t in range(4)), 12) for c in range(3)])

    # S = sat(B*D + C), T = sat(C*E + B), U = sat(A + T); both shifted by F (rounded,
    # then 16 bits), U first.
    shape = (2, 3)
    a, b, c = ints(shape, -3000, 3000), ints(shape, -3000, 3000), ints(shape, -3000, 3000)
    d, e = ints(3, -20, 20), ints(3, -20, 20)
    f = np.array([0, 3, 8])
    bits = 20
    s = per_element(b, lambda v, ch: 0)
    t = per_element(b, lambda v, ch: 0)
    for index in np.ndindex(shape):
        ch = index[-1]
        s[index] = sat(int(b[index]) * int(d[ch]) + int(c[index]), bits)
        t[index] = sat(int(c[index]) * int(e[ch]) + int(b[index]), bits)
    u = per_element(a, lambda v, ch: 0)
    for index in np.ndindex(shape):
        u[index] = sat(int(a[index]) + int(t[index]), bits)
    shifted_u = per_element(u, lambda v, ch: sat(rounded_rshift(v, int(f[ch])), 16))
    shifted_s = per_element(s, lambda v, ch: sat(rounded_rshift(v, int(f[ch])), 16))
    check(nn.stateful_legacy_main_op(a, b, c, d, e, f, bits), np.concatenate([shifted_u, shifted_s], axis=-1))


# ---------------------------------------------------------------------------------
# Window functions


@pytest.mark.parametrize("stride, padding", [(1, Same), (2, Same), (1, Valid), (2, Valid)])
def test_conv2d(stride, padding):
    x = ints((5, 6, 2), -50, 50)
    w = ints((3, 2, 2, 3), -128, 127).astype(np.int8)
    check(nn.conv2d(x, w, stride, padding, 14), conv_reference(x, w, stride, padding, bits=14))


@pytest.mark.parametrize("stride, padding", [(1, Same), (2, Same), (2, Valid)])
def test_input_conv2d(stride, padding):
    x = ints((5, 4, 3), 0, 255).astype(np.uint8)
    w = ints((3, 3, 3, 2), -128, 127).astype(np.int8)
    pad_value = np.array([7, 200, 0], dtype=np.uint8)
    expected = conv_reference(x, w, stride, padding, pad_value=pad_value)
    check(nn.input_conv2d(x, w, stride, padding, pad_value, 0), expected)
    # The last argument is not used, but must still be an unsigned 32-bit int.
    check(nn.input_conv2d(x, w, stride, padding, pad_value, 2**32 - 1), expected)
    for unused in (-1, 2**32):
        with pytest.raises(TypeError):
            nn.input_conv2d(x, w, stride, padding, pad_value, unused)


@pytest.mark.parametrize("stride", [1, 2])
def test_depthwise_conv2d_uses_same_padding(stride):
    x = ints((5, 4, 3), -50, 50)
    w = ints((3, 3, 1, 3), -128, 127).astype(np.int8)
    check(nn.depthwise_conv2d(x, w, stride), conv_reference(x, w, stride, Same, depthwise=True))


@pytest.mark.parametrize(
    "kernel, stride, pads",
    [
        ((3, 3), 2, (0, 0)),  # max(3 - 2, 0) / 2 = 0
        ((5, 5), 1, (2, 2)),
        ((1, 1), 2, (0, 0)),
        ((1, 4), 4, (0, 0)),  # 1 - 4 < 0: no negative padding
        ((6, 2), 1, (2, 0)),  # 5 / 2 rounds down
    ],
)
def test_conv2d_transpose_padding_and_size(kernel, stride, pads):
    x = ints((3, 2, 2), -50, 50)
    w = ints(kernel + (2, 3), -128, 127).astype(np.int8)
    result = nn.conv2d_transpose(x, w, stride)
    assert result.shape == (3 * stride, 2 * stride, 3)
    check(result, transpose_reference(x, w, stride, *pads))


def test_conv2d_transpose_kernel_narrower_than_the_stride():
    # One weight, stride 4: out[4x, 4y] = X[x, y] * 2 and nothing else. A pad of -1
    # (what a truncating (1 - 4) / 2 would give) would move it to out[1, 1].
    result = nn.conv2d_transpose([[[5]]], [[[[2]]]], 4)
    expected = np.zeros((4, 4, 1), dtype=np.int32)
    expected[0, 0, 0] = 10
    check(result, expected)


# ---------------------------------------------------------------------------------
# Argument handling


def test_arrays_are_cast_by_argument_matching():
    # float64 is truncated to int32 before the operation runs.
    check(nn.add(np.array([1.9, -2.9, 7.5]), [0, 0, 0], 32), [1, -2, 7])
    # Wider integers wrap: 2**32 + 5 as int64 becomes 5.
    check(nn.add(np.array([2**32 + 5], dtype=np.int64), [1], 32), [6])
    # Nested lists are accepted.
    check(nn.relu_activation([[-1, 3]], [2]), [[0, 2]])


@pytest.mark.parametrize("function", ["conv2d", "depthwise_conv2d", "conv2d_transpose"])
@pytest.mark.parametrize("stride", [256, -1])
def test_strides_outside_uint8_are_refused(function, stride):
    x = np.ones((4, 4, 1), dtype=np.int32)
    w = np.ones((3, 3, 1, 1), dtype=np.int8)
    args = (x, w, stride, Same, 32) if function == "conv2d" else (x, w, stride)
    with pytest.raises(TypeError):
        getattr(nn, function)(*args)


def test_argument_mismatches_are_type_errors():
    a = np.ones(3, dtype=np.int32)
    cases = [
        lambda: nn.add(a, a, 2**31),  # not an int32
        lambda: nn.add(a, a, 2.0),  # not an int
        lambda: nn.add(a, a),  # arity
        lambda: nn.add(a, a, bits=8),  # no keyword names
        lambda: nn.add(a, "text", 8),  # numpy cannot make an int32 array of it
        lambda: nn.conv2d(np.ones((3, 3, 1)), np.ones((1, 1, 1, 1)), 1, 1, 8),  # not a Padding
        lambda: nn.max_pooling(np.ones((3, 3, 1)), 2, 128, 1, 1, Same, 8),  # not an int8
        lambda: nn.extract_token(np.ones((3, 3, 1)), -1, 0, 1),  # not unsigned
    ]
    for case in cases:
        with pytest.raises(TypeError):
            case()


def test_conversion_and_operation_failures():
    a = np.ones(3, dtype=np.int32)
    with pytest.raises(ValueError) as error:
        nn.add(5, a, 8)
    assert str(error.value) == "Cannot instantiate a Dense with 0 dimensions (min 1, max 4).\n"
    with pytest.raises(RuntimeError) as error:
        nn.add(np.ones((2, 0), dtype=np.int32), a, 8)
    assert str(error.value) == "Cannot have a shape with a dimension set to 0"
    cases = [
        (lambda: nn.add(a, [1, 2], 8), "add: operands of shapes (3) and (2) differ"),
        (lambda: nn.add(a, a, 0), "add: bit width must be in 1..32, got 0"),
        (lambda: nn.lshift(a, [1, 2], 8), "lshift: 2 shifts for 3 channels"),
        # The window record keeps strides as signed bytes.
        (
            lambda: nn.conv2d(np.ones((4, 4, 1)), np.ones((3, 3, 1, 1)), 200, Same, 8),
            "ImagePatches: stride must be in 1..127, got 200 along axis 0",
        ),
        (
            lambda: nn.conv2d(np.ones((2, 4, 1)), np.ones((3, 3, 1, 1)), 1, Valid, 8),
            "ImagePatches: a kernel of 3 does not fit an input of 2 along axis 0 without padding",
        ),
        (
            lambda: nn.max_pooling(np.ones((4, 4, 1)), 0, 2, 1, 1, Same, 8),
            "ImagePatches: kernel size must be at least 1, got 0 along axis 0",
        ),
        (lambda: nn.conv2d(np.ones((4, 4, 1)), np.ones(3), 1, Same, 8), "conv2d: the weights need at least 2 dimensions"),
        (
            lambda: nn.conv2d_transpose(np.ones(4), np.ones((3, 3, 1, 1)), 1),
            "conv2d_transpose: the inputs need at least 2 dimensions",
        ),
        (
            lambda: nn.conv2d_transpose(np.ones((2, 2, 1)), np.ones((3, 3, 1, 1)), 0),
            "conv2d_transpose: strides must be at least 1, got 0",
        ),
        (lambda: nn.extract_token(np.ones((2, 2, 2)), 5, 0, 1), "extract_token: position (5, 0) is outside (2, 2, 2)"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError) as error:
            call()
        assert str(error.value) == message


def test_registration():
    assert core.nn.__doc__ == (
        "Velmo Neural Network software internal functions. These are meant for testing, debugging and validation only."
    )
    names = [
        "lshift",
        "shift",
        "shift_out",
        "matmul",
        "add",
        "concatenate",
        "scale_out",
        "conv2d",
        "input_conv2d",
        "extract_token",
        "conv2d_transpose",
        "dequantize",
        "depthwise_conv2d",
        "relu_activation",
        "look_up",
        "global_average_pooling",
        "max_pooling",
        "fifo_op",
        "depth_conv_like_op",
        "stateful_legacy_main_op",
    ]
    assert [name for name in vars(core.nn) if not name.startswith("__")] == names
