"""Builds and maps models described in JSON on simulated chips, and prints what each
gives. Run as a script in a fresh interpreter (the chips are registered before the
first device enumeration): it reads from standard input a JSON list of models, each
{"preset": name, "layers": [[type name, {key: value}, [inbound indices] or null], ...]},
a layer without inbound indices reading the one before it; every layer's weights are
set to 1. It prints a JSON list, per model: "mapped" when the model is built and maps
with hw_only=True, else "build <exception type>: <text>" or "map <exception type>:
<text>". A model with "hw_only": false is mapped so, then run on ones: "mapped" when
both pass, else the map's refusal as above or "forward <exception type>: <text>". A
model with "programs": true that maps gives "mapped" followed by the SHA-256 of each
sequence's program bytes ("-" for a sequence without)."""

import hashlib
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "scripts"))
sys.path.insert(0, os.path.dirname(__file__))
import model_graphs as graphs  # noqa: E402
from layer_builders import unit_weights  # noqa: E402


def build(core, layers):
    model = core.Model()
    added = []
    for index, (type_name, params, inbound) in enumerate(layers):
        layer = core.Layer(core.LayerParams(getattr(core, type_name), params), "l%d" % index)
        model.add(layer, [added[i] for i in inbound] if inbound else [])
        added.append(layer)
    return unit_weights(model)


def ones(model, layers):
    signed = layers[0][1].get("input_signed", 0)
    return np.ones([1] + model.input_shape, np.int8 if signed else np.uint8)


def outcome(core, chip, layers, hw_only=True, programs=False):
    try:
        model = build(core, layers)
    except Exception as error:  # noqa: BLE001 - what a build raises is the answer
        return "build %s: %s" % (type(error).__name__, error)
    try:
        model._map(chip, hw_only)
    except Exception as error:  # noqa: BLE001 - what a map raises is the answer
        return "map %s: %s" % (type(error).__name__, error)
    if not hw_only:
        try:
            model.forward(ones(model, layers))
        except Exception as error:  # noqa: BLE001 - what a run raises is the answer
            return "forward %s: %s" % (type(error).__name__, error)
    if programs:
        return " ".join(["mapped"] + [hashlib.sha256(bytes(s.program)).hexdigest() if s.program is not None else "-"
                                      for s in model.sequences])
    return "mapped"


def main():
    core, devices = graphs.setup_devices()
    chips = {name: device for name, _, device in devices}
    models = json.load(sys.stdin)
    print(json.dumps([outcome(core, chips[m["preset"]], m["layers"], m.get("hw_only", True), m.get("programs", False))
                      for m in models]))


if __name__ == "__main__":
    main()
