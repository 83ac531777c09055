"""Seeded random models for scripts/fuzz_models.py and its slice in the tests: layer
graphs of either generation (chains, branches from the input, fan-out, residual and
projection blocks, Add and Concatenate merging far-apart layers, dead ends, long
chains; odd parameters) with random variables within their ranges, and the checks
each model goes through on the simulated chips of its generation: what each map may
answer, and the documented run each mapped forward must give.

A model is first a plain description (`describe`: a list of layer entries), so a case
can be printed as a Python snippet that rebuilds it (`as_python`)."""

from __future__ import annotations

import collections
import os
import random
import re
import tempfile

import numpy as np

# The simulated chips registered for the runs, with their generation. v2_no_sram is
# left out: device discovery drops it.
PRESETS = [("bench_v2", 2), ("bench_v2_nohrc", 2), ("duet_v1", 1), ("halvo_v2_soc", 1), ("halvo_v1_soc", 1),
           ("tz318_v1_flash", 1)]

# What a refusal looks like from Python: the library's std::invalid_argument and
# std::runtime_error (panics included). Any other exception type is a finding.
REFUSALS = (ValueError, RuntimeError)


_chips = []


def setup_devices():
    """Registers the simulated chips (once a process, before its first devices() call)
    and returns (core, [(preset name, generation, device)])."""
    import ctypes

    import velmo.core as core

    if not _chips:
        sim = ctypes.PyDLL(core.__file__)
        for index, (name, _) in enumerate(PRESETS):
            assert sim.velmo_sim_add_preset(name.encode()) == index, name
        devices = core.devices()
        assert len(devices) == len(PRESETS), [d.desc for d in devices]
        _chips.extend((name, generation, device) for (name, generation), device in zip(PRESETS, devices))
    return core, _chips


# ---------------------------------------------------------------------------------
# Descriptions: each entry is (type name, layer name, parameters, inbound names or
# None for the last layer added, variable seed or None for the defaults).

V2_TYPES = [("Conv2D", 30), ("DepthwiseConv2D", 12), ("Dense1D", 8), ("Add", 10), ("Concatenate", 8),
            ("Conv2DTranspose", 3), ("DepthwiseConv2DTranspose", 2), ("BufferTempConv", 2),
            ("DepthwiseBufferTempConv", 2), ("Dequantizer", 2), ("ExtractToken", 1), ("Dense2D", 1),
            ("StatefulRecurrentLegacy", 1)]
V1_TYPES = [("Convolutional", 40), ("SeparableConvolutional", 15), ("FullyConnected", 15), ("Add", 6),
            ("Concatenate", 4)]
# A tame model keeps to the types and values the chips take, so that more of it maps
# and the hardware paths get exercised; an odd one draws from wider ranges.
TAME_V2_TYPES = [("Conv2D", 30), ("DepthwiseConv2D", 10), ("Dense1D", 6), ("Add", 6), ("Concatenate", 4)]
TAME_V1_TYPES = [("Convolutional", 40), ("SeparableConvolutional", 10), ("FullyConnected", 8)]
FILTERS = [1, 2, 3, 4, 5, 8, 8, 16, 16, 24, 32, 48, 64]
TAME_FILTERS = [8, 16, 16, 24, 32, 64]


def _weighted(rng, table):
    return rng.choices([name for name, _ in table], [weight for _, weight in table])[0]


class Draw:
    """Seeded choices, from a tame set or an odd one."""

    def __init__(self, rng, tame):
        self.rng, self.tame = rng, tame

    def pick(self, tame, odd):
        return self.rng.choice(tame if self.tame else odd)

    def chance(self, p_tame, p_odd):
        return self.rng.random() < (p_tame if self.tame else p_odd)


def _pooling_v2(d, params, with_stride=False):
    kind = d.pick([0, 0, 0, 1, 2], [0, 0, 0, 1, 1, 2])
    params["pool_type"] = kind
    if kind == 0:
        if with_stride or d.chance(0.0, 0.5):
            params["pool_size"] = params["pool_stride"] = 1
    elif kind == 1:
        params["pool_size"] = d.pick([2], [1, 2, 2, 3, 4])
        if with_stride:
            params["pool_stride"] = d.pick([2], [1, 2, 2, 3])
    else:
        params["pool_size"] = -1 if d.chance(1.0, 0.8) else d.rng.randint(1, 3)


def _pooling_v1(d, params):
    kind = d.pick([0, 0, 0, 1, 2], [0, 0, 0, 1, 1, 2])
    params["pool_type"] = kind
    if kind == 1:
        size = d.pick([2], [1, 2, 2, 3, 4])
        params["pooling_width"] = size
        params["pooling_height"] = size if d.chance(1.0, 0.9) else d.rng.randint(1, 3)
        stride = d.pick([2], [size, size, 1, 2, -1])
        params["pooling_stride_x"] = stride
        params["pooling_stride_y"] = stride if d.chance(1.0, 0.9) else d.rng.randint(1, 3)
    elif kind == 2:
        params["pooling_width"] = params["pooling_height"] = -1


def _activation_v2(d, params):
    params["activation"] = d.pick([1, 1, 1, 0], [0, 0, 1, 1, 1, 2])
    if params["activation"] == 0:
        params["output_bits"] = d.pick([8, 28], [4, 8, 28, 32])
    elif d.chance(0.3, 0.6):
        params["output_bits"] = d.pick([8], [4, 8, 16])


def _activation_v1(d, params):
    params["activation"] = 1 if d.chance(0.9, 0.75) else 0
    params["act_bits"] = d.pick([1, 2, 4, 4], [1, 2, 3, 4, 8])


def _v2_layer(d, kind):
    p = {}
    if kind in ("Conv2D", "DepthwiseConv2D"):
        p.update(kernel_size=d.pick([1, 3, 3, 5, 7] if kind == "Conv2D" else [3, 3, 5, 7], range(1, 8)),
                 kernel_stride=d.pick([1, 1, 1, 2], [1, 1, 1, 2, 2, 3, 4]), padding=d.pick([1], [0, 1, 1]),
                 weights_bits=d.pick([8], [1, 2, 4, 8, 8]))
        if kind == "Conv2D":
            p["filters"] = d.pick(TAME_FILTERS, FILTERS)
        _pooling_v2(d, p)
        if p["kernel_stride"] > 1 and d.tame:
            p["pool_type"] = 0
        _activation_v2(d, p)
    elif kind == "Dense1D":
        p.update(units=d.pick(TAME_FILTERS, FILTERS), weights_bits=d.pick([8], [2, 4, 8, 8]))
        _activation_v2(d, p)
    elif kind in ("Conv2DTranspose", "DepthwiseConv2DTranspose"):
        p.update(kernel_size=d.rng.randint(1, 5), kernel_stride=d.rng.choice([1, 2, 2]),
                 weights_bits=d.rng.choice([4, 8]))
        if kind == "Conv2DTranspose":
            p["filters"] = d.rng.choice(FILTERS)
        _activation_v2(d, p)
    elif kind in ("BufferTempConv", "DepthwiseBufferTempConv"):
        p.update(fifo_size=d.rng.randint(1, 5), weights_bits=d.rng.choice([4, 8]))
        if kind == "BufferTempConv":
            p["filters"] = d.rng.choice(FILTERS)
        _activation_v2(d, p)
    elif kind == "Add":
        if d.chance(0.0, 0.5):
            p["output_bits"] = d.rng.choice([4, 8, 8, 16])
    elif kind == "Dense2D":
        p["units"] = d.rng.choice(FILTERS)
    elif kind == "StatefulRecurrentLegacy":
        p.update(stateful_channels=d.rng.choice(FILTERS), out_channels=d.rng.choice(FILTERS),
                 subsample_ratio=d.rng.randint(1, 4))
    return p


def _v1_layer(d, kind):
    p = {}
    if kind in ("Convolutional", "SeparableConvolutional"):
        kernel = d.pick([1, 3, 3, 5, 7] if kind == "Convolutional" else [3, 3, 5, 7], range(1, 8))
        stride = d.pick([1, 1, 1, 2] if kernel == 3 else [1], [1, 1, 1, 2, 2, 3])
        p.update(filters=d.pick(TAME_FILTERS, FILTERS), kernel_width=kernel,
                 kernel_height=kernel if d.chance(1.0, 0.9) else d.rng.randint(1, 7), stride_x=stride,
                 stride_y=stride if d.chance(1.0, 0.9) else d.rng.randint(1, 3), padding=d.pick([1], [0, 1, 1]),
                 weights_bits=d.pick([2, 4] if kind == "SeparableConvolutional" else [1, 2, 4],
                                     [1, 2, 4, 4, 8]))
        _pooling_v1(d, p)
        if stride > 1 and d.tame:
            p["pool_type"] = 0
        _activation_v1(d, p)
    elif kind == "FullyConnected":
        p.update(units=d.pick(TAME_FILTERS, FILTERS), weights_bits=d.pick([1, 2, 4], [1, 2, 3, 4, 4, 8]))
        _activation_v1(d, p)
    elif kind == "Add":
        if d.chance(0.0, 0.5):
            p["output_bits"] = d.rng.choice([4, 8, 8])
    return p


def _input(d, generation):
    """The first layer: an InputData layer or an input convolution."""
    low = 6 if d.tame else 1
    width, height = d.rng.randint(low, 20), d.rng.randint(low, 20)
    if d.chance(0.3, 0.3):
        channels = d.pick([1, 3], [1, 2, 3, 3, 4])
        kernel = d.pick([3, 5, 7], [1, 3, 3, 5, 7])
        stride = d.pick([1, 1, 2], [1, 1, 2, 3])
        p = dict(input_width=width, input_height=height, input_channels=channels,
                 filters=d.pick(TAME_FILTERS, FILTERS), padding=d.pick([1], [0, 1, 1]), weights_bits=8)
        if generation == 2:
            p.update(kernel_size=kernel, kernel_stride=stride)
            _pooling_v2(d, p, with_stride=True)
            if d.tame and p["pool_type"] == 2:
                p.update(pool_type=0, pool_size=1, pool_stride=1)
            _activation_v2(d, p)
            if d.tame:
                p.update(activation=1, output_bits=8)
            return "InputConv2D", p
        p.update(kernel_width=kernel, kernel_height=kernel, stride_x=stride, stride_y=stride,
                 padding_value=d.rng.randint(0, 255))
        _pooling_v1(d, p)
        if d.tame:
            p["pool_type"] = 0
        _activation_v1(d, p)
        p["activation"] = 1 if d.chance(1.0, 0.9) else 0
        return "InputConvolutional", p
    p = dict(input_width=width, input_height=height,
             input_channels=d.pick([1, 2, 3, 4, 8, 16], [1, 2, 3, 4, 8, 16, 32]),
             input_bits=d.pick([8, 8, 4] if generation == 2 else [1, 2, 4], [1, 2, 4, 8]))
    if d.chance(0.0, 0.1):
        p["input_signed"] = 1
    return "InputData", p


# Shapes of graph, drawn one after another until the model has its layers. Each adds
# layers after the current tip (the layer the next one reads) and moves the tip, but a
# dead end leaves it where it was: nobody reads that layer.
MOTIFS = [("layer", 40), ("fan-out", 10), ("branch from the input", 8), ("residual block", 8),
          ("projection block", 6), ("dead end", 6)]
# Models that are one long chain of small convolutions (split into several sequences
# on every chip), with a few more shapes after it.
LONG_CHAIN = (0.04, 30, 90)
CONV = {1: "Convolutional", 2: "Conv2D"}


def _block_conv(d, generation, kernel, filters):
    """A convolution keeping its input's extents (Same padding, stride 1, no pooling),
    with `filters` outputs: the pieces of residual blocks, whose outputs an Add joins."""
    p = _v2_layer(d, "Conv2D") if generation == 2 else _v1_layer(d, "Convolutional")
    p.update(filters=filters, padding=1, pool_type=0)
    for stray in ("pool_size", "pool_stride", "pooling_width", "pooling_height", "pooling_stride_x",
                  "pooling_stride_y"):
        p.pop(stray, None)
    if generation == 2:
        p.update(kernel_size=kernel, kernel_stride=1)
    else:
        p.update(kernel_width=kernel, kernel_height=kernel, stride_x=1, stride_y=1)
    return p


def _chain_conv(generation):
    """A convolution of a long chain: the settings every chip takes."""
    if generation == 2:
        return dict(filters=8, kernel_size=3, kernel_stride=1, padding=1, pool_type=0, weights_bits=8, activation=1)
    return dict(filters=8, kernel_width=3, kernel_height=3, stride_x=1, stride_y=1, padding=1, pool_type=0,
                weights_bits=2, activation=1, act_bits=2)


class _Graph:
    """The entries of a model being described, with its tip and the shapes used."""

    def __init__(self, rng, d, generation, types):
        self.rng, self.d, self.generation, self.types = rng, d, generation, types
        self.entries, self.motifs, self.count = [], [], 0

    @property
    def names(self):
        return [entry[1] for entry in self.entries]

    def add(self, kind, params, inbound, move_tip=True, name=None):
        name = name or f"{kind[:4].lower()}{self.count}"
        self.count += 1
        if kind == "InputData":
            variables = None
        else:
            variables = self.rng.getrandbits(32) if inbound is None or self.d.chance(1.0, 0.9) else None
        self.entries.append((kind, name, params, inbound, variables))
        if move_tip:
            self.tip = name
        return name

    def random_layer(self, inbound, move_tip=True):
        kind = _weighted(self.rng, self.types)
        params = _v2_layer(self.d, kind) if self.generation == 2 else _v1_layer(self.d, kind)
        if kind in ("Add", "Concatenate"):
            # The tip and a far layer: the farthest in half of the cases.
            names = self.names
            other = names[0] if self.rng.random() < 0.5 else self.rng.choice(names)
            inbound = inbound + [other] if self.rng.random() < 0.8 else [other] + inbound
            self.motifs.append("merge")
        return self.add(kind, params, inbound, move_tip)

    def motif(self, name):
        rng, d, generation = self.rng, self.d, self.generation
        self.motifs.append(name)
        if name == "layer":
            self.random_layer([self.tip])
        elif name == "fan-out":
            earlier = [n for n in self.names if n != self.tip]
            self.random_layer([rng.choice(earlier) if earlier else self.tip])
        elif name == "branch from the input":
            self.random_layer([self.names[0]])
        elif name == "dead end":
            self.random_layer([self.tip], move_tip=False)
        else:
            filters = d.pick(TAME_FILTERS, FILTERS)
            conv = CONV[generation]
            if name == "residual block":
                # x -> y -> Add(y, x)
                x = self.add(conv, _block_conv(d, generation, d.pick([1, 3], [1, 3, 5]), filters), [self.tip])
                y = self.add(conv, _block_conv(d, generation, 3, filters), [x])
                inbound = [y, x]
            else:
                # A 3x3 path and a 1x1 projection of the same input, joined.
                start = self.tip
                b = self.add(conv, _block_conv(d, generation, 3, filters), [start])
                p = self.add(conv, _block_conv(d, generation, 1, filters), [start])
                inbound = [b, p] if rng.random() < 0.8 else [p, b]
            add = {} if d.chance(1.0, 0.7) else {"output_bits": rng.choice([4, 8, 16])}
            self.add("Add", add, inbound)


def describe(seed, index, tame=None):
    """The description of case `index` of a run with `seed`: (generation, entries,
    shapes of graph used). `tame` forces the kind of model (by default half the models
    are tame). Every entry but the first names the layers it reads."""
    rng = random.Random(f"models:{seed}:{index}")
    generation = rng.choice([1, 2])
    tame_draw = rng.random() < 0.5
    d = Draw(rng, tame_draw if tame is None else tame)
    types = {(2, True): TAME_V2_TYPES, (2, False): V2_TYPES, (1, True): TAME_V1_TYPES, (1, False): V1_TYPES}
    graph = _Graph(rng, d, generation, types[generation, d.tame])
    kind, params = _input(d, generation)
    graph.add(kind, params, None, name="in")
    chance, shortest, longest = LONG_CHAIN
    if rng.random() < chance:
        graph.motifs.append("long chain")
        for _ in range(rng.randint(shortest, longest)):
            graph.add(CONV[generation], _chain_conv(generation), [graph.tip])
        target = graph.count + rng.randint(0, 4)
    else:
        target = graph.count + rng.randint(1, 6 if d.tame else 9)
    while graph.count < target:
        graph.motif(_weighted(rng, MOTIFS))
    if graph.entries[-1][1] != graph.tip:
        graph.motif("layer")  # a dead end is never the model's output
    return generation, graph.entries, sorted(set(graph.motifs))


# ---------------------------------------------------------------------------------
# Variables within their ranges.


def _weight_range(generation, bits):
    if generation == 1:
        # 1-bit weights are 0 or 1 (there is no negative 1-bit weight to store).
        if bits == 1:
            return 0, 1
        limit = 1 << (min(bits, 8) - 1)
        return 1 - limit, limit - 1
    bits = max(1, min(bits, 8))
    return -(1 << (bits - 1)), (1 << (bits - 1)) - 1


def random_variables(layer, params, generation, seed):
    """Sets the layer's variables to seeded random values the rules accept (mostly)."""
    rng = np.random.default_rng(seed)
    variables = layer.variables
    activated = params.get("activation", 0) != 0
    for name in variables.names:
        current = variables[name]
        shape, dtype = current.shape, current.dtype
        if name in ("weights", "weights_pw"):
            low, high = _weight_range(generation, params.get("weights_bits", 8))
            value = rng.integers(low, high + 1, shape)
        elif name == "threshold":
            value = rng.integers(-32, 64, shape)
        elif name in ("act_step", "scales"):
            value = rng.uniform(0.25, 4.0, shape)
        elif name in ("input_shift", "bias_shift", "max_value_shift", "a_shift", "b_shift"):
            value = rng.integers(0, 3, shape)
        elif name == "bias":
            value = rng.integers(-8, 9, shape)
        elif name == "output_shift" and layer.name.startswith("add"):
            value = rng.integers(-4, 2, shape)  # the chip's range with input shifts 0..2
        elif name == "output_shift":
            value = rng.integers(-3, 4, shape) if activated else current
        elif name == "output_scales":
            value = rng.integers(1, 4, shape) if activated else current
        elif name in ("max_value", "padding_value", "lut_values"):
            value = rng.integers(0, 256, shape)
        elif name == "activation_shift":
            value = rng.integers(-2, 3, shape)
        elif name == "activation_scales":
            value = rng.integers(1, 4, shape)
        else:
            continue
        variables[name] = np.asarray(value).astype(dtype)


# ---------------------------------------------------------------------------------
# Building and checking one model.


def build(core, generation, entries, counts):
    """Adds every layer it can (a refused add skips that layer, and the layers reading
    it); returns the model and the entries it holds."""
    model = core.Model()
    added = []
    for kind, name, params, inbound, variables in entries:
        layer = core.Layer(core.LayerParams(getattr(core, kind), params), name)
        if inbound is not None and not all(n in {entry[1] for entry in added} for n in inbound):
            counts["layers skipped"] += 1
            continue
        links = [] if inbound is None else [model.get_layer(n) for n in inbound]
        _, refused = _attempt("add", model.add, layer, links)
        if refused:
            counts["layers refused"] += 1
            continue
        counts["layers added"] += 1
        added.append((kind, name, params, inbound, variables))
        if variables is not None:
            _attempt("setting variables", random_variables, model.get_layer(name), params, generation, variables)
    return model, added


def sample_input(model, entries, seed):
    first = entries[0]
    bits = first[2].get("input_bits", 8) if first[0] == "InputData" else 8
    rng = np.random.default_rng(seed)
    shape = (int(rng.integers(1, 4)), *model.input_shape)
    if first[2].get("input_signed", 0):
        return rng.integers(-(1 << (bits - 1)), 1 << (bits - 1), shape).astype(np.int8)
    return rng.integers(0, 1 << bits, shape).astype(np.uint8)


class Finding(Exception):
    def __init__(self, kind, detail):
        super().__init__(kind, detail)
        self.kind, self.detail = kind, detail


def _text(error):
    return "%s: %s" % (type(error).__name__, " ".join(str(error).split())[:300])


def _attempt(where, call, *args):
    """Runs a call that may refuse; returns (result, None) or (None, refusal text).
    Any other exception type is a finding."""
    try:
        return call(*args), None
    except REFUSALS as error:
        return None, _text(error)
    except Exception as error:  # noqa: BLE001 - the type itself is the finding
        raise Finding("unexpected exception in " + where, _text(error)) from error


def _same(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and bool((a == b).all())


def _round_trip(core, model, reference, x, directory, where, counts, findings):
    """save, Model(path), to_buffer and the loaded model's unmapped forward."""
    path = os.path.join(directory, "model.fbz")
    saved = model.to_buffer()
    counts["save/load round trips"] += 1
    _, refused = _attempt("save " + where, model.save, path)
    if refused:
        findings.append(("save refused " + where, refused))
        return
    loaded, refused = _attempt("load " + where, core.Model, path)
    if refused:
        findings.append(("load refused " + where, refused))
        return
    if loaded.to_buffer() != saved:
        findings.append(("loaded to_buffer differs", where))
    out, refused = _attempt("loaded forward " + where, loaded.forward, x)
    if (out is None) != (reference is None) or (out is not None and not _same(out, reference)):
        findings.append(("loaded forward differs from the original's",
                         "%s: original %s, loaded %s" % (where, "refused" if reference is None else "ran",
                                                         refused or "ran")))


# ---------------------------------------------------------------------------------
# What a map may answer.

RULE = "Error when mapping layer '"
RECORDING = "Error when programming layer '"
HOST_CANNOT = re.compile(r"Model: layer '[^']*' is left to the host, which cannot compute it: ")
# Refusals of the mapping that name no layer: the mesh mapper's, the split planner's,
# the sequence steps' and the rules' bare texts.
BARE_REFUSALS = re.compile("|".join([
    r"Halvo_v1 is not supported on this version\. Please install velmo 2\.0\.5 instead\.",
    r"Empty layer sequence",
    r"With one input channel, the number of neurons per NP / 8 must be even",
    r"Only 1 Dequantizer at the end of the model is supported\.",
    r"A layer mapped on HRC supports 1 outbound only",
    r"Bad mapping on skip connection\. (Several branches|No valid merge layer)\.",
    r"[0-9]+ exceeds the maximum value for NP input width: 64",
    r".* : not enough NPs available\. [0-9]+ are needed but only [0-9]+ are available\.",
    r"MeshMapper cannot map layer .*\.",
    r"Cannot split (by height|by neurons|by width|to fit inputs in ram|to fit weights in ram)\.",
    r"Split by height is not supported\.",
    r".* -> .*: could not find a compatible sequence",
    r"the maximum number of descriptors is more than allowed",
]))
# The pass builder's texts for pass shapes it does not handle ("... is not yet
# implemented.", "... This pass definition is not supported").
PASS_SHAPE = re.compile(r"not (yet )?(implemented|supported)\.?$|^Can't retrieve the first layer of the pass\.$")
RANGE_CHECK = "vector::_M_range_check"
INPUT_CONVOLUTIONS = ("InputConv2D", "InputConvolutional")

# Kinds of map exceptions, and whether each is a refusal of the model that hw_only=True
# may give. The range check is one only for a model opening with an input convolution
# (a pass whose first layer runs on the input converter).
KINDS = {
    "rule refusal": True,
    "mapping refusal naming no layer": True,
    "pass shape not handled": True,
    "range check of an input-convolution pass": True,
    "missing variable": True,
    "refusal of the run (Model: ...)": True,
    "host cannot compute a layer (Model: ...)": True,
    "recording failure": False,
    "range check": False,
    "other": False,
}


def map_exception_kind(error, entries):
    """The kind of an exception `map` raised (see KINDS)."""
    message = " ".join(str(error).split())
    if isinstance(error, (RuntimeError, ValueError)) and message.startswith(RULE):
        return "rule refusal"  # a ValueError for a parameter the layer lacks
    if isinstance(error, RuntimeError):
        if message.startswith(RECORDING):
            return "recording failure"
        if HOST_CANNOT.match(message):
            return "host cannot compute a layer (Model: ...)"
        if message.startswith("Model: "):
            return "refusal of the run (Model: ...)"
        if BARE_REFUSALS.fullmatch(message):
            return "mapping refusal naming no layer"
        if PASS_SHAPE.search(message):
            return "pass shape not handled"
    if isinstance(error, ValueError) and message.startswith("Variables: no variable '"):
        return "missing variable"
    if isinstance(error, IndexError) and RANGE_CHECK in message:
        return "range check of an input-convolution pass" if entries[0][0] in INPUT_CONVOLUTIONS else "range check"
    return "other"


def blanked(text):
    """A message with names and numbers blanked, so that alike ones count together."""
    return re.sub(r"'[^']*'|[0-9]+", "#", text)


# ---------------------------------------------------------------------------------
# The documented run of a mapped model: every layer reads its inbound layers' outputs
# (a layer without inbound layer, the model's input), whichever sequence made them. A
# hardware sequence reads its first layer's first inbound output and hands back its
# last layer's output, which the simulated chip makes per sample as (sum of the bytes
# read + flat index) mod 2^(output bits), uint8 when the layer has an activation and at
# most 8 output bits, else int32. Every other layer is computed on the host.


V1_KINDS = ("InputConvolutional", "FullyConnected", "Convolutional", "SeparableConvolutional")


def _default_output_bits(layer, kind, params):
    """A layer's output bits when its parameters give none."""
    if kind == "InputData":
        return params.get("input_bits", 8)
    if kind == "Add":
        return 8
    if kind in ("Concatenate", "ExtractToken"):
        return layer.input_bits
    if kind in V1_KINDS:
        return params["act_bits"] if params.get("activation", 0) else 32
    return 8 if params.get("activation", 0) else 32


def chip_output(source, layer, kind, params):
    """What the simulated chip hands back for a sequence ending with `layer` that reads
    `source` (all samples)."""
    bits = params["output_bits"] if "output_bits" in params else _default_output_bits(layer, kind, params)
    narrow = params.get("activation", 0) != 0 and bits <= 8
    n = len(source)
    sums = np.ascontiguousarray(source).reshape(n, -1).view(np.uint8).sum(axis=1, dtype=np.uint64)
    size = int(np.prod(layer.output_dims))
    values = sums[:, None] + np.arange(size, dtype=np.uint64)
    if 0 < bits < 32:
        values &= np.uint64((1 << bits) - 1)
    values = values.astype(np.uint32)
    values = values.astype(np.uint8) if narrow else values.view(np.int32)
    return values.reshape((n, *layer.output_dims))


class UnmappedOutputs:
    """Outputs of single layers of a model, unmapped: each computed by a model of the
    layer and the layers it reads, built again from the entries (None when its forward
    refuses)."""

    def __init__(self, core, generation, added, x, reference):
        self.core, self.generation, self.x, self.reference = core, generation, x, reference
        self.entries = {entry[1]: entry for entry in added}
        self.order = [entry[1] for entry in added]
        self.known = {}

    def ancestors(self, name):
        seen, work = set(), [name]
        while work:
            current = work.pop()
            if current not in seen:
                seen.add(current)
                work.extend(self.entries[current][3] or [])
        return seen

    def __call__(self, name):
        if name not in self.known:
            wanted = self.ancestors(name)
            if len(wanted) == len(self.order):
                self.known[name] = self.reference
            else:
                entries = [self.entries[n] for n in self.order if n in wanted]
                model, _ = build(self.core, self.generation, entries, collections.Counter())
                self.known[name], _ = _attempt("unmapped forward of part of the model", model.forward, self.x)
        return self.known[name]


def documented_output(core, model, added, x, unmapped):
    """The output of the documented run of the mapped `model` on `x` and how many chip
    outputs it takes; None for the output when it takes a layer the host computes from
    a chip's output (which this does not work out), a Dequantizer on the chip or an
    unmapped forward that refuses."""
    entries = {entry[1]: entry for entry in added}
    made_on_chip = {}  # last layer of a hardware sequence -> the layer it reads (None: the input)
    for sequence in model.sequences:
        if sequence.backend == core.BackendType.Software:
            continue
        layers = [layer for one in sequence.passes for layer in one.layers]
        if not layers:
            return None, 0
        inbound = layers[0].inbounds
        made_on_chip[layers[-1].name] = inbound[0].name if inbound else None

    def reads_chip_output(name):
        seen, work = set(), list(entries[name][3] or [])
        while work:
            current = work.pop()
            if current in made_on_chip:
                return True
            if current not in seen:
                seen.add(current)
                work.extend(entries[current][3] or [])
        return False

    chip_outputs = []

    def value(name):
        if name is None:
            return x
        kind, _, params, _, _ = entries[name]
        if name in made_on_chip:
            source = value(made_on_chip[name])
            if source is None or kind == "Dequantizer":
                return None
            chip_outputs.append(name)
            return chip_output(source, model.get_layer(name), kind, params)
        if kind == "InputData":
            return x
        return None if reads_chip_output(name) else unmapped(name)

    return value(added[-1][1]), len(chip_outputs)


# ---------------------------------------------------------------------------------
# Checking one model.


def _map(model, device, hw_only):
    """Maps; returns the exception raised (of any type), or None."""
    try:
        model._map(device, hw_only)
    except Exception as error:  # noqa: BLE001 - each exception is judged by its kind
        return error
    return None


def map_finding(kind, hw_only, unmapped_refusal):
    """The finding a map exception of `kind` makes, or None for an accepted refusal."""
    if not hw_only:
        # The chip takes what it can, the host computes the rest: only a host unable
        # to compute the model, unmapped too, refuses it.
        if unmapped_refusal is None:
            return "map(hw_only=False) failed although the unmapped forward runs"
        if kind != "host cannot compute a layer (Model: ...)":
            return "map(hw_only=False) failed otherwise than the unmapped forward refuses"
        return None
    if kind == "recording failure":
        return "recording failure with hw_only=True"
    return None if KINDS[kind] else "exception other than a refusal with hw_only=True"


def _check_runs(core, model, added, x, reference, unmapped_refusal, unmapped, where, counts, findings):
    """forward and predict after a map that succeeded."""
    for run in ("forward", "predict"):
        try:
            out = getattr(model, run)(x)
        except Exception as error:  # noqa: BLE001 - judged below
            text = _text(error)
            if not isinstance(error, REFUSALS):
                kind = "unexpected exception in mapped " + run
            elif unmapped_refusal is None:
                kind = "mapped %s refused although the unmapped forward runs" % run
            elif text != unmapped_refusal:
                kind = "mapped %s refused otherwise than the unmapped forward" % run
            else:
                counts["mapped %s refused as the unmapped forward" % run] += 1
                break
            findings.append((kind, "%s: %s" % (where, text)))
            break
        counts["mapped %s ran" % run] += 1
        expected_shape = reference.shape if reference is not None else (len(x), *model.output_shape)
        if out.shape != expected_shape:
            findings.append(("mapped output shape differs",
                             "%s %s: %s, unmapped %s" % (where, run, out.shape, expected_shape)))
        if run != "forward":
            continue
        expected, chip_outputs = documented_output(core, model, added, x, unmapped)
        if expected is None:
            counts["mapped forward not compared"] += 1
            continue
        counts["mapped forward compared (%s)" % ("with chip outputs" if chip_outputs else "host only")] += 1
        if not _same(out, expected):
            names = " ".join(sequence.name for sequence in model.sequences)
            findings.append(("mapped forward differs from the documented run", "%s: sequences %s" % (where, names)))


def check_model(core, devices, generation, entries, seed, index, counts, maps, outcomes):
    """Runs one model through add, the unmapped forward, both maps on every chip of its
    generation with a forward and a predict after each, and the save/load round trips.
    Counts into `counts`, `maps` (per chip and hw_only: [succeeded, raised]) and
    `outcomes` (per hw_only, kind of map outcome, blanked message and chip, joined by
    tabs); returns the findings as (kind, detail) pairs."""
    findings = []
    model, added = build(core, generation, entries, counts)
    x = sample_input(model, entries, (seed, index))
    reference, unmapped_refusal = _attempt("unmapped forward", model.forward, x)
    counts["unmapped forward refused" if unmapped_refusal else "unmapped forward ran"] += 1
    unmapped = UnmappedOutputs(core, generation, added, x, reference)
    with tempfile.TemporaryDirectory(prefix="velmo-fuzz-models-") as directory:
        _round_trip(core, model, reference, x, directory, "unmapped", counts, findings)
        for name, device_generation, device in devices:
            if device_generation != generation:
                continue
            for hw_only in (False, True):
                where = "%s hw_only=%s" % (name, hw_only)
                error = _map(model, device, hw_only)
                maps.setdefault(where, [0, 0])[error is not None] += 1
                if error is None:
                    outcomes["%s\tsucceeded\t\t%s" % (hw_only, name)] += 1
                    _check_runs(core, model, added, x, reference, unmapped_refusal, unmapped, where, counts,
                                findings)
                    _round_trip(core, model, reference, x, directory, where, counts, findings)
                    continue
                kind = map_exception_kind(error, added)
                outcomes["%s\t%s\t%s\t%s" % (hw_only, kind, blanked(_text(error)), name)] += 1
                finding = map_finding(kind, hw_only, unmapped_refusal)
                if finding:
                    findings.append((finding, "%s: %s" % (where, _text(error))))
                if model.sequences:
                    findings.append(("a failed map left the model mapped", "%s: %s" % (where, _text(error))))
    return findings


# ---------------------------------------------------------------------------------
# A case as Python, to reproduce it.


def as_python(generation, added, seed, index):
    """A snippet that rebuilds the layers a case added, its variables and its input."""
    lines = ["import sys", "sys.path.insert(0, 'scripts')", "import model_graphs as g",
             "core, devices = g.setup_devices()", "m = core.Model()"]
    for kind, name, params, inbound, variables in added:
        layer = "core.Layer(core.LayerParams(core.%s, %r), %r)" % (kind, params, name)
        links = "" if inbound is None else ", [m.get_layer(n) for n in %r]" % (inbound,)
        lines.append("m.add(%s%s)" % (layer, links))
        if variables is not None:
            lines.append("g.random_variables(m.get_layer(%r), %r, %d, %d)" % (name, params, generation, variables))
    lines.append("x = g.sample_input(m, %r, %r)" % (added[:1], (seed, index)))
    return "\n".join(lines)
