"""Times bench_host_layers of several builds in turns and prints the medians per row.

Each round runs every build's executable once (pinned to one core with taskset), the
first build of the round changing from round to round, so that a slow spell of a
shared machine falls on all builds alike. A row's figure in one run is the forward time
the executable prints (the median of its forwards for an unmapped row, the best for a
mapped one); the table gives the median of those over the rounds, each build's ratio
to the first build named, and whether the output digests of all builds agree.

Run:
  python bench/compare_builds.py --rounds 21 --core 7 \\
      new=build/release/bench/bench_host_layers old=/tmp/old/build/release/bench/bench_host_layers \\
      -- unmapped
Arguments after -- pass to the executables (parts of row names).
"""

import argparse
import statistics
import subprocess
import sys


def parse(output):
    """{row: (forward ms, output digest)} of one run's two tables."""
    rows = {}
    unmapped = False
    for line in output.splitlines():
        if line.startswith("row") and "median ms" in line:
            unmapped = True
            continue
        if not line.strip() or line.startswith("row") or "FAIL" in line or line.startswith("A ROW"):
            continue
        fields = line.split()
        if unmapped:
            rows[line[:50].strip()] = (float(fields[-4]), fields[-1])
        else:
            rows[line[:62].strip()] = (float(fields[-6]), fields[-3])
    return rows


def main():
    argv = sys.argv[1:]
    passed = []
    if "--" in argv:
        passed = argv[argv.index("--") + 1 :]
        argv = argv[: argv.index("--")]
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=21)
    parser.add_argument("--core", default="7")
    parser.add_argument("builds", nargs="+", help="name=path of a bench_host_layers executable")
    args = parser.parse_args(argv)
    builds = [b.split("=", 1) for b in args.builds]
    times = {name: {} for name, _ in builds}
    digests = {name: {} for name, _ in builds}
    order = []
    for r in range(args.rounds):
        for k in range(len(builds)):
            name, path = builds[(r + k) % len(builds)]
            run = subprocess.run(["taskset", "-c", args.core, path, *passed], capture_output=True, text=True)
            for row, (ms, digest) in parse(run.stdout).items():
                if row not in order:
                    order.append(row)
                times[name].setdefault(row, []).append(ms)
                digests[name][row] = digest
        print(f"round {r + 1} of {args.rounds} done", file=sys.stderr, flush=True)
    base = builds[0][0]
    header = f"{'row':50} " + " ".join(f"{name + ' ms':>12}" for name, _ in builds)
    header += " " + " ".join(f"{base + '/' + name:>14}" for name, _ in builds[1:]) + "  rounds  digests"
    print(header)
    for row in order:
        medians = {name: statistics.median(times[name][row]) for name, _ in builds if row in times[name]}
        if base not in medians:
            continue
        line = f"{row[:50]:50} " + " ".join(
            f"{medians[name]:12.4f}" if name in medians else f"{'-':>12}" for name, _ in builds
        )
        line += " " + " ".join(
            f"{medians[base] / medians[name]:14.3f}" if name in medians else f"{'-':>14}" for name, _ in builds[1:]
        )
        seen = {digests[name][row] for name, _ in builds if row in digests[name]}
        line += f"  {len(times[base][row]):6}  " + ("same " + seen.pop() if len(seen) == 1 else "DIFFER")
        print(line, flush=True)


if __name__ == "__main__":
    main()
