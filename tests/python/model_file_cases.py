"""Model files and serializations for the model-file tests and the fuzz script: a small
decoder and encoder of snappy's raw block format written here (independent of the
module), sample models, and seeded mutations with the check every mutated input must
pass: refused with the loader's own errors, or loaded as exactly the bytes it holds."""

import random

import numpy as np

import velmo.core as core
from layer_builders import conv2d, input_data, layer

CORRUPTED = "Cannot uncompress corrupted serialization buffer"
INVALID = "Invalid model buffer"


class Corrupted(Exception):
    pass


def _varint(data, pos):
    value, shift = 0, 0
    while True:
        if pos >= len(data) or shift > 28:
            raise Corrupted
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            if value >= 1 << 32:
                raise Corrupted
            return value, pos


def snappy_decode(data: bytes, padded=False):
    """The bytes of the raw snappy block at the start of `data`. The block must fill
    `data`, or with `padded` be followed by zero bytes only, up to snappy's maximum
    compressed length. Raises Corrupted otherwise."""
    length, pos = _varint(data, 0)
    out = bytearray()
    while len(out) < length:
        if pos >= len(data):
            raise Corrupted
        tag = data[pos]
        pos += 1
        kind = tag & 3
        if kind == 0:  # literal
            size = tag >> 2
            if size >= 60:
                extra = size - 59
                if pos + extra > len(data):
                    raise Corrupted
                size = int.from_bytes(data[pos : pos + extra], "little")
                pos += extra
            size += 1
            if pos + size > len(data) or len(out) + size > length:
                raise Corrupted
            out += data[pos : pos + size]
            pos += size
            continue
        width = {1: 1, 2: 2, 3: 4}[kind]
        if pos + width > len(data):
            raise Corrupted
        if kind == 1:
            size = ((tag >> 2) & 7) + 4
            offset = ((tag >> 5) << 8) | data[pos]
        else:
            size = (tag >> 2) + 1
            offset = int.from_bytes(data[pos : pos + width], "little")
        pos += width
        if offset == 0 or offset > len(out) or len(out) + size > length:
            raise Corrupted
        for _ in range(size):
            out.append(out[-offset])
    rest = data[pos:]
    if rest and not (padded and len(data) <= max_compressed_length(length) and not any(rest)):
        raise Corrupted
    return bytes(out)


def max_compressed_length(n):
    # snappy::MaxCompressedLength
    return 32 + n + n // 6


def varint(n):
    """n as the block's length header: 7 bits a byte, low first, bit 7 on all but the last."""
    out = bytearray()
    while True:
        out.append((n & 0x7F) | (0x80 if n > 0x7F else 0))
        n >>= 7
        if not n:
            return bytes(out)


def literal_block(content: bytes):
    """A raw snappy block holding `content` as literals only."""
    out = bytearray(varint(len(content)))
    for start in range(0, len(content), 65536):
        chunk = content[start : start + 65536]
        if len(chunk) <= 60:
            out.append((len(chunk) - 1) << 2)
        else:
            out += bytes([61 << 2]) + (len(chunk) - 1).to_bytes(2, "little")
        out += chunk
    return bytes(out)


def sample_models():
    """Small models of both generations: with learning, merges, a lookup table, several
    element types and layouts."""
    rng = np.random.default_rng(11)
    v1 = core.Model()
    v1.add(input_data(6, 6, 2))
    v1.add(layer(core.Convolutional, "conv", filters=3, kernel_width=3, kernel_height=3, padding=1,
                 weights_bits=4, activation=1, act_bits=2))
    v1.add(layer(core.FullyConnected, "fc", units=6, weights_bits=8, activation=1, act_bits=2))
    v1.get_layer("fc").variables["thswap"] = rng.integers(-2**31, 2**31, size=6, dtype=np.int32)
    v1.compile(core.VelmoUnsupervised(num_weights=144, num_classes=3))

    v2 = core.Model()
    v2.add(input_data(4, 4, 2))
    v2.add(conv2d("a", 4))
    v2.add(conv2d("b", 4, activation=2))
    v2.add(layer(core.Add, "add"), [v2.get_layer("b"), v2.get_layer("a")])
    v2.add(layer(core.Dense1D, "dense", units=3, weights_bits=4, activation=1))
    v2.add(layer(core.Dequantizer, "dq"))
    v2.get_layer("a").variables["weights"] = rng.integers(-100, 100, size=(3, 3, 2, 4), dtype=np.int8)
    return [v1, v2]


# Values that often sit at a boundary of some field.
_INTERESTING = [0, 1, 2, 0x7F, 0x80, 0xFE, 0xFF]
_INTERESTING_U32 = [0, 1, 2, 3, 4, 0x7F, 0x80, 0xFF, 0x100, 0xFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF]


def mutate(data: bytes, rng: random.Random) -> bytes:
    """One to three random edits: flipped bits, set bytes, little-endian words set to
    boundary values or nudged, cuts, inserted, removed or repeated runs."""
    out = bytearray(data)
    for _ in range(rng.randint(1, 3)):
        if not out:
            out.append(rng.randrange(256))
            continue
        pos = rng.randrange(len(out))
        choice = rng.randrange(9)
        if choice == 0:
            out[pos] ^= 1 << rng.randrange(8)
        elif choice == 1:
            out[pos] = rng.randrange(256)
        elif choice == 2:
            out[pos] = rng.choice(_INTERESTING)
        elif choice == 3:
            out[pos : pos + 4] = rng.choice(_INTERESTING_U32).to_bytes(4, "little")
        elif choice == 4:
            word = int.from_bytes(out[pos : pos + 4].ljust(4, b"\0"), "little")
            out[pos : pos + 4] = ((word + rng.choice([-2, -1, 1, 2])) % 2**32).to_bytes(4, "little")
        elif choice == 5:
            del out[rng.randrange(len(out) + 1) :]
        elif choice == 6:
            out[pos:pos] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 8)))
        elif choice == 7:
            del out[pos : pos + rng.randint(1, 8)]
        else:
            end = min(len(out), pos + rng.randint(1, 16))
            out[pos:pos] = out[pos:end]
    return bytes(out)


def probe(model):
    """Reads what a user would read first; a loaded model must answer without error."""
    for item in model.layers:
        item.name
        item.parameters.layer_type
        for key in dir(item.parameters):
            getattr(item.parameters, key)
        for name in item.variables.names:
            item.variables[name]
        [inbound.name for inbound in item.inbounds]
        item.input_bits, item.output_signed, item.macs
    model.input_shape, model.macs
    if model.learning is not None:
        model.learning.num_weights


class Unexpected(AssertionError):
    """An exception of another type or message than the loader's own, or a refusal the
    independent decoder disagrees with."""


class NotRoundTripping(AssertionError):
    """A loaded model whose serialization is not the bytes the file holds."""


def check_file(path, data: bytes):
    """Writes `data` as a model file and loads it. Returns "loaded" or "refused"; any
    other outcome raises Unexpected or NotRoundTripping."""
    # A new file each time: truncating one makes some file systems flush it first.
    path.unlink(missing_ok=True)
    path.write_bytes(data)
    try:
        expected = snappy_decode(data, padded=True)
    except Corrupted:
        expected = None
    try:
        model = core.Model(str(path))
    except ValueError as error:
        message = str(error)
        if message not in (CORRUPTED, INVALID):
            raise Unexpected(f"ValueError {message!r}") from error
        if (message == CORRUPTED) != (expected is None):
            raise Unexpected(f"{message!r} for a block the decoder finds {'damaged' if expected is None else 'sound'}")
        return "refused"
    except RuntimeError as error:
        if str(error) != "File is empty." or data:
            raise Unexpected(f"RuntimeError {str(error)!r}") from error
        return "refused"
    except Exception as error:
        raise Unexpected(f"{type(error).__name__} {error}") from error
    if expected is None:
        raise NotRoundTripping("a damaged block was loaded")
    if model.to_buffer() != expected:
        raise NotRoundTripping("loaded, but not as the bytes of the file")
    try:
        probe(model)
    except Exception as error:
        raise Unexpected(f"reading the loaded model: {type(error).__name__} {error}") from error
    return "loaded"


def check_serialization(path, serialization: bytes):
    """check_file on a file that holds `serialization`, compressed here."""
    return check_file(path, literal_block(serialization))
