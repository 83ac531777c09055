"""The start of a snippet that maps models on simulated chips of either generation: the
sanitizer-free module with every preset of scripts/model_graphs.py registered, `np`,
`core`, `chips` (the (preset name, device) pairs of the presets asked for, in the order
the presets are registered), `L`, which makes a layer from its type, name and
parameters, `ones`, which gives a model's layers unit weights, and `outcome`, what one
map of a model gives."""

import os

SCRIPTS = os.path.join(os.path.dirname(__file__), "..", "..", "scripts")
TESTS = os.path.dirname(__file__)


def prelude(*presets):
    return f"""
import sys
sys.path.insert(0, {SCRIPTS!r})
sys.path.insert(0, {TESTS!r})
import numpy as np
import model_graphs as graphs
from layer_builders import unit_weights as ones
core, devices = graphs.setup_devices()
CHIPS = {presets!r}
chips = [(name, device) for name, _, device in devices if name in CHIPS]
assert [name for name, _ in chips] == list(CHIPS)
L = lambda t, n, **p: core.Layer(core.LayerParams(t, p), n)

def outcome(m, chip, hw_only):
    # "mapped" and the sequence names, or the exception's type and text.
    try:
        m._map(chip, hw_only)
        return "mapped " + " ".join(s.name for s in m.sequences)
    except Exception as error:
        return "%s: %s" % (type(error).__name__, error)
"""
