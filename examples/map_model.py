"""Example: map a small model onto a simulated second-generation device and run it.

The chips are not on this machine: the package's stand-in runtime simulates them.
A simulated chip is registered through the stand-in's test hooks before the first
call of velmo.core.devices(), which enumerates the devices once per process.
"""

import ctypes

import numpy as np

import velmo.core as core

# Register one simulated "bench" chip (second generation, with an HRC).
hooks = ctypes.CDLL(core.__file__)
hooks.velmo_sim_add_preset.argtypes = [ctypes.c_char_p]
hooks.velmo_sim_add_preset(b"bench_v2")

print("velmo.core", core.__version__)
device = core.devices()[0]
print(f"device {device.desc}: {len(device.mesh.nps)} NPs")


def layer(layer_type, name, **params):
    return core.Layer(core.LayerParams(layer_type, params), name)


model = core.Model()
model.add(layer(core.InputData, "input", input_width=16, input_height=16, input_channels=3, input_bits=8))
model.add(layer(core.Conv2D, "conv1", filters=16, kernel_size=3, kernel_stride=1, padding=int(core.Same),
                weights_bits=8, activation=1, pool_type=int(core.NoPooling)))
model.add(layer(core.Conv2D, "conv2", filters=32, kernel_size=3, kernel_stride=1, padding=int(core.Same),
                weights_bits=8, activation=1, pool_type=int(core.Max), pool_size=2))
model.add(layer(core.DepthwiseConv2D, "dw", kernel_size=3, kernel_stride=1, padding=int(core.Same),
                weights_bits=8, activation=1, pool_type=int(core.NoPooling)))

model._map(device, hw_only=True)
for sequence in model.sequences:
    parts = sequence.program_parts
    print(f"{sequence.name}: {len(sequence.passes)} pass(es), program {len(sequence.program)} bytes "
          f"(information {len(parts.program_info)}, data {len(parts.program_data)})")
for l in model.layers[1:]:
    nps = [str(np.ident) for np in l.mapping.nps]
    print(f"  {l.name}: {', '.join(nps)}")

inputs = np.random.default_rng(0).integers(0, 256, size=(2, 16, 16, 3), dtype=np.uint8)
outputs = model.forward(inputs)
print("outputs", outputs.shape, outputs.dtype)
