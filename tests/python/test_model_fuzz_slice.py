"""A small seeded slice of scripts/fuzz_models.py: random models of both generations
(chains, branches from the input, fan-out, two or three branches from one layer,
residual and projection blocks, merges, dead ends, long chains) added layer by layer, run unmapped, mapped on every simulated chip
of their generation (hw_only False and True) and run after each map, saved and loaded.
No case may have a finding: map(hw_only=False) failing where the host can compute the
model, map(hw_only=True) failing otherwise than by a refusal (a recording failure
above all), a run after a map refused otherwise than the unmapped one or differing from
the documented run, a loaded model that serializes or runs differently, or a mapped
output of another shape."""

import os

SCRIPTS = os.path.join(os.path.dirname(__file__), "..", "..", "scripts")
CASES = 60  # tame ones, then odd ones (wider parameter ranges, every layer type)


def test_seeded_slice_has_no_findings(run_isolated):
    out = run_isolated(
        f"""
        import collections, sys
        sys.path.insert(0, {SCRIPTS!r})
        import fuzz_models as fuzz
        findings, shapes = [], set()
        maps, refused, counts = collections.Counter(), collections.Counter(), collections.Counter()
        def report(index, result):
            if result == "start":
                return
            findings.extend((index, kind, detail) for kind, detail in result["findings"])
            counts.update(result["counts"])
            shapes.update(result["shapes"])
            for where, (ok, no) in result["maps"].items():
                maps[where] += ok
                refused[where] += no
        for tame in (True, False):
            fuzz.run_cases(0, {CASES}, 11, report, tame=tame)
        print(repr((findings, dict(maps), dict(refused), dict(counts), shapes)))
        """
    )
    findings, maps, refused, counts, shapes = eval(out)
    assert findings == []
    # Every chip took some of the models, and each generation some with hw_only.
    assert set(maps) == {f"{chip} hw_only={hw_only}" for chip in
                         ("bench_v2", "bench_v2_nohrc", "duet_v1", "halvo_v2_soc", "halvo_v1_soc", "tz318_v1_flash")
                         for hw_only in (False, True)}
    assert all(maps[f"{chip} hw_only=False"] > 0 for chip in ("bench_v2", "duet_v1", "halvo_v1_soc"))
    assert maps["bench_v2 hw_only=True"] > 0 and maps["duet_v1 hw_only=True"] > 0
    assert shapes == {"layer", "fan-out", "branch from the input", "residual block", "projection block", "dead end",
                      "branches", "merge", "long chain", "dropped parameter", "far shifts", "program larger than the device"}
    assert counts["unmapped forward ran"] > 40
    assert counts["mapped forward compared (with chip outputs)"] > 0
    assert counts["mapped forward compared (host only)"] > 0
    # Every map was made twice; the model with a program larger than the device is
    # refused at map with hw_only (without, that sequence runs on the host).
    assert counts["maps"] == 2 * sum(maps.values()) + 2 * sum(refused.values())
    assert counts["maps refused: the program is larger than the device"] > 0
    # A variable set after maps, of layers on the chip and left to the host, each
    # preceded by a wrong shape the setter refused.
    assert counts["variables set after a map (layer on the chip)"] > 0
    assert counts["variables set after a map (layer left to the host)"] > 0
    assert counts["wrong variable shapes refused"] == (counts["variables set after a map (layer on the chip)"] +
                                                       counts["variables set after a map (layer left to the host)"])


def test_variable_sets_report_a_setter_and_a_run_that_do_not_refuse():
    """The variable check of the slice fed a model that takes any shape, runs the old
    program after a set and maps to other bytes again: each is a finding."""
    import collections
    import sys

    import numpy as np

    sys.path.insert(0, SCRIPTS)
    import model_graphs

    class Variables:
        def __init__(self):
            self.values = {"weights": np.arange(6, dtype=np.int8).reshape(2, 3)}
            self.names = list(self.values)

        def __getitem__(self, name):
            return self.values[name].copy()

        def __setitem__(self, name, value):
            self.values[name] = value.copy()

    class Named:
        def __init__(self, **fields):
            self.__dict__.update(fields)

    class Hardware:
        Software = None  # the enum's member that the check compares with

    class Model:
        def __init__(self):
            self.layers = [Named(name="c", variables=Variables())]
            self.maps = 0
            self._map(None, True)

        def _map(self, device, hw_only):
            self.maps += 1
            program = bytes([self.maps])
            self.sequences = [Named(name="HW/c", backend=Hardware(), program=program,
                                    passes=[Named(layers=self.layers)])]

        def forward(self, x):
            return x

    counts, findings = collections.Counter(), []
    model_graphs.check_variable_sets(Model(), np.zeros(2), True, None, "fake", counts, findings)
    assert [kind for kind, _ in findings] == [
        "a variable took a shape its layer cannot use",
        "a refused variable set changed the variable",
        "a run after a variable set did not refuse the stale program",
        "a map again after a variable set back gave another program",
    ]
    assert findings[2][1] == "fake: layer 'c' variable 'weights': None"


def test_learning_call_sequences_have_no_findings(run_isolated):
    """A seeded slice of `fuzz_models.py --family learning`: compile, map, compile again
    with other learning parameters, set variables and run, in random orders, on the
    first-generation chips. No run may answer from a program of other settings."""
    out = run_isolated(
        f"""
        import collections, sys
        sys.path.insert(0, {SCRIPTS!r})
        import fuzz_models as fuzz
        findings, counts = [], collections.Counter()
        def report(index, result):
            if result != "start":
                findings.extend((index, kind, detail) for kind, detail in result["findings"])
                counts.update(result["counts"])
        fuzz.run_cases(0, 150, 11, report, family="learning")
        print(repr((findings, dict(counts))))
        """
    )
    findings, counts = eval(out)
    assert findings == []
    for reached in ("compiles of a mapped model", "runs on the chip", "runs on the host",
                    "runs refused: a variable set since the map", "told-layer checks after a run",
                    "learning layer on the chip after a map", "learning layer left to the host after a map",
                    "fits refused: no learning layer on the chip, or on more than one NP"):
        assert counts.get(reached, 0) > 0, reached


def test_learning_calls_report_runs_from_a_program_of_other_settings(run_isolated):
    """The learning family's run check fed known differences: a program whose learning
    settings were changed behind the model's back (through the test hook) answers a run,
    and a run goes on although a variable of a layer on the chip was set since the map."""
    out = run_isolated(
        f"""
        import collections, sys
        sys.path[:0] = [{SCRIPTS!r}, {os.path.dirname(__file__)!r}]
        import learning_calls as calls
        import model_graphs as graphs
        import native_hooks
        core, devices = graphs.setup_devices()
        case = dict(inputs=64, bits=4, units=4, hidden=None, num_weights=8, calls=[])
        model, x = calls.build(core, case)
        model.compile(core.VelmoUnsupervised(num_weights=8, num_classes=2))
        model._map(dict((name, device) for name, _, device in devices)["duet_v1"], True)
        counts, findings = collections.Counter(), []
        calls.check_run(core, model, lambda: model.forward(x), "settings (forward)", set(), counts, findings)
        assert findings == [], findings
        native_hooks.set_learning_param(model.learning, "learning_competition", 0.5)
        calls.check_run(core, model, lambda: model.forward(x), "settings (forward)", set(), counts, findings)
        calls.check_run(core, model, lambda: model.forward(x), "stale (forward)", {{("weights", "fc")}}, counts,
                        findings)
        print(repr(findings))
        """
    )
    findings = eval(out)
    assert findings == [
        ("a run answered from a program that tells the chip other settings than the model's",
         "settings (forward): layer 'fc' (FullyConnected): learning winners: chip 8, host 4"),
        ("a run went on after a variable of a layer on the chip was set", "stale (forward)"),
    ]


def test_add_refusals_the_slices_accept():
    """An add refused by a text naming the layer (an output that would be empty), a layer
    of the model it reads or a parameter it lacks is a documented answer; a text naming
    no layer, such as the one a layer read after an empty one once gave, is a finding."""
    import sys

    sys.path.insert(0, SCRIPTS)
    import map_answers

    finding = map_answers.ADD_FINDING
    params = {"filters": 8, "kernel_size": 3}
    rows = [
        ("ValueError: Layer 'c': its output shape (0, 0, 8) is empty (input shape (2, 2, 4))", None),
        ("RuntimeError: Layer 'in': Tensor shape size 4294967296 exceeds maximum shape size (4294967295)", None),
        ("ValueError: Layer 'other': inputs of different shapes (2, 2, 8) and (4, 4, 8)", finding),
        ("RuntimeError: Cannot get output size before it is set.", finding),
        ("ValueError: LayerParams: no key 'pool_size'", None),
        ("ValueError: LayerParams: no key 'filters'", finding),
        ("RuntimeError: LayerParams: no key 'pool_size'", finding),
    ]
    assert [map_answers.add_refusal_finding(text, "c", params, {"in", "a"}) for text, _ in rows] == \
        [expected for _, expected in rows]
