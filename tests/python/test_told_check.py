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

def conv_model(stride):
    m = core.Model()
    m.add(L(core.InputData, "in", input_width=12, input_height=12, input_channels=4, input_bits=8))
    m.add(L(core.Conv2D, "c", filters=4, kernel_size=3, kernel_stride=stride, padding=1, pool_type=0,
            weights_bits=8, activation=1))
    ones(m)
    return m

results = []
m = conv_model(1)
results.append(hook(m))  # not mapped: nothing is told
m._map(bench, True)
results.append(hook(m))
# A stride of 3 reaches the chip as 1 until the rules refuse it.
m = conv_model(3)
try:
    m._map(bench, True)
    results.append(hook(m))
except RuntimeError:
    results.append("refused")
v1 = core.Model()
v1.add(L(core.InputData, "in", input_width=8, input_height=8, input_channels=1, input_bits=1))
v1.add(L(core.FullyConnected, "fc", units=4, weights_bits=1, activation=1, act_bits=1))
ones(v1)
v1._map(duet, True)
results.append(hook(v1))
try:
    hook(None)
except Exception as error:
    results.append("%s: %s" % (type(error).__name__, error))
print(repr(results))
"""
    )
    results = eval(out)
    assert results[:2] == [[], []]
    assert results[2] in (
        "refused",
        [
            "layer 'c' (Conv2D): stride: chip 1, host 3",
            "layer 'c' (Conv2D): leading padding (y x x): chip 1 x 1, host 0 x 0",
        ],
    )
    # The first generation's check is wired in at the hook's one place for it.
    assert results[3] == []
    assert results[4] == "TypeError: told_differences takes a Model"
