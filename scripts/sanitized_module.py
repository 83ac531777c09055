"""The extension module built with AddressSanitizer and UBSan for the fuzz scripts, and
the environment their worker processes load it in."""

import os
import pathlib
import re
import select
import shutil
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "fuzz"
PACKAGE = BUILD / "package"


PROGRESS_SECONDS = 20
NINJA_MARK = re.compile(r"^\[(\d+/\d+)\]")


def run_with_progress(command, what):
    """Runs `command`, printing to standard error a line at least every
    PROGRESS_SECONDS with the build tool's last "[done/total]" mark; its output is shown
    only when it fails."""
    began = time.monotonic()
    told = began
    mark = None
    output = []
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    stream = process.stdout
    while True:
        ready, _, _ = select.select([stream], [], [], 1.0)
        if ready:
            line = stream.readline()
            if not line:
                break
            output.append(line)
            found = NINJA_MARK.match(line)
            mark = found.group(1) if found else mark
        now = time.monotonic()
        if now - told >= PROGRESS_SECONDS:
            told = now
            print("fuzz: still %s after %.0f s%s" % (what, now - began, ", at " + mark if mark else ""),
                  file=sys.stderr, flush=True)
    if process.wait() != 0:
        sys.stderr.write("".join(output[-80:]))
        raise subprocess.CalledProcessError(process.returncode, command)


def build(jobs=None):
    """Builds the module into build/fuzz (incrementally) and lays out an importable
    `velmo` package beside it; returns the folder to put on the Python path."""
    python = sys.executable
    venv_bin = pathlib.Path(python).parent
    cmake = shutil.which("cmake", path=str(venv_bin)) or "cmake"
    ninja = shutil.which("ninja", path=str(venv_bin)) or "ninja"
    pybind11_dir = subprocess.run([python, "-m", "pybind11", "--cmakedir"], check=True, capture_output=True,
                                  text=True).stdout.strip()
    jobs = str(jobs or os.environ.get("FUZZ_BUILD_JOBS", "3"))
    print("fuzz: building the module with the sanitizers in %s (%s jobs, FUZZ_BUILD_JOBS; several minutes the "
          "first time)" % (BUILD.relative_to(ROOT), jobs), file=sys.stderr, flush=True)
    run_with_progress(
        [cmake, "-S", str(ROOT), "-B", str(BUILD), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
         f"-DCMAKE_MAKE_PROGRAM={ninja}", "-DVELMO_BUILD_MODULE=ON", "-DVELMO_BUILD_TESTS=OFF",
         "-DVELMO_SANITIZE=ON", f"-DPython_EXECUTABLE={python}", f"-Dpybind11_DIR={pybind11_dir}"],
        "configuring")
    run_with_progress([cmake, "--build", str(BUILD), "--target", "core", "-j", jobs], "building")
    package = PACKAGE / "velmo"
    package.mkdir(parents=True, exist_ok=True)
    # Each file is replaced by a rename, never rewritten in place: workers of another
    # run still have the module mapped, and a rewritten mapping ends them with SIGBUS.
    sources = [ROOT / "python" / "velmo" / "__init__.py", *(BUILD / "python").glob("core*.so")]
    for source in sources:
        # Staged under this process's own name: two runs may lay out the package at once.
        staged = package / ("%s.%d.new" % (source.name, os.getpid()))
        shutil.copy(source, staged)
        os.replace(staged, package / source.name)
    return PACKAGE


def environment(memory_mb, extra_paths=()):
    """The environment of a worker: both sanitizer runtimes preloaded (the interpreter
    links neither), the sanitized package first on the path, and a memory limit."""

    def runtime(name):
        return subprocess.run(["gcc", f"-print-file-name={name}"], check=True, capture_output=True,
                              text=True).stdout.strip()

    env = dict(os.environ)
    env["LD_PRELOAD"] = f"{runtime('libasan.so')} {runtime('libstdc++.so.6')}"
    # The interpreter keeps objects alive at exit: leaks are not findings here. The
    # memory limit is the sanitizer's own (its shadow memory needs more address space
    # than a ulimit -v would leave): a single allocation or a resident size past it
    # ends the worker with a report.
    env["ASAN_OPTIONS"] = (f"detect_leaks=0:abort_on_error=1:hard_rss_limit_mb={memory_mb}:"
                           f"max_allocation_size_mb={memory_mb}:allocator_may_return_null=0")
    env["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1"
    env["PYTHONPATH"] = os.pathsep.join([str(PACKAGE), *map(str, extra_paths)])
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return env


def prepared_environment(memory_mb, extra_paths=(), rebuild=True):
    """Builds the module (unless `rebuild` is False) and returns the environment of a
    worker, once the module is known to load in it."""
    if rebuild:
        build()
    env = environment(memory_mb, extra_paths)
    probe = subprocess.run([sys.executable, "-c", "import velmo.core"], env=env, capture_output=True, text=True)
    if probe.returncode != 0:
        sys.exit("the sanitized module does not load:\n" + probe.stderr)
    return env
