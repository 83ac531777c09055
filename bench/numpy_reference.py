"""The host forward of each layer kind against a vectorised NumPy int64 formulation of
the same layer, on the same shapes.

Each row builds a one-layer model (no activation, so the output is the layer's int32
sums; seeded random 8-bit samples and weights of the layer's width), runs it unmapped
with Model.forward, computes the same sums with NumPy (the padded sample's windows from
sliding_window_view, multiplied with the weights by einsum in int64), checks that both
give the same values and prints the best time of each over the runs, host and NumPy
taking turns, and their ratio (host / NumPy; below 1 the host is faster).

Run against the installed module (pip install .): .venv/bin/python bench/numpy_reference.py [--runs N] [row-name-substring ...]
The convolution sweep (its own table, with the cost of a multiply-accumulate):
  .venv/bin/python bench/numpy_reference.py --sweep [row-name-substring ...]
Pin it to one core to compare rows: taskset -c 7 .venv/bin/python bench/numpy_reference.py
"""

import argparse
import time

import numpy as np
import velmo.core as core
from numpy.lib.stride_tricks import as_strided, sliding_window_view

rng = np.random.default_rng(63)


def layer(kind, name, **entries):
    return core.Layer(core.LayerParams(kind, entries), name)


def model_of(*layers):
    model = core.Model()
    for each in layers:
        model.add(each)
    return model


def random_weights(model, bits):
    """Every "weights*" variable of the model's last layer filled with signed values of
    `bits` bits; returns them as int64 arrays by name, as Python shows them (a
    column-major variable with its dimensions reversed)."""
    values = {}
    variables = model.layers[-1].variables
    top = 2 ** (bits - 1) - 1
    for name in variables.names:
        if name.startswith("weights"):
            current = variables[name]
            variables[name] = rng.integers(-top, top + 1, current.shape).astype(current.dtype)
            values[name] = variables[name].astype(np.int64)
    return values


def same_axis(size, kernel, stride):
    out = -(-size // stride)
    lead = max((out - 1) * stride + kernel - size, 0) // 2
    return out, lead


def windows(x, kx, ky, sx, sy, pad):
    """(ox, oy, c, i, j) windows of the (w, h, c) sample x padded with pad[c] (Same)."""
    w, h, c = x.shape
    ow, lx = same_axis(w, kx, sx)
    oh, ly = same_axis(h, ky, sy)
    padded = np.empty((max((ow - 1) * sx + kx, w + lx), max((oh - 1) * sy + ky, h + ly), c), np.int64)
    padded[...] = pad
    padded[lx : lx + w, ly : ly + h] = x
    win = sliding_window_view(padded, (kx, ky), axis=(0, 1))
    return win[: (ow - 1) * sx + 1 : sx, : (oh - 1) * sy + 1 : sy]


def conv2d_row(w, h, c, f, k):
    m = model_of(
        layer(core.InputData, "in", input_width=w, input_height=h, input_channels=c, input_bits=8),
        layer(core.Conv2D, "l", filters=f, kernel_size=k, kernel_stride=1, padding=int(core.Same),
              weights_bits=8, activation=0, pool_type=0),
    )
    wt = random_weights(m, 8)["weights"]  # [x, y, c, f]
    return m, (w, h, c), lambda x: np.einsum("xycij,ijcf->xyf", windows(x, k, k, 1, 1, 0), wt, optimize=True)


def input_conv2d_row(w, h, f, k):
    m = model_of(
        layer(core.InputConv2D, "l", filters=f, kernel_size=k, kernel_stride=1, padding=int(core.Same),
              weights_bits=8, activation=0, pool_type=0, input_width=w, input_height=h, input_channels=3),
    )
    wt = random_weights(m, 8)["weights"]  # [x, y, c, f]
    pad = np.array([1, 2, 3], np.uint8)
    m.layers[-1].variables["padding_value"] = pad
    return m, (w, h, 3), lambda x: np.einsum("xycij,ijcf->xyf", windows(x, k, k, 1, 1, pad.astype(np.int64)), wt,
                                             optimize=True)


def depthwise_row(w, h, c, k):
    m = model_of(
        layer(core.InputData, "in", input_width=w, input_height=h, input_channels=c, input_bits=8),
        layer(core.DepthwiseConv2D, "l", kernel_size=k, kernel_stride=1, padding=int(core.Same), weights_bits=8,
              activation=0, pool_type=0),
    )
    wt = random_weights(m, 8)["weights"][:, :, 0, :]  # [x, y, c]
    return m, (w, h, c), lambda x: np.einsum("xycij,ijc->xyc", windows(x, k, k, 1, 1, 0), wt, optimize=True)


def v1_params(f):
    return dict(filters=f, kernel_width=3, kernel_height=3, stride_x=1, stride_y=1, padding=int(core.Same),
                pool_type=0, weights_bits=4, activation=0)


def convolutional_row(w, h, c, f):
    m = model_of(
        layer(core.InputData, "in", input_width=w, input_height=h, input_channels=c, input_bits=8),
        layer(core.Convolutional, "l", **v1_params(f)),
    )
    wt = random_weights(m, 4)["weights"]  # [x, y, c, f]
    return m, (w, h, c), lambda x: np.einsum("xycij,ijcf->xyf", windows(x, 3, 3, 1, 1, 0), wt, optimize=True)


def separable_row(w, h, c, f):
    m = model_of(
        layer(core.InputData, "in", input_width=w, input_height=h, input_channels=c, input_bits=8),
        layer(core.SeparableConvolutional, "l", **v1_params(f)),
    )
    wts = random_weights(m, 4)
    dw = wts["weights"][:, :, :, 0]  # [x, y, c]
    pw = wts["weights_pw"][0, 0]  # [c, f]
    return m, (w, h, c), lambda x: np.einsum(
        "xyc,cf->xyf", np.einsum("xycij,ijc->xyc", windows(x, 3, 3, 1, 1, 0), dw, optimize=True), pw, optimize=True)


def input_convolutional_row(w, h, f):
    params = v1_params(f)
    params.update(input_width=w, input_height=h, input_channels=1, padding_value=0)
    m = model_of(layer(core.InputConvolutional, "l", **params))
    wt = random_weights(m, 4)["weights"]  # [y, x, c, f]
    return m, (w, h, 1), lambda x: np.einsum("xycij,jicf->xyf", windows(x, 3, 3, 1, 1, 0), wt, optimize=True)


def dense1d_row(w, h, c, units):
    m = model_of(
        layer(core.InputData, "in", input_width=w, input_height=h, input_channels=c, input_bits=8),
        layer(core.Dense1D, "l", units=units, weights_bits=8, activation=0),
    )
    wt = random_weights(m, 8)["weights"]  # [inputs, units]
    return m, (w, h, c), lambda x: (x.reshape(-1) @ wt).reshape(1, 1, units)


def fully_connected_row(inputs, units):
    m = model_of(
        layer(core.InputData, "in", input_width=1, input_height=1, input_channels=inputs, input_bits=8),
        layer(core.FullyConnected, "l", units=units, weights_bits=4, activation=0),
    )
    wt = random_weights(m, 4)["weights"]  # [inputs, units]
    return m, (1, 1, inputs), lambda x: (x.reshape(-1) @ wt).reshape(1, 1, units)


def merge_row(kind, w, h, c, batch=1, **layer_entries):
    """An Add or Concatenate of the input with itself; returns its layer too."""
    m = model_of(layer(core.InputData, "in", input_width=w, input_height=h, input_channels=c, input_bits=8))
    m.add(layer(kind, "l", **layer_entries), [m.get_layer("in"), m.get_layer("in")])
    return m, (batch, w, h, c) if batch > 1 else (w, h, c)


def add_row(w, h, c, batch=1, shifts=(0, 8), output_shifts=(0, 8)):
    """Per-channel a_shift and b_shift drawn from `shifts`, output_shift from
    `output_shifts` (negative: left); 8 output bits, signed as the layer says."""
    m, shape = merge_row(core.Add, w, h, c, batch)
    variables = m.layers[-1].variables
    a = rng.integers(shifts[0], shifts[1] + 1, c)
    b = rng.integers(shifts[0], shifts[1] + 1, c)
    out = rng.integers(output_shifts[0], output_shifts[1] + 1, c)
    variables["a_shift"], variables["b_shift"] = a.astype(np.uint8), b.astype(np.uint8)
    variables["output_shift"] = out.astype(np.int8)

    low, high = (-128, 127) if m.layers[-1].output_signed else (0, 255)

    def numpy_add(x):
        total = (x << a) + (x << b)
        return np.clip(np.where(out >= 0, total >> np.maximum(out, 0), total << np.maximum(-out, 0)), low, high)

    return m, shape, numpy_add


def concatenate_row(w, h, c, batch=1):
    m, shape = merge_row(core.Concatenate, w, h, c, batch)
    return m, shape, lambda x: np.concatenate((x, x), axis=-1)


def dequantizer_row(w, h, c, batch=1):
    m = model_of(
        layer(core.InputData, "in", input_width=w, input_height=h, input_channels=c, input_bits=8),
        layer(core.Dequantizer, "l"),
    )
    scales = rng.random(c).astype(np.float32)
    m.layers[-1].variables["scales"] = scales
    return m, (batch, w, h, c) if batch > 1 else (w, h, c), lambda x: x.astype(np.float32) * scales


def batch_dense_row(kind, w, h, c, units, batch, bits):
    """A Dense1D (8-bit weights) or FullyConnected (4-bit) over `batch` samples."""
    m = model_of(
        layer(core.InputData, "in", input_width=w, input_height=h, input_channels=c, input_bits=8),
        layer(kind, "l", units=units, weights_bits=bits, activation=0),
    )
    wt = random_weights(m, bits)["weights"]  # [inputs, units]
    shape = (batch, w, h, c) if batch > 1 else (w, h, c)
    return m, shape, lambda x: (x.reshape(batch, -1) @ wt).reshape(batch, 1, 1, units)


def shifted_dense_row(w, h, c, units, shift):
    """A Dense1D of one sample whose every input is shifted left by `shift`; its sums,
    which may pass int32, stored saturated to int32."""
    m, shape, numpy_sums = batch_dense_row(core.Dense1D, w, h, c, units, 1, 8)
    take = shifted(m, w * h * c, shift)
    return m, shape, lambda x: np.clip(numpy_sums(take(x)), -(2**31), 2**31 - 1)


ROWS = [
    ("Conv2D 3x3 16x16x64->64", lambda: conv2d_row(16, 16, 64, 64, 3)),
    ("Conv2D 3x3 32x32x64->64", lambda: conv2d_row(32, 32, 64, 64, 3)),
    ("Conv2D 1x1 48x16x16->128", lambda: conv2d_row(48, 16, 16, 128, 1)),
    ("Conv2D 7x7 48x16x16->16", lambda: conv2d_row(48, 16, 16, 16, 7)),
    ("InputConv2D 3x3 128x128x3->16", lambda: input_conv2d_row(128, 128, 16, 3)),
    ("DepthwiseConv2D 5x5 48x16x16", lambda: depthwise_row(48, 16, 16, 5)),
    ("DepthwiseConv2D 3x3 32x32x64", lambda: depthwise_row(32, 32, 64, 3)),
    ("Convolutional 3x3 32x32x64->64", lambda: convolutional_row(32, 32, 64, 64)),
    ("SeparableConvolutional 3x3 32x32x64->64", lambda: separable_row(32, 32, 64, 64)),
    ("InputConvolutional 3x3 64x64x1->16", lambda: input_convolutional_row(64, 64, 16)),
    ("Dense1D 16x16x64->256", lambda: dense1d_row(16, 16, 64, 256)),
    ("FullyConnected 8192->2048", lambda: fully_connected_row(8192, 2048)),
    ("Add 56x56x64", lambda: add_row(56, 56, 64)),
    ("Add 224x224x1", lambda: add_row(224, 224, 1)),
    ("Add 7x7x1024 shifts 40-50", lambda: add_row(7, 7, 1024, shifts=(40, 50), output_shifts=(40, 50))),
    ("Add 8x8x8", lambda: add_row(8, 8, 8)),
    ("Add 14x14x64 shift left batch 16", lambda: add_row(14, 14, 64, 16, output_shifts=(-4, 2))),
    ("Concatenate 56x56x64", lambda: concatenate_row(56, 56, 64)),
    ("Concatenate 224x224x1", lambda: concatenate_row(224, 224, 1)),
    ("Concatenate 7x7x1024", lambda: concatenate_row(7, 7, 1024)),
    ("Concatenate 14x14x64 batch 16", lambda: concatenate_row(14, 14, 64, 16)),
    ("Dequantizer 56x56x64", lambda: dequantizer_row(56, 56, 64)),
    ("Dequantizer 224x224x1", lambda: dequantizer_row(224, 224, 1)),
    ("Dequantizer 7x7x64 batch 16", lambda: dequantizer_row(7, 7, 64, 16)),
    ("Dense1D 1x1x64->10", lambda: batch_dense_row(core.Dense1D, 1, 1, 64, 10, 1, 8)),
    ("Dense1D 1x1x64->10 batch 16", lambda: batch_dense_row(core.Dense1D, 1, 1, 64, 10, 16, 8)),
    ("Dense1D 1x1x1->64 batch 16", lambda: batch_dense_row(core.Dense1D, 1, 1, 1, 64, 16, 8)),
    ("Dense1D 7x7x1024->10", lambda: batch_dense_row(core.Dense1D, 7, 7, 1024, 10, 1, 8)),
    ("Dense1D 143x120x64->10", lambda: batch_dense_row(core.Dense1D, 143, 120, 64, 10, 1, 8)),
    ("Dense1D 1x1x1024->1000 batch 16", lambda: batch_dense_row(core.Dense1D, 1, 1, 1024, 1000, 16, 8)),
    ("Dense1D 1x1x64->10 shifted 4", lambda: shifted_dense_row(1, 1, 64, 10, 4)),
    ("Dense1D 143x120x64->10 shifted 8", lambda: shifted_dense_row(143, 120, 64, 10, 8)),
    ("FullyConnected 1x1x256->10", lambda: batch_dense_row(core.FullyConnected, 1, 1, 256, 10, 1, 4)),
    ("FullyConnected 1x1x256->10 batch 16", lambda: batch_dense_row(core.FullyConnected, 1, 1, 256, 10, 16, 4)),
    ("FullyConnected 1x1x1024->64 batch 16", lambda: batch_dense_row(core.FullyConnected, 1, 1, 1024, 64, 16, 4)),
    ("FullyConnected 4x4x64->64", lambda: batch_dense_row(core.FullyConnected, 4, 4, 64, 64, 1, 4)),
]


# The convolution sweep: one channel, many channels, a batch of 16, strides, shifted
# inputs (by 8: past 16 bits; by 16: depthwise sums past 32 bits) and large images. NumPy takes each batch at once:
# the windows of the padded samples by as_strided, one tensordot for a convolution, and
# per-channel sums tap by tap for a depthwise one.


def strided_windows(x, k, s, pad):
    """(n, ox, oy, i, j, c) windows of the (n, w, h, c) samples x padded with pad (Same)."""
    n, w, h, c = x.shape
    ow, lx = same_axis(w, k, s)
    oh, ly = same_axis(h, k, s)
    padded = np.empty((n, max((ow - 1) * s + k, w + lx), max((oh - 1) * s + k, h + ly), c), np.int64)
    padded[...] = pad
    padded[:, lx : lx + w, ly : ly + h] = x
    sn, sw, sh, sc = padded.strides
    return as_strided(padded, (n, ow, oh, k, k, c), (sn, sw * s, sh * s, sw, sh, sc), writeable=False)


def tensordot_conv(x, wt, k, s, pad=0):
    """Sums (n, ox, oy, f) of the windows with the kernel [x, y, c, f]."""
    return np.tensordot(strided_windows(x, k, s, pad), wt, axes=([3, 4, 5], [0, 1, 2]))


def per_channel_sums(x, wt, k, s):
    """Depthwise sums (n, ox, oy, c) of the windows with the kernel [x, y, c], tap by tap."""
    win = strided_windows(x, k, s, 0)
    out = np.zeros(win.shape[:3] + win.shape[5:], np.int64)
    for i in range(k):
        for j in range(k):
            out += win[:, :, :, i, j, :] * wt[i, j]
    return out


def shifted(m, c, shift):
    """The samples as the layer takes them after an input shift of `shift` on each channel."""
    if shift:
        m.layers[-1].variables["input_shift"] = np.full(c, shift, np.uint8)
    return lambda x: x << shift


def sweep_conv2d(w, h, c, f, k, s=1, shift=0):
    m = model_of(
        layer(core.InputData, "in", input_width=w, input_height=h, input_channels=c, input_bits=8),
        layer(core.Conv2D, "l", filters=f, kernel_size=k, kernel_stride=s, padding=int(core.Same),
              weights_bits=8, activation=0, pool_type=0),
    )
    wt = random_weights(m, 8)["weights"]
    take = shifted(m, c, shift)
    return m, (w, h, c), lambda x: tensordot_conv(take(x), wt, k, s)


def sweep_depthwise(w, h, c, k, s=1, shift=0):
    m = model_of(
        layer(core.InputData, "in", input_width=w, input_height=h, input_channels=c, input_bits=8),
        layer(core.DepthwiseConv2D, "l", kernel_size=k, kernel_stride=s, padding=int(core.Same), weights_bits=8,
              activation=0, pool_type=0),
    )
    wt = random_weights(m, 8)["weights"][:, :, 0, :]
    take = shifted(m, c, shift)
    return m, (w, h, c), lambda x: per_channel_sums(take(x), wt, k, s)


def sweep_input_conv2d(w, h, f):
    m, shape, _ = input_conv2d_row(w, h, f, 3)
    wt = random_weights(m, 8)["weights"]
    return m, shape, lambda x: tensordot_conv(x, wt, 3, 1, np.array([1, 2, 3], np.int64))


def sweep_convolutional(w, h, c, f):
    m, shape, _ = convolutional_row(w, h, c, f)
    wt = random_weights(m, 4)["weights"]
    return m, shape, lambda x: tensordot_conv(x, wt, 3, 1)


def sweep_input_convolutional(w, h, f):
    m, shape, _ = input_convolutional_row(w, h, f)
    wt = random_weights(m, 4)["weights"].transpose(1, 0, 2, 3)  # [x, y, c, f]
    return m, shape, lambda x: tensordot_conv(x, wt, 3, 1)


def sweep_separable(w, h, c, f):
    m, shape, _ = separable_row(w, h, c, f)
    wts = random_weights(m, 4)
    dw = wts["weights"][:, :, :, 0]
    pw = wts["weights_pw"][0, 0]
    return m, shape, lambda x: np.tensordot(per_channel_sums(x, dw, 3, 1), pw, axes=([3], [0]))


def macs(w, h, c, f, k, s=1, depthwise=False):
    """Multiply-accumulates of one sample (Same padding, every tap counted)."""
    return -(-w // s) * -(-h // s) * k * k * c * (1 if depthwise else f)


# (name, samples, make, multiply-accumulates of one sample)
SWEEP = [
    ("DepthwiseConv2D 3x3 224x224x1", 1, lambda: sweep_depthwise(224, 224, 1, 3), macs(224, 224, 1, 1, 3)),
    ("DepthwiseConv2D 5x5 224x224x1", 1, lambda: sweep_depthwise(224, 224, 1, 5), macs(224, 224, 1, 1, 5)),
    ("DepthwiseConv2D 7x7 112x112x1", 1, lambda: sweep_depthwise(112, 112, 1, 7), macs(112, 112, 1, 1, 7)),
    ("DepthwiseConv2D 5x5 64x64x1 batch 16", 16, lambda: sweep_depthwise(64, 64, 1, 5), macs(64, 64, 1, 1, 5)),
    ("DepthwiseConv2D 3x3 56x56x2", 1, lambda: sweep_depthwise(56, 56, 2, 3), macs(56, 56, 2, 1, 3, 1, True)),
    ("DepthwiseConv2D 3x3 56x56x64 batch 16", 16, lambda: sweep_depthwise(56, 56, 64, 3),
     macs(56, 56, 64, 1, 3, 1, True)),
    ("DepthwiseConv2D 3x3 stride 2 112x112x32", 1, lambda: sweep_depthwise(112, 112, 32, 3, 2),
     macs(112, 112, 32, 1, 3, 2, True)),
    ("DepthwiseConv2D 3x3 s2 112x112x32 shift 8", 1, lambda: sweep_depthwise(112, 112, 32, 3, 2, 8),
     macs(112, 112, 32, 1, 3, 2, True)),
    ("DepthwiseConv2D 3x3 s2 112x112x32 shift 16", 1, lambda: sweep_depthwise(112, 112, 32, 3, 2, 16),
     macs(112, 112, 32, 1, 3, 2, True)),
    ("DepthwiseConv2D 5x5 56x56x1 shift 8", 1, lambda: sweep_depthwise(56, 56, 1, 5, 1, 8), macs(56, 56, 1, 1, 5)),
    ("DepthwiseConv2D 5x5 56x56x1 shift 16", 1, lambda: sweep_depthwise(56, 56, 1, 5, 1, 16), macs(56, 56, 1, 1, 5)),
] + [
    (f"DepthwiseConv2D 3x3 {n}x{n}x64", 1, lambda n=n: sweep_depthwise(n, n, 64, 3), macs(n, n, 64, 1, 3, 1, True))
    for n in (14, 28, 56, 112, 224)
] + [
    (f"Conv2D 3x3 {n}x{n}x16->16", 1, lambda n=n: sweep_conv2d(n, n, 16, 16, 3), macs(n, n, 16, 16, 3))
    for n in (14, 28, 56, 112, 224)
] + [
    ("Conv2D 3x3 224x224x1->8", 1, lambda: sweep_conv2d(224, 224, 1, 8, 3), macs(224, 224, 1, 8, 3)),
    ("Conv2D 3x3 32x32x16->16 batch 16", 16, lambda: sweep_conv2d(32, 32, 16, 16, 3), macs(32, 32, 16, 16, 3)),
    ("Conv2D 7x7 48x16x16->16 shift 8", 1, lambda: sweep_conv2d(48, 16, 16, 16, 7, 1, 8), macs(48, 16, 16, 16, 7)),
    ("Conv2D 1x1 112x112x64->64", 1, lambda: sweep_conv2d(112, 112, 64, 64, 1), macs(112, 112, 64, 64, 1)),
    ("InputConv2D 3x3 224x224x3->16", 1, lambda: sweep_input_conv2d(224, 224, 16), macs(224, 224, 3, 16, 3)),
    ("Convolutional 3x3 112x112x16->16", 1, lambda: sweep_convolutional(112, 112, 16, 16),
     macs(112, 112, 16, 16, 3)),
    ("InputConvolutional 3x3 224x224x1->16", 1, lambda: sweep_input_convolutional(224, 224, 16),
     macs(224, 224, 1, 16, 3)),
    ("SeparableConvolutional 3x3 112x112x32->32", 1, lambda: sweep_separable(112, 112, 32, 32),
     macs(112, 112, 32, 1, 3, 1, True) + 112 * 112 * 32 * 32),
]


def best_ms(host, numpy_sums, runs):
    """The best times in ms of `host` and of `numpy_sums` over `runs` runs of each, the two
    taking turns, so that a slow spell of the machine falls on both alike."""
    best = [float("inf"), float("inf")]
    for _ in range(runs):
        for k, f in enumerate((host, numpy_sums)):
            start = time.perf_counter()
            f()
            best[k] = min(best[k], time.perf_counter() - start)
    return best[0] * 1e3, best[1] * 1e3


def sweep(runs, wanted):
    """The convolution sweep's table: best times of a forward of the batch, their ratio,
    and the cost of one multiply-accumulate of each."""
    print(f"{'layer':42} {'host ms':>10} {'numpy ms':>10} {'host/numpy':>11} {'host ns/MAC':>12} "
          f"{'numpy ns/MAC':>13}  outputs")
    for name, samples, make, count in SWEEP:
        if wanted and not any(w in name for w in wanted):
            continue
        model, shape, numpy_sums = make()
        x = rng.integers(0, 256, (samples, *shape)).astype(np.uint8)
        x64 = x.astype(np.int64)
        host, reference = best_ms(lambda: model.forward(x), lambda: numpy_sums(x64), runs)
        # The layer stores its sums saturated to int32.
        expected = np.clip(numpy_sums(x64), -(2**31), 2**31 - 1).reshape(-1)
        same = np.array_equal(np.asarray(model.forward(x)).astype(np.int64).reshape(-1), expected)
        total = count * samples
        print(f"{name:42} {host:10.3f} {reference:10.3f} {host / reference:11.3f} {host * 1e6 / total:12.3f} "
              f"{reference * 1e6 / total:13.3f}  {'equal' if same else 'DIFFER'}", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--sweep", nargs="*", help="the convolution sweep only (rows whose names hold any of these)")
    parser.add_argument("rows", nargs="*", help="only the rows whose names hold any of these")
    args = parser.parse_args()
    if args.sweep is not None:
        sweep(args.runs, args.sweep)
        return
    print(f"{'layer':42} {'host ms':>10} {'numpy ms':>10} {'host/numpy':>11}  outputs")
    for name, make in ROWS:
        if args.rows and not any(w in name for w in args.rows):
            continue
        model, shape, numpy_sums = make()
        x = rng.integers(0, 256, shape).astype(np.uint8)
        sample = x if len(shape) == 4 else x.reshape(1, *shape)  # a batch, or one sample
        x64 = x.astype(np.int64)
        host, reference = best_ms(lambda: model.forward(sample), lambda: numpy_sums(x64), args.runs)
        same = np.array_equal(np.asarray(model.forward(sample)).reshape(-1), numpy_sums(x64).reshape(-1))
        print(f"{name:42} {host:10.4f} {reference:10.4f} {host / reference:11.3f}  {'equal' if same else 'DIFFER'}",
              flush=True)


if __name__ == "__main__":
    main()
