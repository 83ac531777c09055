"""First generation: the rules refuse exactly what the chip's fields cannot hold, and a
refused layer keeps the message of the first rule of its kind that refuses it. Each
model maps with hw_only=True on every first-generation chip with NPs (or is refused by a
rule naming the layer), and maps with hw_only=False, the refused layer then running in a
software sequence. All cases run in one fresh interpreter (the device list is built
once per process)."""

import os

SCRIPTS = os.path.join(os.path.dirname(__file__), "..", "..", "scripts")

SCENARIO = f"""
import sys
sys.path.insert(0, {SCRIPTS!r})
import numpy as np
import model_graphs as graphs
core, devices = graphs.setup_devices()
CHIPS = ("duet_v1", "halvo_v2_soc", "tz318_v1_flash")
chips = [(name, device) for name, _, device in devices if name in CHIPS]
assert [name for name, _ in chips] == list(CHIPS)
L = lambda t, n, **p: core.Layer(core.LayerParams(t, p), n)

CONV = dict(filters=8, kernel_width=3, kernel_height=3, stride_x=1, stride_y=1, padding=1, weights_bits=2,
            pool_type=0, activation=1, act_bits=4)
HRC = dict(input_width=16, input_height=16, input_channels=1, kernel_width=3, kernel_height=3, stride_x=1,
           stride_y=1, padding=1, filters=8, weights_bits=8, padding_value=0, pool_type=1, pooling_width=2,
           pooling_height=2, pooling_stride_x=2, pooling_stride_y=2, activation=1, act_bits=4)

def ones(m):
    for layer in m.layers:
        variables = layer.variables
        for name in ("weights", "weights_pw"):
            if name in variables.names:
                variables[name] = np.ones(variables[name].shape, variables[name].dtype)
    return m

def model(input_bits, *layers):
    m = core.Model()
    m.add(L(core.InputData, "in", input_width=8, input_height=8, input_channels=3, input_bits=input_bits))
    for kind, name, params in layers:
        m.add(L(kind, name, **params))
    return ones(m)

def conv(input_bits=4, kind=core.Convolutional, **entries):
    # "a" with the entries, then "b", so that a pooling "a" is not the last layer.
    return model(input_bits, (kind, "a", dict(CONV, **entries)), (core.Convolutional, "b", CONV))

def without(params, *keys):
    return {{key: value for key, value in params.items() if key not in keys}}

def hrc(*dropped):
    m = core.Model()
    m.add(L(core.InputConvolutional, "stem", **without(HRC, *dropped)))
    m.add(L(core.Convolutional, "b", **CONV))
    return ones(m)

def learning(num_weights, inputs=65536):
    # Two neurons of `inputs` one-bit inputs, each with num_weights weights of 1.
    m = core.Model()
    m.add(L(core.InputData, "in", input_width=1, input_height=1, input_channels=inputs, input_bits=1))
    m.add(L(core.FullyConnected, "f", units=2, weights_bits=1, activation=0, act_bits=1))
    variables = m.get_layer("f").variables
    weights = np.zeros(variables["weights"].shape, variables["weights"].dtype)
    weights.reshape(-1)[: 2 * min(num_weights, inputs)] = 1
    variables["weights"] = weights
    m.compile(core.VelmoUnsupervised(num_weights=num_weights, num_classes=2))
    return m

def fully_connected(**entries):
    m = core.Model()
    m.add(L(core.InputData, "in", input_width=1, input_height=1, input_channels=64, input_bits=1))
    m.add(L(core.FullyConnected, "f", **dict(dict(units=4, weights_bits=1, activation=1, act_bits=1), **entries)))
    return m

MAX2 = dict(pool_type=1, pooling_width=2, pooling_height=2)
MODELS = {{
    # Pool types: the NP has none (0), max (1) and global average (2).
    "pool type 0": lambda: conv(pool_type=0),
    "pool type 1": lambda: conv(**MAX2),
    "pool type 2": lambda: conv(pool_type=2, pooling_width=-1),
    "pool type 3": lambda: conv(pool_type=3),
    "pool type 4": lambda: conv(pool_type=4, pooling_width=2, pooling_height=2),
    "pool type -1": lambda: conv(pool_type=-1),
    "pool type 3, window 8": lambda: conv(pool_type=3, pooling_width=8, pooling_height=8),
    "separable, pool type 3": lambda: conv(kind=core.SeparableConvolutional, weights_bits=4, pool_type=3),
    "separable, pool type 2": lambda: conv(kind=core.SeparableConvolutional, weights_bits=4, pool_type=2,
                                           pooling_width=-1),
    # num_weights: word 2 of each neuron's header holds it in 16 bits.
    "num_weights 65535": lambda: learning(65535),
    "num_weights 65536": lambda: learning(65536),
    "num_weights 70000": lambda: learning(70000, 70000),
    # The rules of a layer's kind before the field rules added after them.
    "kernel 9, 8-bit input": lambda: conv(8, kernel_width=9, kernel_height=9),
    "kernel 7, 8-bit input": lambda: conv(8, kernel_width=7, kernel_height=7),
    "kernel 9, pool type 3": lambda: conv(kernel_width=9, kernel_height=9, pool_type=3),
    "separable kernel 1, 8-bit input": lambda: conv(8, kind=core.SeparableConvolutional, weights_bits=4,
                                                    kernel_width=1, kernel_height=1),
    "separable 1-bit weights, 8-bit input": lambda: conv(8, kind=core.SeparableConvolutional, weights_bits=1),
    "fully connected, act_bits 8 without activation": lambda: fully_connected(activation=0, act_bits=8),
    "fully connected, act_bits 8 without activation, 1-bit weight 2": lambda: weight_two(
        fully_connected(activation=0, act_bits=8)),
    # An input convolution may leave out padding_value and pooling_height: it maps on
    # every chip. That the chip then pads with 0 and pools as many rows as columns, as
    # the layer does, is checked on its register words (test_hrc_recording.cpp).
    "input convolution without padding_value": lambda: hrc("padding_value"),
    "input convolution without pooling_height": lambda: hrc("pooling_height"),
}}

def weight_two(m):
    variables = m.get_layer("f").variables
    weights = np.array(variables["weights"])
    weights.reshape(-1)[3] = 2
    variables["weights"] = weights
    return m

def outcome(m, chip, hw_only):
    try:
        m._map(chip, hw_only)
        return "mapped " + " ".join(s.name for s in m.sequences)
    except Exception as error:
        return "%s: %s" % (type(error).__name__, error)

outcomes = {{}}
for name, make in MODELS.items():
    for chip_name, chip in chips:
        outcomes.setdefault(name, {{}})[chip_name] = (outcome(make(), chip, True), outcome(make(), chip, False))

# Drop each parameter of each first-generation kind in turn: no map fails while the
# layer is programmed, and without hw_only every such model maps.
KINDS = {{
    "input convolution": lambda drop: hrc(drop),
    "convolution": lambda drop: model(4, (core.Convolutional, "a", without(dict(CONV, **MAX2), drop)),
                                      (core.Convolutional, "b", CONV)),
    "separable": lambda drop: model(4, (core.SeparableConvolutional, "a",
                                        without(dict(CONV, weights_bits=4, **MAX2), drop)),
                                    (core.Convolutional, "b", CONV)),
    "fully connected": lambda drop: model(1, (core.FullyConnected, "f",
                                              without(dict(units=4, weights_bits=1, activation=1, act_bits=1), drop))),
}}
PARAMS = {{"input convolution": HRC, "convolution": dict(CONV, **MAX2), "separable": dict(CONV, **MAX2),
          "fully connected": dict(units=4, weights_bits=1, activation=1, act_bits=1)}}
dropped = {{}}
for kind, make in KINDS.items():
    for key in PARAMS[kind]:
        try:
            make(key)
        except ValueError:
            continue  # a key the layer itself needs
        for chip_name, chip in chips:
            strict, relaxed = outcome(make(key), chip, True), outcome(make(key), chip, False)
            dropped[(kind, key, chip_name)] = (strict.startswith("mapped") or "Error when programming" not in strict,
                                               relaxed.startswith("mapped"))
print(repr((outcomes, dropped)))
"""

POOL = "Unsupported pooling type. The pooling type should be 0 (none), 1 (max) or 2 (average). {} given."
NUM_WEIGHTS = "num_weights should be between 0 and 65535 (got {})"
# Halvo_v2 keeps part of the FNP input memory: 65535 inputs are too many there.
HALVO_FNP = "Input dimensions are too large to fit in a FNP.  The maximum value is 57334"


def refused(layer, text):
    return "RuntimeError: Error when mapping layer '{}': {}".format(layer, text)


EVERY = ("duet_v1", "halvo_v2_soc", "tz318_v1_flash")

# Per model: what map(hw_only=True) gives per chip (one entry for all three, or a dict),
# and the sequences of map(hw_only=False).
EXPECTED = {
    "pool type 0": ("mapped HW/a-b", "mapped HW/a-b"),
    "pool type 1": ("mapped HW/a-b", "mapped HW/a-b"),
    "pool type 2": ("mapped HW/a-b", "mapped HW/a-b"),
    "pool type 3": (refused("a", POOL.format(3)), "mapped SW/a-b"),
    "pool type 4": (refused("a", POOL.format(4)), "mapped SW/a-b"),
    "pool type -1": (refused("a", POOL.format(-1)), "mapped SW/a-b"),
    # Once "Error when programming layer 'a': Attempted to write value 8 into a 3-bit
    # field, ...".
    "pool type 3, window 8": (refused("a", POOL.format(3)), "mapped SW/a-b"),
    "separable, pool type 3": (refused("a", POOL.format(3)), "mapped SW/a-b"),
    "separable, pool type 2": ("mapped HW/a-b", "mapped HW/a-b"),
    "num_weights 65535": ({"duet_v1": "mapped HW/f", "halvo_v2_soc": refused("f", HALVO_FNP),
                           "tz318_v1_flash": "mapped HW/f"}, None),
    # Once mapped, the header keeping the low 16 bits (65536 as 0, 70000 as 0x1170).
    "num_weights 65536": ({"duet_v1": refused("f", NUM_WEIGHTS.format(65536)), "halvo_v2_soc": refused("f", HALVO_FNP),
                           "tz318_v1_flash": refused("f", NUM_WEIGHTS.format(65536))}, "mapped SW/f"),
    "num_weights 70000": ({"duet_v1": refused("f", NUM_WEIGHTS.format(70000)), "halvo_v2_soc": refused("f", HALVO_FNP),
                           "tz318_v1_flash": refused("f", NUM_WEIGHTS.format(70000))}, "mapped SW/f"),
    "kernel 9, 8-bit input": (refused("a", "Kernel size must be 1, 3, 5 or 7"), "mapped SW/a-b"),
    "kernel 7, 8-bit input": (refused("a", "Input bitwidth should be 1, 2 or 4."), "mapped SW/a-b"),
    "kernel 9, pool type 3": (refused("a", "Kernel size must be 1, 3, 5 or 7"), "mapped SW/a-b"),
    "separable kernel 1, 8-bit input": (refused("a", "Kernel size must be 3, 5 or 7"), "mapped SW/a-b"),
    "separable 1-bit weights, 8-bit input": (refused("a", "Separable CNP weights bitwidth must be 2 or 4"),
                                             "mapped SW/a-b"),
    "fully connected, act_bits 8 without activation": (refused("f", "act_bits should be 1, 2 or 4."), "mapped SW/f"),
    "fully connected, act_bits 8 without activation, 1-bit weight 2": (
        refused("f", "weights contain values out of range (0, 1) (e.g.: 2)"), "mapped SW/f"),
    "input convolution without padding_value": ("mapped HW/stem-b", "mapped HW/stem-b"),
    "input convolution without pooling_height": ("mapped HW/stem-b", "mapped HW/stem-b"),
}


def test_first_generation_field_limits_on_every_chip(run_isolated):
    outcomes, dropped = eval(run_isolated(SCENARIO).strip().splitlines()[-1])
    assert set(outcomes) == set(EXPECTED)
    for name, (strict, relaxed) in EXPECTED.items():
        for chip in EVERY:
            got_strict, got_relaxed = outcomes[name][chip]
            want = strict[chip] if isinstance(strict, dict) else strict
            assert got_strict == want, (name, chip)
            if relaxed is not None:
                assert got_relaxed == relaxed, (name, chip)
            else:
                assert got_relaxed.startswith("mapped"), (name, chip, got_relaxed)
    # Every optional parameter of every kind was dropped on every chip.
    assert {(kind, chip) for kind, _, chip in dropped} == {
        (kind, chip) for kind in ("input convolution", "convolution", "separable", "fully connected") for chip in EVERY}
    failures = {case: result for case, result in dropped.items() if result != (True, True)}
    assert failures == {}
