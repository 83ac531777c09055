"""Register fields at their edges through `map`, on a first-generation chip (duet_v1)
and a second-generation one (bench_v2): a model at a field's edge maps with
hw_only=True and runs (one output per sample, of the model's output shape); one past
the edge is refused by a rule naming the layer, never by a failed register write, and
with hw_only=False the layer goes to the host. The C++ tests walk every field of each
generation's list; these are a few of them as a user meets them. All cases run in one
fresh interpreter (the device list is built once per process)."""

import os

# The snippet takes the tests' layer helpers from this folder.
SCENARIO = "import sys\nsys.path.insert(0, " + repr(os.path.dirname(os.path.abspath(__file__))) + ")\n" + """
import ctypes
import numpy as np
import velmo.core as core
from layer_builders import unit_weights as ones
sim = ctypes.PyDLL(core.__file__)
sim.velmo_sim_add_preset(b"duet_v1")
sim.velmo_sim_add_preset(b"bench_v2")
chips = dict(zip(("duet_v1", "bench_v2"), core.devices()))
L = lambda t, n, **p: core.Layer(core.LayerParams(t, p), n)

def fill(m, layer, name, value):
    variables = m.get_layer(layer).variables
    variables[name] = np.full(variables[name].shape, value, variables[name].dtype)
    return m

def model(width, height, channels, bits, *layers):
    m = core.Model()
    m.add(L(core.InputData, "in", input_width=width, input_height=height, input_channels=channels, input_bits=bits))
    for layer in layers:
        m.add(layer)
    return ones(m)

V1_CONV = dict(kernel_width=3, kernel_height=3, stride_x=1, stride_y=1, padding=1, pool_type=0, weights_bits=4,
               activation=1, act_bits=1)
V2_CONV = dict(kernel_size=3, kernel_stride=1, padding=1, pool_type=0, weights_bits=8, activation=1)

# Rows x channels of the output: 1023 x 1025 = 1048575, the field's largest value;
# 1024 x 1024 = 2^20.
def v1_tall(past):
    rows, filters = (1024, 1024) if past else (1023, 1025)
    return model(8, rows, 8, 2, L(core.Convolutional, "conv", **dict(V1_CONV, filters=filters, kernel_width=1,
                                                                     kernel_height=1)))

def v1_pool(size):
    pool = dict(pool_type=1, pooling_width=size, pooling_height=size)
    return model(12, 12, 8, 2, L(core.Convolutional, "conv", **dict(V1_CONV, filters=8, **pool)),
                 L(core.Convolutional, "b", **dict(V1_CONV, filters=8)))

def v1_hrc(filters):
    return ones(core.Model([L(core.InputConvolutional, "ic", input_width=16, input_height=16, input_channels=1,
                              kernel_width=3, kernel_height=3, stride_x=1, stride_y=1, padding=1, filters=filters,
                              weights_bits=8, padding_value=0, pool_type=0, activation=1, act_bits=4)]))

def v1_threshold(value):
    return fill(model(8, 8, 8, 2, L(core.Convolutional, "conv", **dict(V1_CONV, filters=8))), "conv", "threshold",
                value)

def v2_tall(past):
    rows, filters = (1024, 1024) if past else (1023, 1025)
    return model(8, rows, 8, 8, L(core.Conv2D, "conv", **dict(V2_CONV, filters=filters, kernel_size=1)))

def v2_stride(stride):
    return model(12, 12, 8, 8, L(core.Conv2D, "conv", **dict(V2_CONV, filters=8, kernel_stride=stride)))

def v2_pool_window(size):
    return ones(core.Model([L(core.InputConv2D, "ic", input_width=32, input_height=32, input_channels=3,
                              kernel_size=3, kernel_stride=1, padding=1, filters=8, weights_bits=8, pool_type=0,
                              pool_size=size, pool_stride=2, activation=1, output_bits=8),
                            L(core.Conv2D, "c", **dict(V2_CONV, filters=8))]))

def v2_merge(a_shift, output_shift):
    m = model(8, 8, 8, 8, L(core.Conv2D, "a", **dict(V2_CONV, filters=8)), L(core.Conv2D, "b", **dict(V2_CONV, filters=8)))
    m.add(L(core.Add, "add"), [m.get_layer("b"), m.get_layer("a")])
    m.add(L(core.Conv2D, "c", **dict(V2_CONV, filters=8)))
    ones(m)
    fill(m, "add", "a_shift", a_shift)
    fill(m, "add", "b_shift", 0)
    return fill(m, "add", "output_shift", output_shift)

CASES = {
    "v1 output rows x channels": ("duet_v1", v1_tall),
    "v1 pool size": ("duet_v1", lambda past: v1_pool(4 if past else 3)),
    "v1 HRC filters": ("duet_v1", lambda past: v1_hrc(513 if past else 512)),
    "v1 threshold": ("duet_v1", lambda past: v1_threshold(524288 if past else 524287)),
    "v2 output rows x channels": ("bench_v2", v2_tall),
    "v2 CNP stride": ("bench_v2", lambda past: v2_stride(3 if past else 2)),
    "v2 HRC pool window": ("bench_v2", lambda past: v2_pool_window(16 if past else 15)),
    "v2 merge shift gap": ("bench_v2", lambda past: v2_merge(16, -16) if past else v2_merge(15, -15)),
}

def attempt(step):
    try:
        return step()
    except Exception as error:
        return "%s: %s" % (type(error).__name__, error)

def edge(make, chip):
    m = make(False)
    m._map(chip, True)
    x = np.zeros((2,) + tuple(m.input_shape), np.uint8)
    out = m.forward(x)
    ok = out.shape[0] == 2 and tuple(out.shape[1:]) == tuple(m.output_shape)
    return " ".join(s.name for s in m.sequences) + (" runs" if ok else " bad output %s" % (out.shape,))

def past(make, chip, hw_only):
    m = make(True)
    m._map(chip, hw_only)
    return " ".join(s.name for s in m.sequences)

results = {}
for name, (chip_name, make) in CASES.items():
    chip = chips[chip_name]
    results[name] = (attempt(lambda: edge(make, chip)), attempt(lambda: past(make, chip, True)),
                     attempt(lambda: past(make, chip, False)))
print(repr(results))
"""


def refused(layer, text):
    return "RuntimeError: Error when mapping layer '{}': {}".format(layer, text)


OUTPUT_SIZE = "The maximum output height x channels is 1048575 (got 1048576)"

# Per case: the edge model's sequences (and that it runs), then map(hw_only=True) one
# past the edge, then the sequences of map(hw_only=False) one past the edge.
EXPECTED = {
    # Once "Attempted to write value 1048576 into a 20-bit field, ...", naming no layer.
    "v1 output rows x channels": ("HW/conv runs", refused("conv", OUTPUT_SIZE), "SW/conv"),
    "v1 pool size": ("HW/conv-b runs", refused("conv", "Pooling size must be 1, 2 or 3"), "SW/conv-b"),
    "v1 HRC filters": ("HW/ic runs", refused("ic", "num_neurons should be set between 1 and 512"), "SW/ic"),
    "v1 threshold": ("HW/conv runs",
                     refused("conv", "threshold should be between -524288 and 524287. Receives threshold 524288"),
                     "SW/conv"),
    "v2 output rows x channels": ("HW/conv runs", refused("conv", OUTPUT_SIZE), "SW/conv"),
    # Once mapped, the chip striding by 1.
    "v2 CNP stride": ("HW/conv runs",
                      refused("conv", "Unsupported kernel stride. The kernel stride should be 1 or 2. 3 given."),
                      "SW/conv"),
    "v2 HRC pool window": ("HW/ic-c runs",
                           refused("ic", "Unsupported pooling size, pooling stride combinaison. Pool_size and "
                                         "Pool_stride should be at most 15. Received (16, 2)."),
                           "SW/ic-c"),
    "v2 merge shift gap": ("HW/a-c runs",
                           refused("add", "This model cannot be mapped in hardware, Add input shift is out of range."),
                           "SW/a-c"),
}


def test_fields_at_their_edges_through_map(run_isolated):
    results = eval(run_isolated(SCENARIO).strip().splitlines()[-1])
    assert results == EXPECTED
