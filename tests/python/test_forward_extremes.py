"""A second-generation convolution whose "input_shift" is 63: every input value above 0
saturates to M = 2^63 - 1 before the sums, which are exact and saturated once. The
chip's rules refuse such a shift, so with hw_only=False the layer runs on the host, and
the mapped forward gives what the unmapped one gives. Runs in a fresh interpreter (the
device list is built once per process)."""

SCENARIO = """
import ctypes
import numpy as np
import velmo.core as core
sim = ctypes.PyDLL(core.__file__)
sim.velmo_sim_add_preset(b"bench_v2")
(bench_v2,) = core.devices()

L = lambda t, n, **p: core.Layer(core.LayerParams(t, p), n)
m = core.Model()
m.add(L(core.InputData, "in", input_width=2, input_height=2, input_channels=2, input_bits=8))
m.add(L(core.Conv2D, "a", filters=2, kernel_size=1, kernel_stride=1, padding=1, pool_type=0, weights_bits=8,
        activation=0))
v = m.get_layer("a").variables
# [x, y, c, f]: filter 0 weighs the channels 127 and -126, filter 1 -127 and 126.
v["weights"] = np.array([[[[127, -127], [-126, 126]]]], np.int8)
v["input_shift"] = np.full(2, 63, np.uint8)

# Channel values per position (x, y): (1, 1), (1, 0), (0, 1), (0, 0); a second sample
# with 255 for 1. Filter 0 sums 127 M - 126 M = M, 127 M, -126 M and 0; filter 1 the
# negatives; int32 takes M as 2^31 - 1 and -M as -2^31.
x = np.array([[[[1, 1], [1, 0]], [[0, 1], [0, 0]]]], np.uint8)
x = np.concatenate([x, x * 255])
top, bottom = 2**31 - 1, -(2**31)
per_sample = [[[top, bottom], [top, bottom]], [[bottom, top], [0, 0]]]
expected = np.array([per_sample, per_sample], np.int32)

unmapped = m.forward(x)
np.testing.assert_array_equal(unmapped, expected)
assert unmapped.dtype == np.int32

m._map(bench_v2, False)
assert [s.name for s in m.sequences] == ["SW/a"], [s.name for s in m.sequences]
for batch_size in (0, 1):
    np.testing.assert_array_equal(m.forward(x, batch_size), unmapped)
"""


def test_mapped_and_unmapped_forwards_agree_on_a_saturating_input_shift(run_scenario):
    run_scenario(SCENARIO, "")
