"""What one forward keeps for the next: the plan of the host's run follows the layers
as they are added and removed, the layers' values are read afresh at every call, and
an array forward returns stays the caller's own, past later calls and the model."""

import gc

import numpy as np

import velmo.core as core
from layer_builders import input_data, layer


def add_dense(model, name, weights):
    """A Dense1D without activation (its int32 sums) of int8 `weights` [input, unit]."""
    weights = np.array(weights, np.int8)
    model.add(layer(core.Dense1D, name, units=weights.shape[1], weights_bits=8, activation=0))
    model.get_layer(name).variables["weights"] = weights


X = np.array([[[[5, 7]]], [[[1, 200]]]], np.uint8)  # two samples of (1, 1, 2)


def test_forward_follows_the_layers_and_their_values():
    model = core.Model()
    model.add(input_data(1, 1, 2))
    np.testing.assert_array_equal(model.forward(X), X)
    # [2, 3] per unit: 2 * 5 + 3 * 7 = 31, 2 * 1 + 3 * 200 = 602.
    add_dense(model, "d", [[2], [3]])
    np.testing.assert_array_equal(model.forward(X).reshape(-1), [31, 602])
    # New weights between two calls: 5 - 7 = -2, 1 - 200 = -199.
    model.get_layer("d").variables["weights"] = np.array([[1], [-1]], np.int8)
    np.testing.assert_array_equal(model.forward(X).reshape(-1), [-2, -199])
    model.pop_layer()
    np.testing.assert_array_equal(model.forward(X), X)
    # Another layer where the first was: 4 * 5 = 20, 4 * 1 = 4 and -7, -200.
    add_dense(model, "e", [[4, 0], [0, -1]])
    np.testing.assert_array_equal(model.forward(X).reshape(2, 2), [[20, -7], [4, -200]])


def test_a_forward_output_is_the_callers_own():
    model = core.Model()
    model.add(input_data(1, 1, 2))
    add_dense(model, "d", [[2], [3]])
    first = model.forward(X)
    second = model.forward(X[:1])
    first[0, 0, 0, 0] = -1
    np.testing.assert_array_equal(second.reshape(-1), [31])
    del model
    gc.collect()
    # Arrays of other sizes now take the memory the model let go of.
    filler = [np.full(64, 9, np.int32) for _ in range(1000)]
    np.testing.assert_array_equal(first.reshape(-1), [-1, 602])
    np.testing.assert_array_equal(second.reshape(-1), [31])
    assert first.shape == (2, 1, 1, 1) and first.dtype == np.int32 and len(filler) == 1000
