"""On-chip learning on a simulated first-generation chip (duet_v1): the learning memory
the chip loads from the program, and the learned state fit reads back from it.

The simulated chip does not run the learning rule: its learning memory stays as loaded
until the test changes it, so fit must read back exactly what the chip holds. The
memory is the learning layer's FNP3 config block as the program carries it: the two
header words of the stand-in DMA format, then the memory image, then the zero padding
of the XL form."""

import os

import pytest

TESTS = os.path.dirname(__file__)

SCENARIO = """
import ctypes
import struct
import sys
sys.path.insert(0, {tests!r})
import numpy as np
import velmo.core as core
from layer_builders import input_data, layer

sim = ctypes.CDLL(core.__file__)
assert sim.velmo_sim_add_preset(b"duet_v1") == 0
device = core.devices()[0]

INPUTS, UNITS, CLASSES, NUM_WEIGHTS = 512, {units}, 2, 8
WORDS = INPUTS // 32 + 4  # per neuron: 4 header words and 16 weight words (1-bit weights)

model = core.Model()
model.add(input_data(1, 1, INPUTS, bits=4))
model.add(layer(core.FullyConnected, "fc", units=UNITS, weights_bits=1, activation=1, act_bits=1))
fc = model.get_layer("fc")
# Neuron n connects to inputs 5n + 3k (k < 8), modulo 512: 8 connections per neuron.
weights = np.zeros((INPUTS, UNITS), dtype=np.int8)
for n in range(UNITS):
    for k in range(NUM_WEIGHTS):
        weights[(5 * n + 3 * k) % INPUTS, n] = 1
fc.variables["weights"] = weights
fc.variables["threshold"] = np.array([n + 1 for n in range(UNITS)], dtype=np.int32)
fc.variables["act_step"] = np.array([n % 4 + 1 for n in range(UNITS)], dtype=np.float32)
threshold_learning = np.array([3 * n + 65536 * (n % 2) for n in range(UNITS)], dtype=np.int32)
thswap = np.array([7 + n for n in range(UNITS)], dtype=np.int32)
fc.variables["threshold_learning"] = threshold_learning
fc.variables["thswap"] = thswap
model.compile(core.VelmoUnsupervised(num_weights=NUM_WEIGHTS, num_classes=CLASSES))
model._map(device, hw_only=True)
assert [str(np.ident) for np in fc.mapping.nps] == ["(5, 4, 0)"]


def image(weights, threshold_learning, thswap):
    # Per neuron n (memory image of a learning layer):
    #   word 0: threshold, 20 bits
    #   word 1: activation step in sixteenths (step x 16) | class label << 20, the label
    #           being n / (units / classes) + 1
    #   word 2: num_weights | bits 16-19 of threshold_learning << 16
    #   word 3: thswap | bits 0-15 of threshold_learning << 16
    #   words 4-19: input j at bit j mod 32 of word 4 + j / 32
    words = []
    for n in range(UNITS):
        tl = int(threshold_learning[n])
        block = [n + 1, (n % 4 + 1) * 16 | (n // (UNITS // CLASSES) + 1) << 20,
                 NUM_WEIGHTS | (tl >> 16 & 0xF) << 16, int(thswap[n]) | (tl & 0xFFFF) << 16]
        for g in range(INPUTS // 32):
            block.append(sum(int(weights[32 * g + r, n]) << r for r in range(32)))
        words += block
    return words


def chip_memory(words):
    # The FnpRam block of the FNP at (5, 4, 0): header word 0 = col | row << 8 | id << 16
    # | xl << 31; word 1 = target 6 | size << 4, size counting words up to 255 and
    # 16-word units above (the XL form, the payload padded with zeros to a multiple of 16).
    xl = len(words) > 255
    size = (len(words) + 15) // 16 if xl else len(words)
    padded = words + [0] * (16 * size - len(words) if xl else 0)
    return [0x405 | xl << 31, 6 | size << 4] + padded


# A run programs the chip, which loads its learning memory from the program.
x = np.random.default_rng(1).integers(0, 16, size=(2, 1, 1, INPUTS), dtype=np.uint8)
model.forward(x)
expected = chip_memory(image(weights, threshold_learning, thswap))
print(len(expected), len(image(weights, threshold_learning, thswap)))
memory = device.learn_mem
assert memory is not None
assert list(struct.unpack("=%dI" % (len(memory) // 4), memory)) == expected

model.fit(x, [0, 1])
np.testing.assert_array_equal(fc.variables["weights"], weights)
np.testing.assert_array_equal(fc.variables["threshold_learning"], threshold_learning)
np.testing.assert_array_equal(fc.variables["thswap"], thswap)

# The chip learns: the last neuron moves its connections by one input, and every
# neuron gets a new learning threshold and swap count. The next fit reads them back.
learned = weights.copy()
learned[:, UNITS - 1] = np.roll(weights[:, UNITS - 1], 1)
new_threshold_learning = threshold_learning + 65536 * 2 + 11
new_thswap = thswap * 3
expected_learned = chip_memory(image(learned, new_threshold_learning, new_thswap))
device.learn_mem = struct.pack("=%dI" % len(expected), *expected_learned)
model.fit(x, [1, 0])
np.testing.assert_array_equal(fc.variables["weights"], learned)
np.testing.assert_array_equal(fc.variables["threshold_learning"], new_threshold_learning)
np.testing.assert_array_equal(fc.variables["thswap"], new_thswap)

# What was learned is kept: the model saves, loads back with the learned state, and maps.
import os, tempfile
path = os.path.join(tempfile.mkdtemp(), "learned.fbz")
model.save(path)
again = core.Model(path)
for name, value in [("weights", learned), ("threshold_learning", new_threshold_learning), ("thswap", new_thswap)]:
    np.testing.assert_array_equal(again.get_layer("fc").variables[name], value)
again.compile(core.VelmoUnsupervised(num_weights=NUM_WEIGHTS, num_classes=CLASSES))
again._map(device, hw_only=True)
# Its program carries the learned state: the chip programmed with it loads the learned
# memory.
[sequence] = again.sequences
device.program = sequence.program
memory = device.learn_mem
assert list(struct.unpack("=%dI" % (len(memory) // 4), memory)) == expected_learned

# What fit read back is the model's own: the mapped model runs on with it. A value set
# from outside is not in the program the map wrote: runs refuse it until the model is
# mapped again. Setting the values held changes nothing.
model.forward(x)
fc.variables["thswap"] = fc.variables["thswap"]
model.fit(x, [0, 1])
fc.variables["thswap"] = fc.variables["thswap"] + 1
for run in (lambda: model.forward(x), lambda: model.fit(x, [0, 1])):
    try:
        run()
    except RuntimeError as error:
        assert str(error) == ("Model: variable 'thswap' of layer 'fc' was set after the model was mapped; "
                              "map the model again"), str(error)
    else:
        raise AssertionError("the run went on")
model._map(device, hw_only=True)
model.forward(x)
"""


# Units and the memory the chip then holds: 2 header words and 20 words per neuron;
# above 255 image words the XL form pads the image to a multiple of 16 words.
@pytest.mark.parametrize(
    "units, chip_words, image_words",
    [
        (12, 2 + 240, 240),  # the largest short block
        (13, 2 + 272, 260),  # the first XL block
        (150, 2 + 3008, 3000),
    ],
)
def test_learning_memory_round_trip(run_isolated, units, chip_words, image_words):
    out = run_isolated(SCENARIO.format(tests=TESTS, units=units))
    assert out.split() == [str(chip_words), str(image_words)]


TWINS = """
import ctypes
import struct
import sys
sys.path.insert(0, {tests!r})
import numpy as np
import velmo.core as core
from layer_builders import input_data, layer

sim = ctypes.CDLL(core.__file__)
assert sim.velmo_sim_add_preset(b"duet_v1") == 0
device = core.devices()[0]

INPUTS, UNITS = 64, 4
# Neuron n connects to inputs n + 16k (k < 4): only neuron 0 reads input 0.
weights = np.zeros((INPUTS, UNITS), dtype=np.int8)
for n in range(UNITS):
    for k in range(4):
        weights[n + 16 * k, n] = 1


def build(first_threshold):
    model = core.Model()
    model.add(input_data(1, 1, INPUTS, bits=4))
    model.add(layer(core.FullyConnected, "fc", units=UNITS, weights_bits=1, activation=1, act_bits=1))
    fc = model.get_layer("fc")
    fc.variables["weights"] = weights
    fc.variables["threshold"] = np.array([first_threshold, 2, 3, 4], dtype=np.int32)
    fc.variables["act_step"] = np.ones(UNITS, dtype=np.float32)
    model.compile(core.VelmoUnsupervised(num_weights=4, num_classes=2))
    model._map(device, hw_only=True)
    return model


def memory():
    raw = device.learn_mem
    return list(struct.unpack("=%dI" % (len(raw) // 4), raw))


# The FnpRam block's two header words, then per neuron 4 header words (word 0: its
# threshold) and 2 data words (inputs 0-31 at bits 0-31 of the first).
def threshold_word(neuron):
    return 2 + 6 * neuron


def chip_learns(words, neuron):
    # What a learning chip would write: the neuron moves from input n to input 0.
    words = list(words)
    data = threshold_word(neuron) + 4
    words[data] = words[data] & ~(1 << neuron) | 1
    device.learn_mem = struct.pack("=%dI" % len(words), *words)
    return words


def learned_weights(neuron):
    learned = weights.copy()
    learned[neuron, neuron], learned[0, neuron] = 0, 1
    return learned


def fc_weights(model):
    return model.get_layer("fc").variables["weights"]


a, b = build(1), build({b_threshold})
assert (bytes(a.sequences[0].program) == bytes(b.sequences[0].program)) == {same_bytes}
x = np.random.default_rng(2).integers(0, 16, size=(2, 1, 1, INPUTS), dtype=np.uint8)

a.forward(x)
a_initial = memory()
assert a_initial[threshold_word(0)] == 1
a_learned = chip_learns(a_initial, 1)
a.fit(x, [0, 1])
np.testing.assert_array_equal(fc_weights(a), learned_weights(1))

# b never learned: whatever a left on the chip, b reads back its own initial memory.
b.fit(x, [0, 1])
b_initial = list(a_initial)
b_initial[threshold_word(0)] = {b_threshold}
assert memory() == b_initial
np.testing.assert_array_equal(fc_weights(b), weights)
b_learned = chip_learns(b_initial, 2)
b.fit(x, [1, 0])
np.testing.assert_array_equal(fc_weights(b), learned_weights(2))

# a's runs after b's find what a learned, an inference run as well as a fit.
a.forward(x)
assert memory() == a_learned
a.fit(x, [0, 1])
np.testing.assert_array_equal(fc_weights(a), learned_weights(1))
b.forward(x)
assert memory() == b_learned
"""


# Two models built alike share their program's bytes but never their learned state; with
# one threshold changed (other bytes) the same holds.
@pytest.mark.parametrize("b_threshold, same_bytes", [(1, True), (5, False)], ids=["same program", "other program"])
def test_each_model_learns_on_its_own(run_scenario, b_threshold, same_bytes):
    run_scenario(TWINS, "", b_threshold=b_threshold, same_bytes=same_bytes)


RECOMPILE = """
import ctypes
import sys
sys.path.insert(0, {tests!r})
import numpy as np
import velmo.core as core
from layer_builders import input_data, layer
from snippet_checks import raises

sim = ctypes.PyDLL(core.__file__)
assert sim.velmo_sim_add_preset(b"duet_v1") == 0
device = core.devices()[0]
told = sim.velmo_py_test_told_differences
told.restype = ctypes.py_object
told.argtypes = [ctypes.py_object]

def last_labels():
    buffer = (ctypes.c_int32 * 16)()
    n = sim.velmo_sim_last_labels(0, buffer, 16)
    return list(buffer[:n])

def model():
    m = core.Model()
    m.add(input_data(1, 1, 64, bits=4))
    m.add(layer(core.FullyConnected, "fc", units=4, weights_bits=1, activation=1, act_bits=1))
    weights = np.zeros((64, 4), dtype=np.int8)
    for n in range(4):
        weights[[(5 * n + 3 * k) % 64 for k in range(8)], n] = 1  # 8 connections per neuron
    m.get_layer("fc").variables["weights"] = weights
    return m

FIRST = core.VelmoUnsupervised(num_weights=8, num_classes=2)
# Other winners ((1 - 0.5) x 8) and class labels (one neuron per class).
OTHER = core.VelmoUnsupervised(num_weights=8, num_classes=4, learning_competition=0.5)
x = np.random.default_rng(3).integers(0, 16, size=(2, 1, 1, 64), dtype=np.uint8)

def unmapped_and_on_the_host(m, learning):
    # The program of the map carries the learning settings it was written with: compile
    # unmaps, so every run answers from the host with the settings compiled, learning
    # nothing (a learning layer left to the host does not learn).
    assert m.sequences == [] and m.device is None
    assert m.learning.num_classes == learning.num_classes
    weights = m.get_layer("fc").variables["weights"]
    before = last_labels()
    clock = lambda: m.metrics["inference_clk"] if "inference_clk" in m.metrics.names else None
    clock_before = clock()
    one = x[:1]
    host = m.forward(one)
    np.testing.assert_array_equal(host, model().forward(one))
    np.testing.assert_array_equal(m.fit(one, [1]), host)
    # No chip ran: a chip's run of one sample would write its count, 1000.
    assert clock() == clock_before
    assert last_labels() == before
    np.testing.assert_array_equal(m.get_layer("fc").variables["weights"], weights)

def learns_on_the_chip(m, labels):
    m._map(device, hw_only=True)
    assert told(m) == []
    m.fit(x, labels)
    assert m.metrics["inference_clk"] == 2000  # 1000 a sample
    assert last_labels() == labels

# Compile, map, compile with other settings.
m = model()
m.compile(FIRST)
learns_on_the_chip(m, [0, 1])
m.compile(OTHER)
unmapped_and_on_the_host(m, OTHER)
learns_on_the_chip(m, [3, 2])

# Map, then compile.
m = model()
m._map(device, hw_only=True)
raises(RuntimeError, "Sequence HW/fc has no learning layer: the model must be compiled before it is mapped",
       lambda: m.fit(x, [0, 1]))
m.compile(FIRST)
unmapped_and_on_the_host(m, FIRST)
learns_on_the_chip(m, [1, 0])

# The same settings again unmap too: compile never keeps a map.
m.compile(FIRST)
unmapped_and_on_the_host(m, FIRST)
"""


def test_compile_unmaps_the_model_in_both_orders(run_scenario):
    run_scenario(RECOMPILE, "")
