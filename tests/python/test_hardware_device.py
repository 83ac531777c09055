"""HardwareDevice and devices() on simulated chips. The device list is built once per
process, so every scenario runs in a fresh interpreter that sets up the simulated chips
first: a plain bench_v2 chip (index 0) and a halvo_v1_soc system-on-chip (index 1).

Programs come from the engine's serializer through a test hook. A simulated chip
answers each sample with (sum of the sample's bytes + flat index) mod 2^bits, in the
program's output shape; predict applies (x - threshold[c]) * scale[c]; every sample
advances its clock counter by 1000."""

import os

import pytest

import velmo.core as core

PRELUDE = """
import ctypes
import struct
import sys
sys.path.insert(0, {tests!r})
import numpy as np
import native_hooks as hooks
import velmo.core as core
sim = ctypes.PyDLL(core.__file__)
sim.velmo_sim_count.restype = ctypes.c_longlong
assert sim.velmo_sim_add_preset(b"bench_v2") == 0
assert sim.velmo_sim_add_preset(b"halvo_v1_soc") == 1
{setup}
dev, soc_dev = core.devices()

def count(what, index=0):
    return sim.velmo_sim_count(index, what.encode())

def last_labels(index=0):
    buffer = (ctypes.c_int32 * 16)()
    n = sim.velmo_sim_last_labels(index, buffer, 16)
    return list(buffer[:n])

def expected_outputs(inputs, dims=(2, 1, 3), bits=8, dtype=np.uint8):
    samples = np.asarray(inputs, dtype=np.uint8).reshape(len(inputs), -1)
    size = int(np.prod(dims))
    rows = [[(int(s.sum()) + i) % (1 << bits) for i in range(size)] for s in samples]
    return np.array(rows, dtype=np.int64).astype(dtype).reshape((len(inputs),) + tuple(dims))

from snippet_checks import raises

rng = np.random.default_rng(7)
inputs = rng.integers(0, 256, size=(3, 8, 8, 1), dtype=np.uint8)
"""


@pytest.fixture
def scenario(run_scenario):
    return lambda body, setup="": run_scenario(PRELUDE, body, setup=setup)


def test_devices_are_listed_once_and_compare_by_identity(scenario):
    scenario(
        """
again = core.devices()
assert len(again) == 2
assert all(a == b for a, b in zip([dev, soc_dev], again))
assert again[0] is dev and not (dev == soc_dev) and dev != soc_dev
assert isinstance(dev, core.HardwareDevice) and isinstance(dev, core.Device)
assert dev.desc == "Simulated Bench v2 with HRC" and dev.version == core.HwVersion.Bench_v2
assert isinstance(dev.mesh, core.NP.Mesh) and len(dev.mesh.nps) == 44
assert soc_dev.version == core.HwVersion.Halvo_v1
NP = core.NP
virtual = core.Device(core.HwVersion.Bench_v2, NP.Mesh(core.IpVersion.v2, NP.Ident(1, 1, 0), NP.Ident(1, 1, 1), False, []))
assert (dev == virtual) is False
raises(TypeError, None, lambda: dev == 3)
raises(TypeError, None, lambda: hash(dev))
raises(TypeError, None, lambda: core.HardwareDevice())
# State survives between listings.
program = hooks.program()
dev.program = program
assert core.devices()[0].program == program
assert core.devices()[0].metrics["program_clk"] == len(program) // 4
# A hardware device is a Device for the mapping constraints.
assert core.MapConstraints(dev).device is dev
"""
    )


def test_no_driver_no_device(run_isolated):
    assert run_isolated("import velmo.core as core\nprint(core.devices())\n").strip() == "[]"


def test_programming(scenario):
    scenario(
        """
first = hooks.program()
second = hooks.program(output_dims=[1, 1, 4], passes=[[0, 0]])
assert len(second) != len(first)
assert dev.program is None
dev.program = first
assert dev.program == first
assert dev.metrics["program_clk"] == len(first) // 4
assert dev.memory == (len(first), len(first))
unprogrammed, programmed = count("unprogram"), count("program")
dev.program = second
# Unprogrammed once before the programming, and now runs its own copy of the bytes.
assert (count("unprogram"), count("program")) == (unprogrammed + 1, programmed + 1)
assert dev.program == second
assert dev.memory == (len(second), max(len(first), len(second)))
dev.reset_top_memory()
assert dev.memory == (len(second), len(second))
assert dev.unprogram() is None
assert dev.program is None and count("unprogram") == unprogrammed + 2
# Refused bytes leave the device unprogrammed.
dev.program = first
raises(RuntimeError, "Invalid program", lambda: setattr(dev, "program", first[:-1]))
assert dev.program is None
raises(TypeError, None, lambda: setattr(dev, "program", bytearray(first)))
"""
    )


def test_program_external(scenario):
    scenario(
        """
program = hooks.program()
info_size = struct.unpack_from("<I", program, 0)[0]
info = program[: 4 + info_size]
assert dev.program_external(info, 0x80001000) is None
assert count("program_external") == 1
assert dev.program == info
assert dev.metrics["program_clk"] == len(info) // 4
raises(TypeError, None, lambda: dev.program_external(info, -1))
raises(TypeError, None, lambda: dev.program_external(info, address=0))
"""
    )


def test_forward_and_predict(scenario):
    scenario(
        """
dev.program = hooks.program(thresholds=[1, 2, 3], scales=[0.5, 1.0, 2.0])
metrics = dev.metrics
out = dev.forward(inputs)
assert out.dtype == np.uint8 and out.shape == (3, 2, 1, 3)
assert np.array_equal(out, expected_outputs(inputs))
assert metrics["inference_frames"] == 3 and metrics["inference_clk"] == 3000
assert metrics["inference_end"] >= metrics["inference_start"]
# Two-dimensional inputs, lists, and other dtypes (cast without range check).
assert np.array_equal(dev.forward(inputs.reshape(3, 64)), out)
assert np.array_equal(dev.forward(inputs.tolist()), out)
assert np.array_equal(dev.forward(inputs.astype(np.float64) + 0.7), out)
wrapped = inputs.astype(np.int32) + 256
assert np.array_equal(dev.forward(wrapped), out)
# predict: (x - threshold[c]) * scale[c] as float32.
predicted = dev.predict(inputs)
assert predicted.dtype == np.float32
thresholds = np.array([1, 2, 3], dtype=np.float32)
scales = np.array([0.5, 1.0, 2.0], dtype=np.float32)
assert np.array_equal(predicted, (out.astype(np.float32) - thresholds) * scales)
raises(TypeError, None, lambda: dev.forward(inputs=inputs))
"""
    )


def test_wide_outputs_and_wrapped_clock(scenario):
    scenario(
        """
dev.program = hooks.program(output_dims=[1, 2, 2], output_bits=16, has_activation=False)
out = dev.forward(inputs[:2])
assert out.dtype == np.int32 and out.shape == (2, 1, 2, 2)
assert np.array_equal(out, expected_outputs(inputs[:2], (1, 2, 2), 16, np.int32))
# The counter started 296 below 2^32 and wrapped during the run.
assert dev.metrics["inference_clk"] == 2000
""",
        setup='assert sim.velmo_sim_set_fault(0, b"clock_counter_start", b"4294967000") == 0',
    )


def test_input_refusals(scenario):
    scenario(
        """
raises(RuntimeError, "sim: device not programmed", lambda: dev.forward(inputs))
dev.program = hooks.program()
raises(ValueError, "Number of inputs should be higher than 0", lambda: dev.forward(np.zeros((0, 8, 8, 1), np.uint8)))
raises(RuntimeError, "Input dimensions are not correct (Should be 4 or 2)", lambda: dev.forward(inputs[:, :, :, 0]))
raises(RuntimeError, "Input dimensions are not correct (Should be 4 or 2)", lambda: dev.predict(inputs[0, 0, 0]))
raises(RuntimeError, "Cannot have a shape with a dimension set to 0", lambda: dev.forward(np.zeros((2, 0), np.uint8)))
"""
    )


def test_inputs_go_through_the_numpy_converter(scenario):
    # Whatever numpy cannot turn into a uint8 array is refused by the converter, on
    # every run, before the shape is looked at; what it can turn into one runs as that
    # array (values cast without range check).
    scenario(
        """
dev.program = hooks.program()
runs = {"forward": dev.forward, "predict": dev.predict, "fit": lambda x: dev.fit(x, [1])}
refused = {
    "array of strings": np.full((3, 8, 8, 1), "x"),
    "object array of None": np.full((3, 64), None, dtype=object),
    "a string": "abcdef",
    "ragged lists": [[1, 2], [3]],
    "a dictionary": {"a": 1},
    "None": None,
}
for what, value in refused.items():
    for name, run in runs.items():
        raises(ValueError, "Invalid source array.", lambda: run(value))
assert count("prepare_run") == 0
converted = {
    "nested lists": inputs.tolist(),
    "a tuple of arrays": tuple(inputs),
    "numeric strings": inputs.astype(str),
    "floats, truncated": inputs + 0.75,
    "wider integers, wrapped": inputs.astype(np.int64) + 512,
}
for what, value in converted.items():
    assert np.array_equal(dev.forward(value), expected_outputs(inputs)), what
raises(RuntimeError, "Input dimensions are not correct (Should be 4 or 2)", lambda: dev.forward([1, 2, 3]))
"""
    )


def test_inputs_must_have_the_programmed_shape(scenario):
    # The program takes 8 x 8 x 1 samples: (N, 8, 8, 1) or (N, 64). Anything else is
    # refused before the inputs are copied, naming both shapes.
    scenario(
        """
dev.program = hooks.program()
runs = {"forward": dev.forward, "predict": dev.predict, "fit": lambda x: dev.fit(x, [1])}
for shape in [(3, 8, 8, 2), (3, 8, 1, 8), (3, 65), (3, 63), (2, 64, 1, 1)]:
    text = "Input shape (" + ", ".join(map(str, shape)) + ") does not match the programmed input shape (8, 8, 1)"
    for name, run in runs.items():
        raises(ValueError, text, lambda: run(np.zeros(shape, np.uint8)))
assert count("prepare_run") == 0
# A 4 GiB zero-stride view of one byte is refused at once, without a copy.
huge = np.broadcast_to(np.zeros(1, np.uint8), (4, 1 << 30))
raises(ValueError, "Input shape (4, 1073741824) does not match the programmed input shape (8, 8, 1)",
       lambda: dev.forward(huge))
# A zero-stride view of the right shape runs: every sample is the same one.
same = np.broadcast_to(inputs[:1], (500, 8, 8, 1))
out = dev.forward(same)
assert out.shape == (500, 2, 1, 3) and np.array_equal(out, expected_outputs(np.asarray(same)))
# Strided and non-contiguous views are read as they are.
wide = np.zeros((3, 8, 8, 4), np.int64)
wide[..., 2] = inputs[..., 0]
assert np.array_equal(dev.forward(wide[..., 2:3]), expected_outputs(inputs))
assert np.array_equal(dev.forward(inputs[::-1]), expected_outputs(inputs[::-1]))
# The result takes the program's output extents, whatever their number.
dev.program = hooks.program(output_dims=[5])
assert dev.forward(inputs).shape == (3, 5)
dev.program = hooks.program(input_dims=[4, 4, 2, 2], output_dims=[1, 2, 1, 3])
assert dev.forward(inputs.reshape(3, 64)).shape == (3, 1, 2, 1, 3)
raises(ValueError, "Input shape (3, 8, 8, 1) does not match the programmed input shape (4, 4, 2, 2)",
       lambda: dev.forward(inputs))
"""
    )


def test_flipped_output_extent_is_refused(scenario):
    # Bit 7 of the last byte of the first output extent: 2 becomes 2^31 + 2, and the
    # output 3 * (2^31 + 2) bytes, far beyond the 64 MiB the device holds. Bit 2 of its
    # second byte: 2 + 2^10 = 1026, so 3078 bytes (3080 rounded to words), which fit.
    scenario(
        """
program = hooks.program()
# The output extents follow their count 3; the input's 8, 8, 1 come first.
at = program.index(struct.pack("<4I", 3, 2, 1, 3)) + 4
def flipped(byte, bit):
    damaged = bytearray(program)
    damaged[at + byte] ^= 1 << bit
    return bytes(damaged)
dev.program = program
# Still a sound program, which says what it would need: the sound one's memory with
# 3 (2^31 + 2) = 6442450950 output bytes, rounded up to 4, in place of 2 * 1 * 3 = 6
# rounded up to 8.
sound = core.get_program_memory_infos(program)
needed = (sound.input_memory + sound.input_descriptor_memory + 6442450952 + sound.program_memory
          + sound.extra_program_memory + sound.program_descriptors_memory)
too_large = f"Invalid program: it needs {needed} bytes of device memory, the device has 67108864"
raises(RuntimeError, too_large, lambda: core.get_program_memory_infos(flipped(3, 7)))
raises(RuntimeError, too_large, lambda: setattr(dev, "program", flipped(3, 7)))
assert dev.program is None
accepted = flipped(1, 2)
assert core.get_program_memory_infos(accepted).output_memory == 3080
dev.program = accepted
assert dev.forward(inputs).shape == (3, 1026, 1, 3)
"""
    )


def test_bytes_beyond_the_device_memory_are_refused_unread(scenario):
    # A program followed by padding up to one byte over 64 MiB: refused alike, and the
    # device is not even handed the bytes.
    scenario(
        """
program = hooks.program()
oversized = program + bytes((64 << 20) + 1 - len(program))
dev.program = program
programmed = count("program")
raises(RuntimeError, "Invalid program", lambda: core.get_program_memory_infos(oversized))
raises(RuntimeError, "Invalid program", lambda: setattr(dev, "program", oversized))
assert dev.program is None and count("program") == programmed
"""
    )


def test_every_single_bit_flip_gets_one_verdict(scenario):
    # Each entry point accepts or refuses a damaged program alike, with "Invalid
    # program" or, for a program still sound, the memory it needs beyond the device's,
    # and nothing accepted needs more than the device memory.
    scenario(
        """
import re
program = hooks.program(learn_mem=[1, 2], passes=[[3], [0]])
limit = 64 << 20
accepted = 0
too_large = re.compile("Invalid program: it needs ([0-9]+) bytes of device memory, the device has 67108864")
for bit in range(len(program) * 8):
    damaged = bytearray(program)
    damaged[bit // 8] ^= 1 << (bit % 8)
    damaged = bytes(damaged)
    verdicts, record = [], None
    for call in (core.get_program_memory_infos, lambda p: setattr(dev, "program", p)):
        try:
            record = call(damaged) or record
            verdicts.append(True)
        except RuntimeError as error:
            reason = too_large.fullmatch(str(error))
            assert str(error) == "Invalid program" or int(reason.group(1)) > limit, (bit, str(error))
            verdicts.append(str(error))
    assert verdicts[0] == verdicts[1], bit
    if verdicts[0] is True:
        accepted += 1
        total = (record.input_memory + record.input_descriptor_memory + record.output_memory
                 + record.program_memory + record.extra_program_memory + record.program_descriptors_memory)
        assert total <= limit, bit
assert 0 < accepted < len(program) * 8
"""
    )


def test_fit_labels(scenario):
    scenario(
        """
dev.program = hooks.program()
five = rng.integers(0, 256, size=(5, 8, 8, 1), dtype=np.uint8)
out = dev.fit(five)
assert np.array_equal(out, expected_outputs(five)) and last_labels() == []
dev.fit(five, 3)
assert last_labels() == [3]
dev.fit(inputs=five, input_labels=4.0)
assert last_labels() == [4]
dev.fit(five, np.array([1, 2, 3, 4, 5], dtype=np.uint64))
assert last_labels() == [1, 2, 3, 4, 5]
dev.fit(five, [5, 4, 3, 2, 1])
assert last_labels() == [5, 4, 3, 2, 1]
dev.fit(five, [9])
assert last_labels() == [9]
message = "fit method expects integers as labels"
raises(ValueError, message, lambda: dev.fit(five, 2.5))
raises(ValueError, message, lambda: dev.fit(five, 2**40))
raises(ValueError, message, lambda: dev.fit(five, np.array([1, 2, 3, 4, 5], dtype=np.float32)))
raises(ValueError, message, lambda: dev.fit(five, np.array([1, 2, 3, 4, 5], dtype="m8[s]")))
# A float label beyond the int32 range is refused here (Model.fit clamps it instead).
raises(ValueError, message, lambda: dev.fit(five, 2.0**31))
dev.fit(five, -2.0**31)
assert last_labels() == [-2**31]
dev.fit(five, [9])
raises(ValueError, message, lambda: dev.fit(five, ["a"]))
raises(ValueError, message, lambda: dev.fit(five, [1.0]))
# Array elements that are not int32 values are the binding library's cast error.
raises(RuntimeError, None, lambda: dev.fit(five, np.array([[1, 2]], dtype=np.int32)))
raises(RuntimeError, None, lambda: dev.fit(five, np.array([2**40], dtype=np.int64)))
raises(RuntimeError, "Number of labels should be the same as number of inputs", lambda: dev.fit(five, [1, 2, 3]))
assert last_labels() == [9]
raises(TypeError, None, lambda: dev.fit(five, (1, 2)))
"""
    )


def test_learning_memory_and_flag(scenario):
    scenario(
        """
dev.program = hooks.program()
assert dev.learn_mem is None
dev.learn_mem = b"abc"  # no word: matches an empty learning memory
raises(RuntimeError, "unexpected input buffer size", lambda: setattr(dev, "learn_mem", b"abcd"))
dev.program = hooks.program(learn_mem=[1, 2, 0xDEADBEEF])
assert dev.learn_mem == struct.pack("=3I", 1, 2, 0xDEADBEEF)
dev.learn_mem = struct.pack("=3I", 7, 8, 9) + b"xyz"  # 15 bytes: the extra ones are ignored
assert dev.learn_mem == struct.pack("=3I", 7, 8, 9)
for size in (8, 16):
    raises(RuntimeError, "unexpected input buffer size", lambda: setattr(dev, "learn_mem", bytes(size)))
raises(TypeError, None, lambda: setattr(dev, "learn_mem", bytearray(12)))

assert dev.learn_enabled is False
for value, expected in ((True, True), (None, False), (np.bool_(True), True), (0, False), (2.0, True)):
    dev.learn_enabled = value
    assert dev.learn_enabled is expected, value
for value in ("yes", [], object()):
    raises(TypeError, None, lambda: setattr(dev, "learn_enabled", value))
"""
    )


def test_soc_driver_and_power_events(scenario):
    scenario(
        """
assert dev.soc is None
soc = soc_dev.soc
assert isinstance(soc, core.SocDriver)
soc_dev.program = hooks.program()
soc_dev.forward(inputs)
assert soc_dev.inference_power_events == []
soc.power_measurement_enabled = True
soc_dev.forward(inputs)
events = soc_dev.inference_power_events
assert [e.voltage for e in events] == [800000, 810000, 820000]
assert [e.current for e in events] == [120, 125, 130]
assert events[0].ts < events[1].ts < events[2].ts
assert soc_dev.inference_power_events[0] is not events[0]
soc.power_measurement_enabled = False
soc_dev.forward(inputs)
assert [e.voltage for e in soc_dev.inference_power_events] == [800000, 810000, 820000]
# A device without SoC driver keeps its own (empty) events.
dev.program = hooks.program()
dev.forward(inputs)
assert dev.inference_power_events == []
"""
    )


def test_docstrings():
    cls = core.HardwareDevice
    assert cls.__doc__ is None
    assert issubclass(cls, core.Device)
    assert cls.fit.__doc__.count("Learn from inputs on a programmed device.") == 3
    assert cls.memory.__doc__ == "The device memory usage and top usage (in bytes)"
    assert cls.reset_top_memory.__doc__.endswith("Reset the device memory informations\n")
    assert cls.metrics.__doc__ == "The metrics from this device"
    assert cls.inference_power_events.__doc__ == "Copy of power events logged after inference"
    assert "Returns the full list of available hardware devices" in core.devices.__doc__
    assert ":return: list of Device" in core.devices.__doc__
    assert cls.__hash__ is None


def test_numpy_stays_unloaded_until_an_array_is_used(run_isolated):
    tests = os.path.dirname(__file__)
    out = run_isolated(
        f"""
        import ctypes, sys
        sys.path.insert(0, {tests!r})
        import native_hooks as hooks
        import velmo.core as core
        ctypes.PyDLL(core.__file__).velmo_sim_add_preset(b"bench_v2")
        dev, = core.devices()
        program = hooks.program(learn_mem=[1])
        dev.program = program
        dev.learn_mem = dev.learn_mem
        dev.learn_enabled = True
        core.get_program_memory_infos(program)
        core.MapConstraints(dev).select_nps([core.NP.Ident(1, 1, 0)], 1, core.NP.CNP1)
        print("numpy" in sys.modules)
        dev.forward([[1] * 64])  # one sample of the program's 8 x 8 x 1 input, flattened
        print("numpy" in sys.modules)
        """
    )
    assert out.split() == ["False", "True"]


def test_a_program_larger_than_the_device_memory_says_what_it_needs(run_isolated):
    # 2,048 units of 4-bit weights on a 64 x 28 x 32 input go to an FNP2, whose weights
    # the program carries in external memory: 88 MB of program for a chip of 64 MiB.
    tests = os.path.dirname(__file__)
    run_isolated(
        f"""
        import ctypes, struct, sys
        sys.path.insert(0, {tests!r})
        import numpy as np
        import velmo.core as core
        from layer_builders import input_data, layer
        from snippet_checks import raises
        sim = ctypes.PyDLL(core.__file__)
        assert sim.velmo_sim_add_preset(b"duet_v1") == 0
        device, = core.devices()
        model = core.Model()
        model.add(input_data(64, 28, 32, bits=1))
        model.add(layer(core.FullyConnected, "fc", units=2048, weights_bits=4, activation=1, act_bits=1))
        # The chip refuses the program at map: it comes from a map on a virtual device of
        # the same version and mesh.
        model._map(core.Device(device.version, device.mesh), hw_only=True)
        program = model.sequences[0].program
        # One input of 64 x 28 x 32 values, its 16-byte descriptor, 2,048 one-byte
        # outputs, the data part with its size prefix, the FNP2 filters (per unit 4
        # header words and, for 4-bit weights, 3 magnitude planes in each of two halves of
        # 1,792 words: 57,344 inputs / 32), and one pass of three 16-byte descriptor slots.
        data_part = len(program) - 4 - struct.unpack_from("<I", program)[0]
        needed = 57344 + 16 + 2048 + data_part + 2048 * (6 * 1792 + 4) * 4 + 3 * 16
        message = f"Invalid program: it needs {{needed}} bytes of device memory, the device has 67108864"
        raises(RuntimeError, "Error when mapping layer 'fc': " + message, lambda: model._map(device, hw_only=True))
        raises(RuntimeError, message, lambda: setattr(device, "program", program))
        raises(RuntimeError, message, lambda: core.get_program_memory_infos(program))
        assert device.program is None
        """
    )
