"""The told-layer hook (velmo_py_test_told_differences): what the program of a mapped
model tells the chip, read back and compared with the layers the host computes, as a
list of texts. The fuzzers apply it after every map that succeeds."""

from chip_prelude import prelude


def test_told_differences_of_mapped_models(run_isolated):
    out = run_isolated(
        prelude("bench_v2", "duet_v1")
        + """
import ctypes
hook = ctypes.PyDLL(core.__file__).velmo_py_test_told_differences
hook.restype = ctypes.py_object
hook.argtypes = [ctypes.py_object]
bench, duet = chips[0][1], chips[1][1]
CONV = dict(kernel_size=3, padding=1, pool_type=0, weights_bits=8, activation=1)

def conv_model(stride):
    m = core.Model()
    m.add(L(core.InputData, "in", input_width=12, input_height=12, input_channels=4, input_bits=8))
    m.add(L(core.Conv2D, "c", filters=4, kernel_stride=stride, **CONV))
    ones(m)
    return m

def set_element(m, layer, name, index, value):
    variables = m.get_layer(layer).variables
    values = variables[name].copy()
    values[index] = value
    variables[name] = values

results = {}
m = conv_model(1)
results["not mapped"] = hook(m)  # nothing is told
m._map(bench, True)
results["second generation"] = hook(m)
# A filter's bias and a channel's input shift set after the map: the NP's variables and
# input-shift blocks keep the values it was mapped with.
set_element(m, "c", "bias", 2, 5)
set_element(m, "c", "input_shift", 1, 3)
results["bias and input shift changed"] = hook(m)
# The rules refuse a stride of 3 before the chip could be told 1.
results["stride 3"] = outcome(conv_model(3), bench, True)

# The program keeps what it told the chip when the host's layer changes afterwards: the
# Add's shifts, which the next layer's NPs are told in their merge bytes.
m = core.Model()
m.add(L(core.InputData, "in", input_width=8, input_height=8, input_channels=8, input_bits=8))
m.add(L(core.Conv2D, "a", filters=8, kernel_stride=1, **CONV))
m.add(L(core.Conv2D, "b", filters=8, kernel_stride=1, **CONV))
m.add(L(core.Add, "add"), [m.get_layer("b"), m.get_layer("a")])
m.add(L(core.Conv2D, "c", filters=8, kernel_stride=1, **CONV))
ones(m)
m._map(bench, True)
results["Add as mapped"] = hook(m)
set_element(m, "add", "a_shift", 2, 1)
results["Add's shift changed"] = hook(m)

# The same for the first generation: a FullyConnected's threshold, which its FNP holds
# in its memory image.
v1 = core.Model()
v1.add(L(core.InputData, "in", input_width=8, input_height=8, input_channels=1, input_bits=1))
v1.add(L(core.FullyConnected, "fc", units=4, weights_bits=1, activation=1, act_bits=1))
ones(v1)
v1._map(duet, True)
results["first generation"] = hook(v1)
set_element(v1, "fc", "threshold", 1, 9)
results["threshold changed"] = hook(v1)
try:
    hook(None)
except Exception as error:
    results["None"] = "%s: %s" % (type(error).__name__, error)
print(repr(results))
"""
    )
    assert eval(out) == {
        "not mapped": [],
        "second generation": [],
        "bias and input shift changed": ["layer 'c' (Conv2D): bias (filter 2): chip 0, host 5",
                                         "layer 'c' (Conv2D): input_shift (channel 1): chip 0, host 3"],
        "stride 3": "RuntimeError: Error when mapping layer 'c': Unsupported kernel stride. "
        "The kernel stride should be 1 or 2. 3 given.",
        "Add as mapped": [],
        # The merge byte of channel 2 still describes shifts (0, 0, 0).
        "Add's shift changed": ["layer 'add' (Add): channel 2 shifts (a, b, output) read by 'c': "
                                "chip (0, 0, 0), host (1, 0, 0)"],
        "first generation": [],
        # Neuron 1's header still holds the threshold 0 it was mapped with.
        "threshold changed": ["layer 'fc' (FullyConnected): threshold (neuron 1): chip 0, host 9"],
        "None": "TypeError: told_differences takes a Model",
    }
