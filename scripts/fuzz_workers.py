"""Worker processes of the fuzz scripts: runs ranges of cases in parallel processes,
each answering one line before and one after every case, ends a worker whose case runs
past the hang limit, and starts a new one after the case a worker died or hung in."""

import argparse
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

PROGRESS_SECONDS = 20  # the longest a run stays silent
MEMORY_TEXTS = ("hard rss limit", "exceeds maximum supported size", "out of memory")
UNDEFINED = "runtime error: "  # how UBSan's reports begin, after the source position


def run_workers(command, ranges, env, hang_seconds, parse, on_result, on_finding, log_prefix):
    """Runs every (start, stop) range of cases in a process `command(start, stop)`,
    telling on standard error every PROGRESS_SECONDS how many cases are done.

    `parse(line)` turns a line of a worker into (case index, result), the result being
    "start" when the case starts; `on_result(index, result)` gets every other result,
    `on_finding(index, kind, lines)` every case that crashed, went over the memory limit
    or hung, with the lines of the report that say why. Returns the slowest case as
    (seconds, index) and the folder of the workers' logs."""
    logs = Path(tempfile.mkdtemp(prefix=log_prefix))
    slowest = (0.0, None)
    running = []
    total = sum(stop - start for start, stop in ranges)
    done = 0
    began = told = time.time()

    def launch(start, stop):
        log = open(logs / ("worker_%d.log" % start), "w+")
        process = subprocess.Popen(command(start, stop), env=env, stdout=subprocess.PIPE, stderr=log)
        return {"process": process, "log": log, "stop": stop, "current": None, "since": time.time(), "pending": b""}

    def finish(worker, kind):
        """Ends a worker (by its own handle); a case it was running is a finding."""
        process = worker["process"]
        if kind != "ended":
            process.kill()
        process.wait()
        worker["log"].seek(0)
        err = worker["log"].read()
        worker["log"].close()
        index = worker["current"]
        if index is None:
            if process.returncode != 0:
                raise SystemExit("a worker failed outside any case:\n" + err[-3000:])
            return None
        if kind == "ended":
            if any(text in err for text in MEMORY_TEXTS):
                kind = "over the memory limit"
            elif UNDEFINED in err:
                kind = "undefined behaviour (UBSan report)"
            else:
                kind = "crash (exit %s)" % process.returncode
        lines = err.strip().splitlines()
        summary = [line for line in lines if any(text in line for text in ("ERROR", "SUMMARY", "hard rss", UNDEFINED))]
        on_finding(index, kind, summary[:3] or lines[-3:])
        nonlocal done
        done += 1
        return index

    def relaunch_after(worker, index):
        running.remove(worker)
        if index is not None and index + 1 < worker["stop"]:
            running.append(launch(index + 1, worker["stop"]))

    for start, stop in ranges:
        running.append(launch(start, stop))
    while running:
        streams = {w["process"].stdout.fileno(): w for w in running}
        ready, _, _ = select.select(list(streams), [], [], 0.5)
        for fd in ready:
            worker = streams[fd]
            chunk = os.read(fd, 1 << 16)
            if not chunk:
                relaunch_after(worker, finish(worker, "ended"))
                continue
            lines = (worker["pending"] + chunk).split(b"\n")
            worker["pending"] = lines.pop()
            for line in lines:
                index, result = parse(line)
                if result == "start":
                    worker["current"], worker["since"] = index, time.time()
                    continue
                slowest = max(slowest, (time.time() - worker["since"], index))
                worker["current"] = None
                done += 1
                on_result(index, result)
        for worker in list(running):
            if worker["current"] is not None and time.time() - worker["since"] > hang_seconds:
                relaunch_after(worker, finish(worker, "hang over %g s" % hang_seconds))
        if time.time() - told >= PROGRESS_SECONDS:
            told = time.time()
            print("fuzz: %d of %d cases done after %.0f s" % (done, total, told - began), file=sys.stderr, flush=True)
    return slowest, logs


def ranges(total, workers):
    """`total` cases cut into one range per worker."""
    step = max(1, (total + workers - 1) // workers)
    return [(start, min(start + step, total)) for start in range(0, total, step)]


def add_shared_options(parser, hang_seconds, memory_limit_mb=2048):
    """The options every fuzz script takes (the README lists them)."""
    parser.add_argument("--seed", type=int, default=1, help="seed the cases are drawn from (default 1)")
    parser.add_argument("--workers", type=int, default=3, help="worker processes running cases (default 3)")
    parser.add_argument("--memory-limit-mb", type=int, default=memory_limit_mb, metavar="MB",
                        help="memory limit of each worker, past which its case is a finding (default %(default)s)")
    parser.add_argument("--hang-seconds", type=float, default=hang_seconds, metavar="S",
                        help="seconds after which a running case is a hang (default %(default)s)")
    parser.add_argument("--keep-logs", action="store_true",
                        help="keep the workers' logs (standard error, sanitizer reports) of a run without findings")
    parser.add_argument("--show", type=int, metavar="N", help="print case N as a Python snippet that rebuilds it, "
                        "and stop")


def add_options(parser, cases, cases_help, hang_seconds):
    """The options every fuzz script with a single count of cases takes, and the hidden
    ones of its workers."""
    parser.add_argument("--cases", type=int, default=cases, help="%s (default %d)" % (cases_help, cases))
    add_shared_options(parser, hang_seconds)
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--start", type=int, default=0, help=argparse.SUPPRESS)
    parser.add_argument("--stop", type=int, default=0, help=argparse.SUPPRESS)


def worker_command(script, seed, options=()):
    """The command of a worker of `script` running cases [start, stop) with `seed` and
    the script's own `options`."""
    return lambda start, stop: [sys.executable, str(script), "--worker", "--seed", str(seed), "--start", str(start),
                                "--stop", str(stop), *options]


def run_json_workers(script, args, env, figures, log_prefix, options=()):
    """Runs `args.cases` cases of `script` (with its own `options`) in `args.workers`
    workers answering JSON lines (see answer_as_worker); `figures` gets add_result and
    add_finding as in run_workers, then print(args, seconds, slowest). Returns the folder
    of the workers' logs."""
    started = time.time()
    slowest, logs = run_workers(worker_command(script, args.seed, options), ranges(args.cases, args.workers), env,
                                args.hang_seconds, json.loads, figures.add_result, figures.add_finding, log_prefix)
    figures.print(args, time.time() - started, slowest)
    return logs


def end_run(args, logs, findings, script=None):
    """Keeps the workers' logs of a run with findings or with --keep-logs (removes them
    otherwise) and says where they are, and how to show a case of `script`; returns the
    run's exit status."""
    if findings or args.keep_logs:
        show = "; a case as Python: %s --seed %d --show N" % (script, args.seed) if script else ""
        print("worker logs: %s%s" % (logs, show))
    else:
        shutil.rmtree(logs)
    return 1 if findings else 0


def answer_as_worker(args, run_cases):
    """The worker side of run_json_workers: `run_cases(start, stop, seed, report)` runs
    the worker's cases, and each `report(index, result)` becomes one JSON line."""
    # The answers get standard output to themselves: anything the library prints goes
    # to the log with the sanitizer reports.
    answers = os.fdopen(os.dup(1), "w")
    os.dup2(2, 1)

    def report(index, result):
        answers.write(json.dumps([index, result]) + "\n")
        answers.flush()

    run_cases(args.start, args.stop, args.seed, report)
