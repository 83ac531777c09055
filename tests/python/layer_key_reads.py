"""The parameter keys each layer type reads, as the module records them while small models
of every type are built, run, mapped (with hw_only True and False) on simulated chips of
their generation, run again and saved. Run as a script in a fresh interpreter (the chips
must be registered before the first device enumeration); it prints a JSON object:
"reads", from layer type name to its sorted keys, and "variables", from layer type name
to the variables its layers hold, {name: numpy dtype}.

Each case sets the keys that open the layer's conditional paths (activations, pooling
kinds, an optional filter count), so that every key a layer type can read is read."""

import ctypes
import json
import os
import sys
import tempfile

import numpy as np

import velmo.core as core

sys.path.insert(0, os.path.dirname(__file__))
from layer_builders import unit_weights  # noqa: E402

SAME, MAX, AVERAGE = int(core.Same), int(core.Max), int(core.Average)


def v1_input(**extra):
    return (core.InputData, dict(input_width=8, input_height=8, input_channels=4, input_bits=4, **extra))


def v2_input(bits=8, height=8, **extra):
    return (core.InputData, dict(input_width=8, input_height=height, input_channels=4, input_bits=bits, **extra))


def v1_conv(**extra):
    return dict(filters=8, kernel_width=3, kernel_height=3, stride_x=1, stride_y=1, padding=SAME, weights_bits=2,
                activation=1, act_bits=4, **extra)


V1_POOLINGS = [dict(pool_type=0), dict(pool_type=MAX, pooling_width=2, pooling_height=2, pooling_stride_x=2,
                                       pooling_stride_y=2),
               dict(pool_type=AVERAGE, pooling_width=-1, pooling_height=-1)]


def v2_conv(**extra):
    return dict(kernel_size=3, kernel_stride=1, padding=SAME, weights_bits=8, output_bits=8, **extra)


V2_POOLINGS = [dict(pool_type=0), dict(pool_type=MAX, pool_size=2), dict(pool_type=AVERAGE, pool_size=-1)]
ACTIVATIONS = [0, 1, 2]
SIGNED = [0, 1]

# (generation, [(type, params), ...] feeding one another, the first being the input).
CASES = []
for signed in SIGNED:
    CASES.append((1, [v1_input(input_signed=signed), (core.FullyConnected, dict(units=4, weights_bits=2,
                                                                                activation=1, act_bits=4))]))
    CASES.append((2, [v2_input(input_signed=signed), (core.Dense1D, dict(units=4, weights_bits=8, activation=1))]))
for activation in (0, 1):
    for pooling in V1_POOLINGS:
        CASES.append((1, [(core.InputConvolutional, dict(input_width=10, input_height=10, input_channels=3,
                                                         padding_value=0, **v1_conv(**pooling)) | dict(
            weights_bits=8, activation=activation))]))
        for layer_type in (core.Convolutional, core.SeparableConvolutional):
            CASES.append((1, [v1_input(), (layer_type, v1_conv(**pooling) | dict(activation=activation))]))
    CASES.append((1, [v1_input(), (core.FullyConnected, dict(units=4, weights_bits=2, activation=activation,
                                                              act_bits=4))]))
for activation in ACTIVATIONS:
    for pooling in V2_POOLINGS:
        CASES.append((2, [v2_input(), (core.Conv2D, v2_conv(filters=8, activation=activation, **pooling))]))
        for filters in ({}, {"filters": 4}):
            CASES.append((2, [v2_input(), (core.DepthwiseConv2D, v2_conv(activation=activation, **filters,
                                                                          **pooling))]))
    CASES.append((2, [(core.InputConv2D, dict(input_width=10, input_height=10, input_channels=3, filters=8,
                                              kernel_size=3, kernel_stride=1, padding=SAME, pool_type=MAX,
                                              pool_size=2, pool_stride=2, weights_bits=8, activation=activation,
                                              output_bits=8))]))
    CASES.append((2, [v2_input(), (core.InputConv2D, dict(filters=8, kernel_size=3, kernel_stride=1, padding=SAME,
                                                          pool_type=0, weights_bits=8, activation=activation,
                                                          output_bits=8))]))
    transposed = dict(kernel_size=3, kernel_stride=2, weights_bits=8, activation=activation, output_bits=8)
    CASES.append((2, [v2_input(), (core.Conv2DTranspose, dict(filters=4, **transposed))]))
    CASES.append((2, [v2_input(), (core.DepthwiseConv2DTranspose, transposed)]))
    temporal = dict(fifo_size=2, weights_bits=8, activation=activation, output_bits=8)
    CASES.append((2, [v2_input(), (core.BufferTempConv, dict(filters=4, **temporal))]))
    for filters in ({}, {"filters": 4}):
        CASES.append((2, [v2_input(), (core.DepthwiseBufferTempConv, dict(**temporal, **filters))]))
    CASES.append((2, [v2_input(), (core.Dense1D, dict(units=4, weights_bits=8, activation=activation,
                                                       output_bits=8))]))
CASES += [
    (2, [v2_input(bits=16, height=1), (core.StatefulRecurrentLegacy, dict(stateful_channels=4, out_channels=4,
                                                                           subsample_ratio=1))]),
    (2, [v2_input(), (core.ExtractToken, {})]),
    (2, [v2_input(), (core.Dense2D, dict(units=3))]),
    (2, [v2_input(), (core.Conv2D, v2_conv(filters=4, activation=1, pool_type=0)), (core.Dequantizer, {})]),
    (1, [v1_input(), (core.Dense2D, dict(units=3))]),
]


def merge_case(generation, merge_type, output_bits):
    """input -> conv a -> conv b, then merge(a, b) -> conv: the merge layers take two
    inputs."""
    conv = v2_conv(filters=4, activation=1, pool_type=0) if generation == 2 else v1_conv(pool_type=0)
    conv_type = core.Conv2D if generation == 2 else core.Convolutional
    merge = {"output_bits": 8} if output_bits else {}
    return generation, [v2_input() if generation == 2 else v1_input(), (conv_type, conv), (conv_type, conv),
                        (merge_type, merge), (conv_type, conv)]


for generation in (1, 2):
    for merge_type in (core.Add, core.Concatenate):
        for output_bits in (False, True):
            CASES.append(merge_case(generation, merge_type, output_bits))


def build(layers):
    model = core.Model()
    added = []
    for index, (layer_type, params) in enumerate(layers):
        layer = core.Layer(core.LayerParams(layer_type, params), "l%d" % index)
        inbound = [added[1], added[2]] if layer_type in (core.Add, core.Concatenate) else []
        model.add(layer, inbound)
        added.append(layer)
    if layers[-1][0] == core.FullyConnected and layers[-1][1].get("activation"):
        model.compile(core.VelmoUnsupervised(num_weights=1, num_classes=1))
    return unit_weights(model)


def exercise(model, chips, inputs, folder):
    """Everything a user does with a model; what raises is as good as what passes here."""
    attempts = [lambda: model.forward(inputs)]
    for chip in chips:
        for hw_only in (True, False):
            attempts += [lambda chip=chip, hw_only=hw_only: model._map(chip, hw_only), lambda: model.forward(inputs)]
    attempts.append(lambda: core.Model(save(model, folder)))
    for attempt in attempts:
        try:
            attempt()
        except Exception:  # noqa: BLE001 - the keys read on the way are what counts
            pass


def save(model, folder):
    path = os.path.join(folder, "model.fbz")
    model.save(path)
    return path


def variables_of(model, found):
    """Adds to `found` the variables of the model's layers: {type name: {name: dtype}}."""
    for layer in model.layers:
        variables = layer.variables
        types = found.setdefault(layer.parameters.layer_type.name, {})
        for name in variables.names:
            types[name] = str(variables[name].dtype)


def recorded_reads(sim):
    size = sim.velmo_sim_param_reads(None, 0)
    text = ctypes.create_string_buffer(size)
    sim.velmo_sim_param_reads(text, size)
    reads = {}
    for line in text.raw.decode().splitlines():
        value, key = line.split(" ", 1)
        reads.setdefault(core.LayerType(int(value)).name, set()).add(key)
    return {name: sorted(keys) for name, keys in reads.items()}


def main():
    sim = ctypes.PyDLL(core.__file__)
    sim.velmo_sim_add_preset.argtypes = [ctypes.c_char_p]
    sim.velmo_sim_param_reads.argtypes = [ctypes.c_char_p, ctypes.c_int]
    for preset in (b"bench_v2", b"bench_v2_nohrc", b"duet_v1"):
        assert sim.velmo_sim_add_preset(preset) >= 0
    v2_chips, v1_chips = core.devices()[:2], core.devices()[2:]
    folder = tempfile.mkdtemp()
    variables = {}
    sim.velmo_sim_record_param_reads(1)
    for generation, layers in CASES:
        model = build(layers)
        variables_of(model, variables)
        shape = [2] + model.input_shape
        dtype = np.int16 if layers[0][1].get("input_bits") == 16 else np.uint8
        if layers[0][1].get("input_signed"):
            dtype = np.int8
        exercise(model, v2_chips if generation == 2 else v1_chips, np.ones(shape, dtype), folder)
    sim.velmo_sim_record_param_reads(0)
    print(json.dumps({"reads": recorded_reads(sim), "variables": variables}))


if __name__ == "__main__":
    main()
