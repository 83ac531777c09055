"""What the host cannot compute refuses the map without hw_only, with the reason its run
would give, so that a model fails at map and not at its first run; the unmapped forward
(and the forward after a map on a virtual device, where no run is worked out) names the
layer with the exception class it always had. Each case runs in a fresh interpreter
(the device list is built once per process)."""

import pytest

SCENARIO = """
import ctypes
import sys
sys.path.insert(0, {tests!r})
import numpy as np
import velmo.core as core
from layer_builders import layer
sim = ctypes.PyDLL(core.__file__)
for preset in (b"bench_v2", b"bench_v2_nohrc", b"duet_v1"):
    sim.velmo_sim_add_preset(preset)
bench_v2, bench_v2_nohrc, duet_v1 = core.devices()
VIRTUAL = {{"v1": core.Device(core.HwVersion.Duet_v1, duet_v1.mesh),
           "v2": core.Device(core.HwVersion.Bench_v2, bench_v2.mesh)}}

def model_of(width, height, channels, bits, *items):
    model = core.Model([layer(core.InputData, "in", input_width=width, input_height=height,
                              input_channels=channels, input_bits=bits)])
    for item, inbound in items:
        model.add(item, [model.get_layer(name) for name in inbound])
    return model

def conv(name):
    return layer(core.Conv2D, name, filters=8, kernel_size=3, kernel_stride=1, padding=1, pool_type=0,
                 weights_bits=8, activation=1)

def sample(model):
    return np.zeros((1, *model.input_shape), np.uint8)

def raised(call):
    try:
        call()
    except Exception as error:
        return type(error).__name__ + ": " + str(error)
    return "no exception"

def expect_refused(build, chips, hw_only, host_layer, run, generation):
    # run: the run's refusal, "<class>: <text>"; map(hw_only=False) gives its text as the
    # host's reason.
    reason = run.partition(": ")[2]
    for chip in chips:
        model = build()
        assert raised(lambda: model._map(chip, True)) == hw_only, (chip.desc, raised(lambda: model._map(chip, True)))
        assert len(model.sequences) == 0
        text = raised(lambda: model._map(chip, False))
        assert text == ("RuntimeError: Model: layer '" + host_layer + "' is left to the host, which cannot compute "
                        "it: " + reason), (chip.desc, text)
        assert len(model.sequences) == 0
    model = build()
    assert raised(lambda: model.forward(sample(model))) == run, raised(lambda: model.forward(sample(model)))
    model._map(VIRTUAL[generation], False)
    assert len(model.sequences) > 0
    assert raised(lambda: model.forward(sample(model))) == run

def expect_mapped(model, chip, sequences):
    model._map(chip, False)
    assert [sequence.name for sequence in model.sequences] == sequences
    assert model.forward(sample(model)).shape == (1, *model.output_shape)
"""

CASES = {
    "a first-generation FullyConnected without act_bits after the input": """
def build(**act_bits):
    return model_of(8, 8, 1, 1, (layer(core.FullyConnected, "second", units=4, weights_bits=1, activation=1,
                                       **act_bits), ["in"]))
expect_refused(build, [duet_v1], "RuntimeError: Error when mapping layer 'second': act_bits should be 1, 2 or 4.",
               "second", "ValueError: software forward: layer 'second': LayerParams: no key 'act_bits'", "v1")
expect_mapped(build(act_bits=1), duet_v1, ["HW/second"])
""",
    "a Concatenate joining a Dequantizer's float output and an integer output": """
def build(first="l0", second="l1"):
    return model_of(1, 64, 64, 8, (layer(core.Add, "l0"), ["in", "in"]), (layer(core.Dequantizer, "l1"), ["l0"]),
                    (layer(core.Concatenate, "l3"), [first, second]))
expect_refused(build, [bench_v2, bench_v2_nohrc],
               "RuntimeError: Error when mapping layer 'l0': Must be followed by a merge layer.", "l3",
               "RuntimeError: software forward: the inputs of layer 'l3' mix float32 and integer values", "v2")
expect_mapped(build("l1", "l1"), bench_v2, ["SW/l0-l3"])
""",
    # The Concatenate joins two float outputs: c reads float values through it.
    "an integer layer reading a Dequantizer's output through a Concatenate": """
def build():
    return model_of(8, 8, 8, 8, (conv("a"), ["in"]), (layer(core.Dequantizer, "dq"), ["a"]),
                    (layer(core.Concatenate, "b"), ["dq", "dq"]), (conv("c"), ["b"]))
expect_refused(build, [bench_v2], "RuntimeError: Error when mapping layer 'c': Input should be 4-bit or 8-bit.",
               "c", "RuntimeError: software forward: layer 'c' takes integer inputs, not float32", "v2")
expect_mapped(model_of(8, 8, 8, 8, (conv("a"), ["in"]), (layer(core.Concatenate, "b"), ["a", "a"]),
                       (conv("c"), ["b"])), bench_v2, ["HW/a-c"])
""",
    "a type the host does not cover, named with the layer": """
def build():
    return model_of(8, 8, 8, 8, (conv("a"), ["in"]), (layer(core.ExtractToken, "t"), ["a"]))
expect_refused(build, [bench_v2], "RuntimeError: Error when mapping layer 't': Unsupported layer type on v2.", "t",
               "RuntimeError: software forward: layer 't' of type ExtractToken is not implemented by the runtime "
               "stand-in", "v2")
""",
    # The kernel of 4 makes the rules refuse l, which the chip would otherwise compute.
    "a lookup-table activation": """
def build():
    return model_of(8, 8, 8, 8, (layer(core.Conv2D, "l", filters=8, kernel_size=4, kernel_stride=1, padding=1,
                                       pool_type=0, weights_bits=8, activation=2), ["in"]))
expect_refused(build, [bench_v2], "RuntimeError: Error when mapping layer 'l': Kernel size must be 1, 3, 5 or 7", "l",
               "RuntimeError: software forward: layer 'l' of type Conv2D has a lookup-table activation, which the "
               "runtime stand-in does not implement", "v2")
""",
    # Two reasons each: the earlier one in the check's order is given.
    "a lookup-table activation on an integer layer reading float values": """
def build():
    return model_of(8, 8, 8, 8, (conv("a"), ["in"]), (layer(core.Dequantizer, "dq"), ["a"]),
                    (layer(core.Conv2D, "l", filters=8, kernel_size=3, kernel_stride=1, padding=1, pool_type=0,
                           weights_bits=8, activation=2), ["dq"]))
expect_refused(build, [bench_v2, bench_v2_nohrc],
               "RuntimeError: Error when mapping layer 'l': Input should be 4-bit or 8-bit.", "l",
               "RuntimeError: software forward: layer 'l' of type Conv2D has a lookup-table activation, which the "
               "runtime stand-in does not implement", "v2")
""",
    # 256 x 256 positions of 65,536 filters before the global average: 2^32 sums, one
    # more than a tensor holds, though the output (1, 1, 65536) fits.
    "a pooled convolution whose sums before pooling no tensor holds": """
def build():
    return model_of(256, 256, 1, 8, (layer(core.Conv2D, "p", filters=65536, kernel_size=1, kernel_stride=1,
                                           padding=1, pool_type=2, pool_size=-1, weights_bits=8, activation=1),
                                     ["in"]))
assert build().get_layer("p").output_dims == [1, 1, 65536]
expect_refused(build, [bench_v2], "RuntimeError: Error when mapping layer 'p': The maximum number of filters is "
               "2048 (got 65536)", "p", "RuntimeError: software forward: layer 'p': its sums before pooling, "
               "(256, 256, 65536): Tensor shape size 4294967296 exceeds maximum shape size (4294967295)", "v2")
""",
}

# An output no tensor holds (more than 4294967295 elements) refuses the map with and
# without hw_only, on a chip and on a virtual device, and the forward, by the layer's own
# text (output_dims gives it too), before the host allocates anything for it.
OVERSIZED = """
cases = [(65536, 65536, "4294967296"), (65535, 2097152, "137436856320")]
for width, filters, size in cases:
    text = "RuntimeError: Layer 'big': Tensor shape size " + size + " exceeds maximum shape size (4294967295)"
    model = model_of(width, 1, 1, 8, (layer(core.Conv2D, "big", filters=filters, kernel_size=1, kernel_stride=1,
                                            padding=1, pool_type=0, weights_bits=8, activation=1), ["in"]))
    assert raised(lambda: model.get_layer("big").output_dims) == text
    for device in (bench_v2, VIRTUAL["v2"]):
        for hw_only in (True, False):
            assert raised(lambda: model._map(device, hw_only)) == text, (device.desc, hw_only)
            assert len(model.sequences) == 0
    assert raised(lambda: model.forward(sample(model))) == text
"""


def test_outputs_no_tensor_holds_refuse_map_and_forward(run_scenario):
    run_scenario(SCENARIO, OVERSIZED)


@pytest.mark.parametrize("body", CASES.values(), ids=CASES.keys())
def test_the_map_refuses_what_the_run_would_refuse(run_scenario, body):
    run_scenario(SCENARIO, body)
