"""The model file: the model's serialization as one raw snappy block, written by
Model.save and read by the Model constructor. The files are checked with the small
decoder of snappy's raw block format in model_file_cases, independent of the module."""

import os
import pwd
import random
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tempfile

import numpy as np
import pytest

import native_hooks as hooks
import velmo.core as core
from layer_builders import conv2d, input_data, layer
from model_file_cases import (
    CORRUPTED,
    check_file,
    check_serialization,
    literal_block,
    max_compressed_length,
    mutate,
    sample_models,
    snappy_decode,
    varint,
)


def sample_model():
    model = core.Model()
    model.add(input_data(6, 6, 2))
    model.add(conv2d("c", 4))
    model.add(
        layer(core.FullyConnected, "fc", units=6, weights_bits=8, activation=1, act_bits=2),
    )
    rng = np.random.default_rng(11)
    model.get_layer("c").variables["weights"] = rng.integers(-100, 100, size=(3, 3, 2, 4), dtype=np.int8)
    model.compile(core.VelmoUnsupervised(num_weights=144, num_classes=3))
    return model


def test_save_writes_one_raw_snappy_block_and_reads_back(tmp_path):
    model = sample_model()
    path = tmp_path / "model.fbz"
    assert model.save(str(path)) is None
    data = path.read_bytes()
    serialization = model.to_buffer()
    # The decoder consumes the whole file: nothing follows the block.
    assert snappy_decode(data) == serialization
    assert len(data) < len(serialization)

    loaded = core.Model(str(path))
    assert loaded.to_buffer() == serialization
    assert [item.name for item in loaded.layers] == ["in", "c", "fc"]
    assert loaded.learning.num_classes == 3
    np.testing.assert_array_equal(loaded.get_layer("c").variables["weights"], model.get_layer("c").variables["weights"])
    assert loaded.metrics.names == [] and loaded.power_events == []
    assert core.Model(filename=str(path)).to_buffer() == serialization


def test_save_replaces_an_existing_file(tmp_path):
    path = tmp_path / "model.fbz"
    sample_model().save(str(path))
    small = core.Model()
    small.add(input_data(1, 1, 1))
    small.save(str(path))
    assert snappy_decode(path.read_bytes()) == small.to_buffer()


def test_a_block_followed_by_zero_padding_reads_as_the_block(tmp_path):
    model = sample_model()
    path = tmp_path / "padded.fbz"
    model.save(str(path))
    block = path.read_bytes()
    serialization = model.to_buffer()
    path.write_bytes(block + bytes(max_compressed_length(len(serialization)) - len(block)))
    assert core.Model(str(path)).to_buffer() == serialization


@pytest.mark.parametrize(
    "content, kind, message",
    [
        (None, RuntimeError, "File not found."),
        (b"", RuntimeError, "File is empty."),
        (b"\xff" * 6, ValueError, "Cannot uncompress corrupted serialization buffer"),
        # A length varint of 2^32 - 1 behind a 6-byte file: no block that small decodes
        # to that much.
        (b"\xff\xff\xff\xff\x0f\x00", ValueError, "Cannot uncompress corrupted serialization buffer"),
        # A sound block whose bytes form no model.
        (literal_block(b"not a model"), ValueError, "Invalid model buffer"),
    ],
)
def test_reading_refusals(tmp_path, content, kind, message):
    path = tmp_path / "model.fbz"
    if content is not None:
        path.write_bytes(content)
    with pytest.raises(kind) as error:
        core.Model(str(path))
    assert str(error.value) == message


def test_save_into_a_missing_directory(tmp_path):
    path = str(tmp_path / "missing" / "model.fbz")
    with pytest.raises(ValueError) as error:
        sample_model().save(path)
    assert str(error.value) == "Unable to open file for saving model: " + path


# A hand-made block of 8 bytes: the literal "abcd" (tag (4 - 1) << 2 = 0x0C), then a
# copy of 4 bytes with a one-byte offset (tag ((4 - 4) << 2) | 1 = 0x01, offset byte).
def _copy_block(offset):
    return bytes([8, 0x0C]) + b"abcd" + bytes([0x01, offset])


def test_copy_block_fixture_is_sound(tmp_path):
    # Offset 4 repeats "abcd": the fixture is a valid block, which forms no model.
    assert snappy_decode(_copy_block(4)) == b"abcdabcd"
    path = tmp_path / "copy.fbz"
    path.write_bytes(_copy_block(4))
    with pytest.raises(ValueError) as error:
        core.Model(str(path))
    assert str(error.value) == "Invalid model buffer"


def _saved(tmp_path, model):
    path = tmp_path / "saved.fbz"
    model.save(str(path))
    return path.read_bytes()


@pytest.mark.parametrize(
    "damage",
    [
        pytest.param(lambda data, n: data[:-2], id="cut by two bytes"),
        pytest.param(lambda data, n: data[:-1], id="cut by one byte"),
        # The header announces 3 bytes more than the block holds.
        pytest.param(lambda data, n: varint(n + 3) + data[len(varint(n)) :], id="length header too large"),
        pytest.param(lambda data, n: varint(n - 1) + data[len(varint(n)) :], id="length header too small"),
        pytest.param(lambda data, n: _copy_block(5), id="copy before the start"),
        pytest.param(lambda data, n: _copy_block(0), id="copy at offset 0"),
        pytest.param(lambda data, n: data + b"\x01", id="non-zero byte after the block"),
        pytest.param(lambda data, n: data + bytes(max_compressed_length(n) - len(data) + 1), id="padded too far"),
    ],
)
def test_a_damaged_block_is_refused(tmp_path, damage):
    model = sample_model()
    data = _saved(tmp_path, model)
    path = tmp_path / "damaged.fbz"
    path.write_bytes(damage(data, len(model.to_buffer())))
    with pytest.raises(ValueError) as error:
        core.Model(str(path))
    assert str(error.value) == CORRUPTED


def test_padded_blocks_ending_in_zero_bytes_load(tmp_path):
    # Without learning the serialization ends with its learning flag 0, and a
    # literal-only block of it ends with that zero byte; with large zero weights last it
    # ends with a long run of them.
    small = core.Model()
    small.add(input_data(2, 2, 1))
    small.add(conv2d("c", 4))
    # Dense1D with ReLU ends with "max_value" and "max_value_shift", a byte per unit.
    large = core.Model()
    large.add(input_data(1, 1, 1))
    large.add(layer(core.Dense1D, "dense", units=50_000, weights_bits=8, activation=1))
    for model in (small, large):
        serialization = model.to_buffer()
        assert serialization[-1] == 0
        for block in (literal_block(serialization), _saved(tmp_path, model)):
            path = tmp_path / "padded.fbz"
            path.write_bytes(block + bytes(max_compressed_length(len(serialization)) - len(block)))
            assert core.Model(str(path)).to_buffer() == serialization
    assert large.to_buffer()[-50_001:] == bytes(50_001)


def test_reading_a_directory_or_a_path_with_a_nul(tmp_path):
    with pytest.raises(RuntimeError) as error:
        core.Model(str(tmp_path))
    assert str(error.value) == f"{tmp_path} is a directory"
    # Cut at the NUL, the path would name another, existing file.
    sample_model().save(str(tmp_path / "a"))
    for call in (lambda: core.Model(str(tmp_path / "a\0b")), lambda: sample_model().save(str(tmp_path / "a\0b"))):
        with pytest.raises(ValueError) as error:
            call()
        assert str(error.value) == "embedded null byte"
    assert sorted(os.listdir(tmp_path)) == ["a"]


def test_save_keeps_permission_bits_and_writes_through_symbolic_links(tmp_path):
    model = sample_model()
    serialization = model.to_buffer()
    fresh = tmp_path / "fresh.fbz"
    model.save(str(fresh))
    umask = os.umask(0)
    os.umask(umask)
    assert fresh.stat().st_mode & 0o7777 == 0o666 & ~umask

    kept = tmp_path / "kept.fbz"
    kept.write_bytes(b"old")
    kept.chmod(0o640)
    model.save(str(kept))
    assert kept.stat().st_mode & 0o7777 == 0o640
    assert snappy_decode(kept.read_bytes()) == serialization

    # A relative link in another directory, and a link whose file does not exist yet.
    (tmp_path / "links").mkdir()
    link = tmp_path / "links" / "model.fbz"
    link.symlink_to("../kept.fbz")
    dangling = tmp_path / "links" / "new.fbz"
    dangling.symlink_to("../new.fbz")
    small = core.Model()
    small.add(input_data(1, 1, 1))
    small.save(str(link))
    small.save(str(dangling))
    assert os.readlink(link) == "../kept.fbz" and os.readlink(dangling) == "../new.fbz"
    assert snappy_decode(kept.read_bytes()) == small.to_buffer()
    assert snappy_decode((tmp_path / "new.fbz").read_bytes()) == small.to_buffer()
    assert sorted(os.listdir(tmp_path)) == ["fresh.fbz", "kept.fbz", "links", "new.fbz"]
    assert sorted(os.listdir(tmp_path / "links")) == ["model.fbz", "new.fbz"]


def test_save_over_a_directory_is_an_open_failure(tmp_path):
    (tmp_path / "dir.fbz").mkdir()
    for path in (str(tmp_path / "dir.fbz"), ""):
        with pytest.raises(ValueError) as error:
            sample_model().save(path)
        assert str(error.value) == "Unable to open file for saving model: " + path


def _save_beyond_a_size_limit(path, limit):
    """Saves the sample model with a file size limit, which makes writes beyond it fail
    as on a full disk, and returns the RuntimeError's message."""
    limits = resource.getrlimit(resource.RLIMIT_FSIZE)
    handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limits[1]))
    try:
        with pytest.raises(RuntimeError) as error:
            sample_model().save(str(path))
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, limits)
        signal.signal(signal.SIGXFSZ, handler)
    return str(error.value)


def test_a_failed_write_keeps_the_old_file(tmp_path):
    path = tmp_path / "model.fbz"
    small = core.Model()
    small.add(input_data(1, 1, 1))
    small.save(str(path))
    old = path.read_bytes()
    assert _save_beyond_a_size_limit(path, len(old) + 16) == f"Unable to write the model file: {path}: File too large"
    assert path.read_bytes() == old
    assert os.listdir(tmp_path) == ["model.fbz"]


# What a rename would replace besides the bytes is written in place instead: the path
# keeps naming the same device, pipe or file, and no temporary file is made.


@pytest.mark.parametrize(
    "device, error",
    [
        pytest.param((1, 3), None, id="a copy of /dev/null takes the bytes"),
        pytest.param((1, 7), "No space left on device", id="a copy of /dev/full refuses them"),
    ],
)
def test_save_to_a_character_device_writes_into_it(tmp_path, device, error):
    path = tmp_path / "device"
    try:
        os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(*device))
    except PermissionError:
        pytest.skip("making device files is not allowed here")
    if error is None:
        sample_model().save(str(path))
    else:
        with pytest.raises(RuntimeError) as raised:
            sample_model().save(str(path))
        assert str(raised.value) == f"Unable to write the model file: {path}: {error}"
    info = path.lstat()
    assert stat.S_ISCHR(info.st_mode) and info.st_rdev == os.makedev(*device)
    assert os.listdir(tmp_path) == ["device"]


def test_save_to_a_named_pipe_through_a_link_feeds_its_reader(tmp_path):
    pipe = tmp_path / "pipe"
    os.mkfifo(pipe)
    link = tmp_path / "link.fbz"
    link.symlink_to("pipe")
    reader = subprocess.Popen(
        [sys.executable, "-c", "import sys; sys.stdout.buffer.write(open(sys.argv[1], 'rb').read())", str(pipe)],
        stdout=subprocess.PIPE,
    )
    model = sample_model()
    try:
        model.save(str(link))
        received, _ = reader.communicate(timeout=60)
    finally:
        if reader.poll() is None:  # the save failed before it opened the pipe
            reader.kill()
            reader.communicate()
    assert reader.returncode == 0
    assert snappy_decode(received) == model.to_buffer()
    assert stat.S_ISFIFO(pipe.lstat().st_mode) and os.readlink(link) == "pipe"
    assert sorted(os.listdir(tmp_path)) == ["link.fbz", "pipe"]


@pytest.mark.parametrize("to_file", [True, False], ids=["standard output to a file", "standard output to a pipe"])
def test_save_to_dev_stdout_writes_to_standard_output(tmp_path, to_file):
    if not os.path.islink("/dev/stdout"):
        pytest.skip("no /dev/stdout link here")
    model = tmp_path / "model.fbz"
    sample_model().save(str(model))
    save = ["-c", "import sys, velmo.core as core; core.Model(sys.argv[1]).save('/dev/stdout')", str(model)]
    if to_file:
        out = tmp_path / "out"
        out.write_bytes(b"old output")
        inode = out.stat().st_ino
        with open(out, "r+b") as stdout:
            subprocess.run([sys.executable, *save], stdout=stdout, check=True, timeout=60)
        assert out.read_bytes() == model.read_bytes() and out.stat().st_ino == inode
    else:
        written = subprocess.run([sys.executable, *save], stdout=subprocess.PIPE, check=True, timeout=60).stdout
        assert written == model.read_bytes()
    assert sorted(os.listdir(tmp_path)) == (["model.fbz", "out"] if to_file else ["model.fbz"])


def test_save_through_one_hard_link_shows_through_the_other(tmp_path):
    first, second = tmp_path / "first.fbz", tmp_path / "second.fbz"
    first.write_bytes(b"old model")
    os.link(first, second)
    inode = first.stat().st_ino
    model = sample_model()
    model.save(str(first))
    for name in (first, second):
        assert name.stat().st_ino == inode and name.stat().st_nlink == 2
        assert snappy_decode(name.read_bytes()) == model.to_buffer()
    assert sorted(os.listdir(tmp_path)) == ["first.fbz", "second.fbz"]


def test_save_keeps_a_file_another_user_owns(tmp_path):
    # A rename would hand the file to the caller; writing in place keeps its owner.
    user = _unprivileged_user()
    if user is None:
        pytest.skip("only a privileged user can give a file to another")
    path = tmp_path / "theirs.fbz"
    path.write_bytes(b"old model")
    os.chown(path, *user)
    inode = path.stat().st_ino
    model = sample_model()
    model.save(str(path))
    assert (path.stat().st_uid, path.stat().st_gid) == user and path.stat().st_ino == inode
    assert snappy_decode(path.read_bytes()) == model.to_buffer()


def test_a_failed_save_through_a_dangling_link_leaves_no_file(tmp_path):
    link = tmp_path / "link.fbz"
    link.symlink_to("new.fbz")
    assert _save_beyond_a_size_limit(link, 16) == f"Unable to write the model file: {link}: File too large"
    assert os.listdir(tmp_path) == ["link.fbz"] and os.readlink(link) == "new.fbz"


def _unprivileged_user():
    """(uid, gid) of a user without rights to switch to when running as root, None
    when already running without them."""
    if os.geteuid() != 0:
        return None
    try:
        nobody = pwd.getpwnam("nobody")
    except KeyError:
        pytest.skip("no unprivileged user to run as")
    return nobody.pw_uid, nobody.pw_gid


def _run_as(user, call):
    """Runs `call` (in a child process switched to `user`, unless None) and returns the
    exception it raised as "Type: message", or None."""

    def attempt():
        try:
            call()
        except Exception as error:
            return f"{type(error).__name__}: {error}"
        return None

    if user is None:
        return attempt()
    read_end, write_end = os.pipe()
    child = os.fork()
    if child == 0:
        try:
            os.close(read_end)
            os.setgroups([])
            os.setgid(user[1])
            os.setuid(user[0])
            os.write(write_end, (attempt() or "").encode())
        finally:
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as messages:
        message = messages.read().decode()
    _, status = os.waitpid(child, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
    return message or None


def test_save_into_a_read_only_directory_writes_in_place():
    # A writable file takes the model; a read-only one refuses it with the reason.
    user = _unprivileged_user()
    # Outside pytest's own folders, which another user cannot enter.
    folder = tempfile.mkdtemp(prefix="velmo-read-only-")
    try:
        path, locked = os.path.join(folder, "model.fbz"), os.path.join(folder, "locked.fbz")
        for name, mode in ((path, 0o644), (locked, 0o444)):
            with open(name, "wb") as old:
                old.write(b"old model")
            os.chmod(name, mode)
            if user is not None:
                os.chown(name, *user)
        os.chmod(folder, 0o555)
        model = sample_model()
        assert _run_as(user, lambda: model.save(path)) is None
        with open(path, "rb") as saved:
            assert snappy_decode(saved.read()) == model.to_buffer()
        assert _run_as(user, lambda: model.save(locked)) == (
            f"ValueError: Unable to open file for saving model: {locked}: Permission denied"
        )
        with open(locked, "rb") as kept:
            assert kept.read() == b"old model"
        assert sorted(os.listdir(folder)) == ["locked.fbz", "model.fbz"]
    finally:
        os.chmod(folder, 0o755)
        shutil.rmtree(folder)


def test_weights_of_another_shape_are_refused_at_save_and_at_map(tmp_path):
    model = core.Model()
    model.add(input_data(8, 8, 8))
    model.add(conv2d("c", 8))
    path = tmp_path / "model.fbz"
    model.save(str(path))
    old = path.read_bytes()
    wrong = np.ones((5, 5, 8, 64), dtype=np.int8)
    with pytest.raises(ValueError) as error:
        model.get_layer("c").variables["weights"] = wrong
    assert str(error.value) == "Layer 'c': variable 'weights' takes the shape (3, 3, 8, 8), got (5, 5, 8, 64)"
    # Stored all the same, as the library's own set does.
    hooks.set_variable(model.get_layer("c").variables, "weights", wrong)
    message = "Layer 'c': variable 'weights' has the shape (5, 5, 8, 64), expected (3, 3, 8, 8)"
    # The loader would refuse such a file: it is never written, the old one stays.
    with pytest.raises(ValueError) as error:
        model.save(str(path))
    assert str(error.value) == message
    assert path.read_bytes() == old
    assert os.listdir(tmp_path) == ["model.fbz"]
    mesh = core.NP.Mesh(core.IpVersion.v2, core.NP.Ident(1, 1, 0), core.NP.Ident(1, 1, 1), False, [])
    with pytest.raises(ValueError) as error:
        model._map(core.Device(core.HwVersion.Bench_v2, mesh))
    assert str(error.value) == message
    assert model.sequences == [] and model.device is None


def test_a_model_that_would_not_load_back_is_not_saved(tmp_path):
    # An activated first-generation layer needs "act_bits" to be read back.
    model = core.Model()
    model.add(layer(core.InputData, "in", input_width=4, input_height=4, input_channels=1, input_bits=8))
    model.add(layer(core.FullyConnected, "fc", units=4, weights_bits=1, activation=1))
    path = tmp_path / "model.fbz"
    with pytest.raises(ValueError) as error:
        model.save(str(path))
    assert str(error.value) == (
        "The model cannot be saved: it would not load back (Layer 'fc': LayerParams: no key 'act_bits')"
    )
    assert os.listdir(tmp_path) == []
    # Also as a dead end, which the forward never asks for its width.
    model.add(layer(core.FullyConnected, "fc2", units=2, weights_bits=1, activation=0), [model.get_layer("in")])
    model.forward(np.zeros((1, 4, 4, 1), np.uint8))
    with pytest.raises(ValueError) as error:
        model.save(str(path))
    assert str(error.value) == (
        "The model cannot be saved: it would not load back (Layer 'fc': LayerParams: no key 'act_bits')"
    )


@pytest.mark.parametrize(
    "edit",
    [
        # The variable "weights" (length 7), not the parameter "weights_bits".
        pytest.param(lambda s: s.replace(b"\x07\0\0\0weights", b"\x07\0\0\0weightX", 1), id="unknown variable name"),
        # Conv2D (type 14), then its name "c" (length 1).
        pytest.param(
            lambda s: s.replace(b"\x0e\0\0\0\x01\0\0\0c", b"\x0e\0\0\0\x01\0\0\0\xff", 1),
            id="layer name not UTF-8",
        ),
    ],
)
def test_the_loader_refuses_what_the_writer_never_produces(tmp_path, edit):
    model = core.Model()
    model.add(input_data(8, 8, 8))
    model.add(conv2d("c", 8))
    serialization = model.to_buffer()
    edited = edit(serialization)
    assert edited != serialization
    path = tmp_path / "model.fbz"
    path.write_bytes(literal_block(edited))
    with pytest.raises(ValueError) as error:
        core.Model(str(path))
    assert str(error.value) == "Invalid model buffer"


def test_seeded_mutations_are_refused_or_load_as_written(tmp_path):
    """Every mutated serialization and model file is refused with the reader's or the
    loader's error, or loads as exactly the bytes it holds (check_file)."""
    rng = random.Random(20261214)
    path = tmp_path / "mutated.fbz"
    outcomes = {"loaded": 0, "refused": 0}
    for model in sample_models():
        serialization = model.to_buffer()
        data = _saved(tmp_path, model)
        for _ in range(10_000):
            outcomes[check_serialization(path, mutate(serialization, rng))] += 1
        for _ in range(2_500):
            outcomes[check_file(path, mutate(data, rng))] += 1
    # Both outcomes occur, so the run reaches the loader's checks and past them.
    assert outcomes["loaded"] > 0 and outcomes["refused"] > 0
