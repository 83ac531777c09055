"""Seeded random models for scripts/fuzz_models.py and its slice in the tests: layer
graphs of either generation (chains, branches from the input, fan-out, residual and
projection blocks, Add and Concatenate merging far-apart layers, dead ends, long
chains; odd parameters) with random variables within their ranges (model_variables.py)
and keys (model_keys.py), and the checks each model goes through on the simulated chips
of its generation: what each map may answer (map_answers.py), and the documented run
each mapped forward must give.

A model is first a plain description (`describe`: a list of layer entries), so a case
can be printed as a Python snippet that rebuilds it (`as_python`)."""

from __future__ import annotations

import collections
import ctypes
import os
import random
import tempfile

import numpy as np

# What each map may answer, and the kinds of its exceptions (map_exception_kind also
# read through this module by the tests).
from map_answers import (KINDS, REFUSALS, SAVE_MISSING_PARAMETER, TOO_LARGE, add_refusal_finding, blanked,
                         map_exception_kind)
# Variables within their ranges (set_extremes for the snippets that rebuild a case).
from model_variables import random_variables, set_extremes  # noqa: F401
# Filter counts, and the values of the keys the layer draws leave to their defaults.
from model_keys import FILTERS, TAME_FILTERS, V1_KINDS, draw_other_keys

# The simulated chips registered for the runs, with their generation. v2_no_sram is
# left out: device discovery drops it.
PRESETS = [("bench_v2", 2), ("bench_v2_nohrc", 2), ("duet_v1", 1), ("halvo_v2_soc", 1), ("halvo_v1_soc", 1),
           ("tz318_v1_flash", 1)]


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
# dead end leaves it where it was: nobody reads that layer. Branches are two or three
# chains of one or two layers reading the tip (a layer, not the input, unless the model
# has no other), the tip moving to the end of the last.
MOTIFS = [("layer", 40), ("fan-out", 10), ("branch from the input", 8), ("residual block", 8),
          ("projection block", 6), ("dead end", 6), ("branches", 8)]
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
        elif name == "branches":
            start = self.tip
            for _ in range(rng.choice([2, 2, 2, 3])):
                self.random_layer([start])
                if rng.random() < 0.5:
                    self.random_layer([self.tip])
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
    # Drawn last, so that the models drawn before stay as they were.
    if not d.tame:
        _oddities(rng, generation, graph)
    if "program larger than the device" not in graph.motifs:
        # From a stream of their own, for the same reason.
        draw_other_keys(random.Random(f"keys:{seed}:{index}"), generation, graph.entries, d.tame)
    return generation, graph.entries, sorted(set(graph.motifs))


# Odd models also lack a parameter, have shifts far past the chips' and, now and then,
# hold a dense layer whose program is larger than the device's memory (64 MiB): 2048
# inputs x 36000 units of 8 bits, 16384 x 2800 of 4 bits. That layer is a dead end, so
# that no forward computes its hundred million multiply-accumulates; a small dense
# layer reading the same input is the output.
ODDITIES = {"dropped parameter": 0.2, "far shifts": 0.2, "program larger than the device": 0.005}
LARGER_THAN_THE_DEVICE = {
    2: [dict(input_width=1, input_height=1, input_channels=2048, input_bits=8), "Dense1D",
        dict(units=36000, weights_bits=8, activation=1), dict(units=8, weights_bits=8, activation=1)],
    1: [dict(input_width=1, input_height=1, input_channels=16384, input_bits=4), "FullyConnected",
        dict(units=2800, weights_bits=4, activation=1, act_bits=4),
        dict(units=8, weights_bits=4, activation=1, act_bits=4)],
}


def _oddities(rng, generation, graph):
    draws = {name: rng.random() < chance for name, chance in ODDITIES.items()}
    if draws["program larger than the device"]:
        # The large layer keeps its default variables (zeros): random ones would take a
        # few hundred MiB more.
        first, dense, large, small = LARGER_THAN_THE_DEVICE[generation]
        graph.entries = [("InputData", "in", dict(first), None, None),
                         (dense, "dense", dict(large), ["in"], None),
                         (dense, "out", dict(small), ["in"], rng.getrandbits(32))]
        graph.motifs = ["program larger than the device", "dead end"]
        return
    if draws["dropped parameter"]:
        at = rng.randrange(len(graph.entries))
        params = graph.entries[at][2]
        if params:
            del params[rng.choice(sorted(params))]
            graph.motifs.append("dropped parameter")
    if draws["far shifts"]:
        seeded = [at for at, entry in enumerate(graph.entries) if entry[4] is not None]
        if seeded:
            at = rng.choice(seeded)
            kind, name, params, inbound, seed = graph.entries[at]
            graph.entries[at] = (kind, name, params, inbound, (seed, rng.getrandbits(32)))
            graph.motifs.append("far shifts")


# ---------------------------------------------------------------------------------
# Building and checking one model.


def build(core, generation, entries, counts):
    """Adds every layer it can (a refused add skips that layer, and the layers reading
    it); returns the model and the entries it holds. A refusal other than those `add`
    may give (map_answers.add_refusal_finding) raises a Finding."""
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
            finding = add_refusal_finding(refused, name, params, {entry[1] for entry in added})
            if finding:
                raise Finding(finding, "%s: %s" % (name, refused))
            counts["layers refused"] += 1
            counts["add refused\t" + blanked(refused)] += 1
            continue
        counts["layers added"] += 1
        added.append((kind, name, params, inbound, variables))
        if variables is not None:
            _attempt("setting variables", random_variables, model.get_layer(name), params, generation, variables)
    return model, added


def sample_input(model, entries, seed):
    first = entries[0]
    bits = first[2].get("input_bits", 8) if first[0] == "InputData" else 8
    bits = max(1, min(bits, 8))  # the input is of bytes, whatever bits the layer says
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
    """Equal element types, shapes and values (NaN equal to NaN: a Dequantizer scaling
    by NaN gives it wherever it runs)."""
    return a.dtype == b.dtype and a.shape == b.shape and np.array_equal(a, b, equal_nan=a.dtype.kind == "f")


def _round_trip(core, model, reference, x, directory, where, counts, findings):
    """save, Model(path), to_buffer and the loaded model's unmapped forward."""
    path = os.path.join(directory, "model.fbz")
    saved = model.to_buffer()
    counts["save/load round trips"] += 1
    _, refused = _attempt("save " + where, model.save, path)
    if refused:
        # A layer lacking a parameter its bit widths need cannot be read back: the save
        # says so, naming it.
        named = SAVE_MISSING_PARAMETER.fullmatch(refused)
        if named and named.group("layer") in [layer.name for layer in model.layers]:
            counts["saves refused naming a layer's missing parameter"] += 1
        else:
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
# The documented run of a mapped model: every layer reads its inbound layers' outputs
# (a layer without inbound layer, the model's input), whichever sequence made them. A
# hardware sequence reads its first layer's first inbound output and hands back its
# last layer's output, which the simulated chip makes per sample as (sum of the bytes
# read + flat index) mod 2^(output bits), uint8 when the layer has an activation and at
# most 8 output bits, else int32. Every other layer is computed on the host.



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
    # A layer keeps its output bits in a byte: 260 is 4.
    bits = params["output_bits"] % 256 if "output_bits" in params else _default_output_bits(layer, kind, params)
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
    refuses). `prepare(model)`, when given, changes a rebuilt model as the checked model
    was changed after its layers were added."""

    def __init__(self, core, generation, added, x, reference, prepare=None):
        self.core, self.generation, self.x, self.reference = core, generation, x, reference
        self.prepare = prepare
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
                if self.prepare is not None:
                    self.prepare(model)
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
            if "output_bits" not in params and kind in V1_KINDS and params.get("activation", 0) and \
                    "act_bits" not in params:
                return None  # the bits of a dropped parameter are the layer's to choose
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


def mapped_state(model):
    """What a map made: each sequence's name, backend, passes and program bytes."""
    return [(sequence.name, str(sequence.backend), [[layer.name for layer in one.layers] for one in sequence.passes],
             sequence.program) for sequence in model.sequences]


def map_twice(model, device, hw_only):
    """Maps twice, as a user mapping again would; returns the first map's exception (or
    None) and whether the second map answered otherwise (another text, other
    sequences or other program bytes)."""
    error = _map(model, device, hw_only)
    first = _text(error) if error is not None else mapped_state(model)
    again = _map(model, device, hw_only)
    second = _text(again) if again is not None else mapped_state(model)
    return error, first != second


def map_finding(kind, hw_only, unmapped_refusal):
    """The finding a map exception of `kind` makes, or None for an accepted refusal."""
    if not hw_only:
        # The chip takes what it can, the host computes the rest: only a host unable
        # to compute the model, unmapped too, refuses it.
        if unmapped_refusal is None:
            return "map(hw_only=False) failed although the unmapped forward runs"
        if kind not in ("host cannot compute a layer (Model: ...)", "output no tensor holds (Layer ...)"):
            return "map(hw_only=False) failed otherwise than the host's refusal"
        return None
    if kind == "recording failure":
        return "recording failure with hw_only=True"
    return None if KINDS[kind] else "exception other than a documented refusal with hw_only=True (%s)" % kind


def check_runs(core, model, added, x, reference, unmapped, where, counts, findings, runs=("forward", "predict")):
    """forward and predict (the `runs`) after a map that succeeded: map refuses what the
    host cannot compute, so only the program reader's refusal of a program larger than
    the device may refuse them."""
    for run in runs:
        try:
            out = getattr(model, run)(x)
        except Exception as error:  # noqa: BLE001 - judged below
            text = _text(error)
            message = text.partition(": ")[2]
            if not isinstance(error, REFUSALS):
                kind = "unexpected exception in mapped " + run
            elif isinstance(error, RuntimeError) and TOO_LARGE.fullmatch(message):
                counts["mapped %s refused: the program is larger than the device" % run] += 1
                break
            else:
                kind = "mapped %s refused after a map that succeeded" % run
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


_told_hooks = {}


def told_differences(core, model):
    """What the program of a mapped model tells the chip against the layers the host
    computes (the module's test hook): one text per difference."""
    hook = _told_hooks.get(core.__file__)
    if hook is None:
        hook = ctypes.PyDLL(core.__file__).velmo_py_test_told_differences
        hook.restype = ctypes.py_object
        hook.argtypes = [ctypes.py_object]
        _told_hooks[core.__file__] = hook
    return hook(model)


def check_told(core, model, where, counts, findings):
    """After a map that succeeded: every layer on the chip is told what the host computes."""
    differences = told_differences(core, model)
    counts["told-layer checks"] += 1
    for difference in differences:
        findings.append(("the chip is told another layer than the host computes", "%s: %s" % (where, difference)))


STALE = "Model: variable '%s' of layer '%s' was set after the model was mapped; map the model again"


def _other_values(values):
    """`values` with its first element changed, in the same dtype."""
    changed = values.copy()
    flat = changed.reshape(-1)
    if changed.dtype.kind == "f":
        flat[0] = 2.0 if flat[0] == 1.0 else 1.0  # a large float plus 1 is itself
    else:
        flat[0] ^= 1
    return changed


def check_variable_sets(model, x, hw_only, device, where, counts, findings):
    """After a map that succeeded, a variable set as users do: a flattened (or, for one
    dimension, (1, n)) array once, which the setter must refuse leaving the values as they
    were; then other values, with which a layer on the chip must refuse the run until the
    model is mapped again (a layer left to the host computes with them); then the old
    values back and a map again, which must give the program of the first map. One
    layer a map, drawn from `where`: a set marks its layer until the next map."""
    candidates = [(layer, name) for layer in model.layers for name in layer.variables.names
                  if layer.variables[name].size > 1]
    if not candidates:
        return
    try:
        output = model.forward(x)
    except Exception:  # noqa: BLE001 - a refused run is judged by check_runs
        return
    before = mapped_state(model)
    on_chip = {layer.name for sequence in model.sequences if sequence.backend != type(sequence.backend).Software
               for one in sequence.passes for layer in one.layers}
    layer, name = random.Random(where + str(len(before))).choice(candidates)
    variables = layer.variables
    values = variables[name]
    wrong = values.reshape(-1) if values.ndim > 1 else values.reshape(1, -1)
    detail = "%s: layer '%s' variable '%s'" % (where, layer.name, name)
    try:
        variables[name] = wrong
    except ValueError:
        counts["wrong variable shapes refused"] += 1
    else:
        findings.append(("a variable took a shape its layer cannot use", "%s took %s" % (detail, wrong.shape)))
    if not _same(variables[name], values):
        findings.append(("a refused variable set changed the variable", detail))
    variables[name] = _other_values(values)
    expected = STALE % (name, layer.name) if layer.name in on_chip else None
    try:
        model.forward(x)
        text = None
    except Exception as error:  # noqa: BLE001 - judged below
        text = _text(error)
    if expected is not None and text != "RuntimeError: " + expected:
        findings.append(("a run after a variable set did not refuse the stale program", "%s: %s" % (detail, text)))
    elif expected is None and text is not None:
        findings.append(("a run after a host layer's variable set was refused", "%s: %s" % (detail, text)))
    counts["variables set after a map (layer %s)" % ("on the chip" if expected else "left to the host")] += 1
    variables[name] = values
    again = _map(model, device, hw_only)
    if again is not None:
        findings.append(("a map again after a variable set back failed", "%s: %s" % (where, _text(again))))
    elif mapped_state(model) != before:
        findings.append(("a map again after a variable set back gave another program", where))
    elif not _same(model.forward(x), output):
        findings.append(("a run after a variable set back answered otherwise", where))


def check_maps(core, model, added, x, reference, unmapped_refusal, unmapped, chip, device, counts, findings,
               on_map=None, directory=None, runs=("forward", "predict")):
    """Maps on one chip with hw_only True and False, each twice, and runs the model after
    each map that succeeded (the `runs`, none when `x` is None; and saves and loads it,
    given a `directory`).
    `on_map(hw_only, kind, error)` hears each map's answer, `kind` "succeeded" or that
    of the exception (see KINDS); returns the maps' exceptions as {hw_only: error}."""
    names = {entry[1] for entry in added}
    errors = {}
    for hw_only in (True, False):
        where = "%s hw_only=%s" % (chip, hw_only)
        error, differs = map_twice(model, device, hw_only)
        errors[hw_only] = error
        counts["maps"] += 2
        if differs:
            findings.append(("the second map answered otherwise than the first", where))
        if error is None:
            if on_map:
                on_map(hw_only, "succeeded", None)
            check_told(core, model, where, counts, findings)
            if x is not None:
                check_runs(core, model, added, x, reference, unmapped, where, counts, findings, runs)
            if directory is not None:
                _round_trip(core, model, reference, x, directory, where, counts, findings)
            if x is not None and "forward" in runs:
                check_variable_sets(model, x, hw_only, device, where, counts, findings)
            continue
        kind = map_exception_kind(error, names, dict(PRESETS)[chip])
        if kind == "program larger than the device":
            counts["maps refused: the program is larger than the device"] += 1
        if on_map:
            on_map(hw_only, kind, error)
        finding = map_finding(kind, hw_only, unmapped_refusal)
        if finding:
            findings.append((finding, "%s: %s" % (where, _text(error))))
        if model.sequences:
            findings.append(("a failed map left the model mapped", "%s: %s" % (where, _text(error))))
    return errors


def check_model(core, devices, generation, entries, seed, index, counts, maps, outcomes):
    """Runs one model through add, the unmapped forward, both maps (each twice) on every
    chip of its generation with a forward and a predict after each, and the save/load
    round trips. Counts into `counts`, `maps` (per chip and hw_only: [succeeded,
    raised]) and `outcomes` (per hw_only, kind of map outcome, blanked message and chip,
    joined by tabs); returns the findings as (kind, detail) pairs."""
    findings = []
    model, added = build(core, generation, entries, counts)
    if not added:
        counts["models without a layer (the input's add refused)"] += 1
        return findings
    x = sample_input(model, entries, (seed, index))
    reference, unmapped_refusal = _attempt("unmapped forward", model.forward, x)
    counts["unmapped forward refused" if unmapped_refusal else "unmapped forward ran"] += 1
    unmapped = UnmappedOutputs(core, generation, added, x, reference)
    with tempfile.TemporaryDirectory(prefix="velmo-fuzz-models-") as directory:
        _round_trip(core, model, reference, x, directory, "unmapped", counts, findings)
        for name, device_generation, device in devices:
            if device_generation != generation:
                continue

            def on_map(hw_only, kind, error):
                maps.setdefault("%s hw_only=%s" % (name, hw_only), [0, 0])[error is not None] += 1
                text = "" if error is None else blanked(_text(error))
                outcomes["%s\t%s\t%s\t%s" % (hw_only, kind, text, name)] += 1

            check_maps(core, model, added, x, reference, unmapped_refusal, unmapped, name, device, counts, findings,
                       on_map, directory)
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
            lines.append("g.random_variables(m.get_layer(%r), %r, %d, %r)" % (name, params, generation, variables))
    lines.append("x = g.sample_input(m, %r, %r)" % (added[:1], (seed, index)))
    return "\n".join(lines)
