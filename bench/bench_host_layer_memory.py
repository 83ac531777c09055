#!/usr/bin/env python3
"""Peak resident memory a host forward adds to the process: a Conv2D 1 x 1 over 4
channels with a ReLU to 8 bits, its input and output each of the size given (256 MiB by
default), run unmapped.

The sample is built and touched beforehand; the peak resident size (ru_maxrss) is read
before and after Model.forward. The figure holds the forward's own copies (the sample as
a tensor, the output, the copy handed back) besides what the layer holds while it computes.

    .venv/bin/python bench/bench_host_layer_memory.py            # 256 MiB in and out
    .venv/bin/python bench/bench_host_layer_memory.py --mib 64

Run it against the installed (Release) module, not a sanitized build; not a test, and no
limit is enforced.
"""

import argparse
import resource

import numpy as np
import velmo.core as core


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mib", type=int, default=256, help="MiB of the input and of the output")
    args = parser.parse_args()
    channels = 4
    side = int((args.mib * 2**20 // channels) ** 0.5)
    m = core.Model()
    m.add(core.Layer(core.LayerParams(core.InputData, dict(input_width=side, input_height=side,
                                                           input_channels=channels, input_bits=8)), "in"))
    m.add(core.Layer(core.LayerParams(core.Conv2D, dict(filters=channels, kernel_size=1, kernel_stride=1,
                                                        padding=int(core.Same), weights_bits=8, activation=1,
                                                        pool_type=0)), "conv"))
    sample = np.full((1, side, side, channels), 3, np.uint8)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    out = m.forward(sample)
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(f"input {sample.nbytes / 2**20:.0f} MiB, output {out.nbytes / 2**20:.0f} MiB ({out.dtype}): "
          f"the forward added {(after - before) / 1024:.0f} MiB to the peak resident size "
          f"({(after - before) * 1024 / (sample.nbytes + out.nbytes):.2f} x input + output)")


if __name__ == "__main__":
    main()
