#!/usr/bin/env python3
"""Fuzzes model building, mapping, runs and model files with seeded random models.

Each case is a random graph of one generation (scripts/model_graphs.py): v1 layer types
for the first-generation simulated chips, v2 types for the second-generation ones,
built from chains, branches from the input, fan-out, two or three branches from one
layer, residual blocks (some with a 1x1 projection shortcut), Add and Concatenate merging far-apart layers, dead ends (layers
nobody reads) and now and then a long chain that takes several sequences; odd
parameters and random variables within their ranges. Odd models may also lack one
parameter of a layer, give a shift of a layer a far or extreme value, or hold a dense
layer (a dead end) whose program is larger than the device's memory. Every layer is
added (a refused add skips it); then the model runs unmapped, is mapped on every
simulated chip of its generation with hw_only False and True, each map made twice (the
second answering as the first: the same text, or the same sequences and program
bytes), runs forward and predict after each map that succeeded, and goes through save
and Model(path) (unmapped and after each map), the loaded model running forward again;
after each map that succeeded, one variable is set as users do (see
model_graphs.check_variable_sets).

Findings:
- add refusing a layer otherwise than by a text naming it or a layer of the model it
  reads ("Layer '<name>': ...", an output that would be empty among them), or, for a
  layer lacking a parameter, "LayerParams: no key '<key>'" for that parameter: a text
  naming no layer ("Cannot get output size before it is set.") ends the case;
- map(hw_only=False) raising anything for a model whose unmapped forward runs; for one
  whose unmapped forward refuses, anything but "Model: layer '<name>' is left to the
  host, which cannot compute it: ..." (the host cannot compute it either way) or a
  layer's own "Layer '<name>': Tensor shape size ..." for an output no tensor holds;
- map(hw_only=True) raising anything but a documented refusal: a rule's "Error when
  mapping layer '<name>': ..." naming a layer of the model, a rule status naming no
  layer, a refusal of the mapper, planner or sequence steps (naming layers of the
  model), the pass builder's exact texts for pass shapes it does not handle, each
  behind the name of the layer it stopped on (but for an alternate layer whose second
  reader lies outside its pass on the first generation, which hands such a layer's
  output out of its sequence: that text is a finding there), the run's documented
  "Model: ..." refusals, a program larger than the device behind the name of the
  layer of the model at which it stops fitting ("Error when mapping layer '<name>':
  Invalid program: it needs N bytes ...") and a layer's own text for an output no
  tensor holds ("Layer '<name>': Tensor shape size ..."). A recording failure ("Error when programming
  layer ..."), a range check (IndexError), a text naming no layer ("LayerParams: no
  key", "Variables: no variable", "Tensor shape size") and any other text are findings;
- a second map answering otherwise than the first;
- a map that succeeded whose program tells the chip another layer than the host
  computes (each register image read back and compared with the layer, through the
  module's told-layer hook; one finding per difference);
- a failed map that leaves the model mapped;
- forward or predict refused after a map that succeeded (but for the program reader's
  refusal of a program larger than the device): map refuses what the host cannot
  compute;
- a mapped forward other than the documented run: every layer reads its inbound
  layers' outputs, a hardware sequence gives the simulated chip's answer to the one
  output it reads, the host computes the rest (compared wherever the host part does
  not read a chip's output);
- a variable that takes a flattened (or, for one dimension, (1, n)) array, or changes
  when the setter refuses it; a run after other values were set in a layer on the
  chip that does not refuse with "Model: variable '<v>' of layer '<name>' was set after
  the model was mapped; map the model again", or one refused for a layer left to the
  host; and a map again, once the old values are back, failing or giving another
  program or another forward than the first map's;
- a mapped output shape other than the unmapped one, a crash (signal, sanitizer report,
  undefined behaviour), a worker over the memory limit, a case running longer than the
  hang limit, an exception of another type than ValueError or RuntimeError elsewhere, a
  failed save or load, and a loaded model whose to_buffer differs from the saved one's
  or whose forward differs from the original's unmapped forward.

The figures give the add refusals by message, the maps per hw_only (succeeded,
exceptions by kind with their commonest messages, which are findings), the mapped runs
compared, the maps per chip and the findings by kind.

Run on demand (not part of the normal test run):

    scripts/fuzz_models.py                 # 3,000 models
    scripts/fuzz_models.py --cases 200     # a shorter run
    scripts/fuzz_models.py --show 17       # case 17 as a Python snippet
    scripts/fuzz_models.py --keep-logs     # keep the workers' logs of a clean run
    scripts/fuzz_models.py --family learning --cases 5000
                                           # call sequences on a learning model
                                           # (scripts/learning_calls.py)

It builds the extension module with AddressSanitizer and UBSan into build/fuzz (once),
runs worker processes against it with both sanitizer runtimes preloaded and a memory
limit on each worker, restarts a worker after a crash or hang, and prints the figures.
The test suite runs a small seeded slice of tame and odd models in-process.
"""

from __future__ import annotations

import argparse
import collections
import re
import sys

import fuzz_workers
import sanitized_module

# ---------------------------------------------------------------------------------
# Worker: one JSON line per case, announced before it starts.


def run_cases(start, stop, seed, report, tame=None, family="graphs"):
    """Runs cases [start, stop) of `family` in this process; `report(index, result)` is
    told "start" before each case and its result (a dict) after it."""
    import model_graphs as graphs

    core, devices = graphs.setup_devices()
    if family == "learning":
        run_learning_calls(core, devices, start, stop, seed, report)
        return
    for index in range(start, stop):
        report(index, "start")
        counts, maps, outcomes = collections.Counter(), {}, collections.Counter()
        generation, entries, shapes = graphs.describe(seed, index, tame)
        try:
            findings = graphs.check_model(core, devices, generation, entries, seed, index, counts, maps, outcomes)
        except graphs.Finding as finding:
            findings = [(finding.kind, finding.detail)]
        report(index, {"generation": generation, "shapes": shapes, "counts": dict(counts), "maps": maps,
                       "outcomes": dict(outcomes), "findings": findings})


def run_learning_calls(core, devices, start, stop, seed, report):
    """The learning family's cases (scripts/learning_calls.py)."""
    import learning_calls
    import model_graphs as graphs

    for index in range(start, stop):
        report(index, "start")
        counts, findings = collections.Counter(), []
        case = learning_calls.describe(seed, index)
        try:
            learning_calls.check_calls(core, devices, case, counts, findings)
        except graphs.Finding as finding:
            findings.append((finding.kind, finding.detail))
        except Exception as error:  # noqa: BLE001 - an unforeseen exception is a finding
            findings.append(("unexpected exception in a learning call sequence", graphs._text(error)))
        report(index, {"generation": 1, "shapes": ["learning calls"], "counts": dict(counts), "maps": {},
                       "outcomes": {}, "findings": findings})


def show(seed, index, family="graphs"):
    import model_graphs as graphs

    if family == "learning":
        import learning_calls

        print(learning_calls.as_python(learning_calls.describe(seed, index), seed, index))
        return
    core, _ = graphs.setup_devices()
    generation, entries, _ = graphs.describe(seed, index)
    _, added = graphs.build(core, generation, entries, collections.Counter())
    print(graphs.as_python(generation, added, seed, index))


# ---------------------------------------------------------------------------------
# Supervisor: sanitized module, worker processes, hang and memory limits.


class Figures:
    def __init__(self):
        self.cases = collections.Counter()
        self.shapes = collections.Counter()
        self.counts = collections.Counter()
        self.maps = {}
        self.outcomes = collections.Counter()  # (hw_only, kind, blanked message)
        self.findings = collections.Counter()  # cases per kind
        self.times = collections.Counter()  # occurrences per kind
        self.details = collections.defaultdict(collections.Counter)  # per kind, names and numbers blanked
        self.first = {}
        self.cases_with_findings = set()

    def add_result(self, index, result):
        self.cases["v%d" % result["generation"]] += 1
        self.shapes.update(result["shapes"])
        self.counts.update(result["counts"])
        for where, (ok, refused) in result["maps"].items():
            total = self.maps.setdefault(where, [0, 0])
            total[0] += ok
            total[1] += refused
        for key, n in result["outcomes"].items():
            self.outcomes[tuple(key.split("\t"))] += n
        for kind in {kind for kind, _ in result["findings"]}:
            self.findings[kind] += 1
        for kind, detail in result["findings"]:
            self.add_finding(index, kind, [detail], count=False)

    def add_finding(self, index, kind, detail, count=True):
        self.cases_with_findings.add(index)
        if count:
            self.findings[kind] += 1
        self.times[kind] += 1
        self.first.setdefault(kind, (index, detail))
        blanked = re.sub(r"'[^']*'|[0-9]+", "#", detail[0] if detail else "")
        self.details[kind][re.sub(r"^[a-z0-9_#]+ hw_only=\w+: ", "", blanked)] += 1

    def print_maps(self, hw_only):
        """The maps with one hw_only: how many succeeded, and the exceptions by kind
        (accepted refusals, then findings), with their commonest messages and the chips
        that gave them."""
        import model_graphs as graphs

        kinds, texts, chips = collections.Counter(), collections.Counter(), collections.defaultdict(collections.Counter)
        for (flag, kind, text, chip), n in self.outcomes.items():
            if flag == str(hw_only):
                kinds[kind] += n
                texts[kind, text] += n
                chips[kind, text][chip] += n
        total = sum(kinds.values())
        succeeded = kinds.pop("succeeded", 0)
        print("maps with hw_only=%s: %d; %d succeeded, %d raised" % (hw_only, total, succeeded, total - succeeded))
        for kind, n in sorted(kinds.items(), key=lambda kv: (-kv[1], kv[0])):
            if hw_only:
                note = "  (a finding)" if graphs.map_finding(kind, True, None) else ""
            else:
                note = "  (a finding)" if graphs.map_finding(kind, False, "refused") else \
                    "  (a finding when the unmapped forward runs)"
            print("  %6d  %s%s" % (n, kind, note))
            listed = sorted(((m, text) for (k, text), m in texts.items() if k == kind), key=lambda t: -t[0])
            for m, text in listed[:6]:
                where = ", ".join("%s %d" % kv for kv in sorted(chips[kind, text].items()))
                print("          %6d x %s\n                   (%s)" % (m, text[:200], where))
            if len(listed) > 6:
                print("          %6d x (%d other messages)" % (sum(m for m, _ in listed[6:]), len(listed) - 6))

    def print_learning_calls(self, args, elapsed, slowest):
        """The learning family's figures: its calls and their answers, then the findings."""
        print("learning call sequences: %d cases (seed %d) in %.0f s" % (sum(self.cases.values()), args.seed, elapsed))
        for key, n in sorted(self.counts.items()):
            print("  %7d  %s" % (n, key))
        print("slowest case: %.2f s (case %s)" % slowest)
        self.print_findings()

    def print(self, args, elapsed, slowest):
        if args.family == "learning":
            self.print_learning_calls(args, elapsed, slowest)
            return
        c = collections.defaultdict(int, self.counts)
        print("models: %d cases (seed %d; %s) in %.0f s" % (sum(self.cases.values()), args.seed,
                                                           ", ".join("%s %d" % kv for kv in sorted(self.cases.items())),
                                                           elapsed))
        print("shapes of graph (models holding one): " +
              ", ".join("%s %d" % (shape, n) for shape, n in self.shapes.most_common()))
        print("layers: %(layers added)d added, %(layers refused)d refused, %(layers skipped)d skipped "
              "(an inbound layer was refused); %(models without a layer (the input's add refused))d models without "
              "a layer" % c)
        refusals = sorted(((n, key.split("\t", 1)[1]) for key, n in c.items() if key.startswith("add refused\t")),
                          reverse=True)
        for n, text in refusals:
            print("  %6d x %s" % (n, text[:200]))
        print("unmapped forward: %d ran, %d refused" % (c["unmapped forward ran"], c["unmapped forward refused"]))
        for hw_only in (False, True):
            self.print_maps(hw_only)
        print("each map made twice: %d maps in all, the second answering as the first unless a finding says" %
              c["maps"])
        print("told-layer checks (after each map that succeeded, every layer on the chip read back from its "
              "registers): %d" % c["told-layer checks"])
        print("after a map: forward %d ran, %d refused for a program larger than the device; predict %d ran, %d "
              "for a program larger than the device" % (
                  c["mapped forward ran"], c["mapped forward refused: the program is larger than the device"],
                  c["mapped predict ran"], c["mapped predict refused: the program is larger than the device"]))
        print("mapped forwards compared with the documented run: %d with chip outputs, %d computed by the host "
              "only; %d not compared (the host computing from a chip's output)" %
              (c["mapped forward compared (with chip outputs)"], c["mapped forward compared (host only)"],
               c["mapped forward not compared"]))
        print("save/load round trips: %d" % c["save/load round trips"])
        print("variables set after a map: %d of layers on the chip, %d of layers left to the host; %d wrong shapes "
              "refused" % (c["variables set after a map (layer on the chip)"],
                           c["variables set after a map (layer left to the host)"], c["wrong variable shapes refused"]))
        print("maps per chip (succeeded / raised):")
        for where, (ok, refused) in sorted(self.maps.items()):
            print("  %-30s %6d / %d" % (where, ok, refused))
        print("slowest case: %.2f s (case %s); memory limit %d MiB per worker; hang limit %g s" %
              (slowest + (args.memory_limit_mb, args.hang_seconds)))
        self.print_findings()

    def print_findings(self):
        print("findings: %d cases" % len(self.cases_with_findings))
        for kind, n in self.findings.most_common():
            index, detail = self.first[kind]
            print("  %6d cases (%d times)  %s; first: case %d" % (n, self.times[kind], kind, index))
            for line in detail[:3]:
                print("          " + line[:300])
            for text, times in self.details[kind].most_common(8):
                print("          %6d x %s" % (times, text[:200]))
            if len(self.details[kind]) > 8:
                print("          %6d x (%d other messages)" % (
                    sum(t for _, t in self.details[kind].most_common()[8:]), len(self.details[kind]) - 8))


def supervise(args):
    env = sanitized_module.prepared_environment(args.memory_limit_mb)

    figures = Figures()
    options = ["--family", args.family]
    logs = fuzz_workers.run_json_workers(__file__, args, env, figures, "fuzz_models_", options)
    return fuzz_workers.end_run(args, logs, figures.findings, "scripts/fuzz_models.py " + " ".join(options))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    fuzz_workers.add_options(parser, 3000, "random models", 60.0)
    parser.add_argument("--family", choices=["graphs", "learning"], default="graphs",
                        help="graphs: random models (default); learning: random call sequences on a learning model "
                        "(scripts/learning_calls.py)")
    args = parser.parse_args()
    if args.show is not None:
        show(args.seed, args.show, args.family)
        return 0
    if args.worker:
        fuzz_workers.answer_as_worker(
            args, lambda start, stop, seed, report: run_cases(start, stop, seed, report, family=args.family))
        return 0
    return supervise(args)


if __name__ == "__main__":
    sys.exit(main())
