"""A model mapped on a simulated chip computes what its graph says: every layer reads
its own inbound layers' outputs, whichever sequence made them. The chip answers each
sample with (sum of the bytes it reads + flat index) mod 2^(output bits); the layers
run in software are checked against the software forward of the same layers, unmapped.
Each case maps in a fresh interpreter (the device list is built once per process)."""

import pytest

SCENARIO = """
import ctypes
import sys
sys.path.insert(0, {tests!r})
import numpy as np
import velmo.core as core
from layer_builders import layer
sim = ctypes.PyDLL(core.__file__)
sim.velmo_sim_add_preset(b"bench_v2")
sim.velmo_sim_add_preset(b"duet_v1")
bench_v2, duet_v1 = core.devices()

def conv(name, **entries):
    p = dict(filters=8, kernel_size=3, kernel_stride=1, padding=1, pool_type=0, weights_bits=8, activation=1)
    p.update(entries)
    return layer(core.Conv2D, name, **p)

def v1_conv(name, **entries):
    p = dict(filters=8, kernel_width=3, kernel_height=3, stride_x=1, stride_y=1, padding=1, pool_type=0,
             weights_bits=2, activation=1, act_bits=2)
    p.update(entries)
    return layer(core.Convolutional, name, **p)

def model_of(bits, *items):
    model = core.Model([layer(core.InputData, "in", input_width=8, input_height=8, input_channels=8,
                              input_bits=bits)])
    for item, inbound in items:
        model.add(item, [model.get_layer(name) for name in inbound])
    return model

def set_weights(model, name, low, high, **scaled):
    # Weights drawn from [low, high), and variables set to one value each.
    variables = model.get_layer(name).variables
    shape = variables["weights"].shape
    variables["weights"] = np.random.default_rng(7).integers(low, high, shape, dtype=np.int8)
    for key, value in scaled.items():
        variables[key] = np.full(variables[key].shape, value, variables[key].dtype)

def chip(x, model, name, bits):
    # The chip's answer for a sequence ending with `name` (of `bits` output bits) that
    # reads x.
    shape = tuple(model.get_layer(name).output_dims)
    sums = x.reshape(len(x), -1).astype(np.int64).sum(axis=1)
    values = (sums[:, None] + np.arange(int(np.prod(shape)))) % (1 << bits)
    return values.astype(np.uint8).reshape((len(x),) + shape)

def software(model, *names):
    # The named layers (the input layer first) alone, unmapped.
    return core.Model([model.get_layer(name) for name in names])

def refused(model, device, hw_only, message):
    # The map refuses with `message` and leaves the model unmapped.
    try:
        model._map(device, hw_only)
    except RuntimeError as e:
        assert str(e) == message, str(e)
    else:
        raise AssertionError("mapped: " + str([sequence.name for sequence in model.sequences]))
    assert len(model.sequences) == 0

def check(model, device, sequences, expected, x):
    assert len(np.unique(expected)) > 2
    model._map(device, False)
    assert [sequence.name for sequence in model.sequences] == sequences
    for batch_size in (0, 1):
        out = model.forward(x, batch_size)
        assert out.dtype == expected.dtype and out.shape == expected.shape, (out.dtype, out.shape)
        np.testing.assert_array_equal(out, expected)
"""

CASES = {
    # The reproducer: b reads the input, not a's hardware output.
    "second generation: a branch from the input beside a hardware branch": """
L = lambda t, n, **p: core.Layer(core.LayerParams(t, p), n)
m = core.Model(); m.add(L(core.InputData, "in", input_width=8, input_height=8, input_channels=8, input_bits=8))
m.add(L(core.Conv2D, "a", filters=8, kernel_size=3, kernel_stride=1, padding=1, weights_bits=8, activation=1, pool_type=0))
m.add(L(core.Conv2D, "b", filters=8, kernel_size=1, kernel_stride=1, padding=1, weights_bits=8, activation=1,
        pool_type=1, pool_size=3), [m.get_layer("in")])
v = m.get_layer("b").variables; v["weights"] = np.ones(v["weights"].shape, np.int8)
x = np.random.default_rng(0).integers(0, 4, (2, 8, 8, 8), dtype=np.uint8)
ref = m.forward(x)
assert ref[0, 0, 0, 0] == 17
check(m, bench_v2, ["HW/a", "SW/b"], ref, x)
""",
    # c reads the input (its 4 x 4 kernel is refused), d joins the hardware output and c.
    "second generation: a hardware sequence, then software reading the input and a merge of both": """
m = model_of(8, (conv("a"), []), (conv("b"), []), (conv("c", filters=4, kernel_size=4), ["in"]),
             (layer(core.Concatenate, "d"), ["b", "c"]))
set_weights(m, "c", 0, 2)
x = np.random.default_rng(1).integers(0, 3, (3, 8, 8, 8), dtype=np.uint8)
expected = np.concatenate([chip(x, m, "b", 8), software(m, "in", "c").forward(x)], axis=-1)
check(m, bench_v2, ["HW/a-b", "SW/c-d"], expected, x)
""",
    # b's 4 x 4 pooling is refused: b runs in software on the input.
    "first generation: a branch from the input beside a hardware branch": """
m = model_of(4, (v1_conv("a"), []), (v1_conv("b", pool_type=1, pooling_width=4, pooling_height=4), ["in"]))
set_weights(m, "b", -1, 2, act_step=8.0)
x = np.random.default_rng(2).integers(0, 4, (2, 8, 8, 8), dtype=np.uint8)
ref = m.forward(x)
check(m, duet_v1, ["HW/a", "SW/b"], ref, x)
""",
    "first generation: a hardware sequence, then software reading the input and a merge of both": """
m = model_of(4, (v1_conv("a"), []), (v1_conv("b"), []), (v1_conv("c", kernel_width=4, kernel_height=4), ["in"]),
             (layer(core.Concatenate, "d"), ["b", "c"]))
set_weights(m, "c", -1, 2, act_step=8.0)
x = np.random.default_rng(3).integers(0, 4, (3, 8, 8, 8), dtype=np.uint8)
expected = np.concatenate([chip(x, m, "b", 2), software(m, "in", "c").forward(x)], axis=-1)
check(m, duet_v1, ["HW/a-b", "SW/c-d"], expected, x)
""",
    # conv1 reads dens0 and conv2 the input: the backend puts both into one sequence,
    # which the run cannot feed. conv1 and dens0 are dead ends.
    "two branches in one hardware sequence: without hw_only it goes to the host": """
def model():
    m = model_of(8, (layer(core.Dense1D, "dens0", units=8, weights_bits=8, activation=1), []), (conv("conv1"), []),
                 (conv("conv2"), ["in"]), (conv("conv4"), []))
    set_weights(m, "conv2", -1, 2)
    set_weights(m, "conv4", 0, 2)
    return m
refused(model(), bench_v2, True, "Model: layer 'conv2' of sequence HW/conv1-conv2 reads the output of layer 'in', "
        "which the sequence does not receive")
m = model()
x = np.random.default_rng(4).integers(0, 4, (3, 8, 8, 8), dtype=np.uint8)
check(m, bench_v2, ["HW/dens0", "SW/conv1-conv4"], software(m, "in", "conv2", "conv4").forward(x), x)
""",
    "a layer the output needs is left to the host, which cannot compute it": """
m = model_of(8, (conv("a"), []), (conv("b", kernel_size=4), []), (layer(core.ExtractToken, "t"), []))
refused(m, bench_v2, False, "Model: layer 't' is left to the host, which cannot compute it: software forward: "
        "layer 't' of type ExtractToken is not implemented by the runtime stand-in")
""",
    # The host's convolution takes integers: a float output (a Dequantizer's) it reads is
    # refused at map, as the unmapped forward refuses it, not at the first run.
    "an integer layer left to the host reading a Dequantizer's output": """
m = model_of(8, (conv("a"), []), (layer(core.Dequantizer, "dq"), []), (conv("b"), []))
message = "software forward: layer 'b' takes integer inputs, not float32"
try:
    m.forward(np.zeros((1, 8, 8, 8), np.uint8))
except RuntimeError as error:
    assert str(error) == message, str(error)
else:
    raise AssertionError("the unmapped forward ran")
refused(m, bench_v2, False, "Model: layer 'b' is left to the host, which cannot compute it: " + message)
""",
    # The backend throws on an Add that feeds both a block and its projection: without
    # hw_only the whole model runs on the host. The expected output is worked out here
    # with numpy, and the unmapped model computes it too.
    "residual blocks with projection shortcuts": """
items = [(conv("stem"), [])]
x_name = "stem"
for i in range(1, 4):
    items += [(conv(f"a{i}"), [x_name]), (conv(f"b{i}"), []), (conv(f"p{i}", kernel_size=1), [x_name]),
              (layer(core.Add, f"s{i}"), [f"b{i}", f"p{i}"])]
    x_name = f"s{i}"
m = model_of(8, *items, (conv("head"), []))
for name in ("stem", "a1", "b1", "p1", "a2", "b2", "p2", "a3", "b3", "p3", "head"):
    set_weights(m, name, -1, 2)

def relu_conv(v, name):
    # A Same convolution of (w, h, c) samples with weights [x, y, c, f], no bias, scale 1
    # and shift 0, ReLU to 8 bits.
    w = m.get_layer(name).variables["weights"].astype(np.int64)
    k = w.shape[0]
    padded = np.pad(v.astype(np.int64), ((0, 0), (k // 2, k // 2), (k // 2, k // 2), (0, 0)))
    acc = sum(np.einsum("nxyc,cf->nxyf", padded[:, i:i + 8, j:j + 8, :], w[i, j]) for i in range(k) for j in range(k))
    return np.clip(acc, 0, 255).astype(np.uint8)

def forward_by_hand(v):
    # An Add (8 output bits, signed without activation) saturates the sum of its inputs
    # to -128 .. 127, held in 32 bits.
    v = relu_conv(v, "stem")
    for i in range(1, 4):
        block = relu_conv(relu_conv(v, f"a{i}"), f"b{i}").astype(np.int64) + relu_conv(v, f"p{i}")
        v = np.clip(block, -128, 127).astype(np.int32)
    return relu_conv(v, "head")

x = np.random.default_rng(5).integers(0, 4, (2, 8, 8, 8), dtype=np.uint8)
expected = forward_by_hand(x)
np.testing.assert_array_equal(m.forward(x), expected)
check(m, bench_v2, ["SW/stem-head"], expected, x)
""",
    # The program holds the values of the map: a run after a set would answer from the
    # old ones (the told-layer check sees the difference), so it refuses until the model
    # is mapped again. A set of the values held changes nothing.
    "a variable of a layer on the chip set after the map": """
told = sim.velmo_py_test_told_differences
told.restype = ctypes.py_object
told.argtypes = [ctypes.py_object]
x = np.random.default_rng(6).integers(0, 4, (2, 8, 8, 8), dtype=np.uint8)
message = "Model: variable 'weights' of layer 'a' was set after the model was mapped; map the model again"
for device, bits, make in ((duet_v1, 4, v1_conv), (bench_v2, 8, conv)):
    for hw_only in (True, False):
        m = model_of(bits, (make("a"), []))
        set_weights(m, "a", -1, 2)
        m._map(device, hw_only)
        assert [sequence.name for sequence in m.sequences] == ["HW/a"]
        v = m.get_layer("a").variables
        w = v["weights"]
        v["weights"] = w.copy()
        m.forward(x)
        v["weights"] = np.where(w == 0, 1, 0).astype(np.int8)
        assert told(m)[0].startswith("layer 'a' "), told(m)
        for run in (lambda: m.forward(x), lambda: m.predict(x, 1), lambda: m.evaluate(x, np.zeros(2, np.int32))):
            try:
                run()
            except RuntimeError as error:
                assert str(error) == message, str(error)
            else:
                raise AssertionError("the run went on")
        m._map(device, hw_only)
        assert told(m) == []
        m.forward(x)
""",
    # Every layer of a chip sequence computes from the program, the first and the middle
    # ones as much as the last: a set of any of them is refused.
    "a variable of the first, a middle or the last layer of a chip sequence set after the map": """
x = np.random.default_rng(8).integers(0, 4, (2, 8, 8, 8), dtype=np.uint8)
for device, bits, make in ((duet_v1, 4, v1_conv), (bench_v2, 8, conv)):
    for names in (["a", "b"], ["a", "b", "c"]):
        for stale in names:
            m = model_of(bits, *[(make(name), []) for name in names])
            for name in names:
                set_weights(m, name, -1, 2)
            m._map(device, True)
            assert [sequence.name for sequence in m.sequences] == ["HW/a-" + names[-1]]
            m.forward(x)
            v = m.get_layer(stale).variables
            v["weights"] = np.where(v["weights"] == 0, 1, 0).astype(np.int8)
            message = ("Model: variable 'weights' of layer '" + stale + "' was set after the model was mapped; "
                       "map the model again")
            for run in (lambda: m.forward(x), lambda: m.predict(x, 1), lambda: m.evaluate(x, np.zeros(2, np.int32))):
                try:
                    run()
                except RuntimeError as error:
                    assert str(error) == message, (names, stale, str(error))
                else:
                    raise AssertionError("the run went on: " + stale + " of " + str(names))
            m._map(device, True)
            m.forward(x)
""",
    # b is left to the host, which computes it with the values it holds now.
    "a variable of a layer left to the host set after the map": """
m = model_of(4, (v1_conv("a"), []), (v1_conv("b", pool_type=1, pooling_width=4, pooling_height=4), ["in"]))
set_weights(m, "b", -1, 2, act_step=8.0)
x = np.random.default_rng(2).integers(0, 4, (2, 8, 8, 8), dtype=np.uint8)
m._map(duet_v1, False)
assert [sequence.name for sequence in m.sequences] == ["HW/a", "SW/b"]
before = m.forward(x)
set_weights(m, "b", 0, 2)
expected = software(m, "in", "b").forward(x)
assert not np.array_equal(expected, before)
np.testing.assert_array_equal(m.forward(x), expected)
""",
    # The weights' shapes come from the layer: a refused flattened set leaves them as
    # they were, and the transpose (the layer's own order) maps to the same program.
    "first generation: a flattened set, then the weights again": """
reference = model_of(4, (v1_conv("a"), []))
set_weights(reference, "a", -1, 2, act_step=8.0)
w0 = reference.get_layer("a").variables["weights"]
reference._map(duet_v1, True)
for again in (w0, w0.T):
    m = model_of(4, (v1_conv("a"), []))
    v = m.get_layer("a").variables
    v["act_step"] = np.full(8, 8.0, np.float32)
    try:
        v["weights"] = w0.reshape(-1)
    except ValueError as error:
        assert str(error) == "Layer 'a': variable 'weights' takes the shape (3, 3, 8, 8) or (8, 8, 3, 3), got (576)"
    else:
        raise AssertionError("a flattened set was taken")
    v["weights"] = again
    m._map(duet_v1, True)
    assert bytes(m.sequences[0].program) == bytes(reference.sequences[0].program)
""",
}


@pytest.mark.parametrize("body", CASES.values(), ids=CASES.keys())
def test_mapped_forward_follows_the_graph(run_scenario, body):
    run_scenario(SCENARIO, body)
