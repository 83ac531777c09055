"""The user's documents hold what the module and the scripts do: the README's example runs
as written, its limits hold, the layer table lists exactly the layer types and
parameter keys the module reads, and the fuzzers' options are those the README gives."""

import json
import os
import re
import subprocess
import sys

import pytest

import velmo.core as core
from chip_prelude import prelude

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")
TESTS = os.path.dirname(__file__)


def read(*path):
    with open(os.path.join(ROOT, *path), encoding="utf-8") as text:
        return text.read()


README = read("README.md")
LAYERS = read("docs", "layers.md")
FUZZERS = ["fuzz_model_file.py", "fuzz_program.py", "fuzz_models.py", "fuzz_rules.py"]


def section(text, title):
    """The part of `text` under the heading `title`, up to the next heading of its level."""
    match = re.search(r"^(#+) %s\n(.*?)(?=^\1 |\Z)" % re.escape(title), text, re.M | re.S)
    assert match, title
    return match.group(2)


def test_readme_example_runs_as_written(run_isolated):
    blocks = re.findall(r"^```python\n(.*?)^```", README, re.M | re.S)
    assert blocks
    out = run_isolated("\n".join(blocks))
    # The outputs the example's comments announce.
    assert "Error when mapping layer 'conv2x2': Kernel size must be 1, 3, 5 or 7" in out
    assert "['HW/conv', 'SW/conv2x2']" in out


LIMITS = """
import ctypes
import numpy as np
import velmo.core as core
sim = ctypes.CDLL(core.__file__)
for preset in (b"duet_v1", b"bench_v2", b"halvo_v1_soc"):
    sim.velmo_sim_add_preset(preset)
v1_chip, v2_chip, halvo_v1 = core.devices()
L = lambda t, n, **p: core.Layer(core.LayerParams(t, p), n)

def model(*layers):
    m = core.Model()
    for layer in layers:
        m.add(layer)
    return m

def raised(call):
    try:
        call()
    except RuntimeError as error:
        return str(error)
    return None

# A simulated chip does not learn: fit gives forward's outputs and keeps the weights.
m = model(L(core.InputData, "input", input_width=1, input_height=1, input_channels=32, input_bits=4),
          L(core.FullyConnected, "fc", units=2, weights_bits=1, activation=1, act_bits=1))
weights = np.zeros((32, 2), dtype=np.int8)
weights[0, :] = 1
m.get_layer("fc").variables["weights"] = weights
m.compile(core.VelmoUnsupervised(num_weights=1, num_classes=2))
m._map(v1_chip, True)
x = np.arange(4 * 32, dtype=np.uint8).reshape(4, 1, 1, 32) % 16
assert (m.fit(x, [0, 1, 0, 1]) == m.forward(x)).all()
assert (m.get_layer("fc").variables["weights"] == weights).all()

# What the host cannot compute maps only where the chip takes it.
v2_input = lambda: L(core.InputData, "input", input_width=8, input_height=8, input_channels=4, input_bits=8)
transposed = model(v2_input(), L(core.Conv2DTranspose, "up", filters=4, kernel_size=3, kernel_stride=2,
                                 weights_bits=8, activation=1))
assert raised(lambda: transposed.forward(np.zeros((1, 8, 8, 4), np.uint8))) == (
    "software forward: layer 'up' of type Conv2DTranspose is not implemented by the runtime stand-in")
transposed._map(v2_chip, False)
assert [s.name for s in transposed.sequences] == ["HW/up"]
dense = model(v2_input(), L(core.Dense1D, "lut", units=4, weights_bits=8, activation=int(core.LUT)))
assert raised(lambda: dense._map(v2_chip, False)) == (
    "Model: layer 'lut' is left to the host, which cannot compute it: software forward: layer 'lut' of type "
    "Dense1D has a lookup-table activation, which the runtime stand-in does not implement")

# Halvo v1: every hardware-only map refused; without hw_only the host takes the model.
fc = model(L(core.InputData, "input", input_width=4, input_height=4, input_channels=2, input_bits=4),
           L(core.FullyConnected, "fc", units=2, weights_bits=2, activation=1, act_bits=4))
assert raised(lambda: fc._map(halvo_v1, True)) == (
    "Halvo_v1 is not supported on this version. Please install velmo 2.0.5 instead.")
fc._map(halvo_v1, False)
assert [s.name for s in fc.sequences] == ["SW/fc"]

# Inputs past input_bits are not refused.
fc.forward(np.full((1, 4, 4, 2), 200, np.uint8))
"""


def test_readme_limits_hold(run_isolated):
    limits = section(README, "What the system does not do")
    for text in ("Halvo_v1 is not supported on this version. Please install velmo 2.0.5\n  instead.",
                 "Model: layer '<name>' is left to the host, which cannot compute it: ...",
                 "software forward: layer '<name>' of type <type> is not implemented by\n  the runtime stand-in"):
        assert text in limits
    run_isolated(LIMITS)


# The run and learn steps of the README and the limits on merges reading the input and
# the input convolution's outbounds, as the README and docs/layers.md tell them.
STEPS = """
import ctypes
import numpy as np
import velmo.core as core
sim = ctypes.CDLL(core.__file__)
for preset in (b"duet_v1", b"bench_v2"):
    sim.velmo_sim_add_preset(preset)
v1_chip, v2_chip = core.devices()
L = lambda t, n, **p: core.Layer(core.LayerParams(t, p), n)

def raised(call):
    try:
        call()
    except (RuntimeError, ValueError) as error:
        return str(error)
    return None

def names(m):
    return [s.name for s in m.sequences]

# evaluate converts only what fits; forward refuses any other dtype.
m = core.Model()
m.add(L(core.InputData, "input", input_width=1, input_height=1, input_channels=2, input_bits=8))
m.add(L(core.Dense1D, "d", units=2, weights_bits=8, activation=1))
m.get_layer("d").variables["weights"] = np.eye(2, dtype=np.int8)
x = np.array([[[[1, 256]]]], np.int16)
assert raised(lambda: m.evaluate(x, [1], 2)) == "evaluate: input of dtype int16 holds 256, which does not fit uint8"
assert raised(lambda: m.forward(x)) == "Input dtype should be uint8"
assert m.evaluate([[[[1, 255]]]], [1], 2) == 1.0

# Learning: num_weights non-zero weights per neuron; compile unmaps; the host does not learn.
def learner(num_weights):
    m = core.Model()
    m.add(L(core.InputData, "input", input_width=1, input_height=1, input_channels=32, input_bits=4))
    m.add(L(core.FullyConnected, "fc", units=2, weights_bits=1, activation=1, act_bits=1))
    weights = np.zeros((32, 2), dtype=np.int8)
    weights[:4, :] = 1
    m.get_layer("fc").variables["weights"] = weights
    m.compile(core.VelmoUnsupervised(num_weights=num_weights, num_classes=2))
    return m, weights
m, weights = learner(32)
assert raised(lambda: m._map(v1_chip, True)) == (
    "Error when mapping layer 'fc': The number of weights per neuron should match the num_weights "
    "VelmoUnsupervised parameter.")
m._map(v1_chip, False)
assert names(m) == ["SW/fc"]
x = np.arange(2 * 32, dtype=np.uint8).reshape(2, 1, 1, 32) % 16
assert (m.fit(x, [0, 1]) == m.forward(x)).all() and (m.get_layer("fc").variables["weights"] == weights).all()
m, _ = learner(4)
m._map(v1_chip, True)
assert names(m) == ["HW/fc"]
m.compile(core.VelmoUnsupervised(num_weights=4, num_classes=1))
assert names(m) == [] and m.device is None
plain = core.Model()
plain.add(L(core.InputData, "input", input_width=1, input_height=1, input_channels=32, input_bits=4))
plain.add(L(core.FullyConnected, "fc", units=2, weights_bits=1, activation=1, act_bits=1))
plain._map(v1_chip, True)
assert raised(lambda: plain.fit(x, [0, 1])) == (
    "Sequence HW/fc has no learning layer: the model must be compiled before it is mapped")

# The second generation does not learn.
def v2_model(*layers, inbound=None):
    m = core.Model()
    m.add(L(core.InputData, "in", input_width=8, input_height=8, input_channels=8, input_bits=8))
    for layer in layers:
        m.add(layer, [m.get_layer(n) for n in inbound.get(layer.name, [])] if inbound else [])
    for layer in m.layers:
        if "weights" in layer.variables.names:
            v = layer.variables["weights"]
            layer.variables["weights"] = np.ones(v.shape, v.dtype)
    return m
conv = lambda name: L(core.Conv2D, name, filters=8, kernel_size=3, kernel_stride=1, padding=1, pool_type=0,
                      weights_bits=8, activation=1)
v2 = v2_model(conv("a"))
v2._map(v2_chip, True)
assert raised(lambda: v2.fit(np.zeros((1, 8, 8, 8), np.uint8), [0])) == (
    "Sequence HW/a has no learning layer: the layers of a second-generation model do not learn")
assert raised(lambda: v2.compile(core.VelmoUnsupervised(num_weights=1))) == (
    "Model: only a FullyConnected last layer can be compiled")

# A residual whose skip input is the input layer itself.
merge = {"merge": ["in", "a"]}
tails = {
    (): "Error when mapping layer 'merge': Must be followed by a merge layer.",
    ("dq",): "Error when mapping layer 'merge': Must be followed by a merge layer.",
    ("dense",): "Error when mapping layer 'merge': Must be followed by a merge layer.",
    ("c1",): "Error when mapping layer 'merge': Can't be the first layer of the sequence.",
    ("c1", "dq"): "Error when mapping layer 'dq': Can't start a sequence with a Dequantizer.",
    ("c1", "c2"): ["HW/a-c1", "HW/c2"],
    ("c1", "dense"): ["HW/a-c1", "HW/dense"],
}
more = {"dq": lambda: L(core.Dequantizer, "dq"), "dense": lambda: L(core.Dense1D, "dense", units=4, weights_bits=8,
                                                                    activation=1)}
for tail, answer in tails.items():
    make = lambda: v2_model(conv("a"), L(core.Add, "merge"), *[more[n]() if n in more else conv(n) for n in tail],
                            inbound=merge)
    m = make()
    assert (raised(lambda: m._map(v2_chip, True)) or names(m)) == answer, (tail, answer)
    if isinstance(answer, str):
        # The refused layer and those after it go to the host.
        m._map(v2_chip, False)
        expected = ["HW/a-c1", "SW/dq"] if tail == ("c1", "dq") else ["HW/a", "SW/" + "-".join(("merge",) + tail[-1:])]
        assert names(m) == expected, (tail, names(m))

# The input convolution feeds one layer only.
ic = L(core.InputConv2D, "ic", input_width=16, input_height=16, input_channels=3, filters=8, kernel_size=3,
       kernel_stride=1, padding=1, pool_type=0, pool_size=2, pool_stride=2, weights_bits=8, activation=1,
       output_bits=8)
m = core.Model()
m.add(ic)
m.add(conv("a"))
m.add(conv("b"), [m.get_layer("ic")])
for layer in m.layers:
    layer.variables["weights"] = np.ones(layer.variables["weights"].shape, np.int8)
assert raised(lambda: m._map(v2_chip, True)) == (
    "Error when mapping layer 'ic': A layer mapped on HRC supports 1 outbound only")
m._map(v2_chip, False)
assert names(m) == ["SW/ic-b"]
"""


def test_readme_run_and_learn_steps_hold(run_isolated):
    flat = lambda text: " ".join(text.split())
    steps = flat(section(README, "Build, map, run and save a model"))
    for text in ('"evaluate: input of dtype <dtype> holds <value>, which does not fit <type>"',
                 "casts every input to uint8 without a range check",
                 "must hold exactly `num_weights` non-zero weights",
                 "so `compile` unmaps the model",
                 '"Sequence <name> has no learning layer: the layers of a second-generation model do not learn"'):
        assert text in steps, text
    limits = flat(section(README, "What the system does not do"))
    for text in ("\"Error when mapping layer '<merge>': Must be followed by a merge layer.\"",
                 "Can't be the first layer of the sequence.", "Can't start a sequence with a Dequantizer.",
                 "which names no layer", "a learning layer left to it runs as `forward` does"):
        assert text in limits, text
    assert "A layer mapped on HRC supports 1 outbound only" in flat(LAYERS)
    assert "must hold exactly `num_weights` non-zero weights in every neuron" in flat(LAYERS)
    run_isolated(STEPS)


def test_help_says_what_the_steps_hold():
    # The claims STEPS runs, as help() gives them.
    flat = lambda member: " ".join(member.__doc__.split())
    claims = [
        (core.Model.evaluate, ['"evaluate: input of dtype <dtype> holds <value>, which does not fit <type>"',
                              "a numpy array of uint8 values, or of int8 or int16 values for a signed input, goes "
                              "to the model as it is"]),
        (core.Model.compile, ["compile unmaps a mapped model, as add, pop_layer and add_classes do",
                             "where a learning layer does not learn"]),
        (core.Model.fit, ['"Sequence <name> has no learning layer: the layers of a second-generation model do not '
                         'learn"']),
        (core.Model._map, ['which names the layer (but for the Halvo_v1 system on chip\'s "Halvo_v1 is not supported '
                          'on this version. Please install velmo 2.0.5 instead.", which names none)']),
        (core.VelmoUnsupervised, ["every neuron of the learning layer must hold exactly num_weights non-zero weights",
                                 '"The number of weights per neuron should match the num_weights VelmoUnsupervised '
                                 'parameter."']),
        (core.HardwareDevice.forward, ["cast without a range check (256 becomes 0, -1 becomes 255, 1.75 becomes 1)"]),
        (core.HardwareDevice.predict, ["values are cast without a range check"]),
    ]
    for member, texts in claims:
        for text in texts:
            assert text in flat(member), (member, text)


# add_classes, save, evaluate's classes, an input layer's output_bits and a variable too
# large to create, as the README, docs/layers.md and help() tell them.
CLASSES = prelude("bench_v2", "bench_v2_nohrc", "duet_v1") + """
import os
import tempfile
from snippet_checks import raises
v2_chip, nohrc, v1_chip = (device for _, device in chips)
names = lambda m: [s.name for s in m.sequences]
WRONG_COUNT = ("Error when mapping layer 'fc': The number of weights per neuron should match the num_weights "
               "VelmoUnsupervised parameter.")

# 6 units of 3 classes, 8 connections each: add_classes(1) adds 6 / 3 = 2 units.
m = core.Model()
m.add(L(core.InputData, "input", input_width=1, input_height=1, input_channels=32, input_bits=4))
m.add(L(core.FullyConnected, "fc", units=6, weights_bits=1, activation=1, act_bits=1))
w = np.zeros((32, 6), np.int8)
w[:8, :] = 1
m.get_layer("fc").variables["weights"] = w
m.compile(core.VelmoUnsupervised(num_weights=8, num_classes=3))
m._map(v1_chip, True)
m.add_classes(1)
fc = m.get_layer("fc")
assert m.device is None and m.learning.num_classes == 4.0
grown = fc.variables["weights"]
assert grown.shape == (32, 8) and (grown[:, :6] == w).all() and list((grown != 0).sum(axis=0)) == [8] * 6 + [0, 0]
assert list(fc.variables["threshold"][6:]) == [0, 0] and list(fc.variables["act_step"][6:]) == [1.0, 1.0]
assert list(fc.variables["threshold_learning"][6:]) == [0, 0] and list(fc.variables["thswap"][6:]) == [0, 0]
raises(RuntimeError, WRONG_COUNT, lambda: m._map(v1_chip, True))
m._map(v1_chip, False)
assert names(m) == ["SW/fc"]
# The README's recipe: num_weights non-zero weights in each new column.
num_weights, U = 8, 6
layer = fc
w = layer.variables["weights"]; w[:num_weights, U:] = 1; layer.variables["weights"] = w
m._map(v1_chip, True)
assert names(m) == ["HW/fc"]

# A saved model keeps its learning settings and maps to learn again.
path = os.path.join(tempfile.mkdtemp(), "m.fbz")
m.save(path)
again = core.Model(path)
assert again.learning is not None
assert {k: again.learning.get(k) for k in ("num_weights", "num_classes")} == {"num_weights": 8.0, "num_classes": 4.0}
again._map(v1_chip, True)
assert names(again) == ["HW/fc"]
again.get_layer("fc").variables["weights"] = np.zeros((32, 8), np.int8)
raises(RuntimeError, WRONG_COUNT, lambda: again._map(v1_chip, True))

# evaluate: contiguous blocks of neurons per class; an all-zero uint8 output is no class,
# an all-zero int32 output is class 0.
def dense(activation, **more):
    d = core.Model()
    d.add(L(core.InputData, "i", input_width=1, input_height=1, input_channels=2, input_bits=8))
    d.add(L(core.Dense1D, "d", units=4, weights_bits=8, activation=activation, **more))
    return d
zero = np.zeros((1, 1, 1, 2), np.uint8)
for activation, more, zero_class in ((1, {}, None), (0, {"output_bits": 32}, 0)):
    d = dense(activation, **more)
    assert not d.forward(zero).any()
    for label in (0, 1):
        assert d.evaluate(zero, [label], 2) == (1.0 if label == zero_class else 0.0), (activation, label)
    # Neuron j of 4 alone fires: with 2 classes it is class j // 2 (blocks [0, 1], [2, 3]),
    # not j % 2 (interleaved).
    for j in range(4):
        weights = np.zeros((2, 4), np.int8)
        weights[0, j] = 1
        d.get_layer("d").variables["weights"] = weights
        x = np.array([[[[5, 0]]]], np.uint8)
        assert d.evaluate(x, [j // 2], 2) == 1.0 and d.evaluate(x, [1 - j // 2], 2) == 0.0, (activation, j)

# An input layer whose output_bits differ: with hw_only=False every later layer goes to the host.
conv = lambda n: L(core.Conv2D, n, filters=8, kernel_size=3, kernel_stride=1, padding=1, pool_type=0,
                   weights_bits=8, activation=1)
v1_conv = dict(filters=8, kernel_width=3, kernel_height=3, stride_x=1, stride_y=1, padding=1, weights_bits=2,
               activation=1, act_bits=4, pool_type=0)
def chain(first, *layers):
    c = core.Model()
    c.add(first)
    for layer in layers:
        c.add(layer)
    return ones(c)
for chip in (v2_chip, nohrc):
    for output_bits, answer in ((4, ["SW/r-t2"]), (8, ["HW/r-t2"])):
        c = chain(L(core.InputData, "in", input_width=8, input_height=8, input_channels=8, input_bits=8,
                    output_bits=output_bits), conv("r"), conv("t2"))
        c._map(chip, False)
        assert names(c) == answer, (chip.desc, output_bits, names(c))
c = chain(L(core.InputData, "in", input_width=8, input_height=8, input_channels=2, input_bits=4, output_bits=2),
          L(core.Convolutional, "r", **v1_conv),
          L(core.FullyConnected, "fc", units=4, weights_bits=2, activation=1, act_bits=4))
c._map(v1_chip, False)
assert names(c) == ["SW/r-fc"]

# A variable of more than 2^28 elements is refused by add, naming the layer; the model
# takes further layers.
big = core.Model()
big.add(L(core.InputData, "i", input_width=1, input_height=1, input_channels=2048, input_bits=8))
raises(ValueError, "Layer 'w': variable 'weights' of shape (2048, 131073) is too large",
       lambda: big.add(L(core.Dense1D, "w", units=131073, weights_bits=8, activation=1)))
big.add(L(core.Dense1D, "w", units=131072, weights_bits=8, activation=1))
assert big.get_layer("w").variables["weights"].shape == (2048, 131072)
"""


def test_learning_classes_and_limits_hold_as_the_docs_say(run_isolated):
    flat = lambda text: " ".join(text.split())
    steps = flat(section(README, "Build, map, run and save a model"))
    limits = flat(section(README, "What the system does not do"))
    for text in ("the new ones start with all-zero weights",
                 "give each new unit exactly `num_weights` non-zero weights",
                 "`w = layer.variables[\"weights\"]; w[:num_weights, U:] = 1; layer.variables[\"weights\"] = w`",
                 "and the learning settings `compile` gave (`model.learning`)",
                 "each owns a contiguous block of the output neurons",
                 "a sample whose uint8 outputs are all 0 gets no class and counts as wrong, while an all-zero int32 "
                 "output is class 0",
                 "\"Layer 'w': variable 'weights' of shape (2048, 131073) is too large\""):
        assert text in steps, text
    assert "input -> r -> t2 maps as the one sequence `SW/r-t2` on `bench_v2` and `bench_v2_nohrc`" in limits
    assert "`SW/r-fc` on `duet_v1`" in limits
    assert "with `hw_only=False` every layer after it is left to the host" in flat(layer_sections()["InputData"][1])
    claims = [
        (core.Model.add_classes, ["the new ones start with all-zero weights",
                                  "set num_weights non-zero weights in each new column of "
                                  "layer.variables[\"weights\"]",
                                  "hw_only=False leaves it to the host, which does not learn"]),
        (core.Model.compile, ["the neurons add_classes adds start with none",
                              "a model read back is still compiled"]),
        (core.Model.evaluate, ["class j owns neurons j * K / C to (j + 1) * K / C - 1",
                               "a sample whose uint8 outputs are all 0 gets no class and counts as wrong, while an "
                               "all-zero int32 output is class 0"]),
    ]
    for member, texts in claims:
        for text in texts:
            assert text in flat(member.__doc__), (member, text)
    run_isolated(CLASSES)


def table_rows(text, header):
    """The first column (a `name` in backquotes) of every table whose header is `header`."""
    rows = []
    for table in re.findall(r"^\| %s \|.*?\n((?:\|.*\n)+)" % header, text, re.M):
        rows += re.findall(r"^\| `([a-z_]+)` \|", table, re.M)
    return rows


def layer_sections():
    """{type name: (value, the section's text)} of docs/layers.md."""
    found = re.findall(r"^### (\w+) \((\d+)\)\n(.*?)(?=^##|\Z)", LAYERS, re.M | re.S)
    return {name: (int(value), text) for name, value, text in found}


@pytest.fixture(scope="module")
def module_reads():
    out = subprocess.run([sys.executable, os.path.join(TESTS, "layer_key_reads.py")], capture_output=True,
                         text=True, timeout=300, check=True).stdout
    return json.loads(out)


def test_layer_table_lists_every_layer_type():
    sections = layer_sections()
    types = {name: int(value) for name, value in core.LayerType.__members__.items() if name != "Unknown"}
    assert {name: value for name, (value, _) in sections.items()} == types
    assert "docs/layers.md" in README


def test_layer_table_lists_exactly_the_keys_each_type_reads(module_reads):
    sections = layer_sections()
    reads = module_reads["reads"]
    assert set(reads) == set(sections)
    for name, (_, text) in sections.items():
        keys = table_rows(text, "key")
        assert len(keys) == len(set(keys)), name
        assert sorted(keys) == reads[name], name


def test_layer_table_gives_the_element_type_of_every_variable(module_reads):
    sections = layer_sections()
    shared = LAYERS[LAYERS.index("**Second-generation variables**"):LAYERS.index("**Output bits.**")]
    for name, variables in module_reads["variables"].items():
        text = sections[name][1]
        if "v2 variables" in text:
            text += shared
        for variable, dtype in variables.items():
            assert re.search(r"`%s`\s+%s\b" % (variable, dtype), text), (name, variable, dtype)
        documented = set(re.findall(r"`([a-z_]+)`\s+(?:u?int\d+|float32)\b", sections[name][1]))
        assert documented <= set(variables), (name, documented - set(variables))


def test_fuzzers_take_the_options_the_readme_gives():
    fuzzing = section(README, "Fuzzing")
    shared = re.findall(r"^\| `(--[a-z-]+)[^`]*` \|", fuzzing, re.M)
    assert shared == ["--seed", "--workers", "--memory-limit-mb", "--hang-seconds", "--keep-logs", "--show"]
    for script in FUZZERS:
        help_text = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", script), "--help"],
                                   capture_output=True, text=True, timeout=60, check=True).stdout
        options = set(re.findall(r"^  (--[a-z-]+)", help_text, re.M)) - {"--help"}
        assert set(shared) <= options, script
        for option in options:
            assert "`%s" % option in fuzzing, (script, option)
