"""A small seeded slice of scripts/fuzz_program.py: truncated and mutated programs of
mapped models through HardwareDevice.program, get_program_memory_infos and forward.
Every case must be refused alike by both entry points with "Invalid program" (or, for a
program still sound, the memory it needs beyond the device's), or accepted by both and
run with outputs of the programmed shape."""

import os

SCRIPTS = os.path.join(os.path.dirname(__file__), "..", "..", "scripts")


def test_seeded_slice_has_only_expected_outcomes(run_isolated):
    out = run_isolated(
        f"""
        import sys
        sys.path.insert(0, {SCRIPTS!r})
        import fuzz_program as fuzz
        core, v2, v1 = fuzz.setup_devices()
        programs = fuzz.mapped_programs(core, v2, v1)
        truncations = fuzz.truncation_count(programs)
        counts = {{}}
        # Prefixes of the first program near both ends, then mutations.
        for start, stop in [(0, 40), (len(programs[0][2]) - 40, len(programs[0][2])),
                            (truncations, truncations + 400)]:
            for outcome, n in fuzz.run_cases_on(core, programs, 7, start, stop).items():
                counts[outcome] = counts.get(outcome, 0) + n
        print(sorted(counts.items()))
        """
    )
    counts = dict(eval(out))
    assert set(counts) == {"accepted", "refused"}, counts
    assert counts["refused"] >= 80
