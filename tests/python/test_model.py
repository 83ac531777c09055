"""Model: construction from layers, the members that forward to the runtime's model,
add_classes, component counts and external memory, and mapping through _map.

Scenarios that need simulated chips run in a fresh interpreter (the device list is
built once per process) after registering a bench_v2 chip through the module's test
hooks."""

import gc
import os

import numpy as np
import pytest

import native_hooks as hooks
import velmo.core as core
from layer_builders import conv2d, input_data, layer


def fully_connected(name, units, weights_bits=8, activation=1, act_bits=4):
    return layer(
        core.FullyConnected, name, units=units, weights_bits=weights_bits, activation=activation, act_bits=act_bits
    )


def chain(*layers):
    model = core.Model()
    for item in layers:
        model.add(item)
    return model


def compiled_classifier(units, classes, inputs=4):
    """in (1 x 1 x inputs) -> fc (FullyConnected of `units`), compiled for `classes`."""
    model = chain(input_data(1, 1, inputs), fully_connected("fc", units))
    model.compile(core.VelmoUnsupervised(num_weights=inputs, num_classes=classes, initial_plasticity=0.5))
    return model


def test_empty_models():
    for model in (core.Model(), core.Model([]), core.Model(layers=[])):
        assert model.layer_count == 0
        assert model.layers == [] and model.sequences == []
        assert model.input_shape == [] and model.output_shape == []
        assert model.learning is None and model.device is None
        assert model.ip_version == core.IpVersion.none
        assert model.component_count == {} and model.external_memory_size == 0
        assert model.macs == 0 and model.power_events == []


def test_construction_from_layers_adds_an_input_layer_and_copies():
    source = chain(input_data(4, 4, 3), conv2d("a", 8), conv2d("b", 8))
    source.add(layer(core.Add, "add"), [source.get_layer("b"), source.get_layer("a")])
    source.add(conv2d("c", 4))
    rng = np.random.default_rng(3)
    weights = rng.integers(-8, 8, size=(3, 3, 8, 8), dtype=np.int8)
    source.get_layer("b").variables["weights"] = weights

    model = core.Model(source.layers[1:])
    assert model.layer_count == source.layer_count
    assert [item.name for item in model.layers] == ["InputData", "a", "b", "add", "c"]
    params = model.get_layer(0).parameters
    assert params.layer_type == core.InputData
    assert [params.get(key) for key in ("input_width", "input_height", "input_channels", "input_bits")] == [4, 4, 3, 8]
    assert params.get("input_signed") == 0
    # Inbound layers are found again by name, in their order, among the new layers.
    assert [item.name for item in model.get_layer("add").inbounds] == ["b", "a"]
    assert model.get_layer("add").inbounds[0].output_dims == [4, 4, 8]
    # Variables are copies: changing one model leaves the other as it was.
    np.testing.assert_array_equal(model.get_layer("b").variables["weights"], weights)
    model.get_layer("b").variables["weights"] = np.zeros((3, 3, 8, 8), dtype=np.int8)
    np.testing.assert_array_equal(source.get_layer("b").variables["weights"], weights)
    assert model.output_shape == [4, 4, 4] and model.macs == source.macs


@pytest.mark.parametrize(
    "bits, is_signed, expected",
    [(8, 1, 1), (8, 0, 0), (4, 1, 0)],
)
def test_added_input_layer_is_signed_only_for_signed_8_bit_inputs(bits, is_signed, expected):
    source = chain(
        layer(core.InputData, "in", input_width=2, input_height=2, input_channels=1, input_bits=bits, input_signed=is_signed),
        conv2d("c", 4),
    )
    model = core.Model(source.layers[1:])
    params = model.get_layer("InputData").parameters
    assert params.get("input_signed") == expected
    assert params.get("input_bits") == bits


def test_construction_keeps_an_input_layer_and_the_compilation():
    source = compiled_classifier(units=6, classes=3)
    model = core.Model(source.layers)
    assert [item.name for item in model.layers] == ["in", "fc"]
    assert model.learning is not None
    assert model.learning.num_classes == 3 and model.learning.initial_plasticity == 0.5


def test_construction_refuses_a_missing_layer():
    conv = conv2d("c", 4)
    chain(input_data(2, 2, 1), conv)
    with pytest.raises(RuntimeError) as error:
        core.Model([conv, None])
    assert str(error.value) == "Invalid layer received"
    # A layer that never was in a model has no input to build an input layer from.
    with pytest.raises(RuntimeError) as error:
        core.Model([conv2d("lonely", 4)])
    assert str(error.value) == "Cannot get input size before it is set."


def test_add_get_layer_and_pop_layer():
    model = core.Model()
    model.add(input_data(4, 4, 1))
    model.add(conv2d("a", 8))
    model.add(conv2d("b", 8), [model.get_layer("in")])
    assert [item.name for item in model.get_layer("b").inbounds] == ["in"]
    assert model.get_layer(1).name == "a"
    assert model.get_layer(layer_index=2).name == "b"
    assert model.get_layer(3) is None
    assert model.input_shape == [4, 4, 1] and model.output_shape == [4, 4, 8]
    assert model.ip_version == core.IpVersion.v2
    # 4 x 4 positions x (3 x 3 x 1 x 8) for both convolutions.
    assert model.macs == 2 * 16 * 72
    with pytest.raises(TypeError):
        model.get_layer(-1)
    with pytest.raises(ValueError) as error:
        model.get_layer("missing")
    assert str(error.value) == "Model: no layer named 'missing'"
    with pytest.raises(ValueError) as error:
        model.add(conv2d("c", 4), [conv2d("elsewhere", 4)])
    assert str(error.value) == "Model: an inbound layer of 'c' is not in the model"
    assert model.pop_layer() is None
    assert [item.name for item in model.layers] == ["in", "a"]
    for _ in range(2):
        model.pop_layer()
    with pytest.raises(RuntimeError) as error:
        model.pop_layer()
    assert str(error.value) == "Model: there is no layer to remove"


@pytest.mark.parametrize(
    "width, height, channels, size",
    [(100000, 100000, 3, "30000000000"),
     # Past 2^64: (2^31 - 1)^3.
     (2**31 - 1, 2**31 - 1, 2**31 - 1, "9903520300447984150353281023")])
def test_an_output_too_large_for_a_shape_names_its_layer_and_size(width, height, channels, size):
    # The input layer is added; its output is read when a layer after it is added.
    expected = "Layer 'in': Tensor shape size " + size + " exceeds maximum shape size (4294967295)"
    model = chain(input_data(width, height, channels))
    for reader in (layer(core.Dense1D, "dense", units=8, weights_bits=8, activation=1), conv2d("conv", 8)):
        with pytest.raises(RuntimeError) as error:
            model.add(reader)
        assert str(error.value) == expected
    with pytest.raises(RuntimeError) as error:
        model.get_layer("in").output_dims
    assert str(error.value) == expected
    assert [item.name for item in model.layers] == ["in"]


EMPTY = "Layer '{}': its output shape {} is empty (input shape {})"


@pytest.mark.parametrize(
    "first, added, message",
    [(input_data(2, 2, 4), layer(core.Conv2D, "conv", filters=8, kernel_size=3, kernel_stride=1, padding=0,
                                 pool_type=0, weights_bits=8, activation=1),
      EMPTY.format("conv", "(0, 0, 8)", "(2, 2, 4)")),
     (input_data(7, 17, 32), layer(core.Conv2D, "c", filters=1, kernel_size=1023, kernel_stride=1, padding=0,
                                   pool_type=0, weights_bits=8, activation=0),
      EMPTY.format("c", "(0, 0, 1)", "(7, 17, 32)")),
     (input_data(6, 2, 3), layer(core.DepthwiseConv2D, "dw", kernel_size=3, kernel_stride=2, padding=0, pool_type=1,
                                 pool_size=2, weights_bits=8, activation=1),
      EMPTY.format("dw", "(1, 0, 3)", "(6, 2, 3)")),
     (input_data(4, 4, 2, bits=2), layer(core.Convolutional, "v1", filters=4, kernel_width=3, kernel_height=5,
                                         stride_x=1, stride_y=1, padding=0, pool_type=0, weights_bits=2, activation=1,
                                         act_bits=2),
      EMPTY.format("v1", "(2, 0, 4)", "(4, 4, 2)")),
     # The first generation's input convolution computes any padding but Same as Valid.
     (None, layer(core.InputConvolutional, "stem", input_width=52, input_height=6, input_channels=1, kernel_width=7,
                  kernel_height=7, stride_x=3, stride_y=3, padding=2, filters=96, weights_bits=8, padding_value=0,
                  activation=1, act_bits=4, pool_type=0),
      EMPTY.format("stem", "(16, 0, 96)", "(52, 6, 1)")),
     (None, layer(core.InputConv2D, "ic", input_width=2, input_height=9, input_channels=3, filters=8, kernel_size=3,
                  kernel_stride=1, padding=0, pool_type=0, weights_bits=8, activation=1),
      EMPTY.format("ic", "(0, 7, 8)", "(2, 9, 3)"))])
def test_a_layer_without_output_is_refused_when_added(first, added, message):
    model = chain(first) if first is not None else core.Model()
    with pytest.raises(ValueError) as error:
        model.add(added)
    assert str(error.value) == message
    assert model.layer_count == (1 if first is not None else 0)
    # The model takes the next layer as though the refused one had not been given.
    if first is not None:
        model.add(conv2d("fits", 8))
        assert [item.name for item in model.layers] == ["in", "fits"]
        assert model.output_shape == model.input_shape[:2] + [8]


def test_an_output_the_host_cannot_allocate_names_its_layer():
    # 8 x 8 positions of 4096 filters without activation: an int32 output of 1048576 bytes.
    model = chain(input_data(8, 8, 1), conv2d("wide", 4096, kernel=1, activation=0))
    x = np.ones((1, 8, 8, 1), np.uint8)
    hooks.set_host_memory_limit(1048575)
    try:
        with pytest.raises(MemoryError) as error:
            model.forward(x)
    finally:
        hooks.set_host_memory_limit(0)
    assert str(error.value) == "Layer 'wide': the host cannot allocate 1048576 bytes to compute it"
    assert model.forward(x).shape == (1, 8, 8, 4096)


def test_compile_and_learning():
    model = chain(input_data(1, 1, 4), fully_connected("fc", 4))
    assert model.learning is None
    model.compile(core.VelmoUnsupervised(num_weights=4, num_classes=2))
    learning = model.learning
    assert isinstance(learning, core.Optimizer) and learning.num_classes == 2
    # The optimizer stays usable after the model lets go of it.
    model.pop_layer()
    assert model.learning is None and learning.num_weights == 4
    with pytest.raises(ValueError) as error:
        chain(input_data(1, 1, 4)).compile(core.VelmoUnsupervised(num_weights=4))
    assert str(error.value) == "Model: only a FullyConnected last layer can be compiled"


def test_add_classes_grows_the_last_layer_keeping_what_it_learned():
    model = compiled_classifier(units=10, classes=2)
    fc = model.get_layer("fc")
    rng = np.random.default_rng(5)
    weights = rng.integers(-100, 100, size=(4, 10), dtype=np.int8)  # (inputs, units)
    thresholds = np.arange(10, dtype=np.int32) * 7
    steps = np.linspace(0.5, 5.0, 10).astype(np.float32)
    fc.variables["weights"] = weights
    fc.variables["threshold"] = thresholds
    fc.variables["act_step"] = steps

    assert model.add_classes(3) is None
    # num_classes 2 + 3 = 5; units 10 + trunc(10 / 2) * 3 = 25.
    assert model.learning.num_classes == 5
    assert model.learning.initial_plasticity == 0.5 and model.learning.num_weights == 4
    grown = model.get_layer("fc")
    assert model.layer_count == 2 and model.output_shape == [1, 1, 25]
    assert [grown.parameters.get(key) for key in ("units", "weights_bits", "activation", "act_bits")] == [25, 8, 1, 4]
    grown_weights = grown.variables["weights"]
    assert grown_weights.shape == (4, 25)
    np.testing.assert_array_equal(grown_weights[:, :10], weights)
    np.testing.assert_array_equal(grown_weights[:, 10:], 0)
    # Other variables start with the old bytes; the rest keeps the fresh defaults.
    np.testing.assert_array_equal(grown.variables["threshold"], np.concatenate([thresholds, np.zeros(15, np.int32)]))
    np.testing.assert_array_equal(grown.variables["act_step"], np.concatenate([steps, np.ones(15, np.float32)]))


@pytest.mark.parametrize("added, units", [(1, 4), (2, 5)])
def test_add_classes_truncates_the_units_per_class(added, units):
    # 3 units for 2 classes: trunc(1.5) = 1 unit per added class.
    model = compiled_classifier(units=3, classes=2)
    model.add_classes(added)
    assert model.get_layer("fc").parameters.get("units") == units
    assert model.learning.num_classes == 2 + added


@pytest.mark.parametrize(
    "model_factory, count, kind, message",
    [
        (lambda: compiled_classifier(4, 2), 0, ValueError, "The number of classes to add must be positive."),
        (lambda: compiled_classifier(4, 2), -1, ValueError, "The number of classes to add must be positive."),
        (core.Model, 1, RuntimeError, "The model must have at least one layer."),
        (lambda: chain(input_data(1, 1, 4)), 1, RuntimeError, "The last layer must be a FullyConnected layer."),
        (
            lambda: chain(input_data(1, 1, 4), fully_connected("fc", 4)),
            1,
            RuntimeError,
            "The last layer must be compiled.",
        ),
    ],
)
def test_add_classes_refusals(model_factory, count, kind, message):
    model = model_factory()
    with pytest.raises(kind) as error:
        model.add_classes(count)
    assert str(error.value) == message


def test_add_classes_that_fails_puts_the_old_layer_back():
    model = compiled_classifier(units=10, classes=2)
    fc = model.get_layer("fc")
    weights = np.full((4, 10), 3, dtype=np.int8)
    fc.variables["weights"] = weights
    # A threshold longer than the grown layer's (30 values against 25) cannot be kept.
    # The setter refuses it; the library's own set stores it.
    hooks.set_variable(fc.variables, "threshold", np.arange(30, dtype=np.int32))
    with pytest.raises(RuntimeError) as error:
        model.add_classes(3)
    assert str(error.value) == "The variable 'threshold' of the new layer is smaller than the old one."
    restored = model.get_layer("fc")
    assert model.layer_count == 2 and restored.parameters.get("units") == 10
    np.testing.assert_array_equal(restored.variables["weights"], weights)
    assert model.learning.num_classes == 2
    assert [item.name for item in restored.inbounds] == ["in"]


def test_add_classes_needs_classes_to_divide_the_units_among():
    model = chain(input_data(1, 1, 4), fully_connected("fc", 4))
    model.compile(core.VelmoUnsupervised(num_weights=4, num_classes=0))
    with pytest.raises(RuntimeError) as error:
        model.add_classes(1)
    assert str(error.value) == "The last layer must be compiled with at least one class."
    assert model.get_layer("fc").parameters.get("units") == 4


def test_component_count_walks_the_mapped_layers():
    model = chain(input_data(4, 4, 1), conv2d("a", 8), conv2d("b", 8), conv2d("c", 8))
    assert model.component_count == {}
    # Test mappings: NP components are CNP2; a dual-output store alone is not the
    # layer's skip-DMA store.
    hooks.set_layer_mapping(model.get_layer("a"), 3, loads=1, stores=2, dual_output=True)
    hooks.set_layer_mapping(model.get_layer("b"), 2, loads=0, stores=1)
    hooks.set_layer_mapping(model.get_layer("c"), 1, loads=0, stores=1, dual_output=True)
    counts = model.component_count
    assert counts == {core.NP.Type.CNP2: 6, core.NP.Type.SKIP_DMA_STORE: 2, core.NP.Type.SKIP_DMA_LOAD: 1}
    assert list(counts) == sorted(counts, key=int)
    # Only the layers of mapped sequences count for the memory.
    assert model.external_memory_size == 0


def test_metrics_are_the_models_own_and_keep_it_alive():
    model = chain(input_data(1, 1, 2))
    metrics = model.metrics
    assert metrics.names == []
    with pytest.raises(ValueError) as error:
        metrics["inference_clk"]
    assert str(error.value) == "inference_clk : no such metrics"
    model.forward(np.zeros((3, 1, 1, 2), dtype=np.uint8))
    assert metrics["inference_frames"] == 3
    orphan = chain(input_data(1, 1, 2)).metrics
    gc.collect()
    assert orphan.names == []


def test_to_buffer_is_the_serialization():
    model = chain(input_data(2, 2, 1), conv2d("c", 4))
    data = model.to_buffer()
    assert isinstance(data, bytes) and data[:4] == b"VLMO"
    assert chain(input_data(2, 2, 1), conv2d("c", 4)).to_buffer() == data


def test_docstrings():
    assert core.Model.power_events.__doc__ == "Copy of power events logged after inference"
    assert core.Model.external_memory_size.__doc__ == "Returns model external memory usage in Bytes."
    assert core.Model.component_count.__doc__ == (
        "A dictionary with the number of components per type used in the model."
    )
    assert ".fbz" in core.Model.save.__doc__
    assert "hierarchy of layers" in core.Model.__doc__



def test_what_the_class_docstring_says_of_input_widths_holds(run_isolated):
    # The docstring's input rules are the first generation's for 8-bit inputs and not the
    # second's; each claim is held to a map on a chip of that generation.
    doc = " ".join(core.Model.__doc__.split())
    assert "int8 or int16 ones when the input layer has input_signed 1" in doc
    assert "a first-generation chip takes 1, 2 or 4 bits, and 8 only into an InputConvolutional with 1 or 3" in doc
    assert "a second-generation chip takes 4 or 8 bits, and 8-bit inputs need no input convolution" in doc
    run_isolated(
        f"""
import ctypes, sys
sys.path.insert(0, {os.path.dirname(__file__)!r})
import velmo.core as core
from layer_builders import input_data, layer, unit_weights
from snippet_checks import raises
sim = ctypes.PyDLL(core.__file__)
assert (sim.velmo_sim_add_preset(b"duet_v1"), sim.velmo_sim_add_preset(b"bench_v2")) == (0, 1)
duet, bench = core.devices()

def model(*layers):
    m = core.Model()
    for each in layers:
        m.add(each)
    return unit_weights(m)

def input_convolution(channels):
    return layer(core.InputConvolutional, "c", input_width=8, input_height=8, input_channels=channels, filters=4,
                 kernel_width=3, kernel_height=3, stride_x=1, stride_y=1, padding=1, weights_bits=8,
                 activation=1, act_bits=2)

for bits, expected in ((4, None), (8, "Error when mapping layer 'c': Input bitwidth should be 1, 2 or 4.")):
    m = model(input_data(8, 8, 3, bits=bits),
              layer(core.Convolutional, "c", filters=4, kernel_width=3, kernel_height=3, stride_x=1, stride_y=1,
                    padding=1, weights_bits=2, activation=1, act_bits=2))
    if expected is None:
        m._map(duet, True)
    else:
        raises(RuntimeError, expected, lambda: m._map(duet, True))
for channels in (1, 3):
    model(input_convolution(channels))._map(duet, True)
raises(RuntimeError, "Error when mapping layer 'c': input_channels must be 1 or 3",
       lambda: model(input_convolution(2))._map(duet, True))
for bits in (4, 8):
    model(input_data(4, 4, 8, bits=bits),
          layer(core.Dense1D, "d", units=4, weights_bits=bits, activation=1, output_bits=bits))._map(bench, True)
"""
    )


SCENARIO = """
import ctypes
import sys
sys.path.insert(0, {tests!r})
import numpy as np
import velmo.core as core
from layer_builders import conv2d, input_data, layer
sim = ctypes.PyDLL(core.__file__)
assert sim.velmo_sim_add_preset(b"bench_v2") == 0
dev, = core.devices()

from snippet_checks import raises

def chain(*layers):
    model = core.Model()
    for item in layers:
        model.add(item)
    return model

def conv(name, filters=8, kernel=3):
    return layer(core.Conv2D, name, filters=filters, kernel_size=kernel, kernel_stride=1, padding=1, pool_type=0,
                 weights_bits=8, activation=1)
"""


@pytest.fixture
def scenario(run_scenario):
    return lambda body: run_scenario(SCENARIO, body)


def test_map_names_an_input_convolution_without_its_parameters(scenario):
    # The rules read these parameters of an InputConv2D; with hw_only a missing one stays
    # a ValueError and names the layer. Without hw_only that is a refusal: the software
    # forward, which does without them, runs the layer.
    scenario(
        """
x = np.arange(16 * 16 * 3, dtype=np.uint8).reshape(1, 16, 16, 3) % 7
for key in ("pool_size", "pool_stride", "output_bits"):
    entries = dict(input_width=16, input_height=16, input_channels=3, filters=4, kernel_size=3, kernel_stride=1,
                   padding=1, pool_type=0, pool_size=2, pool_stride=2, weights_bits=8, activation=1, output_bits=8)
    del entries[key]
    model = chain(layer(core.InputConv2D, "conv_in", **entries))
    raises(ValueError, "Error when mapping layer 'conv_in': LayerParams: no key '" + key + "'",
           lambda: model._map(dev, True))
    assert model.sequences == [] and model.device is None
    unmapped = model.forward(x)
    model._map(dev, False)
    assert [s.name for s in model.sequences] == ["SW/conv_in"] and model.device is dev
    np.testing.assert_array_equal(model.forward(x), unmapped)
"""
    )


def test_a_layer_left_to_the_host_that_cannot_allocate_its_output(scenario):
    # The 4 x 4 kernel is refused by the chip and computed on the host: 8 x 8 positions of
    # 4096 filters without activation, an int32 output of 1048576 bytes.
    scenario(
        """
import native_hooks as hooks
model = chain(input_data(8, 8, 8), conv("a"), layer(core.Conv2D, "wide", filters=4096, kernel_size=4,
              kernel_stride=1, padding=1, pool_type=0, weights_bits=8, activation=0))
x = np.arange(8 * 8 * 8, dtype=np.uint8).reshape(1, 8, 8, 8) % 5
unmapped = model.forward(x)
model._map(dev, hw_only=False)
assert [s.name for s in model.sequences] == ["HW/a", "SW/wide"]
hooks.set_host_memory_limit(1048575)
raises(MemoryError, "Layer 'wide': the host cannot allocate 1048576 bytes to compute it", lambda: model.forward(x))
hooks.set_host_memory_limit(0)
np.testing.assert_array_equal(model.forward(x), unmapped)
"""
    )


def test_map_on_a_device(scenario):
    scenario(
        """
model = chain(input_data(8, 8, 8), conv("a"), conv("b"))
model.add(layer(core.Add, "add"), [model.get_layer("b"), model.get_layer("a")])
model.add(conv("c"))
assert model._map(dev) is None
assert model.device is dev
assert [s.name for s in model.sequences] == ["HW/a-c"]
# The memory the mapped components need outside the mesh, walked through the passes,
# against the same sum over the layers' own mappings.
expected = 0
for item in model.layers[1:]:
    mapping = item.mapping
    for component in mapping.nps + mapping.skipdma_loads + mapping.skipdma_stores:
        expected += component.mem_info.external_size
assert expected > 0 and model.external_memory_size == expected
assert model.component_count == {
    core.NP.Type.CNP1: 3, core.NP.Type.SKIP_DMA_STORE: 1, core.NP.Type.SKIP_DMA_LOAD: 1}

# Only hardware: a layer the rules refuse fails the whole mapping with its message.
refused = chain(input_data(8, 8, 8), conv("a"), conv("c", kernel=4))
raises(RuntimeError, "Error when mapping layer 'c': Kernel size must be 1, 3, 5 or 7",
       lambda: refused._map(dev, True))
assert refused.sequences == [] and refused.device is None
# With the device only, the refused layer runs in software after the hardware part.
refused._map(dev)
assert [s.name for s in refused.sequences] == ["HW/a", "SW/c"]

# A virtual device maps the same way; the constraints' device is the one mapped on.
virtual = core.Device(core.HwVersion.Bench_v2, dev.mesh)
refused._map(virtual, hw_only=False)
assert refused.device is virtual and len(refused.sequences) == 2
raises(ValueError, "Invalid device passed to MapConstraints.", lambda: refused._map(None))

# Python constraints reach the mapper, and an exception in a hook comes back as is.
class Watch(core.MapConstraints):
    def __init__(self, device):
        super().__init__(device)
        self.names = []
    def next_layer_handler(self, layer_name):
        self.names.append(layer_name)

watch = Watch(virtual)
model._map(dev, True, watch)
assert model.device is virtual
# The mapper names every layer it places on NPs, in its order (the merge takes none).
assert watch.names == ["a", "b", "c"], watch.names

class Failing(core.MapConstraints):
    def next_layer_handler(self, layer_name):
        raise KeyError(layer_name)

raises(KeyError, None, lambda: model._map(dev, constraints=Failing(dev)))
"""
    )
