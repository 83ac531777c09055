"""The layer table (docs/layers.md) against what the chips do, read from the table itself:
- every example maps on the preset it names with hw_only=True (or is refused with the
  text the section gives);
- a key marked *required* is needed to build, one marked *to map* to map (a ValueError
  naming the layer and the key; the host computes the layer without it), one marked *to
  run* by the chip and the host alike, and an unmarked key is needed by none of them;
- an unset key behaves as the default its row gives;
- the value sets and limits of the "values the chips accept" column: the values of the
  cell map and those just outside it are refused, each varied alone in its section's
  example. A rule whose limit changes fails here until the table says the new limit;
- the limits of a whole model the table and the README's limits section state: the
  Dense1D input limit, max pooling at the end of a sequence, branches read from the
  input layer, merges on the first generation, the layer type no chip takes.
All models are mapped in one fresh interpreter (map_outcomes.py)."""

import json
import os
import re
import subprocess
import sys

import pytest

from test_user_docs import LAYERS, README, layer_sections, section

TESTS = os.path.dirname(__file__)
NO_KEY = "LayerParams: no key '%s'"


def map_outcomes(models):
    """What map_outcomes.py gives for each model, in order."""
    result = subprocess.run([sys.executable, os.path.join(TESTS, "map_outcomes.py")], input=json.dumps(models),
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    outcomes = json.loads(result.stdout)
    assert len(outcomes) == len(models)
    return outcomes


# --- reading the table ------------------------------------------------------------

def example(text):
    """(preset, [(type name, params, inbound indices or None)], header) of a section's
    example, or None for a section without one."""
    match = re.search(r"^Example([^:]*):\s*(.*?)(?:\n\n|\Z)", text, re.M | re.S)
    if not match:
        return None
    header, chain = match.groups()
    preset = re.search(r"`(\w+)`", header).group(1)
    layers = []
    for type_name, args in re.findall(r"`(\w+)\(([^`]*)\)`", chain):
        params = {key: int(value) for key, value in re.findall(r"(\w+)=(-?\d+)", args)}
        merge = type_name in ("Add", "Concatenate")
        layers.append((type_name, params, [len(layers) - 2, len(layers) - 1] if merge else None))
    return preset, layers, header


def key_rows(text):
    """{key: (meaning, values)} of the section's table."""
    return {key: (meaning, values) for key, meaning, values in
            re.findall(r"^\| `([a-z_]+)` \| (.*?) \| (.*?) \|$", text, re.M)}


def marker_of(name, key):
    """The marker of a key's row ("required", "to map", "to run" or None); a meaning "as
    <type>" is that type's."""
    meaning = key_rows(SECTIONS[name][1])[key][0]
    same = re.fullmatch(r"as (\w+)", meaning)
    if same and same.group(1) in SECTIONS:
        return marker_of(same.group(1), key)
    for marker in ("required", "to map", "to run"):
        if "*%s*" % marker in meaning:
            return marker
    return None


SECTIONS = layer_sections()
EXAMPLES = {name: example(text) for name, (_, text) in SECTIONS.items()}


def index_tested(type_name, layers):
    """The position of the first layer of the section's type in its example."""
    return next(i for i, (t, _, _) in enumerate(layers) if t == type_name)


def model(preset, layers):
    return {"preset": preset, "layers": [[t, p, i] for t, p, i in layers]}


def varied(type_name, changes, keep_following=True):
    """The section's example with the tested layer's parameters changed (a value None
    drops the key), without the layers after it unless keep_following."""
    preset, layers, _ = EXAMPLES[type_name]
    index = index_tested(type_name, layers)
    t, params, inbound = layers[index]
    params = dict(params)
    for key, value in changes.items():
        if value is None:
            params.pop(key, None)
        else:
            params[key] = value
    tail = layers[index + 1:] if keep_following else []
    return model(preset, layers[:index] + [(t, params, inbound)] + tail), "l%d" % index


# --- examples ---------------------------------------------------------------------

NO_PROGRAM = re.search(r'RuntimeError\s+"(Error when mapping layer \'<name>\': No program exists.*?)",',
                       SECTIONS["StatefulRecurrentLegacy"][1], re.S).group(1)


def test_every_layer_type_a_chip_takes_has_an_example_that_maps():
    cases = {}
    for name, found in EXAMPLES.items():
        if found is None:
            assert "No chip takes it" in SECTIONS[name][1], name
            continue
        preset, layers, header = found
        assert any(t == name for t, _, _ in layers), name
        cases[name] = model(preset, layers)
    outcomes = dict(zip(cases, map_outcomes(list(cases.values()))))
    for name, outcome in outcomes.items():
        if "refused" in EXAMPLES[name][2]:
            layer = "l%d" % index_tested(name, EXAMPLES[name][1])
            assert outcome == "map RuntimeError: " + " ".join(NO_PROGRAM.replace("<name>", layer).split()), name
        else:
            assert outcome == "mapped", (name, outcome)
    assert set(outcomes) == set(SECTIONS) - {"Dense2D", "ExtractToken"}


# --- the required and to-map markers --------------------------------------------

def test_key_markers_say_what_a_layer_needs_to_build_to_map_and_to_run():
    cases = []
    for name, found in EXAMPLES.items():
        if found is None:
            continue
        _, layers, _ = found
        params = layers[index_tested(name, layers)][1]
        for key in key_rows(SECTIONS[name][1]):
            marker = marker_of(name, key)
            if marker:
                assert key in params, (name, key, "a marked key is set in the example")
            if key in params:
                cases.append((name, key, marker))
    # Each model mapped with hw_only=True, then with hw_only=False and run.
    models = [varied(name, {key: None})[0] for name, key, _ in cases]
    outcomes = map_outcomes(models + [dict(m, hw_only=False) for m in models])
    wrong = {}
    for (name, key, marker), outcome, on_host in zip(cases, outcomes, outcomes[len(cases):]):
        layer = varied(name, {})[1]
        missing = "LayerParams: no key '%s'" % key
        if marker == "required":
            right = outcome == "build ValueError: " + missing
        elif marker == "to map":
            # The host computes the layer, unless it computes none of its type (README).
            right = outcome == "map ValueError: Error when mapping layer '%s': %s" % (layer, missing) and (
                on_host == "mapped" or on_host.endswith("of type %s is not implemented by the runtime stand-in" % name))
        elif marker == "to run":
            right = outcome.startswith("map ") and on_host == (
                "map RuntimeError: Model: layer '%s' is left to the host, which cannot compute it: software forward: "
                "layer '%s': %s" % (layer, layer, missing))
        else:
            right = "no key" not in outcome
        if not right:
            wrong[(name, key, marker)] = (outcome, on_host)
    assert wrong == {}
    # Markers of every kind were tried.
    assert {marker for _, _, marker in cases} == {"required", "to map", "to run", None}


def test_an_unset_key_behaves_as_the_default_its_row_gives():
    # InputData's input_bits: the second generation's example maps to the same programs
    # without it as with the default; the first generation's refuses both alike.
    default = int(re.search(r"\(default (\d+)", key_rows(SECTIONS["InputData"][1])["input_bits"][0]).group(1))
    cases = []
    for name in ("InputData", "Convolutional"):
        preset, layers, _ = EXAMPLES[name]
        for bits in (None, default):
            params = {k: v for k, v in layers[0][1].items() if k != "input_bits"}
            if bits is not None:
                params["input_bits"] = bits
            cases.append(dict(model(preset, [(layers[0][0], params, None)] + layers[1:]), programs=True))
    unset_v2, set_v2, unset_v1, set_v1 = map_outcomes(cases)
    assert unset_v2 == set_v2 and unset_v2.startswith("mapped "), (unset_v2, set_v2)
    refusal = "map RuntimeError: Error when mapping layer 'l1': Input bitwidth should be 1, 2 or 4."
    assert unset_v1 == set_v1 == refusal, (unset_v1, set_v1)


# --- value sets and limits ----------------------------------------------------------

SAME = object()  # an override that takes the varied value


def values_of(expression):
    """The values a cell's expression accepts and those just outside it that must be
    refused: "a, b or c", "a to b", "a or more", "at most b"."""
    expression = expression.strip()
    if re.fullmatch(r"-?\d+(?:, -?\d+)*(?: or -?\d+)?", expression):
        accepted = [int(v) for v in re.findall(r"-?\d+", expression)]
        outside = [v for v in range(min(accepted) - 1, max(accepted) + 2) if v not in accepted]
        return accepted, outside
    match = re.fullmatch(r"(-?\d+) to (-?\d+)", expression)
    if match:
        low, high = int(match.group(1)), int(match.group(2))
        return [low, high], [low - 1, high + 1]
    match = re.fullmatch(r"(-?\d+) or more", expression)
    if match:
        low = int(match.group(1))
        return [low, low + 1], [low - 1]
    match = re.fullmatch(r"at most (\d+)", expression)
    if match:
        high = int(match.group(1))
        return [high], [high + 1]
    # Values that count as another accepted value: the edge and far below it.
    match = re.fullmatch(r"below (-?\d+)", expression)
    if match:
        high = int(match.group(1)) - 1
        return [high, high - 100], []
    # A rule's limit that the chip may not reach: only the value past it is refused.
    match = re.fullmatch(r"allow (\d+)", expression)
    if match:
        return [], [int(match.group(1)) + 1]
    raise AssertionError("no value set in " + repr(expression))


# (section, key, pattern picking the value expression out of the cell, changes made to
# the tested layer with each value (SAME: the value itself), keep the layers after it,
# what "accepted" means: "mapped", or a section's own text).
V1_CONV = dict(pool_type=0)
CLAIMS = [
    ("InputConvolutional", "input_height", r"^(.*)$", {}, True),
    ("InputConvolutional", "input_channels", r"^(.*)$", {}, True),
    ("InputConvolutional", "kernel_width", r"^(.*)$", {"kernel_height": SAME}, True),
    ("InputConvolutional", "stride_x", r"^(.*)$", {}, True),
    ("InputConvolutional", "stride_y", r"^(.*)$", {}, True),
    ("InputConvolutional", "act_bits", r"^(.*)$", {}, True),
    ("InputConvolutional", "pooling_width", r"^(.*)$",
     {"pooling_height": SAME, "pooling_stride_x": SAME, "pooling_stride_y": SAME}, True),
    ("InputConv2D", "input_height", r"^(.*)$", {}, True),
    ("InputConv2D", "input_channels", r"^(.*)$", {}, True),
    ("InputConv2D", "kernel_size", r"^(.*)$", {}, True),
    ("InputConv2D", "pool_size", r"^(.*)$", {}, True),
    ("InputConv2D", "pool_stride", r"^(.*)$", {}, True),
    ("InputConv2D", "weights_bits", r"^(.*)$", {}, True),
    ("Convolutional", "kernel_width", r"^(.*)$", dict(V1_CONV, kernel_height=SAME), True),
    ("Convolutional", "stride_x", r"^(.*?) \(", dict(V1_CONV, stride_y=SAME), True),
    ("Convolutional", "weights_bits", r"^(.*?) \(", {}, True),
    ("Convolutional", "act_bits", r"^with an activation (.*?);", {}, True),
    ("Convolutional", "act_bits", r"; without one (.*?) \(unused\)$", dict(V1_CONV, activation=0), False),
    ("Convolutional", "pooling_width", r"^max: (.*?) \(", {"pooling_height": SAME, "pooling_stride_x": SAME,
                                                           "pooling_stride_y": SAME}, True),
    ("SeparableConvolutional", "kernel_width", r"^(.*)$", dict(V1_CONV, kernel_height=SAME), True),
    ("SeparableConvolutional", "weights_bits", r"^(.*?) \(", {}, True),
    ("SeparableConvolutional", "act_bits", r"^with an activation (.*?);", {}, True),
    ("SeparableConvolutional", "act_bits", r"; without one (.*?) \(unused\)$", dict(V1_CONV, activation=0), False),
    ("FullyConnected", "weights_bits", r"^(.*?) \(", {}, True),
    ("FullyConnected", "act_bits", r"^with an activation (.*?);", {}, True),
    ("FullyConnected", "act_bits", r"; without one (.*?) \(unused\)$", {"activation": 0}, True),
    ("Conv2D", "filters", r"^(.*)$", {"pool_type": 0}, False),
    ("Conv2D", "pool_size", r"^max: (.*?);", {}, True),
    ("Conv2D", "weights_bits", r"^(.*?),", {}, True),
    ("DepthwiseConv2D", "filters", r"^(.*)$", {}, True),
] + [(kind, key, pattern, changes, True) for kind in ("Conv2D", "DepthwiseConv2D") for key, pattern, changes in [
    ("kernel_size", r"^(.*)$", {"pool_type": 0}),
    ("kernel_stride", r"^(at most \d+) \(", {"pool_type": 0}),
    ("kernel_stride", r"; (.*?) with pooling$", {}),
    ("kernel_stride", r"\((?:a value )?(below 1) counts as 1\)", {"pool_type": 0}),
]] + [
    ("Conv2DTranspose", "filters", r"^(.*)$", {}, True),
    ("Conv2DTranspose", "kernel_size", r"^(.*)$", {}, True),
    ("Conv2DTranspose", "kernel_stride", r"^(.*)$", {}, True),
    ("Conv2DTranspose", "weights_bits", r"^(.*)$", {}, True),
    ("DepthwiseConv2DTranspose", "filters", r"^(.*)$", {}, True),
    ("DepthwiseConv2DTranspose", "kernel_size", r"^(.*)$", {}, True),
    ("DepthwiseConv2DTranspose", "kernel_stride", r"^(.*)$", {}, True),
    ("DepthwiseConv2DTranspose", "weights_bits", r"^(.*)$", {}, True),
    ("BufferTempConv", "filters", r"the rules (allow \d+)\)$", {}, True),
    ("BufferTempConv", "fifo_size", r"^(.*?) on `bench_v2`", {}, True),
    ("BufferTempConv", "weights_bits", r"^(.*)$", {}, True),
    ("BufferTempConv", "activation", r"^(.*?) \(", {}, True),
    ("BufferTempConv", "output_bits", r"^(.*)$", {}, True),
    ("DepthwiseBufferTempConv", "filters", r"^(.*)$", {}, True),
    ("DepthwiseBufferTempConv", "fifo_size", r"^(.*?) on `bench_v2`", {}, True),
    ("DepthwiseBufferTempConv", "weights_bits", r"^(.*)$", {}, True),
    ("DepthwiseBufferTempConv", "activation", r"^(.*?) \(", {}, True),
    ("StatefulRecurrentLegacy", "stateful_channels", r"^(.*)$", {}, True),
    ("StatefulRecurrentLegacy", "out_channels", r"^(.*)$", {}, True),
    ("StatefulRecurrentLegacy", "subsample_ratio", r"^(.*)$", {}, True),
    ("Dense1D", "units", r"^(.*?), as far as the device memory holds", {}, True),
    ("Dense1D", "weights_bits", r"^(.*?),", {"output_bits": 4}, True),
    ("Dense1D", "activation", r"^(.*?) \(", {}, True),
    ("Add", "output_bits", r"^(.*)$", {}, True),
]


def accepted(name, outcome, layer):
    # No chip takes a StatefulRecurrentLegacy: the values its rules let through are
    # refused for want of a program, the others by the rule.
    if name == "StatefulRecurrentLegacy":
        return outcome == "map RuntimeError: " + " ".join(NO_PROGRAM.replace("<name>", layer).split())
    return outcome == "mapped"


def test_value_claims_of_the_table_hold():
    cases = []
    for name, key, pattern, changes, keep_following in CLAIMS:
        cell = key_rows(SECTIONS[name][1])[key][1]
        match = re.search(pattern, cell)
        assert match, (name, key, cell)
        inside, outside = values_of(match.group(1))
        for value, expected in [(v, True) for v in inside] + [(v, False) for v in outside]:
            change = {k: value if v is SAME else v for k, v in changes.items()}
            m, layer = varied(name, dict(change, **{key: value}), keep_following)
            cases.append(((name, key, match.group(1), value), expected, layer, m))
    outcomes = map_outcomes([m for *_, m in cases])
    wrong = {}
    for (claim, expected, layer, _), outcome in zip(cases, outcomes):
        # Past a limit, a rule refuses the layer, or the mesh mapper finds too few NPs.
        refused = outcome.startswith("map RuntimeError: ") or outcome.startswith("build ")
        if accepted(claim[0], outcome, layer) != expected or (not expected and not refused):
            wrong[claim] = outcome
    assert wrong == {}


@pytest.mark.parametrize("expression, inside, outside", [
    ("1, 2 or 4", [1, 2, 4], [0, 3, 5]),
    ("3 or 4", [3, 4], [2, 5]),
    ("2", [2], [1, 3]),
    ("1 to 2048", [1, 2048], [0, 2049]),
    ("5 or more", [5, 6], [4]),
    ("at most 2048", [2048], [2049]),
    ("below 1", [0, -100], []),
    ("allow 2048", [], [2049]),
])
def test_value_expressions_read_as_written(expression, inside, outside):
    assert values_of(expression) == (inside, outside)
    with pytest.raises(AssertionError):
        values_of("1 to the FNP's limit")


# --- limits that follow a formula -----------------------------------------------

def formula_rows(name, header):
    """The rows of the table of the section whose header starts with `header`, as int tuples
    (an input "W x H x C" gives three)."""
    table = re.search(r"^\| %s .*?\n\|[-|]+\|\n((?:\|.*\n)+)" % re.escape(header), SECTIONS[name][1], re.M)
    assert table, (name, header)
    return [tuple(int(v) for v in re.findall(r"\d+", row)) for row in table.group(1).splitlines()]


DEVICE_MEMORY = 64 * 1024 * 1024


def most_filters(channels, fifo_size):
    # Two TNP-Bs of at most 512 filters, each a weight memory of 4,096 100-bit words, two
    # per started group of 24 filters for every channel of fifo_size + 1 frames.
    per_np = min(512, 24 * (4096 // (2 * (fifo_size + 1) * channels)))
    return 2 * per_np


def most_units(inputs, weights_bits, output_bits):
    # Each unit's weights, ceil(b N / 32) + 2 words, twice, and its output; the input twice
    # and at most 1 KiB besides.
    unit = 8 * (-(-weights_bits * inputs // 32) + 2) + (1 if output_bits <= 8 else 4)
    return (DEVICE_MEMORY - 2 * inputs - 1024) // unit


def test_limits_stated_by_formula_hold_at_the_limit_and_one_past_it():
    text = " ".join(SECTIONS["BufferTempConv"][1].split())
    assert "F <= 2 x min(512, 24 x floor(2048 / ((`fifo_size` + 1) x C)))" in text
    text = " ".join(SECTIONS["Dense1D"][1].split())
    assert "floor((67,108,864 - 2 x N - 1,024) / (8 x (ceil(b x N / 32) + 2) + o))" in text
    assert "and at most one unit more" in text
    cases = []
    for width, height, channels, fifo_size, limit in formula_rows("BufferTempConv", "input"):
        assert limit == most_filters(channels, fifo_size), (width, height, channels, fifo_size)
        for filters in (limit, limit + 1):
            layers = [v2_input(width, height, channels),
                      ("BufferTempConv", dict(filters=filters, fifo_size=fifo_size, weights_bits=8, activation=1,
                                              output_bits=8), None)]
            cases.append((("BufferTempConv", width, height, channels, fifo_size, filters), filters == limit,
                          v2_chain(*layers)))
    rows = formula_rows("Dense1D", "N")
    assert (2048, 8, 8, 16315) in rows
    for inputs, weights_bits, output_bits, limit in rows:
        # The table gives the exact limit: the formula's value or one more.
        assert limit - most_units(inputs, weights_bits, output_bits) in (0, 1), (inputs, weights_bits, output_bits)
        activation = dict(activation=1) if output_bits == 8 else dict(activation=0, output_bits=output_bits)
        for units in (limit, limit + 1):
            layers = [v2_input(1, 1, inputs), ("Dense1D", dict(units=units, weights_bits=weights_bits, **activation),
                                               None)]
            cases.append((("Dense1D", inputs, weights_bits, output_bits, units), units == limit, v2_chain(*layers)))
    outcomes = map_outcomes([m for *_, m in cases])
    wrong = {}
    for (case, fits, _), outcome in zip(cases, outcomes):
        # Past the limit the map refuses (the text is the mesh mapper's or the device memory's).
        if (outcome == "mapped") != fits or not (fits or outcome.startswith("map RuntimeError: ")):
            wrong[case] = outcome
    assert wrong == {}


# --- limits of a whole model ----------------------------------------------------

def v2_chain(*layers, preset="bench_v2"):
    return {"preset": preset, "layers": [list(layer) for layer in layers]}


def conv2d(**changes):
    return dict(dict(filters=8, kernel_size=3, kernel_stride=1, padding=1, pool_type=0, weights_bits=8, activation=1),
                **changes)


def v2_input(width, height, channels):
    return ("InputData", dict(input_width=width, input_height=height, input_channels=channels, input_bits=8), None)


def test_the_limits_of_a_model_are_where_the_user_looks():
    dense_text = " ".join(SECTIONS["Dense1D"][1].split())
    limit = int(re.search(r"at most (\d+) values\*\* \(W x H x C\) on the FNPs of", dense_text).group(1))
    too_large = re.search(r'refused with "(Input dimensions are too large.*?)"', dense_text).group(1)
    limits = " ".join(section(README, "What the system does not do").split())
    branch_text = re.search(r"'<name>': (Can't retrieve the first mappable layer\..*?)\"", limits).group(1)
    pooled_v2 = re.search(r"'<name>': (A layer with max pooling cannot be the last layer of a sequence\.)\"",
                          limits).group(1)
    pooled_v1 = re.search(r'\.\.\. (A convolutional or separable convolutional layer with max pooling cannot be the '
                          r'last layer of a sequence)"', limits).group(1)
    assert "No chip takes `StatefulRecurrentLegacy`" in limits
    assert " ".join(NO_PROGRAM.split()) in limits
    assert "a `Dense1D` takes at most {:,} inputs".format(limit) in limits
    assert "The maximum value is %d." % limit in limits
    v1_merge_text = re.search(r"\"Error when mapping layer '<merge>': (The device has no skip-DMA engine for this "
                              r"merge layer\.)\"", limits).group(1)
    # The merge sections say the same.
    for merge in ("Add", "Concatenate"):
        assert "no skip-DMA engine" in SECTIONS[merge][1], merge
    assert v1_merge_text in " ".join(SECTIONS["Add"][1].split())

    dense = ("Dense1D", dict(units=4, weights_bits=8, activation=1), None)
    v1_conv = dict(filters=8, kernel_width=3, kernel_height=3, stride_x=1, stride_y=1, padding=1, weights_bits=2,
                   activation=1, act_bits=4)
    v1_pooled = ("Convolutional", dict(v1_conv, pool_type=1, pooling_width=2, pooling_height=2), None)
    v1_input = ("InputData", dict(input_width=8, input_height=8, input_channels=3, input_bits=4), None)
    cases = {}
    for preset in ("bench_v2", "bench_v2_nohrc"):
        # The input's values, however laid out; after a convolution too.
        for shape, fits in [((1, 1, limit), True), ((1, 1, limit + 1), False), ((8, 8, limit // 64), True),
                            ((8, 8, limit // 64 + 1), False)]:
            cases[(preset, "dense", shape)] = (v2_chain(v2_input(*shape), dense, preset=preset),
                                               "mapped" if fits else "map RuntimeError: Error when mapping layer "
                                               "'l1': " + too_large)
        cases[(preset, "dense after a convolution")] = (
            v2_chain(v2_input(16, 16, 9), ("Conv2D", conv2d(filters=9), None), dense, preset=preset),
            "map RuntimeError: Error when mapping layer 'l2': " + too_large)
        cases[(preset, "max pooling last")] = (
            v2_chain(v2_input(16, 16, 8), ("Conv2D", conv2d(pool_type=1, pool_size=2), None), preset=preset),
            "map RuntimeError: Error when mapping layer 'l1': " + pooled_v2)
        for merge, params in (("Add", dict(output_bits=8)), ("Concatenate", {})):
            cases[(preset, "branches from the input", merge)] = (
                v2_chain(v2_input(16, 16, 8), ("Conv2D", conv2d(), [0]), ("Conv2D", conv2d(), [0]),
                         (merge, params, [1, 2]), ("Conv2D", conv2d(), None), preset=preset),
                "map RuntimeError: Error when mapping layer 'l1': " + branch_text)
        # From a layer after the input, the same branches map.
        cases[(preset, "branches from a convolution")] = (
            v2_chain(v2_input(16, 16, 8), ("Conv2D", conv2d(), None), ("Conv2D", conv2d(), [1]),
                     ("Conv2D", conv2d(), [1]), ("Add", dict(output_bits=8), [2, 3]), ("Conv2D", conv2d(), None),
                     preset=preset), "mapped")
    v1_plain = ("Convolutional", dict(v1_conv, pool_type=0), None)
    for preset in ("duet_v1", "halvo_v2_soc", "tz318_v1_flash"):
        cases[(preset, "max pooling last")] = (v2_chain(v1_input, v1_pooled, preset=preset),
                                               "map RuntimeError: Error when mapping layer 'l1': " + pooled_v1)
        # Wherever the branches start, the merge is refused; the host computes it.
        for merge in ("Add", "Concatenate"):
            from_input = v2_chain(v1_input, v1_plain[:2] + ([0],), v1_plain[:2] + ([0],), (merge, {}, [1, 2]),
                                  v1_plain, preset=preset)
            from_convolution = v2_chain(v1_input, v1_plain, v1_plain[:2] + ([1],), v1_plain[:2] + ([1],),
                                        (merge, {}, [2, 3]), v1_plain, preset=preset)
            for start, chain, name in (("the input", from_input, "l3"), ("a convolution", from_convolution, "l4")):
                cases[(preset, "branches from " + start, merge)] = (
                    chain, "map RuntimeError: Error when mapping layer '%s': %s" % (name, v1_merge_text))
                cases[(preset, "branches from " + start, merge, "hw_only=False")] = (dict(chain, hw_only=False),
                                                                                     "mapped")
    outcomes = dict(zip(cases, map_outcomes([m for m, _ in cases.values()])))
    wrong = {}
    for case, outcome in outcomes.items():
        expected = cases[case][1]
        if not (expected.fullmatch(outcome) if isinstance(expected, re.Pattern) else outcome == expected):
            wrong[case] = outcome
    assert wrong == {}
