"""Model.forward on the host at the edges where the computation changes the way it takes
its sums (int16 differences into int32 sums, int64 sums, 128 bits), and at the edges of
the Add's saturation and of the int8 outputs: with int8 weights and 8-bit samples, as a
user builds models. Expected values are worked out by hand in the comments (M = 2^63 - 1),
or, for the filters, by a plain NumPy sum over the padded input."""

import numpy as np
import pytest

import velmo.core as core
from layer_builders import input_data, layer

INT32_MAX = 2**31 - 1
INT32_MIN = -(2**31)


@pytest.mark.parametrize(
    "side, channels, shift, sample, weight, expected",
    [
        # A 3 x 3 Valid kernel over 64 channels of 255 << 7 = 32640: 576 taps, every
        # difference within int16. * 127: 2387681280, past int32 (in int32 it would be
        # -1907286016); * -128: -2406481920; * 1: 18800640, well inside.
        (3, 64, 7, 255, 127, INT32_MAX),
        (3, 64, 7, 255, -128, INT32_MIN),
        (3, 64, 7, 255, 1, 18800640),
        # 2048 channels of (128 << 7) * 64 = 2^14 * 2^6: 2^31, one past int32 (in int32:
        # -2^31); * -64: -2^31, its least value.
        (1, 2048, 7, 128, 64, INT32_MAX),
        (1, 2048, 7, 128, -64, INT32_MIN),
        # Two channels of 1 << 62: 2^63, one past int64 (in int64: -2^63); the negative
        # sum -2^63 is its least value.
        (1, 2, 62, 1, 1, INT32_MAX),
        (1, 2, 62, 1, -1, INT32_MIN),
    ],
)
def test_conv2d_sums_at_the_edges_of_int32_and_int64(side, channels, shift, sample, weight, expected):
    # A side x side Valid kernel over a side x side input: one output.
    model = core.Model()
    model.add(input_data(side, side, channels))
    model.add(
        layer(core.Conv2D, "c", filters=1, kernel_size=side, kernel_stride=1, padding=int(core.Valid), pool_type=0,
              weights_bits=8, activation=0)
    )
    variables = model.get_layer("c").variables
    variables["weights"] = np.full((side, side, channels, 1), weight, np.int8)
    variables["input_shift"] = np.full(channels, shift, np.uint8)
    out = model.forward(np.full((1, side, side, channels), sample, np.uint8))
    np.testing.assert_array_equal(out, np.array([[[[expected]]]], np.int32))


def input_convolutional(kernel, padding_value, channels=1):
    """A first-generation input convolution of `kernel` x `kernel`, Same, over a 1 x 1
    input, without activation; the caller sets its weights."""
    return layer(
        core.InputConvolutional,
        "ic",
        input_width=1,
        input_height=1,
        input_channels=channels,
        kernel_width=kernel,
        kernel_height=kernel,
        padding=int(core.Same),
        stride_x=1,
        stride_y=1,
        filters=1,
        weights_bits=8,
        padding_value=padding_value,
        activation=0,
        pool_type=0,
    )


@pytest.mark.parametrize(
    "sample, padding_value, expected",
    [
        # 3 x 3 weights of 1 over one input: v + 8 p. The difference v - p fits int16 and
        # |v| + |p| = 32767; then 32768 on either side, and past it.
        (255, 32512, 255 + 8 * 32512),
        (255, -32513, 255 - 8 * 32513),
        (0, -32768, -8 * 32768),
        (0, 40000, 8 * 40000),
        (255, 40000, 255 + 8 * 40000),
    ],
)
def test_input_convolutional_differences_from_a_large_padding(sample, padding_value, expected):
    model = core.Model()
    model.add(input_convolutional(3, padding_value))
    model.get_layer("ic").variables["weights"] = np.ones((3, 3, 1, 1), np.int8)
    out = model.forward(np.full((1, 1, 1, 1), sample, np.uint8))
    np.testing.assert_array_equal(out, np.array([[[[expected]]]], np.int32))


@pytest.mark.parametrize(
    "kernel, channels",
    [
        # A 6000 x 6000 kernel of 127 over one input of 0, padded with P = 2^31 - 1: the
        # padded taps sum (6000^2 - 1) * 127 * P = 9.8e18 > M, though the one product
        # inside the input, 0, is small.
        (6000, 1),
        # 4200 x 4200 over two channels: each channel's padded taps sum
        # (4200^2 - 1) * 127 * P = 4.8e18 < M, both channels 9.6e18 > M.
        (4200, 2),
    ],
)
def test_input_convolutional_padding_terms_past_int64(kernel, channels):
    # Saturated to M, then to int32.
    model = core.Model()
    model.add(input_convolutional(kernel, INT32_MAX, channels))
    model.get_layer("ic").variables["weights"] = np.full((kernel, kernel, channels, 1), 127, np.int8)
    out = model.forward(np.zeros((1, 1, 1, channels), np.uint8))
    np.testing.assert_array_equal(out, np.array([[[[INT32_MAX]]]], np.int32))


@pytest.mark.parametrize("filters", range(4, 10))
def test_input_conv2d_every_filter_has_its_own_padding_term(filters):
    pads = np.array([10, 200, 77])
    x = (np.arange(5 * 4 * 3).reshape(5, 4, 3) * 37 % 251).astype(np.uint8)
    i, j, c, f = np.indices((3, 3, 3, filters))
    weights = ((i * 7 + j * 3 + c * 5 + f * 11 + 3) % 19 - 9).astype(np.int8)
    model = core.Model()
    model.add(
        layer(core.InputConv2D, "ic", input_width=5, input_height=4, input_channels=3, filters=filters, kernel_size=3,
              kernel_stride=1, padding=int(core.Same), pool_type=0, weights_bits=8, activation=0)
    )
    variables = model.get_layer("ic").variables
    variables["weights"] = weights
    variables["padding_value"] = pads.astype(np.uint8)
    # The input framed by one tap of each channel's padding, then every window's sum.
    padded = np.empty((7, 6, 3), np.int64)
    padded[:] = pads
    padded[1:6, 1:5] = x
    expected = np.zeros((5, 4, filters), np.int64)
    for ox in range(5):
        for oy in range(4):
            expected[ox, oy] = np.einsum("ijc,ijcf->f", padded[ox:ox + 3, oy:oy + 3], weights.astype(np.int64))
    out = model.forward(x[np.newaxis])
    np.testing.assert_array_equal(out[0], expected)


@pytest.mark.parametrize(
    "weight, shift, expected",
    [
        # Each input is 255 * weight, shifted left by `shift` and summed with its copy:
        # 255 << 55 = 255 * 2^55 < M, twice that saturates to M and M >> 55 = 255, which
        # 8 signed bits hold as 127 (wrapped, the sum would give -2).
        (1, 55, 127),
        # 255 << 62 saturates to M, so does the sum: M >> 62 = 1 (wrapped: -1).
        (1, 62, 1),
        # -255 << 55 twice is below -2^63: -2^63 >> 55 = -256, held as -128 (wrapped: 2).
        (-1, 55, -128),
        # 255 << 54 twice is 255 * 2^55, exact: >> 54 gives 510, held as 127.
        (1, 54, 127),
    ],
)
def test_add_saturates_its_sum(weight, shift, expected):
    model = core.Model()
    source = input_data(1, 1, 1)
    model.add(source)
    convs = []
    for name in ("a", "b"):
        conv = layer(core.Conv2D, name, filters=1, kernel_size=1, kernel_stride=1, padding=int(core.Same), pool_type=0,
                     weights_bits=8, activation=0)
        model.add(conv, [source])
        conv.variables["weights"] = np.full((1, 1, 1, 1), weight, np.int8)
        convs.append(conv)
    add = layer(core.Add, "add", output_bits=8)
    model.add(add, convs)
    for name in ("a_shift", "b_shift"):
        add.variables[name] = np.array([shift], np.uint8)
    add.variables["output_shift"] = np.array([shift], np.int8)
    out = model.forward(np.full((1, 1, 1, 1), 255, np.uint8))
    np.testing.assert_array_equal(out, np.array([[[[expected]]]]))


def test_concatenate_of_signed_samples_keeps_their_ends():
    model = core.Model()
    source = input_data(1, 1, 2, signed=1)
    model.add(source)
    model.add(layer(core.Concatenate, "cat"), [source, source])
    out = model.forward(np.array([[[[-128, 127]]]], np.int8))
    assert out.dtype == np.int8
    np.testing.assert_array_equal(out, np.array([[[[-128, 127, -128, 127]]]], np.int8))
