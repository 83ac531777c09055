#!/usr/bin/env python3
"""Peak memory that Model.save, Model.to_buffer and Model(path) add to the process,
as a multiple of the model's weight bytes.

The model is a Dense1D whose int8 weights are random (so snappy cannot shrink them).
Each measurement runs in a fresh interpreter: the peak resident size (ru_maxrss) is
read before and after the call, with everything built beforehand kept alive and the peak reset to the
resident size (/proc/self/clear_refs) just before the call.

    .venv/bin/python bench/bench_model_file_memory.py            # 64 MiB of weights
    .venv/bin/python bench/bench_model_file_memory.py --mib 128

Run it against the installed (Release) module, not a sanitized build. Prints one row
per call; not a test, and no limit is enforced.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile

CHILD = r"""
import resource, sys
import numpy as np
import velmo.core as core

units, inputs, call, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]

def peak():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

def model():
    m = core.Model()
    m.add(core.Layer(core.LayerParams(core.InputData, dict(input_width=1, input_height=1, input_channels=inputs,
                                                           input_bits=8)), "in"))
    m.add(core.Layer(core.LayerParams(core.Dense1D, dict(units=units, weights_bits=8)), "dense"))
    weights = np.random.default_rng(1).integers(-128, 128, size=(inputs, units), dtype=np.int8)
    m.get_layer("dense").variables["weights"] = weights
    return m, weights

if call == "write":
    m, weights = model()
    m.save(path)
    sys.exit(0)
kept = model() if call in ("save", "to_buffer") else None
try:  # the peak so far becomes the resident size now, where the kernel allows it
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")
except OSError:
    pass
before = peak()
if call == "save":
    kept[0].save(path)
elif call == "to_buffer":
    result = kept[0].to_buffer()
else:
    result = core.Model(path)
print(peak() - before)
"""


def run(args):
    return subprocess.run([sys.executable, "-c", CHILD, *map(str, args)], check=True, capture_output=True, text=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--mib", type=int, default=64, help="weight size in MiB (default 64)")
    options = parser.parse_args()
    units = 8192
    inputs = options.mib * 128  # inputs x units int8 weights
    weight_bytes = inputs * units
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "model.fbz")
        run([units, inputs, "write", path])
        print(f"weights: {weight_bytes} bytes ({options.mib} MiB), file: {os.path.getsize(path)} bytes")
        for call in ("save", "to_buffer", "load"):
            added = int(run([units, inputs, call, path + (".again" if call == "save" else "")]).stdout)
            name = {"save": "Model.save", "to_buffer": "Model.to_buffer", "load": "Model(path)"}[call]
            print(f"{name:16} adds {added:>11} bytes to the peak: {added / weight_bytes:.2f} x the weights")


if __name__ == "__main__":
    main()
