"""Values the random models (scripts/model_graphs.py, scripts/fuzz_rules.py) give layer
keys: the filter counts, and every key a layer type reads that the layer draws leave to
its default (the module's read-recording hook lists them, see
tests/python/layer_key_reads.py), keys shared by several types among them. Some layers
draw each: a tame model only values the rules take (or none, where every value is past
them), an odd one values at and around the edges of what they take."""

# The kinds of the first generation, whose activations are act_bits wide.
V1_KINDS = ("InputConvolutional", "FullyConnected", "Convolutional", "SeparableConvolutional")

# Filter (and unit) counts: all of them, and those a tame model keeps to.
FILTERS = [1, 2, 3, 4, 5, 8, 8, 16, 16, 24, 32, 48, 64]
TAME_FILTERS = [8, 16, 16, 24, 32, 64]

OTHER_KEYS = {
    "InputData": ("output_bits", "pool_type"),
    "InputConvolutional": ("output_bits",),
    "Convolutional": ("output_bits", "fifo_size", "pool_size"),
    "SeparableConvolutional": ("output_bits", "fifo_size", "pool_size"),
    "FullyConnected": ("output_bits",),
    "Add": ("activation", "output_bits", "pool_type"),
    "Concatenate": ("activation", "output_bits", "pool_type"),
    "Conv2D": ("fifo_size",),
    "DepthwiseConv2D": ("filters", "fifo_size"),
    "Dense1D": ("pool_type",),
    "Conv2DTranspose": ("padding", "pool_type", "pool_size"),
    "DepthwiseConv2DTranspose": ("filters", "padding", "pool_type", "pool_size"),
    "BufferTempConv": ("pool_type", "pool_size"),
    "DepthwiseBufferTempConv": ("filters", "pool_type", "pool_size"),
    "Dequantizer": ("activation", "output_bits", "pool_type"),
    "ExtractToken": ("activation", "output_bits", "pool_type"),
    "Dense2D": ("activation", "output_bits", "pool_type"),
    "StatefulRecurrentLegacy": ("activation", "output_bits", "pool_type"),
}
OTHER_KEY_CHANCE = {True: 0.15, False: 0.35}


def _output_bits_values(generation, kind, params):
    """(tame values, odd values) of "output_bits"."""
    if kind in V1_KINDS:
        if params.get("activation", 0):
            # The NPs compute act_bits-bit activations.
            act_bits = params.get("act_bits", 4)
            return [act_bits], [act_bits, act_bits, 0, 1, 2, 4, 8, 16, 32, 260]
        # Potentials, which a width of 1 to 31 would cut.
        return [32], [32, 0, 1, 8, 31, 33, 64]
    if kind == "InputData":
        bits = params.get("input_bits", 8)
        return [bits], [bits, 0, 1, 2, 4, 8, 16, 32]
    if kind == "Add":
        return ([8] if generation == 2 else []), [4, 8, 16, 32]
    if kind == "Dequantizer":
        return [32], [0, 8, 16, 32]
    return [], [1, 4, 8, 16, 32]


def _other_key_values(generation, kind, key, params, tame):
    """The values a layer may draw for `key`: the tame ones, or those of an odd model."""
    if key == "output_bits":
        usual, odd = _output_bits_values(generation, kind, params)
    elif key in ("activation", "pool_type"):
        usual, odd = [0], [0, 1, 2, 3]
    elif key == "pool_size":
        usual, odd = [], [-1, 0, 1, 2, 3, 4, 255]
    elif key == "fifo_size":
        usual, odd = [], [-1, 0, 1, 2, 16, 17, 255]
    elif key == "filters":
        usual, odd = [], FILTERS
    elif key == "padding":
        usual, odd = [1], [0, 1, 2]
    else:
        raise KeyError(key)
    return usual if tame else usual + odd


def draw_other_keys(rng, generation, entries, tame):
    """Gives some layers of `entries` (those of their type's OTHER_KEYS they lack) values
    drawn from `rng`, tame ones or those of an odd model."""
    for kind, _, params, _, _ in entries:
        for key in OTHER_KEYS.get(kind, ()):
            if key in params or rng.random() >= OTHER_KEY_CHANCE[tame]:
                continue
            values = _other_key_values(generation, kind, key, params, tame)
            if values:
                params[key] = rng.choice(values)
