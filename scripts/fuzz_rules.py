#!/usr/bin/env python3
"""Fuzzes the agreement between the mapping rules, the layer recorders and the host's
forward.

Each case is a single layer or a small graph of one generation (a chain, a branch, an
Add or Concatenate merge; on the first generation also two or three branches reading
one layer) over the settings the rules of that generation accept, and a
little beyond them: bit widths, activations, kernels, strides, padding, pooling,
filters, units, input sizes, weight widths, variables at and past the edges of their
fields, a compiled learning layer; some cases drop one parameter of one layer, and
some set a variable of a layer to extremes of its element type (smallest and largest
integers; for floats the largest finite values, infinities and NaN; far shifts).

The case runs unmapped (one sample, when its layers make at most 20 million
multiply-accumulates), then is mapped on every simulated chip of its generation with
hw_only True and False, each map made twice: the second must answer as the first (the
same text, or the same sequences with the same program bytes). After a map that
succeeded the model runs forward and must give the documented run of the mapped model
(the simulated chip's answer for each hardware sequence, the host computing the rest),
or the program reader's refusal of a program larger than the device: map refuses what
the host cannot compute, so any other refusal of that run is a finding.

With hw_only=True a map must succeed or be refused by what is documented for it:

- a rule, "Error when mapping layer '<name>': ..." naming a layer of the model (or one
  of the few rule statuses that concern no single layer);
- the mapper, when the chip has too few NPs or a layer cannot be cut to fit, naming
  layers of the model;
- the pass builder's exact texts for the pass shapes it does not handle, each behind
  the name of the layer it stopped on (but for an alternate layer whose second reader
  lies outside its pass on the first generation, which hands such a layer's output out
  of its sequence: that text is a finding there);
- the documented "Model: ..." refusals of the run;
- a program larger than the device, "Error when mapping layer '<name>': Invalid
  program: it needs N bytes of device memory, the device has M", naming the layer of
  the model at which the program stops fitting (bare, the text is a finding);
- a layer of the model whose output no tensor holds, by its own "Layer '<name>': Tensor
  shape size <n> exceeds maximum shape size (4294967295)".

With hw_only=False a map must succeed, or be refused with "Model: layer '<name>' is left
to the host, which cannot compute it: ..." (or the layer's own text for an output no
tensor holds) when the unmapped forward refuses too.

A layer's add must take it or refuse it by a text naming it or a layer of the model it
reads ("Layer '<name>': ...", an output that would be empty among them), or, for a
layer lacking a parameter, with "LayerParams: no key '<key>'" for that parameter.

Anything else is a finding: a recording failure after the rules accepted ("Error when
programming layer ..."), a range check (IndexError), a text naming no layer ("LayerParams:
no key", "Variables: no variable", "Tensor shape size"), another "Model: ..." text or
exception type, a second map answering otherwise, a map that succeeded whose program
tells the chip another layer than the host computes (each register image read back and
compared with the layer, through the module's told-layer hook; one finding per
difference), a forward refused after a map that succeeded or differing from the
documented run, a crash (signal, sanitizer report, undefined
behaviour), a worker over the memory limit or a case past the hang limit.

Run on demand (not part of the normal test run):

    scripts/fuzz_rules.py                 # 6,000 cases
    scripts/fuzz_rules.py --cases 500     # a shorter run
    scripts/fuzz_rules.py --show 17       # case 17 as a Python snippet
    scripts/fuzz_rules.py --keep-logs     # keep the workers' logs of a clean run

It builds the extension module with AddressSanitizer and UBSan into build/fuzz (once),
runs worker processes against it with both sanitizer runtimes preloaded and a memory
limit on each worker, restarts a worker after a crash or hang, and prints the figures.
The test suite runs a small seeded slice in-process.
"""

from __future__ import annotations

import argparse
import collections
import random
import re
import sys

import numpy as np

import fuzz_workers
import map_answers
import model_graphs as graphs
import model_variables

# ---------------------------------------------------------------------------------
# How a map ended (what it may answer is in scripts/map_answers.py).

SUCCESS = "succeeded"
RULE = "refused by a rule"
MAPPER = "refused by the mapper"
ACCEPTED = "accepted exception"
# Keys of the outcomes beside the chips' and those above: the unmapped forward's
# refusals, and a chip's maps with hw_only=False.
UNMAPPED_REFUSED = "unmapped forward refused"
HOST_ALLOWED = " hw_only=False"
# Keys of what the cases reached: the parameters and variables of each layer type
# present, those dropped and those set to extremes of their element type.
PARAMETERS, DROPPED = "parameters set", "parameters dropped"
VARIABLES, EXTREMES = "variables present", "variables at extremes"


def blank(text):
    """A text with its names and numbers blanked, to group findings; field widths
    ("a 2-bit field", "in a 20 bits signed integer") stay."""
    return re.sub(r"'[^']*'|-?[0-9]+(?![0-9]|-bit field| bits)", "#", text)


# ---------------------------------------------------------------------------------
# Cases: seeded descriptions in the form of scripts/model_graphs.py (a list of layer
# entries), plus the variables pushed to their edges and the learning parameters.

CHIPS = {1: [name for name, generation in graphs.PRESETS if generation == 1],
         2: [name for name, generation in graphs.PRESETS if generation == 2]}
# The first generation refuses every merge layer: few of its cases have one.
SHAPES = {1: [("single", 40), ("chain", 25), ("branch", 15), ("fan-out", 15), ("merge", 5)],
          2: [("single", 40), ("chain", 25), ("branch", 15), ("merge", 20)]}
# Weight elements a case may allocate per layer (more for the units of a dense layer,
# so that a register's neuron count is reached), and elements of a layer's input or
# output.
MAX_WEIGHTS = 1 << 21
MAX_DENSE_WEIGHTS = 1 << 24
MAX_ELEMENTS = 1 << 22
# The forwards of a case run on one sample when its layers make at most this many
# multiply-accumulates: more take seconds under the sanitizers.
MAX_FORWARD_MACS = 20_000_000


class Draw:
    """Seeded choices: a usual value, or (rarely) one from beyond the rules."""

    def __init__(self, rng, rare):
        self.rng, self.rare = rng, rare

    def pick(self, usual, beyond=()):
        if beyond and self.rng.random() < self.rare:
            return self.rng.choice(list(beyond))
        return self.rng.choice(list(usual))

    def chance(self, p):
        return self.rng.random() < p


# Cases dropping one parameter of one of their layers, and the chance of each layer to
# get one of its variables set to extremes of its element type.
DROP_CHANCE = 0.15
EXTREMES_CHANCE = 0.1
EDGE_SIZES = [32, 33, 64, 100, 255, 256, 257, 384, 385, 1023, 1024, 1025, 2047, 2048, 2049, 4096, 4097]
EDGE_COUNTS = [127, 128, 255, 256, 257, 511, 512, 513, 1023, 1024, 2040, 2041, 2047, 2048, 2049, 4096, 65535,
               65536, 131071, 131072]


def _extent(d):
    return d.pick(list(range(1, 41)) + [8, 16, 32], EDGE_SIZES)


def _count(d, usual=(1, 2, 3, 4, 7, 8, 16, 24, 32, 48, 64, 100)):
    return d.pick(usual, EDGE_COUNTS)


def _input_data(d, generation):
    bits = d.pick([1, 2, 4] if generation == 1 else [8, 8, 8, 4], [0, 1, 2, 3, 4, 8, 16, 32])
    width, height = _extent(d), _extent(d)
    channels = min(_count(d, (1, 2, 3, 4, 8, 16, 32)), max(1, MAX_ELEMENTS // (width * height)))
    p = dict(input_width=width, input_height=height, input_channels=channels, input_bits=bits)
    if d.chance(0.05):
        p["input_signed"] = 1
    return "InputData", p


def _same(d, value, beyond):
    """`value` again (a height equal to the width, a stride y equal to x), or rarely
    another."""
    return d.pick([value], beyond)


def _v1_pooling(d, p, kinds=(0, 0, 0, 0, 1, 2), max_sizes=(1, 2, 2)):
    kind = d.pick(kinds, [1, 2, 3, -1])
    p["pool_type"] = kind
    if kind == 1:
        size = d.pick(max_sizes, [0, 3, 4, 5])
        stride = d.pick([size], [-1, 0, 1, 2, 3, 4, 200])
        p.update(pooling_width=size, pooling_height=_same(d, size, [1, 2, 3]), pooling_stride_x=stride,
                 pooling_stride_y=_same(d, stride, [-1, 1, 2, 3]))
    elif kind == 2:
        p["pooling_width"] = p["pooling_height"] = d.pick([-1], [1, 2, 3])


def _v1_activation(d, p, usual=(1, 1, 1, 0)):
    p["activation"] = d.pick(usual, [0, 1, 2, -1])
    if p["activation"] != 0 or d.chance(0.5):
        p["act_bits"] = d.pick([1, 2, 4], [0, 3, 5, 8, 16, -1])


def _v1_layer(d, kind):
    p = {}
    if kind in ("Convolutional", "SeparableConvolutional"):
        separable = kind == "SeparableConvolutional"
        kernel = d.pick([3, 3, 5, 7] + ([] if separable else [1, 1]), [1, 2, 4, 9, 11])
        stride = d.pick([1, 1, 2] if kernel == 3 else [1], [0, 2, 3])
        p.update(filters=_count(d), kernel_width=kernel, kernel_height=_same(d, kernel, [1, 3, 5]), stride_x=stride,
                 stride_y=_same(d, stride, [1, 2]), padding=d.pick([1], [0]),
                 weights_bits=d.pick([2, 4] if separable else [1, 2, 4], [0, 1, 3, 8]))
        _v1_pooling(d, p)
        _v1_activation(d, p)
    elif kind == "FullyConnected":
        p.update(units=_count(d), weights_bits=d.pick([1, 2, 4], [0, 3, 5, 8]))
        _v1_activation(d, p)
    elif kind == "Add" and d.chance(0.3):
        p["output_bits"] = d.pick([8], [4, 16])
    return p


def _v1_input_conv(d):
    kernel = d.pick([3, 5, 7], [1, 4, 9])
    stride = d.pick([1, 2, 3], [0, 4])
    p = dict(input_width=d.pick(range(5, 65), [1, 4, 256, 257, 1000]),
             input_height=d.pick(range(5, 65), [1, 4, 256, 257, 300]), input_channels=d.pick([1, 3], [2, 4]),
             kernel_width=kernel, kernel_height=_same(d, kernel, [3, 5]), stride_x=stride,
             stride_y=_same(d, stride, [1, 2]), padding=d.pick([1, 1, 0], [2]),
             filters=d.pick([1, 8, 16, 32, 64, 96], [65, 97, 192, 193, 512, 513]), weights_bits=8,
             padding_value=d.pick([0, 1, 128, 255], [256, -1]))
    _v1_pooling(d, p, kinds=(0, 0, 1), max_sizes=(1, 2))
    _v1_activation(d, p, usual=(1,))
    return "InputConvolutional", p


def _v2_pooling(d, p, with_stride):
    kind = d.pick([0, 0, 0, 1, 2] if not with_stride else [0, 0, 1], [2, 3])
    p["pool_type"] = kind
    if kind == 1:
        p["pool_size"] = d.pick([2, 2, 3] if with_stride else [2, 2, 1], [0, 1, 3, 4])
    elif kind == 2:
        p["pool_size"] = d.pick([-1], [1, 2])
    elif with_stride or not d.chance(d.rare):
        p["pool_size"] = 1
    if with_stride:
        p["pool_stride"] = d.pick([2], [0, 1, 3, 4, 8])
    if with_stride and d.chance(d.rare):
        del p["pool_size"]


def _v2_activation(d, p, usual=(1, 1, 1, 0, 2)):
    p["activation"] = d.pick(usual, [0, 1, 2, 3])
    if p["activation"] == 0:
        p["output_bits"] = d.pick([8, 28, 32], [1, 4, 16])
    elif d.chance(0.4):
        p["output_bits"] = d.pick([8, 8, 8, 4], [1, 2, 16, 32])


def _v2_layer(d, kind):
    p = {}
    if kind in ("Conv2D", "DepthwiseConv2D"):
        kernel = d.pick([3, 3, 5, 7] + ([1, 1] if kind == "Conv2D" else []), [1, 2, 4, 9])
        p.update(kernel_size=kernel, kernel_stride=d.pick([1, 1, 2], [0, 3]), padding=d.pick([1], [0]),
                 weights_bits=d.pick([8, 8, 4], [1, 2, 16]))
        if kind == "Conv2D" or d.chance(0.1):
            p["filters"] = _count(d)
        _v2_pooling(d, p, False)
        if p["kernel_stride"] > 1 and not d.chance(d.rare):
            p["pool_type"] = 0
        _v2_activation(d, p)
    elif kind in ("Conv2DTranspose", "DepthwiseConv2DTranspose"):
        p.update(kernel_size=d.pick([3, 4], [1, 2, 5]), kernel_stride=d.pick([2, 1], [3]),
                 weights_bits=d.pick([8], [4]), padding=1)
        if kind == "Conv2DTranspose":
            p["filters"] = _count(d)
        _v2_activation(d, p)
    elif kind in ("BufferTempConv", "DepthwiseBufferTempConv"):
        p.update(fifo_size=d.pick(range(1, 17), [0, 17, 64]), weights_bits=d.pick([8], [4]))
        if kind == "BufferTempConv":
            p["filters"] = _count(d)
        _v2_activation(d, p, usual=(1, 0))
    elif kind == "StatefulRecurrentLegacy":
        p.update(stateful_channels=d.pick([1, 16, 64, 256], [257]), out_channels=d.pick([1, 16, 64, 256], [257]),
                 subsample_ratio=d.pick([1, 4, 16, 32, 64, 128], [2, 3]))
    elif kind == "Dense1D":
        p.update(units=_count(d), weights_bits=d.pick([8, 8, 4], [2, 1]))
        _v2_activation(d, p, usual=(1, 1, 0))
    elif kind == "Add" and d.chance(0.3):
        p["output_bits"] = d.pick([8], [4, 16])
    elif kind == "Dense2D":
        p["units"] = _count(d)
    return p


def _v2_input_conv(d):
    kernel = d.pick([3, 4, 5, 7], [1, 2, 9])
    p = dict(input_width=d.pick(range(5, 65), [1, 4, 384, 385, 1000]),
             input_height=d.pick(range(5, 65), [1, 4, 384, 385]), input_channels=d.pick([1, 3], [2, 4]),
             kernel_size=kernel, kernel_stride=d.pick([1, 2, 3], [0, 4, 7, 8]), padding=d.pick([1, 0], [2]),
             filters=d.pick([1, 8, 16, 32, 64], [256, 512, 513]), weights_bits=d.pick([8], [4]))
    _v2_pooling(d, p, True)
    _v2_activation(d, p, usual=(1, 1, 2))
    # The HRC rules read "output_bits" from the parameters.
    p.setdefault("output_bits", 8)
    return "InputConv2D", p


V1_LAYERS = [("Convolutional", 50), ("SeparableConvolutional", 20), ("FullyConnected", 25)]
V2_LAYERS = [("Conv2D", 30), ("DepthwiseConv2D", 15), ("Dense1D", 15), ("Conv2DTranspose", 5),
             ("DepthwiseConv2DTranspose", 4), ("BufferTempConv", 5), ("DepthwiseBufferTempConv", 4),
             ("StatefulRecurrentLegacy", 2), ("Dequantizer", 2), ("Dense2D", 1), ("ExtractToken", 1)]


def _weighted(rng, table):
    return rng.choices([name for name, _ in table], [weight for _, weight in table])[0]


def _first(d, generation):
    if d.chance(0.25):
        return _v1_input_conv(d) if generation == 1 else _v2_input_conv(d)
    return _input_data(d, generation)


def _bounded(params, shape):
    """Keeps a layer's weights within MAX_WEIGHTS elements (fewer filters or units),
    `shape` being (at least) the size of its input."""
    width, height, channels = shape
    kernel = params.get("kernel_width", params.get("kernel_size", 1))
    per_output = channels * max(1, kernel) ** 2 * max(1, params.get("fifo_size", 1))
    if "units" in params:
        per_output = width * height * channels
    for key, most in (("filters", MAX_WEIGHTS), ("units", MAX_DENSE_WEIGHTS)):
        if key in params and params[key] * per_output > most:
            params[key] = max(1, most // per_output)
    return params


def _output_bound(kind, params, shapes):
    """An upper bound of a layer's output size from those of its inputs; a layer with
    filters or units gets fewer when the output would exceed MAX_ELEMENTS."""
    width, height, channels = shapes[0]
    if kind == "Dense2D":
        params["units"] = min(params["units"], max(1, MAX_ELEMENTS // (width * height)))
        return width, height, params["units"]
    if "units" in params:
        return 1, 1, params["units"]
    if kind == "Concatenate":
        return width, height, sum(shape[2] for shape in shapes)
    stride = params.get("kernel_stride", 1) if "Transpose" in kind else 1
    # A depthwise layer keeps its channels, whatever "filters" says.
    key = next((k for k in ("filters", "out_channels") if k in params and not kind.startswith("Depthwise")), None)
    if key is not None:
        params[key] = min(params[key], max(1, MAX_ELEMENTS // (width * stride * height * stride)))
    return width * stride, height * stride, params.get(key, channels)


def describe(seed, index):
    """Case `index` of a run with `seed`: a dict with the generation, the shape, the
    layer entries (as scripts/model_graphs.py reads them), the layers whose variables
    are pushed to their edges, the learning parameters (or None) and the standard
    convolutions given a weight at the edge of their codes."""
    rng = random.Random(f"rules:{seed}:{index}")
    generation = rng.choice([1, 2])
    shape = _weighted(rng, SHAPES[generation])
    d = Draw(rng, rng.choice([0.0, 0.02, 0.05, 0.15]))
    layers = V1_LAYERS if generation == 1 else V2_LAYERS
    make = _v1_layer if generation == 1 else _v2_layer

    first_kind, first_params = _first(d, generation)
    entries = [(first_kind, "in", first_params, None, rng.getrandbits(32))]
    shapes = {"in": (first_params["input_width"], first_params["input_height"],
                     first_params.get("filters", first_params["input_channels"]))}

    def add(kind, inbound):
        name = "%s%d" % (kind[:4].lower(), len(entries))
        inputs = [shapes[n] for n in inbound]
        params = _bounded(make(d, kind), inputs[0])
        shapes[name] = _output_bound(kind, params, inputs)
        entries.append((kind, name, params, inbound, rng.getrandbits(32)))
        return name

    count = {"single": 1, "chain": rng.randint(2, 4), "branch": 3, "fan-out": 1, "merge": 2}[shape]
    if shape == "single" and first_kind != "InputData" and d.chance(0.3):
        count = 0
    names = ["in"]
    for _ in range(count):
        names.append(add(_weighted(rng, layers), [names[-1]]))
    if shape == "branch":
        # The third layer reads the first layer or the input instead of the second.
        entries.pop()
        names[-1] = add(_weighted(rng, layers), [rng.choice(names[:2])])
    elif shape == "fan-out":
        # Two or three branches of one or two layers read the first layer.
        start = names[-1]
        for _ in range(rng.choice([2, 2, 3])):
            names.append(add(_weighted(rng, layers), [start]))
            if rng.random() < 0.5:
                names.append(add(_weighted(rng, layers), [names[-1]]))
    elif shape == "merge":
        merge = rng.choice(["Add", "Concatenate"])
        if d.chance(0.5):
            other = add(_weighted(rng, layers), [names[1]])  # two branches from the first layer
            inbound = [names[-1], other]
        else:
            inbound = [names[-1], rng.choice(names[:-1])]  # a skip over the last layer
        names.append(add(merge, inbound))
        if d.chance(0.7):
            names.append(add(_weighted(rng, layers), [names[-1]]))

    stretched = [(entry[1], rng.getrandbits(32)) for entry in entries if d.chance(d.rare)]
    learning = None
    if generation == 1 and entries[-1][0] == "FullyConnected" and d.chance(0.3):
        units = entries[-1][2]["units"]
        learning = dict(num_weights=d.pick([1, 2, 4, 8], [0, 65536]),
                        num_classes=d.pick([1, 1, 2, max(1, units // 2), units], [0, units + 1, 1024]),
                        initial_plasticity=d.pick([1.0, 0.5], [0.0, 2.0, -1.0]),
                        learning_competition=d.pick([0.0, 0.25, 0.5, 1.0], [1.5, -1.0]),
                        min_plasticity=d.pick([0.1, 0.0, 0.5], [1.5, -0.5, 1e6]),
                        plasticity_decay=d.pick([0.25, 0.5, 1.0], [2.0, -1.0, 1e6]))
        entries[-1][2]["weights_bits"] = d.pick([1], [2, 4])
        if d.chance(1 - d.rare):
            # Exactly num_weights connections per neuron, as the learning rule wants.
            stretched.append((entries[-1][1], -1 - rng.getrandbits(16)))
    # Drawn last, so that the cases drawn before stay as they were.
    coded = [(entry[1], entry[2]["weights_bits"], rng.getrandbits(32)) for entry in entries
             if entry[0] == "Convolutional" and d.chance(0.15)]
    # Drawn after those, for the same reason: a parameter dropped, variables at the
    # extremes of their element types.
    dropped = None
    if rng.random() < DROP_CHANCE:
        kind, name, params, _, _ = rng.choice(entries)
        if params:
            dropped = (name, rng.choice(sorted(params)))
            del params[dropped[1]]
    extremes = [(entry[1], rng.getrandbits(32)) for entry in entries if rng.random() < EXTREMES_CHANCE]
    # The keys a layer reads that the draws above leave out, from a stream of their own.
    graphs.draw_other_keys(random.Random(f"rules-keys:{seed}:{index}"), generation, entries, d.rare == 0.0)
    if dropped is not None:
        next(entry[2] for entry in entries if entry[1] == dropped[0]).pop(dropped[1], None)
    return {"generation": generation, "shape": shape, "entries": entries, "stretched": stretched,
            "learning": learning, "coded": coded, "dropped": dropped, "extremes": extremes}


# ---------------------------------------------------------------------------------
# Variables at and past the edges of their fields.


def _edges(dtype):
    if np.issubdtype(dtype, np.integer):
        return model_variables.type_extremes(dtype)
    return [-1.0, 0.0, 65535.9, 65536.0, 1048576.0, 1e9]


EDGE_VALUES = {
    # Past the range of each weight width, and negative 1-bit weights.
    "weights": [-9, -8, -3, -2, -1, 1, 2, 7, 8],
    "weights_pw": [-9, -8, -3, -2, -1, 1, 2, 7, 8],
    "threshold": [-524289, -524288, 524287, 524288, 8388607, 8388608, 1 << 30],
    "act_step": [0.0, -1.0, 65535.9, 65536.0, 1048575.9, 1048576.0, 1e7],
    "threshold_learning": [-1, 524287, 524288],
    "thswap": [-1, 65535, 65536],
}

# The weights of a first-generation standard convolution are codes of its width: a "+"
# and a "-" plane for 1 and 2 bits (the "-" plane of 1-bit weights only with 1x1
# kernels), sign and magnitude for 4 bits. The values at and just past what they hold.
CODE_EDGES = {1: [-1, 1, 2], 2: [-2, -1, 1, 2], 4: [-8, -7, 7, 8]}


def place_code_edge(layer, bits, seed):
    """Sets one weight of a standard convolution (seeded) to a value at or just past
    those the codes of its width hold."""
    rng = np.random.default_rng(seed)
    value = np.array(layer.variables["weights"])
    if value.size == 0:
        return
    value.reshape(-1)[rng.integers(value.size)] = rng.choice(CODE_EDGES.get(bits, [-8, 8]))
    layer.variables["weights"] = value


def stretch_variables(layer, seed, num_weights=None):
    """Pushes a few values of each of the layer's variables to the edges of their
    fields or of their element types (seeded); with `num_weights` it instead gives a
    learning layer exactly that many non-zero weights per neuron."""
    variables = layer.variables
    rng = np.random.default_rng(abs(seed))
    if num_weights is not None:
        # Python sees the weights as (inputs, neurons).
        weights = variables["weights"]
        inputs, neurons = weights.shape
        value = np.zeros(weights.shape, weights.dtype)
        picker = random.Random(seed)
        for neuron in range(neurons):
            value[picker.sample(range(inputs), min(num_weights, inputs)), neuron] = 1
        variables["weights"] = value
        return
    for name in variables.names:
        value = np.array(variables[name])
        if value.size == 0 or rng.random() < 0.5:
            continue
        edges = EDGE_VALUES.get(name, []) + _edges(value.dtype)
        flat = value.reshape(-1)
        if rng.random() < 0.2:
            flat[:] = 0
        for at in rng.choice(flat.size, min(flat.size, 3), replace=False):
            flat[at] = np.array(rng.choice(edges)).astype(value.dtype)
        variables[name] = value


# ---------------------------------------------------------------------------------
# Worker: builds each case, runs it unmapped, maps it on every chip of its generation
# and runs it after each map that succeeded.


def _text(error):
    return "%s: %s" % (type(error).__name__, " ".join(str(error).split()))


def _learning_count(case, seed):
    """The non-zero weights per neuron a negative stretch seed stands for."""
    return case["learning"]["num_weights"] if seed < 0 else None


def _kind(case, name):
    return next(entry[0] for entry in case["entries"] if entry[1] == name)


def change_variables(model, case, counts, reached):
    """Changes the variables of the case's layers held by `model`: pushed to the edges
    of their fields, a standard weight at the edge of its codes, a variable at the
    extremes of its element type (counted into `reached`)."""
    names = {layer.name for layer in model.layers}
    for name, seed in case["stretched"]:
        if name in names:
            try:
                stretch_variables(model.get_layer(name), seed, _learning_count(case, seed))
            except (ValueError, RuntimeError):
                counts["stretched variables refused"] += 1
    for name, bits, seed in case["coded"]:
        if name in names:
            place_code_edge(model.get_layer(name), bits, seed)
            counts["standard weights at a code edge"] += 1
    for name, seed in case["extremes"]:
        if name in names:
            try:
                variable = model_variables.set_extremes(model.get_layer(name), seed)
                if variable is not None:
                    counts["variables at the extremes of their element type"] += 1
                    reached[EXTREMES][_kind(case, name) + "." + variable] += 1
            except (ValueError, RuntimeError):
                counts["extreme variables refused"] += 1


def build_case(core, case, counts, reached):
    """The model of a case (layers whose add is refused are left out), with its
    variables changed and its learning compiled. Counts into `reached` the parameters
    and variables its layers have, the one dropped and those set to extremes (as
    "<layer type>.<name>")."""
    model, added = graphs.build(core, case["generation"], case["entries"], counts)
    for kind, name, params, _, _ in case["entries"]:
        reached[PARAMETERS].update(kind + "." + key for key in params)
    for kind, name, _, _, _ in added:
        reached[VARIABLES].update(kind + "." + variable for variable in model.get_layer(name).variables.names)
    if case["dropped"] is not None:
        name, key = case["dropped"]
        reached[PARAMETERS][_kind(case, name) + "." + key] += 1
        reached[DROPPED][_kind(case, name) + "." + key] += 1
    if case["learning"] is not None and added and added[-1][1] == case["entries"][-1][1]:
        try:
            model.compile(core.VelmoUnsupervised(**case["learning"]))
            counts["learning layers compiled"] += 1
        except (ValueError, RuntimeError):
            counts["learning compile refused"] += 1
    change_variables(model, case, counts, reached)
    if case["dropped"] is not None:
        counts["layers added without a parameter" if case["dropped"][0] in {e[1] for e in added} else
               "layers refused without a parameter"] += 1
    return model, added


def _outcome(kind, error):
    """The outcome of a map with hw_only=True for the figures (None for a finding) and
    the text it is counted under."""
    if kind == "succeeded":
        return SUCCESS, ""
    message = " ".join(str(error).split())
    if kind == "rule refusal":
        return RULE, blank(message[map_answers.RULE.match(message).end():])
    if kind == "rule status naming no layer":
        return RULE, blank(message)
    if kind == "mapping refusal":
        return MAPPER, blank(message)
    if map_answers.KINDS[kind]:
        return ACCEPTED, kind
    return None, kind


def _macs(model):
    try:
        return sum(layer.macs for layer in model.layers)
    except (ValueError, RuntimeError):
        return float("inf")


def check_case(core, devices, case, seed, index, counts, outcomes):
    """Runs a case unmapped, maps it with hw_only True and False (each twice) on every
    chip of its generation and runs it after each map that succeeded; counts outcomes
    into `outcomes` (per chip and outcome, and per outcome the texts) and returns the
    findings."""
    reached = {key: collections.Counter() for key in (PARAMETERS, DROPPED, VARIABLES, EXTREMES)}
    model, added = build_case(core, case, counts, reached)
    outcomes.update(reached)
    findings = []
    x, reference, unmapped_refusal = None, None, "not run"
    if not added:
        counts["cases without a layer (the first add refused)"] += 1
    elif _macs(model) <= MAX_FORWARD_MACS:
        x = graphs.sample_input(model, added, (seed, index))[:1]
        reference, unmapped_refusal = graphs._attempt("unmapped forward", model.forward, x)
        if unmapped_refusal is None:
            counts["unmapped forward ran"] += 1
        else:
            counts["unmapped forward refused"] += 1
            outcomes.setdefault(UNMAPPED_REFUSED, collections.Counter())[blank(unmapped_refusal)] += 1
    else:
        counts["forwards not run (too many MACs)"] += 1
    unmapped = graphs.UnmappedOutputs(core, case["generation"], added, x, reference,
                                      lambda part: change_variables(part, case, collections.Counter(),
                                                                    collections.defaultdict(collections.Counter)))
    # The compiled learning layer, whose place after each map that succeeded is counted.
    learning = added[-1][1] if added and model.learning is not None else None
    for chip, generation, device in devices:
        if generation != case["generation"]:
            continue

        def on_map(hw_only, kind, error):
            if kind == "succeeded" and learning is not None:
                where = "on the chip" if model.get_layer(learning).mapping is not None else "on the host"
                counts["learning layers %s (hw_only=%s)" % (where, hw_only)] += 1
            if hw_only:
                outcome, text = _outcome(kind, error)
                outcomes.setdefault(chip, collections.Counter())[outcome or "finding"] += 1
                if outcome not in (None, SUCCESS):
                    outcomes.setdefault(outcome, collections.Counter())[text] += 1
            else:
                accepted = kind == "succeeded" or graphs.map_finding(kind, False, unmapped_refusal) is None
                shown = kind if accepted else "finding"
                outcomes.setdefault(chip + HOST_ALLOWED, collections.Counter())[shown] += 1

        graphs.check_maps(core, model, added, x, reference, unmapped_refusal, unmapped, chip, device, counts,
                          findings, on_map, runs=("forward",))
    return [(kind, detail[:400]) for kind, detail in findings]


def run_cases(start, stop, seed, report):
    """Runs cases [start, stop) in this process; `report(index, result)` is told "start"
    before each case and its result (a dict) after it."""
    core, devices = graphs.setup_devices()
    for index in range(start, stop):
        report(index, "start")
        case = describe(seed, index)
        counts, outcomes = collections.Counter(), {}
        try:
            findings = check_case(core, devices, case, seed, index, counts, outcomes)
        except graphs.Finding as finding:
            findings = [(finding.kind, finding.detail)]
        report(index, {"generation": case["generation"], "shape": case["shape"], "counts": dict(counts),
                       "outcomes": {k: dict(v) for k, v in outcomes.items()}, "findings": findings})


def as_python(seed, index):
    """Case `index` as a Python snippet that rebuilds its model, runs it and maps it."""
    core, _ = graphs.setup_devices()
    case = describe(seed, index)
    model, added = graphs.build(core, case["generation"], case["entries"], collections.Counter())
    lines = [graphs.as_python(case["generation"], added, seed, index).replace(
        "import model_graphs as g", "import model_graphs as g, fuzz_rules as r")]
    names = {entry[1] for entry in added}
    if case["learning"] is not None and added and added[-1][1] == case["entries"][-1][1]:
        lines.append("m.compile(core.VelmoUnsupervised(**%r))" % (case["learning"],))
    lines += ["r.stretch_variables(m.get_layer(%r), %d, %r)" % (name, s, _learning_count(case, s))
              for name, s in case["stretched"] if name in names]
    lines += ["r.place_code_edge(m.get_layer(%r), %d, %d)" % (name, bits, s) for name, bits, s in case["coded"]
              if name in names]
    lines += ["g.set_extremes(m.get_layer(%r), %d)" % (name, s) for name, s in case["extremes"] if name in names]
    lines.append("x = x[:1]  # one sample")
    if case["dropped"] is not None:
        lines.insert(1, "# layer %r lacks its parameter %r" % case["dropped"])
    lines.append("m.forward(x)")
    lines.append("for chip, generation, device in devices:")
    lines.append("    if generation == %d:  # %s" % (case["generation"], ", ".join(CHIPS[case["generation"]])))
    lines.append("        m._map(device, True)")
    lines.append("        m._map(device, False)")
    return "\n".join(lines)


# ---------------------------------------------------------------------------------
# Supervisor: sanitized module, worker processes, hang and memory limits.


class Figures:
    def __init__(self):
        self.cases = collections.Counter()
        self.counts = collections.Counter()
        self.outcomes = collections.defaultdict(collections.Counter)
        self.findings = collections.defaultdict(collections.Counter)  # kind -> blanked text -> maps
        self.first = {}  # (kind, blanked text) -> (case, detail)
        self.cases_with_findings = set()

    def add_result(self, index, result):
        self.cases["v%d %s" % (result["generation"], result["shape"])] += 1
        self.counts.update(result["counts"])
        for key, counter in result["outcomes"].items():
            self.outcomes[key].update(counter)
        for kind, detail in result["findings"]:
            self.add_finding(index, kind, [detail])

    def add_finding(self, index, kind, detail):
        self.cases_with_findings.add(index)
        text = blank(re.sub(r"^[a-z0-9_]+( hw_only=\w+)?: ", "", detail[0] if detail else ""))
        self.findings[kind][text] += 1
        self.first.setdefault((kind, text), (index, detail[0] if detail else ""))

    def print(self, args, elapsed, slowest):
        print("cases: %d (seed %d) in %.0f s: %s" % (sum(self.cases.values()), args.seed, elapsed,
                                                      ", ".join("%s %d" % kv for kv in sorted(self.cases.items()))))
        print("layers: %d added, %d refused by add, %d skipped (an inbound layer was refused); learning "
              "layers: %d compiled, %d refused" % (self.counts["layers added"], self.counts["layers refused"],
                                                    self.counts["layers skipped"],
                                                    self.counts["learning layers compiled"],
                                                    self.counts["learning compile refused"]))
        c = self.counts
        print("standard convolutions with a weight at or past the edge of its codes: %d; variables at the extremes "
              "of their element type: %d (%d refused)" % (c["standard weights at a code edge"],
                                                        c["variables at the extremes of their element type"],
                                                        c["extreme variables refused"]))
        print("layers without a parameter: %d added, %d refused by add" % (
            c["layers added without a parameter"], c["layers refused without a parameter"]))
        for present, reached, what in ((PARAMETERS, DROPPED, "parameters dropped"),
                                       (VARIABLES, EXTREMES, "variables at the extremes of their element type")):
            missed = sorted(set(self.outcomes[present]) - set(self.outcomes[reached]))
            print("%s: %d of the %d (layer type, name) pairs the cases hold%s" % (
                what, len(self.outcomes[reached]), len(self.outcomes[present]),
                "; not reached: " + ", ".join(missed[:40]) + (" ..." if len(missed) > 40 else "") if missed else ""))
        print("unmapped forward: %d ran, %d refused, %d not run (too many multiply-accumulates)" % (
            c["unmapped forward ran"], c["unmapped forward refused"], c["forwards not run (too many MACs)"]))
        for text, n in self.outcomes[UNMAPPED_REFUSED].most_common(args.rules_shown):
            print("  %6d x %s" % (n, text[:200]))
        print("maps: %d (hw_only True and False, each twice on every chip of the case's generation)" % c["maps"])
        print("told-layer checks (after each map that succeeded, every layer on the chip read back from its "
              "registers): %d" % c["told-layer checks"])
        print("learning layers after the first maps that succeeded: hw_only=True %d on the chip; hw_only=False %d "
              "on the chip, %d on the host" % (c["learning layers on the chip (hw_only=True)"],
                                                c["learning layers on the chip (hw_only=False)"],
                                                c["learning layers on the host (hw_only=False)"]))
        print("after a map: forward %d ran, %d refused for a program larger than the device; forwards compared "
              "with the documented run: %d with chip outputs, %d computed by the host only, %d not compared" % (
                  c["mapped forward ran"], c["mapped forward refused: the program is larger than the device"],
                  c["mapped forward compared (with chip outputs)"], c["mapped forward compared (host only)"],
                  c["mapped forward not compared"]))
        allowed = collections.Counter()
        for chip in CHIPS[1] + CHIPS[2]:
            allowed.update(self.outcomes.get(chip + HOST_ALLOWED, {}))
        print("first maps with hw_only=False: " + ", ".join("%s %d" % kv for kv in allowed.most_common()))
        print("first maps with hw_only=True:")
        outcomes = (SUCCESS, RULE, MAPPER, ACCEPTED, "finding")
        print("  %-16s %s" % ("chip", " / ".join(outcomes)))
        total = collections.Counter()
        for chip in CHIPS[1] + CHIPS[2]:
            if chip in self.outcomes:
                total.update(self.outcomes[chip])
                print("  %-16s %s" % (chip, " / ".join(str(self.outcomes[chip][o]) for o in outcomes)))
        print("  %-16s %s" % ("all", " / ".join(str(total[o]) for o in outcomes)))
        for outcome, shown in ((RULE, args.rules_shown), (MAPPER, None), (ACCEPTED, None)):
            print("%s (%d texts):" % (outcome, len(self.outcomes[outcome])))
            for kind, n in self.outcomes[outcome].most_common(shown):
                print("  %6d x %s" % (n, kind))
        print("slowest case: %.2f s (case %s); memory limit %d MiB per worker; hang limit %g s" %
              (slowest + (args.memory_limit_mb, args.hang_seconds)))
        print("findings: %d cases" % len(self.cases_with_findings))
        for kind, texts in sorted(self.findings.items()):
            print("  %s: %d" % (kind, sum(texts.values())))
            for text, n in texts.most_common():
                index, detail = self.first[kind, text]
                print("    %6d x %s" % (n, text[:300]))
                print("             first: case %d, %s" % (index, detail[:300]))


def supervise(args):
    import sanitized_module

    env = sanitized_module.prepared_environment(args.memory_limit_mb)
    figures = Figures()
    logs = fuzz_workers.run_json_workers(__file__, args, env, figures, "fuzz_rules_")
    return fuzz_workers.end_run(args, logs, figures.cases_with_findings, "scripts/fuzz_rules.py")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    fuzz_workers.add_options(parser, 6000, "cases", 60.0)
    parser.add_argument("--rules-shown", type=int, default=15, metavar="N",
                        help="rule messages listed, the most frequent first")
    args = parser.parse_args()
    if args.show is not None:
        print(as_python(args.seed, args.show))
    elif args.worker:
        fuzz_workers.answer_as_worker(args, run_cases)
    else:
        return supervise(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
