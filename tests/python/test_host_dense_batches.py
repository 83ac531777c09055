"""Dense layers on the host over a batch: every sample of a batch of 1, 2, 16 or 17,
each unlike the others, gets the output a NumPy int64 reckoning of the layer gives it,
and the next call follows values set in between."""

import numpy as np
import pytest

import velmo.core as core
from layer_builders import input_data, layer

INT32 = (-(2**31), 2**31 - 1)


def dense1d_values(rng, inputs, units):
    return {
        "weights": rng.integers(-20, 21, (inputs, units)).astype(np.int8),
        "input_shift": rng.integers(0, 2, inputs).astype(np.uint8),
        "bias": rng.integers(-100, 101, units).astype(np.int8),
        "bias_shift": rng.integers(0, 4, units).astype(np.uint8),
        "output_scales": rng.integers(1, 4, units).astype(np.uint8),
        "output_shift": rng.integers(6, 10, units).astype(np.int8),
    }


def dense1d_expected(v, x, relu):
    """(x << input_shift) @ weights + (bias << bias_shift); with ReLU scaled, shifted
    right and held to 8 bits, else held to int32."""
    shifted = x.astype(np.int64) << v["input_shift"].astype(np.int64)
    biased = shifted @ v["weights"].astype(np.int64) + (v["bias"].astype(np.int64) << v["bias_shift"].astype(np.int64))
    if not relu:
        return np.clip(biased, *INT32)
    scaled = (biased * v["output_scales"].astype(np.int64)) >> v["output_shift"].astype(np.int64)
    return np.clip(scaled, 0, 255)


def fully_connected_values(rng, inputs, units):
    return {
        "weights": rng.integers(-20, 21, (inputs, units)).astype(np.int8),
        "threshold": rng.integers(-500, 2000, units).astype(np.int32),
        # Steps in whole sixteenths, as the layer holds them.
        "act_step": (rng.integers(16 * 20, 16 * 400, units) / 16).astype(np.float32),
    }


def fully_connected_expected(v, x, active):
    """x @ weights; with 4-bit activations 0 up to the threshold, else
    floor(16 (sum - threshold) / step_t16) + 1 up to 15; without, held to int32."""
    sums = x.astype(np.int64) @ v["weights"].astype(np.int64)
    if not active:
        return np.clip(sums, *INT32)
    threshold = v["threshold"].astype(np.int64)
    t16 = (v["act_step"].astype(np.float64) * 16).astype(np.int64)
    levels = np.minimum(16 * (sums - threshold) // t16 + 1, 15)
    return np.where(sums <= threshold, 0, levels)


# kind, activation, its layer's parameters, its values, its reckoning, output dtype
KINDS = {
    "Dense1D ReLU": (core.Dense1D, dict(activation=1, output_bits=8), dense1d_values,
                     lambda v, x: dense1d_expected(v, x, True), np.uint8),
    "Dense1D linear": (core.Dense1D, dict(activation=0), dense1d_values,
                       lambda v, x: dense1d_expected(v, x, False), np.int32),
    "FullyConnected 4 bits": (core.FullyConnected, dict(activation=1, act_bits=4), fully_connected_values,
                              lambda v, x: fully_connected_expected(v, x, True), np.uint8),
    "FullyConnected linear": (core.FullyConnected, dict(activation=0), fully_connected_values,
                              lambda v, x: fully_connected_expected(v, x, False), np.int32),
}


@pytest.mark.parametrize("inputs, units", [(64, 10), (1, 64), (256, 10)])
@pytest.mark.parametrize("samples", [1, 2, 16, 17])
@pytest.mark.parametrize("kind", list(KINDS))
def test_a_batch_through_a_dense_layer(kind, samples, inputs, units):
    layer_type, params, make_values, expected, dtype = KINDS[kind]
    rng = np.random.default_rng([samples, inputs, units])
    model = core.Model()
    model.add(input_data(1, 1, inputs))
    model.add(layer(layer_type, "dense", units=units, weights_bits=8, **params))
    variables = model.get_layer("dense").variables
    x = rng.integers(0, 256, (samples, 1, 1, inputs)).astype(np.uint8)
    flat = x.reshape(samples, inputs)
    for round in range(2):
        # The second round's values are set between two calls.
        values = make_values(rng, inputs, units)
        for name, value in values.items():
            variables[name] = value
        out = model.forward(x)
        assert out.shape == (samples, 1, 1, units) and out.dtype == dtype
        want = expected(values, flat)
        # Not all outputs the same value, so that a sample or unit out of place shows.
        assert len(np.unique(want)) > 1
        np.testing.assert_array_equal(out.reshape(samples, units), want, err_msg=f"round {round}")
