"""Random variables of the random models' layers (scripts/model_graphs.py), within the
ranges of their fields, and variables at the extremes of their element types."""

import numpy as np


def _weight_range(generation, bits):
    if generation == 1:
        # 1-bit weights are 0 or 1 (there is no negative 1-bit weight to store).
        if bits == 1:
            return 0, 1
        limit = 1 << (min(bits, 8) - 1)
        return 1 - limit, limit - 1
    bits = max(1, min(bits, 8))
    return -(1 << (bits - 1)), (1 << (bits - 1)) - 1


SHIFTS = ("input_shift", "bias_shift", "max_value_shift", "a_shift", "b_shift", "output_shift", "activation_shift")
# Shifts past the widths of 32- and 64-bit accumulators, either way.
FAR_SHIFTS = [-65, -64, -63, -33, -32, -31, 31, 32, 33, 63, 64, 65]


def type_extremes(dtype):
    """The extreme values of an element type: the smallest and largest integer; the
    largest finite floats of either sign, the smallest normal one, the infinities and
    NaN."""
    if np.issubdtype(dtype, np.integer):
        info = np.iinfo(dtype)
        return [int(info.min), int(info.max)]
    info = np.finfo(dtype)
    return [float(info.min), float(info.max), float(info.tiny), float("-inf"), float("inf"), float("nan")]


def set_extremes(layer, seed, names=None):
    """Sets one of the layer's variables (seeded; one of `names` when given) to extremes
    of its element type, shifts also to far shifts: all elements to one value, to a mix
    of them, or one element. Returns the variable's name, or None when it has none."""
    rng = np.random.default_rng(seed)
    variables = layer.variables
    candidates = [name for name in variables.names if (names is None or name in names) and variables[name].size]
    if not candidates:
        return None
    name = candidates[rng.integers(len(candidates))]
    value = np.array(variables[name])
    values = type_extremes(value.dtype)
    if name in SHIFTS:
        values += [v for v in FAR_SHIFTS if values[0] <= v <= values[1] or not np.issubdtype(value.dtype, np.integer)]
    flat = value.reshape(-1)
    mode = rng.integers(3)
    if mode == 0:
        flat[:] = values[rng.integers(len(values))]
    elif mode == 1:
        flat[:] = np.array(values, value.dtype)[rng.integers(len(values), size=flat.size)]
    else:
        flat[rng.integers(flat.size)] = values[rng.integers(len(values))]
    variables[name] = value
    return name


def random_variables(layer, params, generation, seed):
    """Sets the layer's variables to seeded random values the rules accept (mostly); a
    seed (seed, far) then gives a shift of the layer a far or extreme value."""
    seed, far = seed if isinstance(seed, tuple) else (seed, None)
    _random_variables(layer, params, generation, seed)
    if far is not None:
        set_extremes(layer, far, SHIFTS)


# An even count: numpy's generator gives the same integers drawn in such chunks as in one
# draw, and leaves its stream where one draw would.
_DRAW_CHUNK = 1 << 20


def _integers(rng, low, high, shape, dtype):
    """rng.integers(low, high, shape) converted to `dtype`, drawn in chunks: the same
    values, without holding a large variable's values as int64 (8 bytes each)."""
    count = int(np.prod(shape))
    values = np.empty(count, dtype)
    for start in range(0, count, _DRAW_CHUNK):
        values[start:start + _DRAW_CHUNK] = rng.integers(low, high, min(_DRAW_CHUNK, count - start)).astype(dtype)
    return values.reshape(shape)


def _random_variables(layer, params, generation, seed):
    rng = np.random.default_rng(seed)
    variables = layer.variables
    activated = params.get("activation", 0) != 0
    for name in variables.names:
        current = variables[name]
        shape, dtype = current.shape, current.dtype
        if name in ("weights", "weights_pw"):
            low, high = _weight_range(generation, params.get("weights_bits", 8))
            value = _integers(rng, low, high + 1, shape, dtype)
        elif name == "threshold":
            value = _integers(rng, -32, 64, shape, dtype)
        elif name in ("act_step", "scales"):
            value = rng.uniform(0.25, 4.0, shape)
        elif name in ("input_shift", "bias_shift", "max_value_shift", "a_shift", "b_shift"):
            value = _integers(rng, 0, 3, shape, dtype)
        elif name == "bias":
            value = _integers(rng, -8, 9, shape, dtype)
        elif name == "output_shift" and layer.name.startswith("add"):
            value = _integers(rng, -4, 2, shape, dtype)  # the chip's range with input shifts 0..2
        elif name == "output_shift":
            value = _integers(rng, -3, 4, shape, dtype) if activated else current
        elif name == "output_scales":
            value = _integers(rng, 1, 4, shape, dtype) if activated else current
        elif name in ("max_value", "padding_value", "lut_values"):
            value = _integers(rng, 0, 256, shape, dtype)
        elif name == "activation_shift":
            value = _integers(rng, -2, 3, shape, dtype)
        elif name == "activation_scales":
            value = _integers(rng, 1, 4, shape, dtype)
        else:
            continue
        variables[name] = np.asarray(value).astype(dtype)
    if layer.name.startswith("add") and rng.random() < 0.8:
        # The chip holds an Add channel's shifts only when one of them is 0: most Adds keep
        # that, so that they stay on the chip; the others try the refusal.
        a, b = variables["a_shift"], variables["b_shift"]
        low = np.minimum(a, b)
        variables["a_shift"] = (a - low).astype(a.dtype)
        variables["b_shift"] = (b - low).astype(b.dtype)
