"""Sequences, passes and program parts of a mapped model, read-only. Mapping on the
simulated bench_v2 chip happens in a fresh interpreter (the device list is built once
per process)."""

import pytest

import velmo.core as core


def test_python_cannot_build_them():
    for cls in (core.ProgramParts, core.Sequence, core.Pass):
        with pytest.raises(TypeError):
            cls()


def test_docstrings():
    assert core.Sequence.passes.__doc__ == "Get the list of passes in this sequence."
    assert core.Sequence.backend.__doc__ == "The backend type for this Sequence."
    assert core.Sequence.program_parts.__doc__ == "Get the program, splitted in different parts"
    assert core.Sequence.name.__doc__ == "The name of the sequence"
    assert core.Pass.layers.__doc__ == "Get the list of layers in this pass."


SCENARIO = """
import ctypes
import gc
import struct
import sys
sys.path.insert(0, {tests!r})
import velmo.core as core
from layer_builders import layer
sim = ctypes.PyDLL(core.__file__)
assert sim.velmo_sim_add_preset(b"bench_v2") == 0
dev, = core.devices()

def conv(name, kernel=3):
    return layer(core.Conv2D, name, filters=8, kernel_size=kernel, kernel_stride=1, padding=1, pool_type=0,
                 weights_bits=8, activation=1)

def model_of(*layers):
    model = core.Model([layer(core.InputData, "in", input_width=8, input_height=8, input_channels=8, input_bits=8)])
    for item in layers:
        model.add(item)
    return model
"""


@pytest.fixture
def scenario(run_scenario):
    return lambda body: run_scenario(SCENARIO, body)


def test_hardware_sequence(scenario):
    scenario(
        """
model = model_of(conv("a"), conv("b"))
model._map(dev, True)
sequence, = model.sequences
assert isinstance(sequence, core.Sequence)
assert sequence.name == "HW/a-b"
assert sequence.backend == core.BackendType.Hardware
program = sequence.program
assert isinstance(program, bytes) and len(program) > 4
assert sequence.program is not program and sequence.program == program
parts = sequence.program_parts
info, data = parts.program_info, parts.program_data
# The information part is its own little-endian size prefix plus that many bytes;
# the data part is everything after it.
assert len(info) + len(data) == len(program)
assert struct.unpack_from("<I", info)[0] == len(info) - 4
assert info + data == program
passes = sequence.passes
assert len(passes) == 1 and isinstance(passes[0], core.Pass)
assert [item.name for item in passes[0].layers] == ["a", "b"]
assert passes[0].layers[0].mapping is not None
"""
    )


def test_sequences_outlive_a_new_mapping_and_their_model(scenario):
    scenario(
        """
model = model_of(conv("a"), conv("b"))
model._map(dev, True)
sequence = model.sequences[0]
parts = sequence.program_parts
program, info, data = sequence.program, parts.program_info, parts.program_data
old_pass = sequence.passes[0]

# Mapped again with another size: new sequences, the old objects unchanged.
model.pop_layer()
model.add(conv("b", kernel=5))
model._map(dev, True)
assert model.sequences[0].program != program
assert sequence.program == program and sequence.name == "HW/a-b"
assert [item.name for item in old_pass.layers] == ["a", "b"]
# The mapping of "a" is the new one, not cleared by the old pass.
assert model.get_layer("a").mapping is not None

del sequence, old_pass, model
gc.collect()
assert (parts.program_info, parts.program_data) == (info, data)
"""
    )


def test_software_sequence_has_no_program(scenario):
    scenario(
        """
model = model_of(conv("a"), conv("c", kernel=4))
model._map(dev)
hardware, software = model.sequences
assert hardware.name == "HW/a" and hardware.backend == core.BackendType.Hardware
assert software.name == "SW/c" and software.backend == core.BackendType.Software
assert software.program is None and software.passes == []
parts = software.program_parts
assert parts.program_info is None and parts.program_data is None
"""
    )
