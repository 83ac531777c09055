import copy

import pytest

import native_hooks as hooks
import velmo.core as core

KEYS = [
    "initial_plasticity",
    "learning_competition",
    "min_plasticity",
    "num_classes",
    "num_weights",
    "plasticity_decay",
]


def test_defaults():
    optimizer = core.VelmoUnsupervised(200)
    assert isinstance(optimizer, core.Optimizer)
    assert optimizer.get("num_weights") == 200.0
    assert optimizer.get("num_classes") == 1.0
    assert optimizer.get("initial_plasticity") == 1.0
    assert optimizer.get("learning_competition") == 0.0
    # The single-precision value nearest 0.1, not the double 0.1.
    assert optimizer.get("min_plasticity") == 0.10000000149011612
    assert optimizer.get("plasticity_decay") == 0.25
    assert dir(optimizer) == KEYS
    assert optimizer.learning_type == 0
    assert core.Optimizer.__doc__ == "Optimizer generic parameters"


def test_positional_and_keyword_arguments():
    optimizer = core.VelmoUnsupervised(100, 10, 0.5, 0.25, 0.125, 2)
    values = [optimizer.get(key) for key in ("num_weights", "num_classes", "initial_plasticity")]
    assert values == [100.0, 10.0, 0.5]
    assert all(isinstance(value, float) for value in values)
    assert optimizer.plasticity_decay == 2.0
    optimizer = core.VelmoUnsupervised(
        num_weights=4294967295, plasticity_decay=0.5, num_classes=0, min_plasticity=0.0
    )
    assert optimizer.num_weights == 4294967295.0 and optimizer.num_classes == 0.0
    assert optimizer.min_plasticity == 0.0 and optimizer.plasticity_decay == 0.5


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((-1,), {}),
        ((2**32,), {}),
        ((10, -1), {}),
        ((10.5,), {}),
        (("10",), {}),
        ((10,), {"initial_plasticity": "high"}),
        ((), {}),
        ((10,), {"plasticity": 1.0}),
    ],
)
def test_refused_arguments_raise_type_error(args, kwargs):
    with pytest.raises(TypeError):
        core.VelmoUnsupervised(*args, **kwargs)


def test_no_python_constructor():
    with pytest.raises(TypeError) as error:
        core.Optimizer()
    assert str(error.value) == "velmo.core.Optimizer: No constructor defined!"


def test_unknown_key_raises_value_error():
    optimizer = core.VelmoUnsupervised(10)
    with pytest.raises(ValueError) as error:
        optimizer.get("epochs")
    assert str(error.value) == "LearningParams: no key 'epochs'"
    with pytest.raises(ValueError) as error:
        optimizer.epochs
    assert str(error.value) == "LearningParams: no key 'epochs'"


def test_copy_is_an_independent_set():
    optimizer = core.VelmoUnsupervised(10)
    copied = copy.copy(optimizer)
    assert copied is not optimizer
    hooks.set_learning_param(copied, "num_classes", 7.0)
    assert (copied.num_classes, optimizer.num_classes) == (7.0, 1.0)
    assert copied.learning_type == optimizer.learning_type == 0
    assert dir(copied) == KEYS
