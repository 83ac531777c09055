#!/usr/bin/env python3
"""Fuzzes the program readers: damaged program bytes of a few mapped models go through
HardwareDevice.program, get_program_memory_infos and HardwareDevice.forward.

Every case must end in one of the expected ways: both entry points refuse the bytes
with the same RuntimeError, "Invalid program" or, for bytes still forming a program
that needs more than the device memory, "Invalid program: it needs N bytes of device
memory, the device has 67108864" with N above that memory; or both accept them and
a forward run with inputs of the programmed shape returns outputs of the programmed
shape. Anything else is a finding: another exception type or message, a disagreement,
a crash (signal or sanitizer report), a case running longer than the hang limit, or a
worker process going over the memory limit.

Run on demand (not part of the normal test run):

    scripts/fuzz_program.py                # 50,000 mutations plus every truncation
    scripts/fuzz_program.py --cases 2000   # a shorter run

It builds the extension module with AddressSanitizer and UBSan into build/fuzz (once),
runs worker processes against it with both sanitizer runtimes preloaded and a memory
limit on each worker, restarts a worker after a finding, and prints the figures.
The test suite runs a small seeded slice of the same cases in-process.
"""

from __future__ import annotations

import argparse
import pathlib
import random
import re
import struct
import subprocess
import sys
import time

import fuzz_workers
import sanitized_module

DEVICE_MEMORY = 64 << 20  # what the program reader lets a program need
TOO_LARGE = re.compile(r"Invalid program: it needs ([0-9]+) bytes of device memory, the device has %d" % DEVICE_MEMORY)


def is_refusal(message):
    """The reader's refusal: damage, or a sound program needing more than the device has."""
    if message == "Invalid program":
        return True
    too_large = TOO_LARGE.fullmatch(message)
    return too_large is not None and int(too_large.group(1)) > DEVICE_MEMORY

# ---------------------------------------------------------------------------------
# The programs: a few small models mapped onto simulated chips.


def _layer(core, layer_type, name, **params):
    return core.Layer(core.LayerParams(layer_type, params), name)


def _conv_model(core):
    m = core.Model()
    m.add(_layer(core, core.InputData, "input", input_width=16, input_height=16, input_channels=3, input_bits=8))
    conv = dict(kernel_size=3, kernel_stride=1, padding=int(core.Same), weights_bits=8, activation=1)
    m.add(_layer(core, core.Conv2D, "conv1", filters=16, pool_type=int(core.NoPooling), **conv))
    m.add(_layer(core, core.Conv2D, "conv2", filters=32, pool_type=int(core.Max), pool_size=2, **conv))
    m.add(_layer(core, core.DepthwiseConv2D, "dw", pool_type=int(core.NoPooling), **conv))
    return m


def _input_and_layer(core, input_bits, layer_type, **params):
    m = core.Model()
    m.add(_layer(core, core.InputData, "input", input_width=4, input_height=4, input_channels=2,
                 input_bits=input_bits))
    m.add(_layer(core, layer_type, "fc", **params))
    return m


def _dense_model(core):
    return _input_and_layer(core, 8, core.Dense1D, units=10, weights_bits=8, activation=0, output_bits=8)


def _input_conv_model(core):
    import numpy as np

    m = core.Model()
    m.add(_layer(core, core.InputConv2D, "in", input_width=12, input_height=10, input_channels=3, filters=8,
                 kernel_size=3, kernel_stride=1, padding=int(core.Same), pool_type=0, pool_size=1, pool_stride=1,
                 weights_bits=8, activation=1, output_bits=8))
    weights = m.layers[0].variables["weights"]
    m.layers[0].variables["weights"] = (np.arange(weights.size) % 5 + 1).astype(weights.dtype).reshape(weights.shape)
    m.add(_layer(core, core.Conv2D, "c", filters=4, kernel_size=1, kernel_stride=1, padding=int(core.Same),
                 weights_bits=8, activation=0, output_bits=8, pool_type=0))
    return m


def _v1_model(core):
    return _input_and_layer(core, 4, core.FullyConnected, units=12, weights_bits=2, activation=1, act_bits=4)


def setup_devices():
    """Registers the simulated chips (before the first devices() call) and returns
    (core, v2 device, v1 device)."""
    import ctypes

    import velmo.core as core

    sim = ctypes.PyDLL(core.__file__)
    assert sim.velmo_sim_add_preset(b"bench_v2") == 0
    assert sim.velmo_sim_add_preset(b"duet_v1") == 1
    v2, v1 = core.devices()
    return core, v2, v1


def mapped_programs(core, v2, v1):
    """(name, device, program bytes) of every sequence of the models."""
    programs = []
    for make, device in [(_conv_model, v2), (_dense_model, v2), (_input_conv_model, v2), (_v1_model, v1)]:
        model = make(core)
        model._map(device, hw_only=True)
        for sequence in model.sequences:
            programs.append((sequence.name, device, bytes(sequence.program)))
    return programs


# ---------------------------------------------------------------------------------
# The cases: every truncation of every program first, then seeded mutations.

INTERESTING_WORDS = [0, 1, 2, 3, 4, 0x7F, 0x80, 0xFF, 0x100, 0xFFFF, 0x10000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,
                     0xFFFFFFFC, 0x40000000, 0x01000000]


def truncation_count(programs):
    return sum(len(p) for _, _, p in programs)


def make_case(programs, seed, index):
    """The program index and the bytes of case `index`; each case is worked out on its
    own, so a run can resume after any case."""
    truncations = truncation_count(programs)
    if index < truncations:
        for which, (_, _, program) in enumerate(programs):
            if index < len(program):
                return which, program[:index]
            index -= len(program)
    rng = random.Random(seed * 1_000_003 + index)
    which = rng.randrange(len(programs))
    data = bytearray(programs[which][2])
    kind = rng.randrange(5)
    if kind == 0:  # one to four flipped bits
        for _ in range(rng.randint(1, 4)):
            bit = rng.randrange(len(data) * 8)
            data[bit // 8] ^= 1 << (bit % 8)
    elif kind == 1:  # random bytes
        for _ in range(rng.randint(1, 3)):
            data[rng.randrange(len(data))] = rng.randrange(256)
    elif kind == 2:  # an aligned word set to a boundary value
        at = rng.randrange(len(data) // 4) * 4
        data[at:at + 4] = struct.pack("<I", rng.choice(INTERESTING_WORDS))
    elif kind == 3:  # a word at any offset set to a random value
        at = rng.randrange(len(data) - 3)
        data[at:at + 4] = struct.pack("<I", rng.getrandbits(32))
    else:  # bytes inserted or removed
        at = rng.randrange(len(data))
        if rng.random() < 0.5:
            del data[at:at + rng.randint(1, 8)]
        else:
            data[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 8)))
    return which, bytes(data)


# ---------------------------------------------------------------------------------
# One case through the three entry points.


def _vector_of_uint32(buf, table, field):
    """Field `field` of a flatbuffers table as a list of uint32 (the bytes were accepted
    by the reader, so they verify)."""
    vtable = table - struct.unpack_from("<i", buf, table)[0]
    vtable_size = struct.unpack_from("<H", buf, vtable)[0]
    slot = 4 + 2 * field
    if slot >= vtable_size:
        return []
    offset = struct.unpack_from("<H", buf, vtable + slot)[0]
    if offset == 0:
        return []
    at = table + offset
    vector = at + struct.unpack_from("<I", buf, at)[0]
    count = struct.unpack_from("<I", buf, vector)[0]
    return list(struct.unpack_from("<%dI" % count, buf, vector + 4))


def io_dims(program):
    """Input and output extents of the information part."""
    info = program[4:]
    root = struct.unpack_from("<I", info, 0)[0]
    return _vector_of_uint32(info, root, 2), _vector_of_uint32(info, root, 3)


def run_case(core, device, program):
    """Returns "refused" or "accepted"; raises AssertionError for an unexpected outcome
    (any other exception escapes as itself)."""
    import numpy as np

    verdicts = []
    record = None
    for entry in ("memory", "program"):
        try:
            if entry == "memory":
                record = core.get_program_memory_infos(program)
            else:
                device.program = program
            verdicts.append(True)
        except RuntimeError as error:
            if not is_refusal(str(error)):
                raise
            verdicts.append(str(error))
    if verdicts[0] != verdicts[1]:
        raise AssertionError("entry points disagree: memory query %r, program %r" % tuple(verdicts))
    if verdicts[0] is not True:
        return "refused"
    total = (record.input_memory + record.input_descriptor_memory + record.output_memory + record.program_memory
             + record.extra_program_memory + record.program_descriptors_memory)
    if total > DEVICE_MEMORY:
        raise AssertionError("accepted a program needing %d bytes" % total)
    input_dims, output_dims = io_dims(program)
    count = int(np.prod(input_dims, dtype=np.uint64))
    shape = (2,) + tuple(input_dims) if len(input_dims) == 3 else (2, count)
    inputs = np.resize(np.arange(256, dtype=np.uint8), 2 * count).reshape(shape)
    outputs = device.forward(inputs)
    if outputs.shape != (2,) + tuple(output_dims):
        raise AssertionError("output shape %s for extents %s" % (outputs.shape, output_dims))
    device.unprogram()
    return "accepted"


def run_cases_on(core, programs, seed, start, stop, report=None):
    """Runs cases [start, stop) in this process; returns the counts of outcomes.
    `report(index, line)` is told before and after each case."""
    counts = {}
    for index in range(start, stop):
        which, program = make_case(programs, seed, index)
        if report:
            report(index, "start")
        try:
            outcome = run_case(core, programs[which][1], program)
        except Exception as error:  # every other outcome is a finding, named by its type
            outcome = "unexpected %s: %s" % (type(error).__name__, " ".join(str(error).split())[:200])
        counts[outcome] = counts.get(outcome, 0) + 1
        if report:
            report(index, outcome)
    return counts


# ---------------------------------------------------------------------------------
# The supervisor: sanitized module, worker processes, hang and memory limits.


def supervise(args):
    env = sanitized_module.prepared_environment(args.memory_limit_mb)

    def programs_size():
        out = subprocess.run([sys.executable, __file__, "--count-truncations"], env=env, capture_output=True,
                             text=True, check=True)
        return int(out.stdout.split()[-1])

    truncations = programs_size()
    total = truncations + args.cases
    counts, findings = {}, []
    started = time.time()

    def parse(line):
        _, index, outcome = line.decode().split(" ", 2)
        return int(index), outcome

    def on_result(index, outcome):
        counts[outcome] = counts.get(outcome, 0) + 1
        if outcome.startswith("unexpected"):
            findings.append((index, outcome, []))

    def on_finding(index, kind, lines):
        counts[kind] = counts.get(kind, 0) + 1
        findings.append((index, kind, lines))

    slowest, logs = fuzz_workers.run_workers(fuzz_workers.worker_command(__file__, args.seed),
                                             fuzz_workers.ranges(total, args.workers), env, args.hang_seconds, parse,
                                             on_result, on_finding, "fuzz_program_")

    print("programs: %d truncations and %d mutations (seed %d), %d cases in %.0f s" %
          (truncations, args.cases, args.seed, total, time.time() - started))
    for outcome, n in sorted(counts.items(), key=lambda kv: -kv[1]):
        print("  %7d  %s" % (n, outcome))
    print("slowest case: %.2f s (case %s); memory limit %d MiB per worker; hang limit %g s" %
          (slowest + (args.memory_limit_mb, args.hang_seconds)))
    for index, kind, tail in findings[:20]:
        print("finding: case %d: %s" % (index, kind))
        for line in tail:
            print("    " + line)
    return fuzz_workers.end_run(args, logs, findings, "scripts/fuzz_program.py")


def as_python(seed, index):
    """Case `index` as a Python snippet that rebuilds its program and runs it."""
    return "\n".join([
        "import sys; sys.path.insert(0, %r)" % str(pathlib.Path(__file__).resolve().parent),
        "import fuzz_program as f",
        "core, v2, v1 = f.setup_devices()",
        "programs = f.mapped_programs(core, v2, v1)",
        "which, program = f.make_case(programs, %d, %d)" % (seed, index),
        "print(f.run_case(core, programs[which][1], program))",
    ])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    fuzz_workers.add_options(parser, 50_000, "mutated programs (truncations come on top)", 10.0)
    parser.add_argument("--count-truncations", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.show is not None:
        print(as_python(args.seed, args.show))
        return 0
    if args.count_truncations:
        core, v2, v1 = setup_devices()
        print(truncation_count(mapped_programs(core, v2, v1)))
        return 0
    if args.worker:
        def report(index, outcome):
            print("case %d %s" % (index, outcome), flush=True)

        core, v2, v1 = setup_devices()
        run_cases_on(core, mapped_programs(core, v2, v1), args.seed, args.start, args.stop, report)
        return 0
    return supervise(args)


if __name__ == "__main__":
    sys.exit(main())
