"""What a call raises when the host cannot allocate what it needs: a MemoryError naming
what could not be held (the model's input or output, a layer and its variables, the file
being saved or loaded, the serialized model, an nn operation, a device run's input or
output, program bytes), after which the model or device runs as before and a file being
replaced keeps its bytes. The failures are real ones: while the call runs, this process's address space is
capped (RLIMIT_AS) at what it already uses plus a headroom in MiB, chosen in the middle
of the range where that step is the first to fail."""

import os
import resource
from contextlib import contextmanager

import numpy as np
import pytest

import velmo.core as core
from layer_builders import input_data, layer

MiB = 1 << 20


def address_space_in_use():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmSize in /proc/self/status")


@contextmanager
def headroom(mib):
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (address_space_in_use() + mib * MiB, hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))


def memory_error(mib, call):
    with headroom(mib), pytest.raises(MemoryError) as error:
        call()
    return str(error.value)


# in (8192 x 8192 x 1), which hands its input on: one sample of 64 MiB, 67108864 bytes,
# and as float values (predict) 4 * 67108864 = 268435456 bytes.
RUNS = {
    "forward": lambda model, x: model.forward(x),
    "predict": lambda model, x: model.predict(x),
    "fit": lambda model, x: model.fit(x, [0]),
    "evaluate": lambda model, x: model.evaluate(x, [0], 2),
}
COPY_OF_INPUT = "Model: the host cannot allocate 67108864 bytes for a copy of its input"
SPLIT = "Model: the host cannot allocate 67108864 bytes to split its input into samples"

# (run, headroom, message): the copy of the input, its split into samples, the output's
# gathering (also as float values) and its copy as a numpy array.
RUN_SHORTAGES = [(run, 32, COPY_OF_INPUT) for run in RUNS] + [
    ("forward", 96, SPLIT),
    ("evaluate", 96, SPLIT),
    ("forward", 160, "Model: the host cannot allocate 67108864 bytes to gather its output"),
    ("predict", 280, "Model: the host cannot allocate 268435456 bytes to gather its output"),
    ("predict", 440, "Model: the host cannot allocate 268435456 bytes for a copy of its output"),
]


@pytest.mark.parametrize("run, mib, message", RUN_SHORTAGES)
def test_a_run_whose_input_or_output_the_host_cannot_hold(run, mib, message):
    model = core.Model()
    model.add(input_data(8192, 8192, 1))
    x = np.arange(8192 * 8192, dtype=np.uint8).reshape(1, 8192, 8192, 1)
    assert memory_error(mib, lambda: RUNS[run](model, x)) == message
    np.testing.assert_array_equal(model.forward(x), x)
    if run == "predict":
        out = model.predict(x)
        assert out.dtype == np.float32
        np.testing.assert_array_equal(out, x)


def big_weights_model():
    """in (1 x 1 x 16384) -> big (Dense1D of 15680 units): int8 weights of
    16384 * 15680 = 256901120 bytes (245 MiB); the first input's weights are 1 to 3."""
    model = core.Model()
    model.add(input_data(1, 1, 16384))
    model.add(layer(core.Dense1D, "big", units=15680, weights_bits=8, activation=0))
    weights = np.zeros((16384, 15680), np.int8)
    weights[0, :3] = [1, 2, 3]
    model.get_layer("big").variables["weights"] = weights
    return model


X = np.full((1, 1, 1, 16384), 2, np.uint8)


def test_a_variable_the_host_cannot_hold():
    model = big_weights_model()
    variables = model.get_layer("big").variables
    before = model.forward(X)
    assert before[0, 0, 0, :4].tolist() == [2, 4, 6, 0]
    ones = np.ones((16384, 15680), np.int8)
    assert memory_error(128, lambda: variables.__setitem__("weights", ones)) == (
        "Layer 'big': the host cannot allocate 256901120 bytes for variable 'weights'")
    assert memory_error(128, lambda: variables["weights"]) == (
        "Layer 'big': the host cannot allocate 256901120 bytes for a copy of variable 'weights'")
    # The weights are those set before, and the model computes with them.
    np.testing.assert_array_equal(model.forward(X), before)
    weights = variables["weights"]
    assert weights[0, :4].tolist() == [1, 2, 3, 0] and np.count_nonzero(weights) == 3
    variables["weights"] = ones
    assert model.forward(X)[0, 0, 0, 0] == 2 * 16384


# Each headroom fails at another step of the save: the model's bytes, the model read
# back from them.
@pytest.mark.parametrize("mib", [128, 380])
def test_a_save_the_host_cannot_hold_keeps_the_file(tmp_path, mib):
    model = big_weights_model()
    earlier, absent = tmp_path / "model.fbz", tmp_path / "absent.fbz"
    earlier.write_bytes(b"the earlier file")
    for path in (earlier, absent):
        assert memory_error(mib, lambda: model.save(str(path))) == (
            f"Model: the host cannot allocate the memory to save it as '{path}'; the file is left as it was")
    assert earlier.read_bytes() == b"the earlier file"
    assert sorted(os.listdir(tmp_path)) == ["model.fbz"]  # no temporary file left
    model.save(str(earlier))
    np.testing.assert_array_equal(core.Model(str(earlier)).forward(X), model.forward(X))


def test_a_layer_the_host_cannot_compute_names_its_request():
    # in (8 x 8 x 1) -> wide (Conv2D 1x1 of 524288 filters without activation): its int32
    # output takes 8 * 8 * 524288 * 4 = 134217728 bytes.
    model = core.Model()
    model.add(input_data(8, 8, 1))
    model.add(layer(core.Conv2D, "wide", filters=1 << 19, kernel_size=1, kernel_stride=1, padding=int(core.Same),
                    weights_bits=8, activation=0, pool_type=0))
    x = np.full((1, 8, 8, 1), 5, np.uint8)
    assert memory_error(64, lambda: model.forward(x)) == (
        "Layer 'wide': the host cannot allocate 134217728 bytes to compute it")
    assert model.forward(x).shape == (1, 8, 8, 1 << 19)


@pytest.mark.parametrize("shift, expected", [(None, 15), (1, 30)])
def test_a_dense_layer_computes_within_little_more_than_its_input(shift, expected):
    # in (1 x 1 x 16777216) -> one (Dense1D of one unit), the first three weights 1, every
    # input 5 (shifted left by `shift`): the layer reads its input of 16 MiB a block at a
    # time, so that the forward computes within 48 MiB more than the process holds (its
    # own copies of the input take 2 x 16 MiB), where one 8-byte value per input took
    # 128 MiB, and as much again for the shifts.
    model = core.Model()
    model.add(input_data(1, 1, 1 << 24))
    model.add(layer(core.Dense1D, "one", units=1, weights_bits=8, activation=0))
    weights = np.zeros((1 << 24, 1), np.int8)
    weights[:3] = 1
    model.get_layer("one").variables["weights"] = weights
    if shift is not None:
        model.get_layer("one").variables["input_shift"] = np.full(1 << 24, shift, np.uint8)
    x = np.full((1, 1, 1, 1 << 24), 5, np.uint8)
    with headroom(48):
        out = model.forward(x)
    assert out.tolist() == [[[[expected]]]]


def test_a_layer_whose_variables_the_host_cannot_hold():
    model = core.Model()
    model.add(input_data(1, 1, 16384))
    big = layer(core.Dense1D, "big", units=15680, weights_bits=8, activation=0)
    # Its int8 weights, 16384 * 15680 = 256901120 bytes, are made as it is added.
    assert memory_error(128, lambda: model.add(big)) == (
        "Layer 'big': the host cannot allocate 256901120 bytes for its variables")
    assert model.layer_count == 1
    model.add(big)
    weights = np.zeros((16384, 15680), np.int8)
    weights[0, :3] = [1, 2, 3]
    big.variables["weights"] = weights
    layers = model.layers
    assert memory_error(128, lambda: core.Model(layers)) == (
        "Model: the host cannot allocate 256901120 bytes for a copy of layer 'big'")
    copy = core.Model(layers)
    assert copy.forward(X)[0, 0, 0, :4].tolist() == [2, 4, 6, 0]
    np.testing.assert_array_equal(model.forward(X), copy.forward(X))


def test_a_grown_layer_the_host_cannot_hold_leaves_the_old_one():
    # in (1 x 1 x 16384) -> fc (FullyConnected of 7680 units) for one class: one class
    # more doubles its units, and its int8 weights need 16384 * 15360 = 251658240 bytes.
    model = core.Model([input_data(1, 1, 16384)])
    model.add(layer(core.FullyConnected, "fc", units=7680, weights_bits=8, activation=1, act_bits=4))
    model.compile(core.VelmoUnsupervised(num_weights=16384, num_classes=1))
    weights = np.zeros((16384, 7680), np.int8)
    weights[0, :3] = [1, 2, 3]
    model.get_layer("fc").variables["weights"] = weights
    assert memory_error(128, lambda: model.add_classes(1)) == (
        "Layer 'fc': the host cannot allocate 251658240 bytes for its variables")
    old = model.get_layer("fc")
    assert old.parameters.get("units") == 7680 and model.learning.num_classes == 1
    assert [item.name for item in old.inbounds] == ["in"]
    np.testing.assert_array_equal(old.variables["weights"], weights)
    model.add_classes(1)
    grown = model.get_layer("fc").variables["weights"]
    assert grown.shape == (16384, 15360) and model.learning.num_classes == 2
    assert grown[0, :4].tolist() == [1, 2, 3, 0] and np.count_nonzero(grown) == 3


# nn.add of two (1 x 2048 x 2048 x 4) int32 arrays, 67108864 bytes each: the copy of
# the first as a tensor fails first; with more room, the result's numpy array.
@pytest.mark.parametrize("mib, needed", [(32, "67108864 bytes"), (224, "the memory")])
def test_an_nn_operation_the_host_cannot_compute(mib, needed):
    a = np.ones((1, 2048, 2048, 4), np.int32)
    assert memory_error(mib, lambda: core.nn.add(a, a, 8)) == (
        f"nn.add: the host cannot allocate {needed} to compute it")
    assert (core.nn.add(a, a, 8) == 2).all()


def snappy_length(data):
    """The length a raw snappy block announces: the little-endian base-128 varint it
    starts with."""
    length = 0
    for i, byte in enumerate(data[:5]):
        length |= (byte & 0x7F) << (7 * i)
        if not byte & 0x80:
            return length
    raise AssertionError("no snappy length")


def test_a_model_the_host_cannot_serialize(tmp_path):
    model = big_weights_model()
    # The serialization holds the weights' 256901120 bytes, a few bytes a unit for its
    # other variables and the description; its length is the one the saved file's block
    # announces.
    model.save(str(tmp_path / "big.fbz"))
    n = snappy_length((tmp_path / "big.fbz").read_bytes())
    assert 256901120 < n < 256901120 + 16 * 15680
    assert memory_error(128, model.to_buffer) == f"Model: the host cannot allocate {n} bytes to serialize it"
    assert len(model.to_buffer()) == n
    np.testing.assert_array_equal(model.forward(X)[0, 0, 0, :4], [2, 4, 6, 0])


# Each headroom fails at another step of the load: the decompressed model (the length
# the file's block announces), then the weights' tensor as the model is built (16384 *
# 15680 int8 values).
@pytest.mark.parametrize("mib, step", [(128, "decompressed"), (380, "weights")])
def test_a_model_file_the_host_cannot_load(tmp_path, mib, step):
    path = tmp_path / "big.fbz"
    big_weights_model().save(str(path))
    n = snappy_length(path.read_bytes()) if step == "decompressed" else 16384 * 15680
    assert memory_error(mib, lambda: core.Model(str(path))) == (
        f"Model: the host cannot allocate {n} bytes to load '{path}'")
    out = core.Model(str(path)).forward(X)
    assert out[0, 0, 0, :4].tolist() == [2, 4, 6, 0] and np.count_nonzero(out) == 3


def test_a_file_the_host_cannot_read_is_named(tmp_path):
    # 192 MiB of zero bytes (a sparse file): the loader's copy of the file fails first.
    path = tmp_path / "zeros.fbz"
    with open(path, "wb") as file:
        file.truncate(192 * MiB)
    assert memory_error(64, lambda: core.Model(str(path))) == (
        f"Model: the host cannot allocate {192 * MiB} bytes to load '{path}'")
    with pytest.raises(ValueError, match="^Cannot uncompress corrupted serialization buffer$"):
        core.Model(str(path))


# A fresh interpreter (the device list is built once per process) with a simulated
# bench_v2 chip, `dev`. Large blocks are mapped and unmapped on their own (a fixed mmap
# threshold), so that a freed block no longer counts in the address space.
CHIP_PRELUDE = """
import ctypes
import sys
sys.path.insert(0, {tests!r})
import numpy as np
assert ctypes.CDLL(None).mallopt(-3, 1 << 20) == 1  # M_MMAP_THRESHOLD
import native_hooks as hooks
import velmo.core as core
from layer_builders import input_data, layer
from test_host_memory import memory_error
sim = ctypes.PyDLL(core.__file__)
assert sim.velmo_sim_add_preset(b"bench_v2") == 0
dev, = core.devices()
"""
# `dev` programmed for (4096 x 4096 x 1) samples in and out, and `x`, four samples of
# zeros: 16 MiB (16777216 bytes) each, 67108864 bytes in all, and as float values
# (predict) 4 * 67108864 = 268435456.
DEVICE_PRELUDE = CHIP_PRELUDE + """
dims = [4096, 4096, 1]
dev.program = hooks.program(input_dims=dims, output_dims=dims)
x = np.zeros([4] + dims, np.uint8)
# The simulated chip answers each value with (sum of the sample's values + its flat
# index) mod 256: the index mod 256 for samples of zeros.
expected = np.tile(np.arange(4096 * 4096) % 256, 4).astype(np.uint8).reshape([4] + dims)
"""
DEVICE_RUNS = {
    "forward": "dev.forward(inputs)",
    "predict": "dev.predict(inputs)",
    "fit": "dev.fit(inputs, [0])",
}
DEVICE = "HardwareDevice: the host cannot allocate "
# (run, inputs, headroom, message): int16 inputs are copied as uint8 values first.
DEVICE_SHORTAGES = [
    ("forward", "int16", 32, DEVICE + "67108864 bytes for a copy of its input"),
    ("fit", "int16", 32, DEVICE + "67108864 bytes for a copy of its input"),
    ("forward", "uint8", 32, DEVICE + "67108864 bytes to split its input into samples"),
    ("forward", "uint8", 104, DEVICE + "16777216 bytes to gather its output"),
    ("predict", "uint8", 264, DEVICE + "67108864 bytes to gather its output"),
    ("forward", "uint8", 168, DEVICE + "67108864 bytes for a copy of its output"),
    ("fit", "uint8", 168, DEVICE + "67108864 bytes for a copy of its output"),
    ("predict", "uint8", 488, DEVICE + "268435456 bytes for a copy of its output"),
]


@pytest.mark.parametrize("run, dtype, mib, message", DEVICE_SHORTAGES)
def test_a_device_run_whose_input_or_output_the_host_cannot_hold(run_scenario, run, dtype, mib, message):
    run_scenario(
        DEVICE_PRELUDE,
        f"""
inputs = x.astype(np.{dtype})
assert memory_error({mib}, lambda: {DEVICE_RUNS[run]}) == {message!r}
# The device keeps its program and runs as before.
np.testing.assert_array_equal(dev.forward(x), expected)
""",
    )


def test_a_program_the_host_cannot_hold(run_scenario):
    run_scenario(
        DEVICE_PRELUDE,
        """
# One filters track of 8000000 words: a program of more than 32000000 bytes.
big = hooks.program(passes=[[8000000]])
assert 32000000 < len(big) < 32001024
copy = f"HardwareDevice: the host cannot allocate {len(big)} bytes for a copy of its program"
assert memory_error(16, lambda: setattr(dev, "program", big)) == copy
# Refused, as bytes the chip does not take are: the device is left unprogrammed.
assert dev.program is None
# The chip's reading of the program, past the copy, asks for more.
assert memory_error(48, lambda: setattr(dev, "program", big)) == (
    "HardwareDevice: the host cannot allocate the memory to load its program")
assert dev.program is None
dev.program = big
assert memory_error(16, lambda: dev.program) == copy
assert dev.program == big
""",
    )


def test_a_sequence_program_the_host_cannot_copy(run_scenario):
    run_scenario(
        CHIP_PRELUDE,
        """
# in (16 x 16 x 8) -> big (Dense1D of 12000 units) on the chip: per unit 2 header
# words and 16 rows x 8 channels of 16 weight bytes, 514 words, in the program's data.
m = core.Model([input_data(16, 16, 8)])
m.add(layer(core.Dense1D, "big", units=12000, weights_bits=8, activation=1))
m._map(core.Device(dev.version, dev.mesh), True)
sequence = m.sequences[0]
parts = sequence.program_parts
info, data = len(parts.program_info), len(parts.program_data)
assert data >= 12000 * 514 * 4
assert memory_error(12, lambda: sequence.program) == (
    f"Sequence 'HW/big': the host cannot allocate {info + data} bytes for a copy of its program")
assert memory_error(12, lambda: parts.program_data) == (
    f"ProgramParts: the host cannot allocate {data} bytes for a copy of its program data")
assert sequence.program == parts.program_info + parts.program_data
""",
    )
