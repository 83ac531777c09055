"""The rules refuse what the recorders cannot program: first-generation layers the rules
used to accept and the recording then failed on are refused by name at `map`, and a
small seeded slice of scripts/fuzz_rules.py (single layers and small graphs of both
generations mapped with hw_only=True on every simulated chip of their generation)
meets no map that fails otherwise than by a rule, the mapper or an exception kept on
purpose."""

import os

SCRIPTS = os.path.join(os.path.dirname(__file__), "..", "..", "scripts")

PRELUDE = f"""
import sys
sys.path.insert(0, {SCRIPTS!r})
import numpy as np
import model_graphs as graphs
core, devices = graphs.setup_devices()
duet = next(device for name, _, device in devices if name == "duet_v1")
L = lambda t, n, **p: core.Layer(core.LayerParams(t, p), n)
conv = dict(filters=8, kernel_width=3, kernel_height=3, stride_x=1, stride_y=1, padding=1, weights_bits=2,
            pool_type=0, activation=1, act_bits=4)
"""


def test_first_generation_rules_refuse_what_recording_would_fail_on(run_isolated):
    out = run_isolated(
        PRELUDE
        + """
def chain(input_bits, *layers, learning=None):
    m = core.Model()
    m.add(L(core.InputData, "in", input_width=8, input_height=8, input_channels=3, input_bits=input_bits))
    for kind, name, params in layers:
        m.add(L(kind, name, **params))
    if learning is not None:
        m.compile(core.VelmoUnsupervised(**learning))
    return m

def variable(m, layer, name, index, value):
    values = np.array(m.get_layer(layer).variables[name])
    values.reshape(-1)[index] = value
    m.get_layer(layer).variables[name] = values

def hrc(padding_value=0):
    m = core.Model()
    m.add(L(core.InputConvolutional, "stem", input_width=8, input_height=8, input_channels=1, kernel_width=3,
            kernel_height=3, stride_x=1, stride_y=1, padding=1, filters=8, weights_bits=8,
            padding_value=padding_value, pool_type=0, activation=1, act_bits=4))
    m.get_layer("stem").variables["weights"] = np.ones((3, 3, 1, 8), np.int8)
    return m

def maps(m):
    try:
        m._map(duet, True)
        return "mapped"
    except Exception as error:
        return "%s: %s" % (type(error).__name__, error)

cases = []
# Issue case: a 4-bit input read by a convolution with 8-bit activations.
cases.append(chain(4, (core.Convolutional, "a", dict(conv, act_bits=8))))
cases.append(chain(8, (core.Convolutional, "a", conv)))
# A convolution without activation hands on its 32-bit potential.
cases.append(chain(4, (core.Convolutional, "a", dict(conv, activation=0)), (core.Convolutional, "b", conv)))
cases.append(chain(4, (core.Convolutional, "a", dict(conv, activation=0, act_bits=8))))
m = chain(4, (core.Convolutional, "a", conv))
variable(m, "a", "threshold", 3, 524288)
cases.append(m)
m = chain(4, (core.Convolutional, "a", conv))
variable(m, "a", "act_step", 0, 65536.0)
cases.append(m)
m = chain(4, (core.SeparableConvolutional, "a", conv))
variable(m, "a", "weights", 0, 1)
variable(m, "a", "weights_pw", 0, 2)
cases.append(m)
# -8 has no 4-bit sign-and-magnitude code: it would be programmed as 0.
m = chain(4, (core.Convolutional, "a", dict(conv, weights_bits=4)))
variable(m, "a", "weights", 5, -8)
cases.append(m)
m = chain(1, (core.FullyConnected, "f", dict(units=4, weights_bits=1, activation=1, act_bits=1)))
variable(m, "f", "weights", 5, -1)
cases.append(m)
m = chain(1, (core.FullyConnected, "f", dict(units=4, weights_bits=2, activation=1, act_bits=1)),
          learning=dict(num_weights=0))
cases.append(m)
cases.append(hrc(padding_value=256))
m = hrc()
variable(m, "stem", "threshold", 0, 1 << 23)
cases.append(m)
print(repr([maps(m) for m in cases]))
"""
    )
    assert eval(out) == [
        "RuntimeError: Error when mapping layer 'a': act_bits should be 1, 2 or 4.",
        "RuntimeError: Error when mapping layer 'a': Input bitwidth should be 1, 2 or 4.",
        "RuntimeError: Error when mapping layer 'b': Input bitwidth should be 1, 2 or 4.",
        "RuntimeError: Error when mapping layer 'a': act_bits should be 1, 2 or 4.",
        "RuntimeError: Error when mapping layer 'a': threshold should be between -524288 and 524287. "
        "Receives threshold 524288",
        "RuntimeError: Error when mapping layer 'a': act_step should be between 0 and 65535. Receives act_step 65536",
        "RuntimeError: Error when mapping layer 'a': weights_pw contain values out of range (-2, 1) (e.g.: 2)",
        "RuntimeError: Error when mapping layer 'a': weights contain values out of range (-7, 7) (e.g.: -8)",
        "RuntimeError: Error when mapping layer 'f': weights contain values out of range (0, 1) (e.g.: -1)",
        "RuntimeError: Error when mapping layer 'f': On-chip learning needs 1-bit weights, got 2 bits",
        "RuntimeError: Error when mapping layer 'stem': padding_value should be between 0 and 255. "
        "Receives padding_value 256",
        "RuntimeError: Error when mapping layer 'stem': threshold should be between -8388608 and 8388607. "
        "Receives threshold 8388608",
    ]


# Seed 10 meets the first generation's bit-width, act_bits, weight-range, act_step and
# padding_value rules among its first 300 cases.
SEED, CASES = 10, 300
CHIPS = ("duet_v1", "halvo_v2_soc", "halvo_v1_soc", "tz318_v1_flash", "bench_v2", "bench_v2_nohrc")


def test_seeded_slice_has_no_findings(run_isolated):
    out = run_isolated(
        f"""
        import collections, sys
        sys.path.insert(0, {SCRIPTS!r})
        import fuzz_rules as fuzz
        findings, maps, rules, generations = [], collections.Counter(), collections.Counter(), collections.Counter()
        counts, unmapped = collections.Counter(), collections.Counter()
        def report(index, result):
            if result == "start":
                return
            findings.extend((index, kind, detail) for kind, detail in result["findings"])
            generations[result["generation"]] += 1
            counts.update(result["counts"])
            for key, counter in result["outcomes"].items():
                if key == fuzz.RULE:
                    rules.update(counter)
                elif key == fuzz.UNMAPPED_REFUSED:
                    unmapped.update(counter)
                else:
                    maps.update({{(key, outcome): n for outcome, n in counter.items()}})
        fuzz.run_cases(0, {CASES}, {SEED}, report)
        print(repr((findings, dict(maps), dict(rules), dict(generations), dict(counts), dict(unmapped))))
        """
    )
    findings, maps, rules, generations, counts, unmapped = eval(out)
    assert findings == []
    # Both generations, every chip, and maps that succeed and rules that refuse on each.
    assert generations[1] > 100 and generations[2] > 100
    for chip in ("duet_v1", "halvo_v2_soc", "tz318_v1_flash", "bench_v2", "bench_v2_nohrc"):
        assert maps.get((chip, "succeeded"), 0) > 0, chip
        assert maps.get((chip, "refused by a rule"), 0) > 0, chip
    # Halvo_v1 refuses every model holding a layer to map; the few it maps lost their
    # only such layer to a dropped parameter.
    mapped_on_halvo_v1 = maps.get(("halvo_v1_soc", "succeeded"), 0)
    assert maps[("halvo_v1_soc", "refused by a rule")] == generations[1] - mapped_on_halvo_v1
    assert mapped_on_halvo_v1 <= counts["layers refused without a parameter"]
    # The rules that now refuse what the first-generation recorders cannot program.
    for text in ("Input bitwidth should be #, # or #.", "act_bits should be #, # or #.",
                 "weights contain values out of range (#, #) (e.g.: #)",
                 "act_step should be between # and #. Receives act_step #",
                 "padding_value should be between # and #. Receives padding_value #"):
        assert rules.get(text, 0) > 0, text
    # Each case also runs unmapped and, after a map that succeeded, mapped; maps with
    # hw_only=False succeed, or are refused because the host cannot compute a layer (a
    # second-generation type it does not cover: it computes every first-generation layer
    # a model can hold); every map is made twice.
    assert counts["unmapped forward ran"] > 100
    assert sum(unmapped.values()) == counts["unmapped forward refused"] > 0
    assert counts["mapped forward compared (with chip outputs)"] > 0 and counts["mapped forward compared (host only)"] > 0
    for chip in CHIPS:
        assert maps.get((chip + " hw_only=False", "succeeded"), 0) > 0, chip
        assert (chip + " hw_only=False", "finding") not in maps
    for chip in ("bench_v2", "bench_v2_nohrc"):
        assert maps.get((chip + " hw_only=False", "host cannot compute a layer (Model: ...)"), 0) > 0, chip
    assert counts["maps"] == 2 * sum(n for (key, _), n in maps.items() if key.split()[0] in CHIPS)
    # Layers lacking a parameter, and variables at the extremes of their element types.
    assert counts["layers added without a parameter"] > 0 and counts["layers refused without a parameter"] > 0
    assert counts["variables at the extremes of their element type"] > 30


def test_fuzzers_accept_only_the_documented_map_answers():
    import sys

    sys.path.insert(0, SCRIPTS)
    import model_graphs as graphs

    names = {"in", "conv", "dense"}
    rows = [
        (RuntimeError("Error when mapping layer 'conv': Kernel size must be 1, 3, 5 or 7"), "rule refusal"),
        (ValueError("Error when mapping layer 'conv': LayerParams: no key 'stride_x'"), "rule refusal"),
        (RuntimeError("Error when mapping layer 'other': Kernel size must be 1, 3, 5 or 7"),
         "rule refusal naming a layer outside the model"),
        (ValueError("LayerParams: no key 'stride_x'"), "text naming no layer"),
        (ValueError("Variables: no variable 'output_scales'"), "text naming no layer"),
        (RuntimeError("Tensor shape size 4294967296 exceeds maximum shape size (4294967295)"), "text naming no layer"),
        (RuntimeError("Layer 'conv': Tensor shape size 4294967296 exceeds maximum shape size (4294967295)"),
         "output no tensor holds (Layer ...)"),
        (RuntimeError("Layer 'other': Tensor shape size 4294967296 exceeds maximum shape size (4294967295)"), "other"),
        (IndexError("vector::_M_range_check: __n (which is 1) >= this->size() (which is 1)"), "range check"),
        (RuntimeError("Error when mapping layer 'conv': vector::_M_range_check: __n (which is 1) >= this->size() "
                      "(which is 1)"), "range check"),
        (RuntimeError("Error when programming layer 'conv': Attempted to write value 8 into a 3-bit field, which "
                      "will cause an overflow."), "recording failure"),
        (RuntimeError("Model: layer 'conv' is left to the host, which cannot compute it: software forward: "
                      "layer 'conv' of type Conv2DTranspose is not implemented by the runtime stand-in"),
         "host cannot compute a layer (Model: ...)"),
        (RuntimeError("Model: layer 'other' is left to the host, which cannot compute it: no"), "other Model: text"),
        (RuntimeError("Model: the backend left layers unmapped"), "refusal of the run (Model: ...)"),
        (RuntimeError("Model: the model has no layer"), "other Model: text"),
        (RuntimeError("Error when mapping layer 'conv': Invalid program: it needs 88171992 bytes of device memory, "
                      "the device has 67108864"), "program larger than the device"),
        (RuntimeError("Error when mapping layer 'other': Invalid program: it needs 88171992 bytes of device memory, "
                      "the device has 67108864"), "rule refusal naming a layer outside the model"),
        (RuntimeError("Invalid program: it needs 88171992 bytes of device memory, the device has 67108864"),
         "text naming no layer"),
        # The pass builder's texts name the layer they stopped on.
        (RuntimeError("Error when mapping layer 'conv': Can't retrieve the first layer of the pass."),
         "pass shape not handled"),
        (RuntimeError("Error when mapping layer 'conv': Can't retrieve the first layer of the pass. This pass "
                      "definition is not supported"), "pass shape not handled"),
        (RuntimeError("Can't retrieve the first layer of the pass."), "text naming no layer"),
        (RuntimeError("Splitting this pass is not yet implemented."), "other"),
        (RuntimeError("conv : not enough NPs available. 3 are needed but only 2 are available."), "mapping refusal"),
        (RuntimeError("other : not enough NPs available. 3 are needed but only 2 are available."), "other"),
        (RuntimeError("in -> dense: could not find a compatible sequence"), "mapping refusal"),
        # The split planner's and the mapper's texts come behind the name of the layer
        # being placed; bare, they are findings.
        (RuntimeError("Error when mapping layer 'conv': Cannot split to fit inputs in ram."), "mapping refusal"),
        (RuntimeError("Error when mapping layer 'conv': TNP-B cannot be the first layer of a pass."),
         "mapping refusal"),
        (RuntimeError("Error when mapping layer 'other': Split by height is not supported."),
         "rule refusal naming a layer outside the model"),
        (RuntimeError("Cannot split to fit inputs in ram."), "other"),
        (RuntimeError("Split by height is not supported."), "other"),
        (RuntimeError("TNP-B cannot be the first layer of a pass."), "other"),
        (RuntimeError("The number of channels must be a multiple of 4 to be split by filter."), "other"),
        (RuntimeError("68 exceeds the maximum value for NP input width: 64"), "other"),
        (RuntimeError("Error when mapping layer 'conv': 68 exceeds the maximum value for NP input width: 64"),
         "rule refusal"),
        (RuntimeError("Halvo_v1 is not supported on this version. Please install velmo 2.0.5 instead."),
         "rule status naming no layer"),
        (KeyError("conv"), "other"),
    ]
    for generation in (1, 2):
        assert [graphs.map_exception_kind(error, names, generation) for error, _ in rows] == [kind for _, kind in rows]
    # The second generation's pass builder names the alternate layer whose second reader
    # lies outside its pass; the first generation ends the sequence there instead.
    second_branch = "Hw partial reconfiguration with layers on the second branch is not yet implemented."
    rows = [
        (RuntimeError("Error when mapping layer 'conv': " + second_branch),
         {1: "second branch on the first generation", 2: "pass shape not handled"}),
        (RuntimeError(second_branch), {1: "second branch on the first generation", 2: "text naming no layer"}),
        (RuntimeError("Error when mapping layer 'other': " + second_branch),
         {1: "second branch on the first generation", 2: "rule refusal naming a layer outside the model"}),
    ]
    for generation in (1, 2):
        assert [graphs.map_exception_kind(error, names, generation) for error, _ in rows] == \
            [kinds[generation] for _, kinds in rows]
    assert graphs.map_finding("second branch on the first generation", True, None) == \
        "exception other than a documented refusal with hw_only=True (second branch on the first generation)"
    assert graphs.map_finding("pass shape not handled", True, None) is None
    # With hw_only=False only the host's refusal is one, and only when the host cannot
    # compute the model unmapped either.
    host = "host cannot compute a layer (Model: ...)"
    assert graphs.map_finding(host, False, "RuntimeError: software forward ...") is None
    assert graphs.map_finding(host, False, None) == "map(hw_only=False) failed although the unmapped forward runs"
    oversized = "output no tensor holds (Layer ...)"
    assert graphs.map_finding(oversized, False, "RuntimeError: Layer 'conv': Tensor shape size ...") is None
    assert graphs.map_finding(oversized, True, None) is None
    assert graphs.map_finding("rule refusal", False, "RuntimeError: software forward ...") == \
        "map(hw_only=False) failed otherwise than the host's refusal"
    assert graphs.map_finding("rule refusal", True, None) is None
    assert graphs.map_finding("program larger than the device", True, None) is None
    assert graphs.map_finding("program larger than the device", False, None) == \
        "map(hw_only=False) failed although the unmapped forward runs"
