#!/usr/bin/env python3
"""Peak resident memory a host forward adds to the process, run unmapped, its input of
the size given (256 MiB by default):
- conv (the default): a Conv2D 1 x 1 over 4 channels with a ReLU to 8 bits, its output
  as large as its input;
- dense: a Dense1D of one unit (8-bit weights, no activation) over a 1-channel uint8
  input, with every "input_shift" set to --shift;
- fully-connected: a FullyConnected of one unit (8-bit weights, no activation) over the
  same input.

The sample is built and touched beforehand, and so are the layer's variables; the
figure is the peak resident size during Model.forward (VmHWM, reset just before it
through /proc/self/clear_refs) less the resident size before it, so that an earlier peak
(the variables' set-up) hides nothing. It holds the forward's own copies (the sample as a
tensor, the output, the copy handed back) besides what the layer holds while it computes.

    .venv/bin/python bench/bench_host_layer_memory.py            # conv, 256 MiB in and out
    .venv/bin/python bench/bench_host_layer_memory.py --mib 64
    .venv/bin/python bench/bench_host_layer_memory.py --layer dense --shift 1

Run it against the installed (Release) module, not a sanitized build; not a test, and no
limit is enforced.
"""

import argparse

import numpy as np
import velmo.core as core


def layer(kind, name, **entries):
    return core.Layer(core.LayerParams(kind, entries), name)


def conv_model(mib):
    channels = 4
    side = int((mib * 2**20 // channels) ** 0.5)
    m = core.Model()
    m.add(layer(core.InputData, "in", input_width=side, input_height=side, input_channels=channels, input_bits=8))
    m.add(layer(core.Conv2D, "conv", filters=channels, kernel_size=1, kernel_stride=1, padding=int(core.Same),
                weights_bits=8, activation=1, pool_type=0))
    return m, np.full((1, side, side, channels), 3, np.uint8)


def dense_model(mib, kind, shift):
    side = int((mib * 2**20) ** 0.5)
    m = core.Model()
    m.add(layer(core.InputData, "in", input_width=side, input_height=side, input_channels=1, input_bits=8))
    m.add(layer(kind, "dense", units=1, weights_bits=8, activation=0))
    variables = m.get_layer("dense").variables
    variables["weights"] = np.ones(variables["weights"].shape, np.int8)
    if kind == core.Dense1D:
        variables["input_shift"] = np.full(side * side, shift, np.uint8)
    return m, np.full((1, side, side, 1), 3, np.uint8)


def status_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mib", type=int, default=256, help="MiB of the input")
    parser.add_argument("--layer", choices=["conv", "dense", "fully-connected"], default="conv")
    parser.add_argument("--shift", type=int, default=0, help="every input shift of the dense layer")
    args = parser.parse_args()
    if args.layer == "conv":
        m, sample = conv_model(args.mib)
    else:
        m, sample = dense_model(args.mib, core.Dense1D if args.layer == "dense" else core.FullyConnected, args.shift)
    before = status_kib("VmRSS")
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")
    out = m.forward(sample)
    after = status_kib("VmHWM")
    print(f"{args.layer}: input {sample.nbytes / 2**20:.0f} MiB, output {out.nbytes / 2**20:.0f} MiB ({out.dtype}): "
          f"the forward added {(after - before) / 1024:.0f} MiB to the peak resident size "
          f"({(after - before) * 1024 / (sample.nbytes + out.nbytes):.2f} x input + output)")


if __name__ == "__main__":
    main()
