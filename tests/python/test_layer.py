import pytest

import native_hooks as hooks
import velmo.core as core
from layer_builders import built, conv2d, input_data, layer

NP_TYPES = [
    core.NP.HRC,
    core.NP.CNP1,
    core.NP.CNP2,
    core.NP.FNP2,
    core.NP.FNP3,
    core.NP.TNP_B,
    core.NP.TNP_R,
    core.NP.SKIP_DMA_STORE,
    core.NP.SKIP_DMA_LOAD,
]


@pytest.fixture
def merge():
    """in (32x32x3) -> c (Conv2D, 8 filters, 3x3, Same) -> c2 (3 filters, 1x1) -> add(in, c2)."""
    return built(
        input_data(32, 32, 3),
        conv2d("c", filters=8),
        conv2d("c2", filters=3, kernel=1),
        layer(core.Add, "add"),
        inbounds=[[], [], [], [0, 2]],
    )


def test_construction_and_name():
    params = core.LayerParams(core.Conv2D, {"filters": 2})
    created = core.Layer(params=params, name="conv")
    assert created.name == "conv"
    assert created.parameters.filters == 2


@pytest.mark.parametrize("layer_type", [core.Unknown])
def test_type_without_a_class_gives_no_layer(layer_type):
    with pytest.raises(TypeError) as error:
        core.Layer(core.LayerParams(layer_type, {}), "x")
    assert str(error.value) == "pybind11::init(): factory function returned nullptr"


def test_dimensions_bits_and_links(merge):
    inp, c, c2, add = merge
    assert inp.input_dims == [32, 32, 3]
    assert c.input_dims == [32, 32, 3] and c.output_dims == [32, 32, 8]
    assert c2.input_dims == [32, 32, 8] and c2.output_dims == [32, 32, 3]
    assert add.input_dims == [[32, 32, 3], [32, 32, 3]]
    assert add.output_dims == [32, 32, 3]
    assert [layer.name for layer in add.inbounds] == ["in", "c2"]
    assert [layer.name for layer in c.inbounds] == ["in"]
    assert inp.inbounds == []
    assert (c.input_bits, c.output_signed, c.splittable) == (8, False, True)
    assert (add.output_signed, add.splittable) == (True, False)
    # 32 x 32 outputs x 8 filters x 3 x 3 kernel x 3 channels.
    assert c.macs == 32 * 32 * 8 * 9 * 3
    assert add.macs == 0


def test_inbounds_share_the_layers(merge):
    inp, _, c2, add = merge
    first, second = add.inbounds
    assert first is inp and second is c2


def test_unbuilt_layer():
    alone = conv2d("alone", filters=2)
    with pytest.raises(RuntimeError) as error:
        alone.input_dims
    assert str(error.value) == "Cannot get input size before it is set."
    assert alone.output_dims == []
    assert alone.macs == 0
    assert alone.mapping is None


def test_lists_handed_out_are_copies(merge):
    _, c, _, _ = merge
    dims = c.output_dims
    dims[0] = 1
    assert c.output_dims == [32, 32, 8]


def test_parameters_are_the_layers_own_dictionary(merge):
    _, c, _, _ = merge
    hooks.set_layer_param(c.parameters, "extra", 5)
    assert c.parameters.extra == 5
    params = c.parameters
    del c, merge
    assert params.filters == 8


@pytest.mark.parametrize(
    "layer_type, entries, targets",
    [
        (core.Conv2D, {"filters": 1}, {core.NP.CNP1, core.NP.CNP2}),
        (core.Dense1D, {"units": 1}, {core.NP.FNP2, core.NP.FNP3}),
        (core.Add, {}, {core.NP.SKIP_DMA_STORE, core.NP.SKIP_DMA_LOAD}),
        (core.InputConv2D, {"filters": 1}, {core.NP.HRC}),
        (core.BufferTempConv, {"filters": 1}, {core.NP.TNP_B}),
        (core.StatefulRecurrentLegacy, {}, {core.NP.TNP_R}),
        (core.InputData, {}, set()),
    ],
)
def test_is_target_component(layer_type, entries, targets):
    candidate = layer(layer_type, "x", **entries)
    assert {t for t in NP_TYPES if candidate.is_target_component(hw_type=t)} == targets


def test_is_target_component_refuses_integers():
    with pytest.raises(TypeError):
        conv2d("x", filters=1).is_target_component(3)


def test_docstrings():
    assert core.Layer.__doc__ is None
    docs = {
        "name": "The layer name.",
        "macs": "The number of multiply-accumulate operations.",
        "input_dims": "The layer input dimensions.",
        "output_dims": "The layer output dimensions.",
        "variables": "The layer trainable variables.",
        "parameters": "The layer parameters set.",
        "input_bits": "The layer input bits.",
        "output_signed": "Whether output is signed or not.",
        "inbounds": "The layer inbound layers.",
        "mapping": "The layer hardware mapping.",
        "splittable": "The layer is splittable.",
    }
    for name, doc in docs.items():
        assert getattr(core.Layer, name).__doc__ == doc
    assert "Checks whether the layer can be mapped on the specified hardware component type. " in (
        core.Layer.is_target_component.__doc__
    )
    assert core.Layer.Mapping.__doc__ == "The mapping of a Layer on one or more Neural Processors."
    for name in ("nps", "skipdma_loads", "skipdma_stores"):
        assert "``NP.Component``" in getattr(core.Layer.Mapping, name).__doc__


# ---------------------------------------------------------------------------------
# Mappings, set by a test hook: NP components 0 and 1 differ only in single_buffer;
# component i >= 2 has ident (1 + i, 2, i % 4), first filter 16 * i, 16 filters, the
# spatial partition (i, 1, [8, 4, 3]) and memory (1024 + i, 2048 + i, 0). Skip-DMA
# components have ident (5, 1, 0) with channel 1 for the load and 2, 3 for the stores,
# no NP details and memory (64, 0, 128).


@pytest.fixture
def mapped():
    _, c = built(input_data(8, 8, 3), conv2d("c", filters=16))
    return c


def test_mapping_nps(mapped):
    hooks.set_layer_mapping(mapped, nps=3)
    nps = mapped.mapping.nps
    assert len(nps) == 3
    third = nps[2]
    assert third.type == core.NP.CNP2
    assert third.ident == core.NP.Ident(3, 2, 2)
    assert (third.filters, third.start_neuron, third.single_buffer) == (16, 32, True)
    space = third.spatial_partition
    assert (space.x, space.y, space.shape) == (2, 1, [8, 4, 3])
    memory = third.mem_info
    assert (memory.input_size, memory.weight_size, memory.external_size) == (1026, 2050, 0)
    assert nps[1].single_buffer is False
    # Equal in everything but single_buffer: equal.
    assert nps[0] == nps[1]
    assert nps[0] != nps[2]
    assert (nps[0] == "component") is False
    assert core.NP.Component.__hash__ is None


def test_components_are_copies(mapped):
    hooks.set_layer_mapping(mapped, nps=1)
    nps = mapped.mapping.nps
    nps[0].ident.col = 99
    nps.clear()
    again = mapped.mapping.nps
    assert len(again) == 1 and again[0].ident.col == 1


def test_skipdma_component_has_no_np_details(mapped):
    hooks.set_layer_mapping(mapped, nps=1, loads=1)
    (load,) = mapped.mapping.skipdma_loads
    assert load.type == core.NP.SKIP_DMA_LOAD
    assert (load.ident.col, load.ident.row, load.ident.id, load.ident.channel) == (5, 1, 0, 1)
    assert (load.filters, load.start_neuron, load.single_buffer) == (0, 0, True)
    space = load.spatial_partition
    assert (space.x, space.y, space.shape) == (0, 0, [])
    assert load.mem_info == load.mem_info
    assert load.mem_info.external_size == 128


@pytest.mark.parametrize(
    "stores, dual, channels",
    [
        (0, False, []),
        (1, False, [2]),
        (1, True, [2]),  # the only store is the dual-output store
        (2, True, [2, 3]),  # the store, then the dual-output store
    ],
)
def test_skipdma_stores(mapped, stores, dual, channels):
    hooks.set_layer_mapping(mapped, nps=1, stores=stores, dual_output=dual)
    mapping = mapped.mapping
    assert [store.ident.channel for store in mapping.skipdma_stores] == channels
    assert all(store.type == core.NP.SKIP_DMA_STORE for store in mapping.skipdma_stores)
    assert mapping.skipdma_loads == []


def test_mapping_outlives_its_removal_from_the_layer(mapped):
    hooks.set_layer_mapping(mapped, nps=2)
    mapping = mapped.mapping
    hooks.set_layer_mapping(mapped, nps=-1)
    assert mapped.mapping is None
    assert len(mapping.nps) == 2


def test_component_has_no_python_constructor():
    with pytest.raises(TypeError):
        core.NP.Component()
