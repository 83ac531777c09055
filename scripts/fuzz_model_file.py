#!/usr/bin/env python3
"""Fuzzes the model file reader and the model loader with seeded mutations.

Builds the extension module with AddressSanitizer and UndefinedBehaviorSanitizer (in
build/fuzz), then runs mutated model files (compressed blocks as Model.save writes
them) and mutated serializations (as Model.to_buffer gives them, stored as literal
blocks) through Model(path) in a worker process that preloads both sanitizer runtimes
under a memory limit. Every case must be refused with the reader's or the loader's own
error, or load as exactly the bytes it holds (tests/python/model_file_cases.py). The
runner reports crashes (the worker died: sanitizer report, signal, memory limit),
hangs (no answer within the time limit), unexpected exceptions and accepted inputs
that do not round-trip, and keeps each finding's input in build/fuzz/model-file-findings.

    .venv/bin/python scripts/fuzz_model_file.py [--files N] [--serializations N] [--seed S]
"""

import argparse
import pathlib
import select
import shutil
import subprocess
import sys
import tempfile
import time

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


def worker(kind, start, end, seed):
    import model_file_cases as cases

    directory = pathlib.Path(tempfile.mkdtemp(prefix="velmo-fuzz-"))
    try:
        bases = {"file": [], "serialization": []}
        for i, model in enumerate(cases.sample_models()):
            path = directory / f"base{i}.fbz"
            model.save(str(path))
            bases["file"].append(path.read_bytes())
            bases["serialization"].append(model.to_buffer())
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


def run_kind(kind, count, seed, env, case_timeout):
    counts = {"cases": 0, "loaded": 0, "refused": 0, "crash": 0, "hang": 0, "unexpected": 0,
              "not-round-tripping": 0}
    start = 0
    while start < count:
        err = tempfile.TemporaryFile()
        proc = subprocess.Popen(
            [sys.executable, __file__, "--worker", kind, str(start), str(count), str(seed)],
            stdout=subprocess.PIPE, stderr=err, env=env, text=True, bufsize=1,
        )
        current = None
        while True:
            ready, _, _ = select.select([proc.stdout], [], [], case_timeout)
            if not ready:  # no answer in time: a hang
                proc.kill()
                if current is None:
                    raise SystemExit(f"the {kind} worker did not start within {case_timeout} s")
                proc.wait()
                counts["hang"] += 1
                counts["cases"] += 1
                save_finding(kind, current, seed, "hang", "")
                start = current + 1
                break
            line = proc.stdout.readline()
            if not line:  # the worker ended
                code = proc.wait()
                err.seek(0)
                if current is None and code != 0:
                    raise SystemExit(f"the {kind} worker failed outside any case:\n" + err.read().decode(errors="replace"))
                if current is None:
                    start = count
                else:
                    counts["crash"] += 1
                    counts["cases"] += 1
                    save_finding(kind, current, seed, f"crash (exit {code})", err.read().decode(errors="replace"))
                    start = current + 1
                break
            words = line.split(" ", 3)
            if words[0] == "start":
                current = int(words[1])
                continue
            current = None
            counts["cases"] += 1
            outcome = words[2].strip()
            counts[outcome] += 1
            if outcome in ("unexpected", "not-round-tripping"):
                save_finding(kind, int(words[1]), seed, outcome, words[3] if len(words) > 3 else "")
        err.close()
        print(f"  {kind}: {counts['cases']} of {count}", file=sys.stderr, flush=True)
    return counts


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--files", type=int, default=100_000, help="mutated model files")
    parser.add_argument("--serializations", type=int, default=100_000, help="mutated serializations")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--case-timeout", type=float, default=20.0, help="seconds before a case is a hang")
    parser.add_argument("--memory-mb", type=int, default=4096)
    parser.add_argument("--no-build", action="store_true", help="use the module already in build/fuzz")
    parser.add_argument("--worker", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        kind, start, end, seed = args.worker
        worker(kind, int(start), int(end), int(seed))
        return 0

    env = sanitized_module.prepared_environment(args.memory_mb, [ROOT / "tests" / "python"], rebuild=not args.no_build)
    shutil.rmtree(FINDINGS, ignore_errors=True)
    began = time.monotonic()
    failed = False
    for kind, count in (("file", args.files), ("serialization", args.serializations)):
        counts = run_kind(kind, count, args.seed, env, args.case_timeout)
        findings = sum(counts[k] for k in ("crash", "hang", "unexpected", "not-round-tripping"))
        failed |= findings > 0
        print(f"mutated {kind}s: {counts['cases']} cases ({counts['loaded']} loaded, {counts['refused']} refused); "
              f"crashes {counts['crash']}, hangs {counts['hang']}, unexpected exceptions {counts['unexpected']}, "
              f"accepted but not round-tripping {counts['not-round-tripping']}")
    print(f"seed {args.seed}, {time.monotonic() - began:.0f} s" + (f"; findings in {FINDINGS}" if failed else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
