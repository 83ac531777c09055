"""The random models of scripts/model_graphs.py (those of scripts/fuzz_models.py) draw
every parameter key each layer type reads, keys shared by several types included, as
the module's read-recording hook lists them (layer_key_reads.py); so do the cases of
scripts/fuzz_rules.py for every layer type they hold. A key no model sets leaves the
code reading it to its default, which no fuzzer would then try."""

import json
import os
import subprocess
import sys

import pytest

TESTS = os.path.dirname(__file__)
sys.path.insert(0, os.path.join(TESTS, "..", "..", "scripts"))

import fuzz_rules  # noqa: E402
import model_graphs  # noqa: E402

CASES = 600  # per kind of model; the rarest types get a few dozen layers


@pytest.fixture(scope="module")
def reads():
    out = subprocess.run([sys.executable, os.path.join(TESTS, "layer_key_reads.py")], capture_output=True,
                         text=True, timeout=300, check=True).stdout
    return json.loads(out)["reads"]


def drawn_keys(descriptions):
    """{layer type name: keys some layer of that type sets} over the descriptions' entries."""
    found = {}
    for entries in descriptions:
        for kind, _, params, _, _ in entries:
            found.setdefault(kind, set()).update(params)
    return found


def never_drawn(reads, found):
    return {kind: sorted(set(keys) - found.get(kind, set())) for kind, keys in reads.items()
            if set(keys) - found.get(kind, set())}


def model_graph_entries():
    for tame in (True, False):
        for index in range(CASES):
            yield model_graphs.describe(0, index, tame)[1]


def test_random_models_draw_every_key_each_layer_type_reads(reads):
    found = drawn_keys(model_graph_entries())
    assert set(reads) <= set(found), sorted(set(reads) - set(found))
    assert never_drawn(reads, found) == {}


def test_rule_cases_draw_every_key_their_layer_types_read(reads):
    found = drawn_keys(fuzz_rules.describe(0, index)["entries"] for index in range(4 * CASES))
    assert never_drawn({kind: keys for kind, keys in reads.items() if kind in found}, found) == {}


def test_the_check_sees_a_key_never_drawn(reads, monkeypatch):
    # Without the draws of the keys the others leave out, shared ones (output_bits on the
    # first generation's layers, pool_type on a merge ...) are never set.
    monkeypatch.setattr(model_graphs, "draw_other_keys", lambda *args: None)
    missing = never_drawn(reads, drawn_keys(model_graph_entries()))
    assert missing["FullyConnected"] == ["output_bits"]
    assert "output_bits" in missing["Convolutional"] and "pool_type" in missing["Add"]


def test_odd_models_draw_the_output_bits_the_first_generation_refuses():
    # With an activation the rules take output_bits equal to act_bits only, without one 0
    # or at least 32: odd models (random models and rule cases) try the others too, tame
    # random models never.
    def refused(params):
        bits = params["output_bits"]
        if params.get("activation", 0):
            return bits != params.get("act_bits")
        return 0 < bits < 32

    def drawn(descriptions):
        found = {True: set(), False: set()}
        for entries in descriptions:
            for kind, _, params, _, _ in entries:
                if kind in model_graphs.V1_KINDS and "output_bits" in params and refused(params):
                    found[bool(params.get("activation", 0))].add(kind)
        return found

    everything = set(model_graphs.V1_KINDS)
    assert drawn(model_graphs.describe(0, index, False)[1] for index in range(CASES)) == {True: everything,
                                                                                          False: everything}
    assert drawn(fuzz_rules.describe(0, index)["entries"] for index in range(4 * CASES))[True] == everything
    assert drawn(model_graphs.describe(0, index, True)[1] for index in range(CASES)) == {True: set(), False: set()}
