import velmo.core as core

# The names Python sees in core, in the order the module registers them. Names of
# steps that are not built yet are skipped.
CORE_ORDER = [
    "BackendType",
    "Software",
    "Model",
    "Layer",
    "LayerType",
    "Unknown",
    "Dense1D",
    "Padding",
    "Valid",
    "Same",
    "PoolType",
    "NoPooling",
    "ActivationType",
    "LUT",
    "LayerParams",
    "Optimizer",
    "VelmoUnsupervised",
    "Variables",
    "evaluate_bitwidth",
    "Metrics",
    "Device",
    "SocDriver",
    "HardwareDevice",
    "devices",
    "HwVersion",
    "NP",
    "MapConstraints",
    "ProgramParts",
    "Sequence",
    "Pass",
    "PowerEvent",
    "PowerMeter",
    "soc",
    "ProgramMemoryRequired",
    "get_program_memory_infos",
    "nn",
    "IpVersion",
    "none",
    "boardTz318",
    "SpiFlashController",
]

NP_ORDER = [
    "SramSize",
    "SramSize_v1",
    "SramSize_v2",
    "Mesh",
    "Ident",
    "Type",
    "HRC",
    "SKIP_DMA_LOAD",
    "Info",
    "NpSpace",
    "MemoryInfo",
    "Component",
]


def present_in_order(namespace, expected):
    names = list(vars(namespace))
    return [name for name in names if name in expected]


def test_core_registration_order():
    present = present_in_order(core, CORE_ORDER)
    assert present == [name for name in CORE_ORDER if name in present]
    for name in CORE_ORDER[: CORE_ORDER.index("PowerMeter") + 1]:
        assert name in present, name


def test_np_registration_order():
    assert present_in_order(core.NP, NP_ORDER) == NP_ORDER
    assert "Mapping" in vars(core.Layer)


def test_numpy_is_loaded_on_first_use_only(run_isolated):
    out = run_isolated(
        """
        import sys
        import velmo.core as core
        NP = core.NP
        params = core.LayerParams(core.Conv2D, {"filters": 1})
        layer = core.Layer(params, "c")
        layer.is_target_component(NP.CNP1)
        mesh = NP.Mesh(core.IpVersion.v2, NP.Ident(1, 1, 0), NP.Ident(1, 1, 1), False, [])
        core.Device(core.HwVersion.Bench_v2, mesh).mesh
        core.VelmoUnsupervised(3)
        print('numpy' in sys.modules)
        import numpy
        core.evaluate_bitwidth(numpy.zeros(2, dtype=numpy.int8))
        print('numpy' in sys.modules)
        """
    )
    assert out.split() == ["False", "True"]
