"""Small layers for the layer and variables tests, built through a model made by a
test hook (so that their inputs, outputs and variables exist), and the unit weights
the mapping tests give their models."""

import native_hooks as hooks
import numpy as np
import velmo.core as core


def layer(layer_type, name, **entries):
    return core.Layer(core.LayerParams(layer_type, entries), name)


def input_data(width, height, channels, name="in", bits=8, signed=0):
    return layer(
        core.InputData,
        name,
        input_width=width,
        input_height=height,
        input_channels=channels,
        input_bits=bits,
        input_signed=signed,
    )


def conv2d(name, filters, kernel=3, weights_bits=8, activation=1):
    return layer(
        core.Conv2D,
        name,
        filters=filters,
        kernel_size=kernel,
        kernel_stride=1,
        padding=int(core.Same),
        weights_bits=weights_bits,
        activation=activation,
    )


def built(*layers, inbounds=None):
    hooks.build_model(layers, inbounds)
    return layers


def unit_weights(model):
    """Sets every weight of the model's layers ("weights", and "weights_pw" of separable
    layers) to 1, so that no rule refuses all-zero weights; returns the model."""
    for each in model.layers:
        variables = each.variables
        for name in ("weights", "weights_pw"):
            if name in variables.names:
                variables[name] = np.ones(variables[name].shape, variables[name].dtype)
    return model
