"""The start of a snippet that maps models on both simulated second-generation chips:
bench_v2 (with HRC) and bench_v2_nohrc, in `chips` in that order; `L`, which makes a
layer from its type, name and parameters; and `map_on_every_chip`."""

PRELUDE = """
import ctypes
import numpy as np
import velmo.core as core
sim = ctypes.PyDLL(core.__file__)
sim.velmo_sim_add_preset(b"bench_v2")
sim.velmo_sim_add_preset(b"bench_v2_nohrc")
chips = core.devices()
assert len(chips) == 2

L = lambda t, n, **p: core.Layer(core.LayerParams(t, p), n)

def map_on_every_chip(make):
    # Per chip, what mapping a model made by make() gives with hw_only=True (its
    # sequence names, or the exception's type and text) and with hw_only=False ("mapped"
    # or "type: text"), each on a model of its own.
    results = []
    for chip in chips:
        m = make()
        try:
            m._map(chip, True)
            strict = ("mapped", [s.name for s in m.sequences])
        except Exception as error:
            strict = (type(error).__name__, str(error))
        try:
            make()._map(chip, False)
            relaxed = "mapped"
        except Exception as error:
            relaxed = type(error).__name__ + ": " + str(error)
        results.append((strict, relaxed))
    return results
"""
