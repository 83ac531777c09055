"""What a call raises when the host cannot allocate what it needs: a MemoryError naming
what could not be held (the model's input or output, a layer and its variable, the file
being saved), after which the model runs as before and a file being replaced keeps its
bytes. The failures are real ones: while the call runs, this process's address space is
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
    # in (1 x 1 x 16777216) -> one (Dense1D of one unit): a 1-byte output, but the
    # computation holds one 8-byte value per input: 16777216 * 8 = 134217728 bytes.
    model = core.Model()
    model.add(input_data(1, 1, 1 << 24))
    model.add(layer(core.Dense1D, "one", units=1, weights_bits=8, activation=0))
    weights = np.zeros((1 << 24, 1), np.int8)
    weights[:3] = 1
    model.get_layer("one").variables["weights"] = weights
    x = np.full((1, 1, 1, 1 << 24), 5, np.uint8)
    assert memory_error(64, lambda: model.forward(x)) == (
        "Layer 'one': the host cannot allocate 134217728 bytes to compute it")
    assert model.forward(x).tolist() == [[[[15]]]]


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
