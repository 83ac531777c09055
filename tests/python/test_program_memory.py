"""Program memory requirements of serialized programs. Programs come from the engine's
serializer through a test hook; the expected sizes are worked out from the sizing rules
and from the program's layout (information part, then data part, each after a 32-bit
little-endian size prefix)."""

import struct

import pytest

import native_hooks as hooks
import velmo.core as core


def data_part_size(program: bytes) -> int:
    info_size = struct.unpack_from("<I", program, 0)[0]
    data_size = struct.unpack_from("<I", program, 4 + info_size)[0]
    assert len(program) == 8 + info_size + data_size
    return data_size


def fields(record):
    return (
        record.input_memory,
        record.input_descriptor_memory,
        record.output_memory,
        record.program_memory,
        record.extra_program_memory,
        record.program_descriptors_memory,
    )


def test_repr_lists_the_fields_in_order():
    record = hooks.program_memory_required(1, 2, 3, 4, 5, 6)
    text = (
        "<velmo.ProgramMemoryRequired(input_memory=1B, input_descriptor_memory=2B, output_memory=3B, "
        "program_memory=4B, extra_program_memory=5B, program_descriptors_memory=6B)>"
    )
    assert repr(record) == text
    assert str(record) == text
    big = hooks.program_memory_required(2**64 - 1, 0, 0, 0, 0, 0)
    assert repr(big).startswith("<velmo.ProgramMemoryRequired(input_memory=18446744073709551615B,")


def test_requirements_of_a_program():
    # Two passes: a layer with 3 FNP2 filter words and one without, then one with 5;
    # the learning layer's memory holds 2 more words.
    program = hooks.program(
        input_dims=[5, 3, 3],
        output_dims=[3, 3, 2],
        output_bits=4,
        has_activation=True,
        descriptor_slots=4,
        passes=[[3, 0], [5]],
        learn_mem=[7, 8],
    )
    record = core.get_program_memory_infos(program)
    assert fields(record) == (
        48,  # 5*3*3 = 45 bytes, rounded up to 4
        16,  # one descriptor
        20,  # 3*3*2 = 18 one-byte values (activation, 4 bits), rounded up to 4
        4 + data_part_size(program),  # the data part with its size prefix
        40,  # 4 * (3 + 5 + 2) FNP2 filter words
        128,  # 16 * 4 slots * 2 passes
    )
    assert isinstance(record, core.ProgramMemoryRequired)


@pytest.mark.parametrize(
    "output_bits, has_activation, output_memory",
    [
        (8, True, 20),  # 18 bytes -> 20
        (9, True, 72),  # 18 words of 4 bytes
        (8, False, 72),  # no activation: 32-bit values
    ],
)
def test_output_element_size(output_bits, has_activation, output_memory):
    program = hooks.program(output_dims=[3, 3, 2], output_bits=output_bits, has_activation=has_activation)
    record = core.get_program_memory_infos(program)
    assert record.output_memory == output_memory
    # One pass, default 4 slots, no FNP2 filters.
    assert record.program_descriptors_memory == 64
    assert record.extra_program_memory == 0


def test_refusals():
    program = hooks.program()
    with pytest.raises(TypeError):
        core.get_program_memory_infos(bytearray(program))
    with pytest.raises(TypeError):
        core.get_program_memory_infos(program=program)
    with pytest.raises(RuntimeError, match="^Invalid program$"):
        core.get_program_memory_infos(program[:-1])
    with pytest.raises(RuntimeError, match="^Invalid program$"):
        core.get_program_memory_infos(b"")


def test_record_is_read_only_and_not_constructible():
    record = hooks.program_memory_required(1, 2, 3, 4, 5, 6)
    with pytest.raises(AttributeError):
        record.input_memory = 3
    with pytest.raises(TypeError):
        core.ProgramMemoryRequired()


def test_docstrings():
    cls = core.ProgramMemoryRequired
    assert cls.__doc__ is None
    assert cls.input_memory.__doc__ == "memory required (in bytes) for one input"
    assert cls.input_descriptor_memory.__doc__ == "memory required (in bytes) for one input descriptor"
    assert cls.output_memory.__doc__ == "memory required (in bytes) for one output"
    assert cls.program_memory.__doc__ == "memory required (in bytes) for program"
    assert not cls.extra_program_memory.__doc__
    assert cls.program_descriptors_memory.__doc__ == "memory required (in bytes) for program descriptors"
    assert core.get_program_memory_infos.__doc__.endswith("Get the memory requirements for the given program\n")
