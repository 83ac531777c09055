import numpy as np
import pytest

import native_hooks as hooks
import velmo.core as core


def test_metrics_read_only_view():
    metrics = hooks.metrics({"inference_frames": 3, "inference_clk": -(2**63), "program_clk": 2**63 - 1})
    assert sorted(metrics.names) == ["inference_clk", "inference_frames", "program_clk"]
    assert metrics["inference_frames"] == 3
    assert metrics["inference_clk"] == -(2**63)
    assert metrics["program_clk"] == 2**63 - 1
    assert core.Metrics.__doc__ == "\nA set of 64-bit integer metrics indexed by name.\n"
    assert core.Metrics.names.__doc__ == "The list of metrics names"


def test_missing_metric_raises_value_error():
    metrics = hooks.metrics({})
    assert metrics.names == []
    with pytest.raises(ValueError) as error:
        metrics["inference_clk"]
    assert str(error.value) == "inference_clk : no such metrics"


def test_no_python_constructor():
    with pytest.raises(TypeError):
        core.Metrics()


@pytest.mark.parametrize(
    "values, bits",
    [
        (np.array([], dtype=np.float32), 0),
        (np.array([1e9, -3.5], dtype=np.float32), 0),
        (np.array([-8, 7], dtype=np.int8), 4),  # -8 needs bitlen(7) + 1 = 4
        (np.array([8, 0], dtype=np.int8), 5),  # 8 needs bitlen(8) + 1 = 5
        (np.array([[0, 0]], dtype=np.int8), 0),
        (np.array([255, 16], dtype=np.uint8), 8),
        (np.array([16], dtype=np.uint8), 5),
        (np.array([-1], dtype=np.int16), 1),
        (np.array([300], dtype=np.int16), 10),  # bitlen(300) = 9
        (np.array([-(2**31)], dtype=np.int32), 32),
        (np.array([[1, 2], [3, 4]], dtype=np.int32).T, 4),  # not contiguous; bitlen(4) + 1
    ],
)
def test_evaluate_bitwidth(values, bits):
    assert core.evaluate_bitwidth(values) == bits
    assert core.evaluate_bitwidth(variable=values) == bits


@pytest.mark.parametrize("dtype", [np.float64, np.bool_, np.uint16, np.int64, np.uint32])
def test_evaluate_bitwidth_refuses_other_dtypes(dtype):
    with pytest.raises(RuntimeError) as error:
        core.evaluate_bitwidth(np.zeros(2, dtype=dtype))
    assert str(error.value) == "Wrong py::array type: cannot evaluate the bitwidth."


def test_evaluate_bitwidth_conversion_errors_pass_through():
    with pytest.raises(ValueError) as error:
        core.evaluate_bitwidth(np.array(3, dtype=np.int8))
    assert str(error.value) == "Cannot instantiate a Dense with 0 dimensions (min 1, max 4).\n"
    with pytest.raises(RuntimeError) as error:
        core.evaluate_bitwidth(np.zeros((2, 0), dtype=np.uint8))
    assert str(error.value) == "Cannot have a shape with a dimension set to 0"
    with pytest.raises(TypeError):
        core.evaluate_bitwidth([1, 2])
