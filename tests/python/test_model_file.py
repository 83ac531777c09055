"""The model file: the model's serialization as one raw snappy block, written by
Model.save and read by the Model constructor. The files are checked with a small
decoder of snappy's raw block format written here, independent of the module."""

import numpy as np
import pytest

import velmo.core as core
from layer_builders import conv2d, input_data, layer


def snappy_decode(block: bytes):
    """Decodes one raw snappy block that fills `block` exactly; returns the bytes."""
    length, shift, pos = 0, 0, 0
    while True:
        byte = block[pos]
        pos += 1
        length |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            break
    out = bytearray()
    while pos < len(block):
        tag = block[pos]
        pos += 1
        kind = tag & 3
        if kind == 0:  # literal
            size = tag >> 2
            if size >= 60:
                extra = size - 59
                size = int.from_bytes(block[pos : pos + extra], "little")
                pos += extra
            size += 1
            out += block[pos : pos + size]
            pos += size
            continue
        if kind == 1:
            size = ((tag >> 2) & 7) + 4
            offset = ((tag >> 5) << 8) | block[pos]
            pos += 1
        elif kind == 2:
            size = (tag >> 2) + 1
            offset = int.from_bytes(block[pos : pos + 2], "little")
            pos += 2
        else:
            size = (tag >> 2) + 1
            offset = int.from_bytes(block[pos : pos + 4], "little")
            pos += 4
        for _ in range(size):
            out.append(out[-offset])
    assert pos == len(block) and len(out) == length
    return bytes(out)


def max_compressed_length(n):
    # snappy::MaxCompressedLength
    return 32 + n + n // 6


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


def literal_block(content: bytes):
    """A raw snappy block holding `content` (under 60 bytes) as one literal."""
    assert 0 < len(content) < 60
    return bytes([len(content), (len(content) - 1) << 2]) + content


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


def test_a_cut_block_leaves_zeros_that_form_no_model(tmp_path):
    path = tmp_path / "model.fbz"
    sample_model().save(str(path))
    data = path.read_bytes()
    path.write_bytes(data[: len(data) // 2])
    with pytest.raises(ValueError) as error:
        core.Model(str(path))
    assert str(error.value) == "Invalid model buffer"


def test_save_into_a_missing_directory(tmp_path):
    path = str(tmp_path / "missing" / "model.fbz")
    with pytest.raises(ValueError) as error:
        sample_model().save(path)
    assert str(error.value) == "Unable to open file for saving model: " + path
