"""The second generation's arithmetic as docs/layers.md gives it: its worked example,
worked out again with NumPy from the table's inputs and compared with the table and
with forward, and the order of the steps (input shift, sums, pooling, bias, scale,
shift, clip) on a pooled Conv2D against a NumPy formulation of those steps."""

import json
import re

import numpy as np
import pytest

import velmo.core as core
from chip_prelude import prelude
from layer_builders import layer
from test_user_docs import LAYERS, section

ARITHMETIC = section(LAYERS, "Second-generation arithmetic")


def worked_example():
    """(inputs, input shifts, {column: [per-unit tuples]}) of the worked example."""
    flat = " ".join(ARITHMETIC.split())
    found = re.search(r"fed the values \(([-\d, ]+)\), with `input_shift` \(([-\d, ]+)\)", flat)
    inputs, shifts = ([int(v) for v in group.split(",")] for group in found.groups())
    table_text = re.search(r"^(\| unit f \|.*?\n)\|[-|]+\|\n((?:\|.*\n)+)", ARITHMETIC, re.M)
    header, rows = table_text.group(1), table_text.group(2).splitlines()
    columns = [c.strip() for c in header.strip("|").split("|")]
    table = {c: [] for c in columns}
    for row in rows:
        for column, cell in zip(columns, row.strip("|").split("|")):
            table[column].append([int(v) for v in re.findall(r"-?\d+", cell)])
    return np.array(inputs, np.int64), np.array(shifts, np.int64), table


def shift_right(values, shifts):
    """floor(v / 2^s), a negative s multiplying by 2^-s."""
    return np.where(shifts >= 0, values >> np.maximum(shifts, 0), values << np.maximum(-shifts, 0))


def relu_stage(acc, bias, bias_shift, scales, out_shift, max_value, max_value_shift, output_bits=8):
    biased = acc + (bias << bias_shift)
    v = shift_right(biased * scales, out_shift)
    top = np.full_like(v, 2**output_bits - 1)
    top = np.where(max_value != 0, np.minimum(top, max_value << max_value_shift), top)
    return np.clip(v, 0, top)


def example_variables(table, shifts):
    """The worked example's variables by name, as lists."""
    column = lambda name, i: [row[i] for row in table[name]]
    return {
        "weights": np.array(table["weights"]).T.tolist(),
        "input_shift": shifts.tolist(),
        "bias": column("`bias`, `bias_shift`", 0),
        "bias_shift": column("`bias`, `bias_shift`", 1),
        "output_scales": column("`output_scales`, `output_shift`", 0),
        "output_shift": column("`output_scales`, `output_shift`", 1),
        "max_value": column("`max_value`, `max_value_shift`", 0),
        "max_value_shift": column("`max_value`, `max_value_shift`", 1),
    }


# Runs the example's Dense1D unmapped, with and without ReLU, and mapped on bench_v2:
# with hw_only=True (the chip takes the example's values), and with hw_only=False after
# a 4-bit input, which leaves the 8-bit weights to the host. Prints the outputs as JSON.
EXAMPLE_RUNS = """
import json
((_, chip),) = chips
inputs, values = json.loads({arguments!r})

def dense(activation, input_bits=8):
    m = core.Model()
    m.add(L(core.InputData, "in", input_width=1, input_height=1, input_channels=len(inputs), input_bits=input_bits))
    m.add(L(core.Dense1D, "d", units=len(values["bias"]), weights_bits=8, activation=activation,
            **({{}} if activation else {{"output_bits": 32}})))
    variables = m.get_layer("d").variables
    for name, value in values.items():
        if activation or name not in ("output_scales", "output_shift", "max_value", "max_value_shift"):
            variables[name] = np.array(value, variables[name].dtype)
    return m

sample = np.array(inputs, np.uint8).reshape(1, 1, 1, -1)
runs = {{}}
for activation in (1, 0):
    out = dense(activation).forward(sample)
    runs["host %d" % activation] = [str(out.dtype), out.ravel().tolist()]
m = dense(1)
m._map(chip, hw_only=True)
runs["bench_v2 hw_only"] = [s.name for s in m.sequences]
m = dense(1, input_bits=4)
m._map(chip, hw_only=False)
out = m.forward(sample)
runs["bench_v2 left to the host"] = [[s.name for s in m.sequences], str(out.dtype), out.ravel().tolist()]
print(json.dumps(runs))
"""


def test_the_worked_example_is_what_numpy_and_the_host_compute(run_isolated):
    inputs, shifts, table = worked_example()
    get = lambda name, i=0: np.array([row[i] for row in table[name]], np.int64)
    weights = np.array(table["weights"], np.int64).T  # (inputs, units)
    acc = (inputs << shifts) @ weights
    biased = acc + (get("`bias`, `bias_shift`") << get("`bias`, `bias_shift`", 1))
    out = relu_stage(acc, get("`bias`, `bias_shift`"), get("`bias`, `bias_shift`", 1),
                     get("`output_scales`, `output_shift`"), get("`output_scales`, `output_shift`", 1),
                     get("`max_value`, `max_value_shift`"), get("`max_value`, `max_value_shift`", 1))
    # The table's own figures: acc' and v are the last number of their cells.
    assert list(biased) == [row[-1] for row in table["acc'"]]
    v = shift_right(biased * get("`output_scales`, `output_shift`"), get("`output_scales`, `output_shift`", 1))
    assert list(v) == [row[-1] for row in table["v"]]
    assert list(out) == [row[0] for row in table["output"]]
    flat = " ".join(ARITHMETIC.split())
    no_activation = re.search(r"outputs acc', \(([-\d, ]+)\), as int32", flat).group(1)
    assert [int(x) for x in no_activation.split(",")] == list(biased)

    arguments = json.dumps([inputs.tolist(), example_variables(table, shifts)])
    runs = json.loads(run_isolated(prelude("bench_v2") + EXAMPLE_RUNS.format(arguments=arguments)))
    assert runs == {
        "host 1": ["uint8", out.tolist()],
        "host 0": ["int32", biased.tolist()],
        "bench_v2 hw_only": ["HW/d"],
        "bench_v2 left to the host": [["SW/d"], "uint8", out.tolist()],
    }


@pytest.mark.parametrize("pooling", ["none", "max", "global average"])
@pytest.mark.parametrize("activation", [0, 1])
def test_conv2d_applies_the_steps_in_their_order(pooling, activation):
    rng = np.random.default_rng(7)
    width, height, channels, filters = 6, 4, 3, 5
    pool = {"none": dict(pool_type=0), "max": dict(pool_type=1, pool_size=2),
            "global average": dict(pool_type=2, pool_size=-1)}[pooling]
    model = core.Model()
    model.add(layer(core.InputData, "in", input_width=width, input_height=height, input_channels=channels,
                    input_bits=8))
    extra = {} if activation else {"output_bits": 32}
    model.add(layer(core.Conv2D, "c", filters=filters, kernel_size=3, kernel_stride=1, padding=int(core.Same),
                    weights_bits=8, activation=activation, **pool, **extra))
    variables = model.get_layer("c").variables
    w = rng.integers(-8, 8, size=(3, 3, channels, filters)).astype(np.int8)
    values = dict(weights=w, input_shift=rng.integers(0, 4, channels).astype(np.uint8),
                  bias=rng.integers(-20, 20, filters).astype(np.int8),
                  bias_shift=rng.integers(0, 4, filters).astype(np.uint8))
    if activation:
        values.update(output_scales=rng.integers(1, 6, filters).astype(np.uint8),
                      output_shift=np.array([3, -1, 0, 2, 5], np.int8),
                      max_value=np.array([0, 40, 0, 9, 0], np.uint8),
                      max_value_shift=np.array([0, 2, 0, 1, 0], np.uint8))
    for name, value in values.items():
        variables[name] = value
    x = rng.integers(0, 32, size=(2, width, height, channels)).astype(np.uint8)

    get = lambda name: values[name].astype(np.int64)
    shifted = x.astype(np.int64) << get("input_shift")
    padded = np.pad(shifted, ((0, 0), (1, 1), (1, 1), (0, 0)))
    acc = np.zeros((2, width, height, filters), np.int64)
    for i in range(3):
        for j in range(3):
            acc += np.einsum("nxyc,cf->nxyf", padded[:, i:i + width, j:j + height, :], get("weights")[i, j])
    if pooling == "max":
        acc = acc.reshape(2, width // 2, 2, height // 2, 2, filters).max(axis=(2, 4))
    elif pooling == "global average":
        acc = acc.sum(axis=(1, 2), keepdims=True) // (width * height)
    if activation:
        expected = relu_stage(acc, get("bias"), get("bias_shift"), get("output_scales"), get("output_shift"),
                              get("max_value"), get("max_value_shift"))
    else:
        expected = acc + (get("bias") << get("bias_shift"))
    out = model.forward(x)
    assert out.dtype == (np.uint8 if activation else np.int32)
    assert out.shape == expected.shape and (out.astype(np.int64) == expected).all()


LOOKUP_TABLE = prelude("bench_v2") + """
((_, chip),) = chips
for entry in (8191, 8192, -8192, -8193):
    m = core.Model()
    m.add(L(core.InputData, "in", input_width=8, input_height=8, input_channels=8, input_bits=8))
    for name, activation in (("lut", 2), ("next", 1)):
        m.add(L(core.Conv2D, name, filters=8, kernel_size=3, kernel_stride=1, padding=1, pool_type=0,
                weights_bits=8, activation=activation))
        m.get_layer(name).variables["weights"] = np.ones((3, 3, 8, 8), np.int8)
    table = np.zeros(2048, np.int32)
    table[5] = entry
    m.get_layer("lut").variables["lut_values"] = table
    try:
        m._map(chip, True)
        print(entry, "mapped")
    except RuntimeError as error:
        print(entry, error)
"""


def test_the_lookup_table_takes_14_bit_entries(run_isolated):
    flat = " ".join(ARITHMETIC.split())
    refusal = re.search(r'"(Error when mapping layer \'<name>\': lut_values should only .*? detected)"', flat).group(1)
    refused = lambda bits: refusal.replace("<name>", "lut").replace("<bits>", str(bits))
    assert run_isolated(LOOKUP_TABLE).splitlines() == [
        "8191 mapped", "8192 " + refused(15), "-8192 mapped", "-8193 " + refused(15)]
