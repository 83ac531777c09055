#!/usr/bin/env python3
"""Fuzzes model building, mapping, runs and model files with seeded random models.

Each case is a random graph of one generation (scripts/model_graphs.py): v1 layer types
for the first-generation simulated chips, v2 types for the second-generation ones;
chains with fan-out, Add and Concatenate joining far-apart layers, odd parameters and
random variables within their ranges. Every layer is added (a refused add skips it);
then the model runs unmapped, is mapped on every simulated chip of its generation with
hw_only False and True (a refused map is fine), runs forward and predict after each
map that succeeded, and goes through save and Model(path) (unmapped and after each
map), the loaded model running forward again.

Findings: a crash (signal or sanitizer report), a worker over the memory limit, a case
running longer than the hang limit, an exception of another type than ValueError or
RuntimeError anywhere, any exception from forward or predict after a map that
succeeded, a failed save or load, a loaded model whose to_buffer differs from the saved
one's or whose forward differs from the original's unmapped forward, a mapped output
shape other than the unmapped one, and a model mapped wholly in software (hw_only
False, nothing placed) whose forward differs from the unmapped forward.

Run on demand (not part of the normal test run):

    scripts/fuzz_models.py                 # 3,000 models
    scripts/fuzz_models.py --cases 200     # a shorter run
    scripts/fuzz_models.py --show 17       # case 17 as a Python snippet

It builds the extension module with AddressSanitizer and UBSan into build/fuzz (once),
runs worker processes against it with both sanitizer runtimes preloaded and a memory
limit on each worker, restarts a worker after a crash or hang, and prints the figures.
The test suite runs a small seeded slice of tame models in-process.
"""

from __future__ import annotations

import argparse
import collections
import json
import os
import re
import shutil
import sys
import time

import fuzz_workers
import sanitized_module

# ---------------------------------------------------------------------------------
# Worker: one JSON line per case, announced before it starts.


def run_cases(start, stop, seed, report, tame=None):
    """Runs cases [start, stop) in this process; `report(index, result)` is told "start"
    before each case and its result (a dict) after it."""
    import model_graphs as graphs

    core, devices = graphs.setup_devices()
    for index in range(start, stop):
        report(index, "start")
        counts, maps = collections.Counter(), {}
        generation, entries = graphs.describe(seed, index, tame)
        try:
            findings = graphs.check_model(core, devices, generation, entries, seed, index, counts, maps)
        except graphs.Finding as finding:
            findings = [(finding.kind, finding.detail)]
        report(index, {"generation": generation, "counts": dict(counts), "maps": maps, "findings": findings})


def show(seed, index):
    import model_graphs as graphs

    core, _ = graphs.setup_devices()
    generation, entries = graphs.describe(seed, index)
    _, added = graphs.build(core, generation, entries, collections.Counter())
    print(graphs.as_python(generation, added, seed, index))


# ---------------------------------------------------------------------------------
# Supervisor: sanitized module, worker processes, hang and memory limits.


class Figures:
    def __init__(self):
        self.cases = collections.Counter()
        self.counts = collections.Counter()
        self.maps = {}
        self.findings = collections.Counter()  # cases per kind
        self.times = collections.Counter()  # occurrences per kind
        self.details = collections.defaultdict(collections.Counter)  # per kind, names and numbers blanked
        self.first = {}
        self.cases_with_findings = set()

    def add_result(self, index, result):
        self.cases["v%d" % result["generation"]] += 1
        self.counts.update(result["counts"])
        for where, (ok, refused) in result["maps"].items():
            total = self.maps.setdefault(where, [0, 0])
            total[0] += ok
            total[1] += refused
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

    def print(self, args, elapsed, slowest):
        print("models: %d cases (seed %d; %s) in %.0f s" % (sum(self.cases.values()), args.seed,
                                                           ", ".join("%s %d" % kv for kv in sorted(self.cases.items())),
                                                           elapsed))
        print("layers: %(layers added)d added, %(layers refused)d refused, %(layers skipped)d skipped "
              "(an inbound layer was refused)" % collections.defaultdict(int, self.counts))
        print("unmapped forward: %d ran, %d refused" % (self.counts["unmapped forward ran"],
                                                        self.counts["unmapped forward refused"]))
        print("after a map: %d forward and %d predict ran; %d software-only maps compared with the unmapped "
              "forward; %d save/load round trips" % (self.counts["mapped forward ran"],
                                                      self.counts["mapped predict ran"],
                                                      self.counts["software-only maps compared"],
                                                      self.counts["save/load round trips"]))
        print("maps (succeeded / refused):")
        for where, (ok, refused) in sorted(self.maps.items()):
            print("  %-30s %6d / %d" % (where, ok, refused))
        print("slowest case: %.2f s (case %s); memory limit %d MiB per worker; hang limit %g s" %
              (slowest + (args.memory_limit_mb, args.hang_seconds)))
        print("findings: %d cases" % len(self.cases_with_findings))
        for kind, n in self.findings.most_common():
            index, detail = self.first[kind]
            print("  %6d cases (%d times)  %s; first: case %d" % (n, self.times[kind], kind, index))
            for line in detail[:3]:
                print("          " + line)
            for text, times in self.details[kind].most_common(8):
                print("          %6d x %s" % (times, text[:200]))


def supervise(args):
    env = sanitized_module.prepared_environment(args.memory_limit_mb)

    figures = Figures()
    started = time.time()

    slowest, logs = fuzz_workers.run_workers(fuzz_workers.worker_command(__file__, args.seed),
                                             fuzz_workers.ranges(args.cases, args.workers), env,
                                             args.hang_seconds, json.loads, figures.add_result,
                                             figures.add_finding, "fuzz_models_")
    figures.print(args, time.time() - started, slowest)
    if figures.findings:
        print("worker logs: %s; a case as Python: scripts/fuzz_models.py --seed %d --show N" % (logs, args.seed))
        return 1
    shutil.rmtree(logs)
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    fuzz_workers.add_options(parser, 3000, "random models", 30.0)
    parser.add_argument("--show", type=int, metavar="N", help="print case N as a Python snippet and stop")
    args = parser.parse_args()
    if args.show is not None:
        show(args.seed, args.show)
        return 0
    if args.worker:
        # The answers get standard output to themselves: anything the library prints
        # goes to the log with the sanitizer reports.
        answers = os.fdopen(os.dup(1), "w")
        os.dup2(2, 1)

        def report(index, result):
            answers.write(json.dumps([index, result]) + "\n")
            answers.flush()

        run_cases(args.start, args.stop, args.seed, report)
        return 0
    return supervise(args)


if __name__ == "__main__":
    sys.exit(main())
