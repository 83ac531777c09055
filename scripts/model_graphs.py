"""Seeded random models for scripts/fuzz_models.py and its slice in the tests: layer
graphs of either generation (chains with fan-out, Add and Concatenate joining
far-apart layers, odd parameters) with random variables within their ranges, and the
checks each model goes through on the simulated chips of its generation.

A model is first a plain description (`describe`: a list of layer entries), so a case
can be printed as a Python snippet that rebuilds it (`as_python`)."""

from __future__ import annotations

import os
import random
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


def describe(seed, index, tame=None):
    """The description of case `index` of a run with `seed`: (generation, entries).
    `tame` forces the kind of model (by default half the models are tame)."""
    rng = random.Random(f"models:{seed}:{index}")
    generation = rng.choice([1, 2])
    tame_draw = rng.random() < 0.5
    d = Draw(rng, tame_draw if tame is None else tame)
    types = {(2, True): TAME_V2_TYPES, (2, False): V2_TYPES, (1, True): TAME_V1_TYPES, (1, False): V1_TYPES}
    entries = []
    kind, params = _input(d, generation)
    entries.append((kind, "in", params, None, rng.getrandbits(32) if kind != "InputData" else None))
    for i in range(rng.randint(1, 6 if d.tame else 9)):
        kind = _weighted(rng, types[generation, d.tame])
        params = _v2_layer(d, kind) if generation == 2 else _v1_layer(d, kind)
        names = [entry[1] for entry in entries]
        name = f"{kind[:4].lower()}{i}"
        if kind in ("Add", "Concatenate"):
            # The last layer and a far one: the farthest in half of the cases.
            other = names[0] if rng.random() < 0.5 else rng.choice(names)
            inbound = [names[-1], other] if rng.random() < 0.8 else [other, names[-1]]
        elif len(names) > 1 and rng.random() < 0.25:
            inbound = [rng.choice(names[:-1])]  # fan-out from an earlier layer
        else:
            inbound = None
        variables = rng.getrandbits(32) if d.chance(1.0, 0.9) else None
        entries.append((kind, name, params, inbound, variables))
    return generation, entries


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


def check_model(core, devices, generation, entries, seed, index, counts, maps):
    """Runs one model through add, the unmapped forward, both maps on every chip of its
    generation with a forward after each, and the save/load round trips. Counts into
    `counts` and `maps`; returns the findings as (kind, detail) pairs."""
    findings = []
    model, _ = build(core, generation, entries, counts)
    x = sample_input(model, entries, (seed, index))
    reference, refused = _attempt("unmapped forward", model.forward, x)
    counts["unmapped forward refused" if refused else "unmapped forward ran"] += 1
    with tempfile.TemporaryDirectory(prefix="velmo-fuzz-models-") as directory:
        _round_trip(core, model, reference, x, directory, "unmapped", counts, findings)
        for name, device_generation, device in devices:
            if device_generation != generation:
                continue
            for hw_only in (False, True):
                where = "%s hw_only=%s" % (name, hw_only)
                _, refused = _attempt("map " + where, model._map, device, hw_only)
                maps[where] = maps.get(where, [0, 0])
                maps[where][1 if refused else 0] += 1
                if refused:
                    continue
                software_only = all(s.backend == core.BackendType.Software for s in model.sequences)
                for run in ("forward", "predict"):
                    try:
                        out = getattr(model, run)(x)
                    except Exception as error:  # noqa: BLE001 - every refusal here is one
                        kind = "mapped %s refused" % run
                        if not isinstance(error, REFUSALS):
                            kind = "unexpected exception in mapped " + run
                        elif reference is None:
                            kind += " (the unmapped forward refuses too)"
                        findings.append((kind, "%s: %s" % (where, _text(error))))
                        break
                    counts["mapped %s ran" % run] += 1
                    expected = reference.shape if reference is not None else (len(x), *model.output_shape)
                    if out.shape != expected:
                        findings.append(("mapped output shape differs",
                                         "%s %s: %s, unmapped %s" % (where, run, out.shape, expected)))
                    if run == "forward" and software_only and not hw_only and reference is not None:
                        counts["software-only maps compared"] += 1
                        if not _same(out, reference):
                            findings.append(("software-only mapping differs from the unmapped forward", where))
                _round_trip(core, model, reference, x, directory, where, counts, findings)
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
