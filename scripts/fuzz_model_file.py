#!/usr/bin/env python3
"""Fuzzes the model file reader and the model loader with seeded mutations.

Builds the extension module with AddressSanitizer and UndefinedBehaviorSanitizer (in
build/fuzz), then runs mutated model files (compressed blocks as Model.save writes
them) and mutated serializations (as Model.to_buffer gives them, stored as literal
blocks) through Model(path) in worker processes that preload both sanitizer runtimes
under a memory limit. Every case must be refused with the reader's or the loader's own
error, or load as exactly the bytes it holds (tests/python/model_file_cases.py). The
runner reports crashes (the worker died: sanitizer report, signal, memory limit),
hangs (a case running past the time limit), unexpected exceptions and accepted inputs
that do not round-trip, and keeps each finding's input in build/fuzz/model-file-findings.

    .venv/bin/python scripts/fuzz_model_file.py [--files N] [--serializations N] [--seed S]
    (the options every fuzz script takes: --help)
"""

import argparse
import pathlib
import shutil
import sys
import tempfile
import time

import fuzz_workers
import sanitized_module

ROOT = pathlib.Path(__file__).resolve().parent.parent
FINDINGS = sanitized_module.BUILD / "model-file-findings"
KINDS = ("file", "serialization")


# ---------------------------------------------------------------------------------
# Worker: runs cases and answers one line per case.


def case_input(kind, index, seed, bases):
    import random

    from model_file_cases import literal_block, mutate

    rng = random.Random(f"{seed}:{kind}:{index}")
    base = bases[kind][index % len(bases[kind])]
    data = mutate(base, rng)
    return data if kind == "file" else literal_block(data)


def base_inputs(directory):
    """The saved files and the serializations of the sample models, which the cases
    mutate."""
    import model_file_cases as cases

    bases = {"file": [], "serialization": []}
    for i, model in enumerate(cases.sample_models()):
        path = directory / f"base{i}.fbz"
        model.save(str(path))
        bases["file"].append(path.read_bytes())
        bases["serialization"].append(model.to_buffer())
    return bases


def case_bytes(kind, index, seed):
    """The file bytes of case `index` of `kind` ("file" or "serialization")."""
    directory = pathlib.Path(tempfile.mkdtemp(prefix="velmo-fuzz-"))
    try:
        return case_input(kind, index, seed, base_inputs(directory))
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def as_python(seed, index):
    """Case `index` of both kinds as a Python snippet that rebuilds and reads them."""
    return "\n".join([
        "import sys; sys.path[:0] = [%r, %r]" % (str(ROOT / "scripts"), str(ROOT / "tests" / "python")),
        "import pathlib, tempfile, fuzz_model_file as f, model_file_cases as cases",
        "path = pathlib.Path(tempfile.mkdtemp()) / 'case.fbz'",
        *("print(%r, cases.check_file(path, f.case_bytes(%r, %d, %d)))" % (kind, kind, index, seed)
          for kind in KINDS),
    ])


def worker(kind, start, end, seed):
    import model_file_cases as cases

    directory = pathlib.Path(tempfile.mkdtemp(prefix="velmo-fuzz-"))
    try:
        bases = base_inputs(directory)
        path = directory / "case.fbz"
        out = sys.stdout
        for index in range(start, end):
            out.write(f"start {index}\n")
            out.flush()
            data = case_input(kind, index, seed, bases)
            try:
                outcome = cases.check_file(path, data)
            except cases.Unexpected as error:
                outcome = "unexpected " + str(error).replace("\n", " ")
            except cases.NotRoundTripping as error:
                outcome = "not-round-tripping " + str(error).replace("\n", " ")
            out.write(f"done {index} {outcome}\n")
        out.flush()
    finally:
        shutil.rmtree(directory, ignore_errors=True)


# ---------------------------------------------------------------------------------
# Runner


def save_finding(kind, index, seed, what, detail):
    FINDINGS.mkdir(parents=True, exist_ok=True)
    (FINDINGS / f"{kind}-{index}.txt").write_text(
        f"{what}\n{detail}\nreplay: scripts/fuzz_model_file.py --worker {kind} {index} {index + 1} {seed}"
        " (with the sanitizer environment)\n"
    )


def run_kind(kind, count, seed, env, case_timeout, workers, keep_logs):
    counts = {"cases": 0, "loaded": 0, "refused": 0, "crash": 0, "hang": 0, "unexpected": 0,
              "not-round-tripping": 0}

    def command(start, stop):
        return [sys.executable, __file__, "--worker", kind, str(start), str(stop), str(seed)]

    def parse(line):
        words = line.decode(errors="replace").split(" ", 3)
        if words[0] == "start":
            return int(words[1]), "start"
        return int(words[1]), (words[2], words[3] if len(words) > 3 else "")

    def on_result(index, result):
        outcome, detail = result
        counts["cases"] += 1
        counts[outcome] += 1
        if outcome in ("unexpected", "not-round-tripping"):
            save_finding(kind, index, seed, outcome, detail)

    def on_finding(index, what, lines):
        # A worker over the memory limit died as any other crash does.
        counts["hang" if what.startswith("hang") else "crash"] += 1
        counts["cases"] += 1
        save_finding(kind, index, seed, what, "\n".join(lines))

    _, logs = fuzz_workers.run_workers(command, fuzz_workers.ranges(count, workers), env, case_timeout, parse,
                                       on_result, on_finding, f"fuzz_model_file_{kind}_")
    if counts["crash"] or counts["hang"] or keep_logs:
        FINDINGS.mkdir(parents=True, exist_ok=True)
        shutil.move(logs, FINDINGS / f"{kind}-worker-logs")  # the full sanitizer reports
        print(f"  {kind}: worker logs in {FINDINGS / f'{kind}-worker-logs'}", file=sys.stderr, flush=True)
    else:
        shutil.rmtree(logs)
    print(f"  {kind}: {counts['cases']} of {count}", file=sys.stderr, flush=True)
    return counts


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--files", type=int, default=100_000, help="mutated model files (default %(default)s)")
    parser.add_argument("--serializations", type=int, default=100_000,
                        help="mutated serializations (default %(default)s)")
    fuzz_workers.add_shared_options(parser, hang_seconds=20.0, memory_limit_mb=4096)
    # The spellings of earlier versions.
    parser.add_argument("--case-timeout", type=float, dest="hang_seconds", default=argparse.SUPPRESS,
                        help=argparse.SUPPRESS)
    parser.add_argument("--memory-mb", type=int, dest="memory_limit_mb", default=argparse.SUPPRESS,
                        help=argparse.SUPPRESS)
    parser.add_argument("--no-build", action="store_true", help="use the module already in build/fuzz")
    parser.add_argument("--worker", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.show is not None:
        print(as_python(args.seed, args.show))
        return 0
    if args.worker:
        kind, start, end, seed = args.worker
        worker(kind, int(start), int(end), int(seed))
        return 0

    env = sanitized_module.prepared_environment(args.memory_limit_mb, [ROOT / "tests" / "python"],
                                               rebuild=not args.no_build)
    shutil.rmtree(FINDINGS, ignore_errors=True)
    began = time.monotonic()
    failed = False
    for kind, count in (("file", args.files), ("serialization", args.serializations)):
        counts = run_kind(kind, count, args.seed, env, args.hang_seconds, args.workers, args.keep_logs)
        findings = sum(counts[k] for k in ("crash", "hang", "unexpected", "not-round-tripping"))
        failed |= findings > 0
        print(f"mutated {kind}s: {counts['cases']} cases ({counts['loaded']} loaded, {counts['refused']} refused); "
              f"crashes {counts['crash']}, hangs {counts['hang']}, unexpected exceptions {counts['unexpected']}, "
              f"accepted but not round-tripping {counts['not-round-tripping']}")
    print(f"seed {args.seed}, {time.monotonic() - began:.0f} s" + (f"; findings in {FINDINGS}" if failed else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
