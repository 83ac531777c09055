"""Seeded random call sequences on a first-generation model whose last FullyConnected
layer learns, for `scripts/fuzz_models.py --family learning` and its slice in the tests:
compile, map on a simulated chip (hw_only True or False), compile again with other
learning parameters, set variables, and run (forward, predict, fit) in a random order.

A map writes the layers' variables and the learning settings into its programs, so no
run may answer from a program that tells the chip other settings or values than the
model holds. Findings:
- compile leaving the model mapped (compile unmaps, as add, pop_layer and add_classes
  do), or the model's learning other than the one compiled;
- a run that went on while the model was mapped and its program tells the chip another
  layer than the host computes (the told-layer check: other learning settings, other
  weights or thresholds; one finding per difference);
- a run that went on while a variable of a layer on the chip had been set since the
  map, or that refused otherwise than with "Model: variable '<v>' of layer '<name>'
  was set after the model was mapped; map the model again" naming a variable set since
  the map; a refusal of a run with nothing set since the map, but for fit's documented
  texts (a mapped model without a learning layer, a learning layer on more than one NP);
- a map answering otherwise than documented (map_answers.py), a failed map leaving the
  model mapped, a map that succeeded whose program tells the chip another layer than
  the host computes, and an exception of another type than ValueError or RuntimeError.

A case is a plain description (`describe`), printed as a Python snippet by `as_python`."""

from __future__ import annotations

import random

import numpy as np

import model_graphs as graphs
from map_answers import map_exception_kind

CALLS = [("compile", 4), ("map", 4), ("set", 3), ("forward", 2), ("predict", 1), ("fit", 4)]
LEARNING_VARIABLES = ["weights", "threshold", "threshold_learning", "thswap"]
# fit's documented refusals of a mapped model: it cannot learn there.
FIT_REFUSALS = ("Sequence HW/%s has no learning layer: the model must be compiled before it is mapped",
                "Learning is not supported for layers mapped on more than 1 NP")


def _learning(rng, num_weights, units):
    """Learning parameters within the rules' ranges, now and then another num_weights
    than the weights hold (which the map refuses)."""
    return dict(num_weights=num_weights if rng.random() < 0.9 else num_weights + 1,
                num_classes=rng.choice([c for c in (1, 2, 3, 4, 8) if c <= units]),
                initial_plasticity=rng.choice([0.25, 0.5, 1.0]),
                learning_competition=rng.choice([0.0, 0.25, 0.5, 0.75]),
                min_plasticity=rng.choice([0.1, 0.25]),
                plasticity_decay=rng.choice([0.1, 0.25, 0.5]))


def describe(seed, index):
    """A model (input size and bits, an optional hidden layer, the learning layer's
    units and connections per neuron) and its calls, as plain values."""
    rng = random.Random("learning calls %d %d" % (seed, index))
    inputs = rng.choice([16, 32, 64, 100, 256])
    units = rng.choice([1, 2, 4, 6, 8, 12])
    case = dict(inputs=inputs, bits=rng.choice([1, 2, 4]), units=units,
                hidden=rng.choice([None, None, 16, 32]), num_weights=rng.choice([1, 4, 8]), calls=[])
    chips = [name for name, generation in graphs.PRESETS if generation == 1]
    compiled = False
    for _ in range(rng.randint(4, 14)):
        call = graphs._weighted(rng, CALLS)
        if call == "compile":
            case["calls"].append(("compile", _learning(rng, case["num_weights"], units)))
            compiled = True
        elif call == "map":
            # Mostly the plain chip: the others refuse or share its mesh.
            chip = chips[0] if rng.random() < 0.6 else rng.choice(chips)
            case["calls"].append(("map", [chip, rng.random() < 0.5]))
        elif call == "set":
            case["calls"].append(("set", [rng.choice(LEARNING_VARIABLES), rng.randrange(1 << 30)]))
        elif call == "fit":
            count = rng.choice([0, 1, 2])
            case["calls"].append(("fit", [rng.randrange(units) for _ in range(count)]))
        else:
            case["calls"].append((call, None))
    if not compiled:
        case["calls"].insert(rng.randrange(len(case["calls"]) + 1),
                             ("compile", _learning(rng, case["num_weights"], units)))
    return case


def connections(rows, units, count, seed):
    """1-bit weights (rows, units) with exactly `count` connections per neuron."""
    rng = np.random.default_rng(seed)
    weights = np.zeros((rows, units), dtype=np.int8)
    for n in range(units):
        weights[rng.choice(rows, size=min(count, rows), replace=False), n] = 1
    return weights


def other_values(layer, name, num_weights, seed):
    """Values of the learning layer's `name` within the fields' ranges."""
    rng = np.random.default_rng(seed)
    shape = layer.variables[name].shape
    if name == "weights":
        return connections(shape[0], shape[1], num_weights, seed)
    high = {"threshold": 64, "threshold_learning": 1 << 20, "thswap": 256}[name]
    return rng.integers(0, high, size=shape).astype(layer.variables[name].dtype)


def build(core, case):
    """The model and one sample batch of the case."""
    layer = lambda kind, name, **params: core.Layer(core.LayerParams(getattr(core, kind), params), name)
    model = core.Model()
    model.add(layer("InputData", "in", input_width=1, input_height=1, input_channels=case["inputs"],
                    input_bits=case["bits"]))
    if case["hidden"] is not None:
        model.add(layer("FullyConnected", "hidden", units=case["hidden"], weights_bits=2, activation=1, act_bits=1))
        hidden = model.get_layer("hidden").variables
        hidden["weights"] = np.random.default_rng(case["inputs"]).integers(-1, 2, hidden["weights"].shape,
                                                                             dtype=np.int8)
    model.add(layer("FullyConnected", "fc", units=case["units"], weights_bits=1, activation=1, act_bits=1))
    fc = model.get_layer("fc")
    fc.variables["weights"] = connections(fc.variables["weights"].shape[0], case["units"], case["num_weights"], 1)
    x = np.random.default_rng(case["units"]).integers(0, 1 << case["bits"], size=(2, 1, 1, case["inputs"]),
                                                       dtype=np.uint8)
    return model, x


def _on_chip(model):
    """The names of the layers the mapped model's hardware sequences compute."""
    return {layer.name for sequence in model.sequences if sequence.backend != type(sequence.backend).Software
            for one in sequence.passes for layer in one.layers}


def check_calls(core, devices, case, counts, findings):
    """Runs the case's calls, judging each answer (see the module's docstring)."""
    by_name = {name: device for name, _, device in devices}
    model, x = build(core, case)
    names = {layer.name for layer in model.layers}
    stale = set()  # (variable, layer) set since the map on a layer on the chip
    for step, (call, argument) in enumerate(case["calls"]):
        where = "call %d (%s)" % (step, call)
        counts["calls: " + call] += 1
        if call == "compile":
            was_mapped = bool(model.sequences)
            model.compile(core.VelmoUnsupervised(**argument))
            counts["compiles of a mapped model" if was_mapped else "compiles of an unmapped model"] += 1
            if model.sequences or model.device is not None:
                findings.append(("compile left the model mapped", where))
            if model.learning is None or any(model.learning.get(k) != v for k, v in argument.items()):
                findings.append(("the model's learning is not the one compiled", where))
            stale.clear()
        elif call == "map":
            chip, hw_only = argument
            where += " %s hw_only=%s" % (chip, hw_only)
            error = graphs._map(model, by_name[chip], hw_only)
            if error is None:
                counts["maps succeeded (hw_only=%s)" % hw_only] += 1
                counts["learning layer %s after a map" % ("on the chip" if "fc" in _on_chip(model)
                                                          else "left to the host")] += 1
                graphs.check_told(core, model, where, counts, findings)
                stale.clear()
                continue
            kind = map_exception_kind(error, names, 1)
            counts["maps refused (hw_only=%s): %s" % (hw_only, kind)] += 1
            finding = graphs.map_finding(kind, hw_only, None)
            if finding:
                findings.append((finding, "%s: %s" % (where, graphs._text(error))))
            if model.sequences:
                findings.append(("a failed map left the model mapped", "%s: %s" % (where, graphs._text(error))))
            stale.clear()
        elif call == "set":
            name, seed = argument
            layer = model.get_layer("fc")
            values = other_values(layer, name, case["num_weights"], seed)
            # A set of the values held changes nothing.
            changed = not np.array_equal(values, layer.variables[name])
            layer.variables[name] = values
            if changed and "fc" in _on_chip(model):
                stale.add((name, "fc"))
        else:
            run = {"forward": lambda: model.forward(x), "predict": lambda: model.predict(x),
                   "fit": lambda: model.fit(x, argument)}[call]
            check_run(core, model, run, where, stale, counts, findings)


def check_run(core, model, run, where, stale, counts, findings):
    """One run, judged against what was set since the map and what the program tells."""
    try:
        run()
        text = None
    except (ValueError, RuntimeError) as error:
        text = str(error)
    except Exception as error:  # noqa: BLE001 - the type itself is the finding
        findings.append(("unexpected exception in a run", "%s: %s" % (where, graphs._text(error))))
        return
    mapped = bool(_on_chip(model))
    if stale:
        if text is None:
            findings.append(("a run went on after a variable of a layer on the chip was set", where))
        elif text not in {graphs.STALE % pair for pair in stale}:
            findings.append(("a run refused otherwise than for the variable set", "%s: %s" % (where, text)))
        else:
            counts["runs refused: a variable set since the map"] += 1
        return
    if text is not None:
        documented = {FIT_REFUSALS[0] % sequence.name[3:] for sequence in model.sequences} | {FIT_REFUSALS[1]}
        if where.endswith("(fit)") and text in documented:
            counts["fits refused: no learning layer on the chip, or on more than one NP"] += 1
        else:
            findings.append(("a run refused with nothing set since the map", "%s: %s" % (where, text)))
        return
    counts["runs on the chip" if mapped else "runs on the host"] += 1
    if mapped:
        counts["told-layer checks after a run"] += 1
        for difference in graphs.told_differences(core, model):
            findings.append(("a run answered from a program that tells the chip other settings than the model's",
                             "%s: %s" % (where, difference)))


def as_python(case, seed, index):
    """A snippet that replays the case."""
    lines = ["import sys", "sys.path.insert(0, 'scripts')", "import numpy as np", "import learning_calls as c",
             "import model_graphs as g", "core, devices = g.setup_devices()", "chip = {n: d for n, _, d in devices}",
             "case = %r" % (case,), "m, x = c.build(core, case)"]
    for call, argument in case["calls"]:
        if call == "compile":
            lines.append("m.compile(core.VelmoUnsupervised(**%r))" % (argument,))
        elif call == "map":
            lines.append("m._map(chip[%r], %r)" % tuple(argument))
        elif call == "set":
            lines.append("m.get_layer('fc').variables[%r] = c.other_values(m.get_layer('fc'), %r, %d, %d)" % (
                argument[0], argument[0], case["num_weights"], argument[1]))
        elif call == "fit":
            lines.append("m.fit(x, %r)" % (argument,))
        else:
            lines.append("m.%s(x)" % call)
    return "\n".join(lines)
