import types

import pytest

import velmo.core as core


def is_ours(obj):
    return getattr(obj, "__module__", getattr(obj, "__name__", "")).startswith("velmo.core")


def documented(scope, path, seen):
    """Yields (path, docstring) for every docstring help() shows under a module or class
    of core: the scope's own, its functions and methods (every overload is in one
    docstring), its properties with their getters and setters, and its nested classes
    and submodules, walked recursively."""
    if id(scope) in seen:
        return
    seen.add(id(scope))
    yield path, scope.__doc__
    for name, value in vars(scope).items():
        where = f"{path}.{name}"
        if isinstance(value, property):
            yield where, value.__doc__
            for accessor in ("fget", "fset"):
                function = getattr(value, accessor)
                if function is not None:
                    yield f"{where}.{accessor}", function.__doc__
        elif isinstance(value, (type, types.ModuleType)):
            if is_ours(value):
                yield from documented(value, where, seen)
        elif isinstance(value, (staticmethod, classmethod)):
            yield where, value.__func__.__doc__
        elif callable(value):
            yield where, value.__doc__


ALL_DOCS = dict(documented(core, "core", set()))


def test_walk_reaches_every_part_of_the_module():
    for path in [
        "core.Model.__init__",
        "core.Model.fit",
        "core.Model.layers.fget",
        "core.Layer.Mapping.nps.fget",
        "core.LayerType.__init__",
        "core.NP.Mesh.__init__",
        "core.NP.Mesh.nps.fset",
        "core.soc.ClockMode",
        "core.SocDriver.clock_mode.fset",
        "core.nn.conv2d",
        "core.boardTz318.get_flash",
        "core.SpiFlashController.get_id",
    ]:
        assert path in ALL_DOCS, path


def test_no_docstring_names_a_cpp_type():
    offending = {
        path: doc for path, doc in ALL_DOCS.items() if doc and ("velmo::" in doc or "std::" in doc)
    }
    assert offending == {}


# Each signature names the Python class, numpy.ndarray or bytes it takes or returns.
@pytest.mark.parametrize(
    "function, fragment, count",
    [
        (core.Model.__init__, "layers: collections.abc.Sequence[velmo.core.Layer] = []", 1),
        (core.Model.add, "layer: velmo.core.Layer,", 1),
        (core.Model._map, "device: velmo.core.Device,", 1),
        (core.Model.compile, "optimizer: velmo.core.Optimizer)", 1),
        (core.Model.fit, ") -> numpy.ndarray", 3),
        (core.Model.forward, ") -> numpy.ndarray", 1),
        (core.Model.predict, ") -> numpy.ndarray", 1),
        (core.Model.get_layer, ") -> velmo.core.Layer", 2),
        (core.Model.sequences.fget, "-> list[velmo.core.Sequence]", 1),
        (core.Model.metrics.fget, "-> velmo.core.Metrics", 1),
        (core.Model.component_count.fget, "-> dict[velmo.core.NP.Type, int]", 1),
        (core.Model.power_events.fget, "-> list[velmo.core.PowerEvent]", 1),
        (core.Layer.__init__, "params: velmo.core.LayerParams,", 1),
        (core.Layer.Mapping.skipdma_stores.fget, "-> list[velmo.core.NP.Component]", 1),
        (core.LayerParams.get, "-> int | list[int]", 1),
        (core.Variables.__getitem__, "-> numpy.ndarray", 1),
        (core.Device.__init__, "arg0: velmo.core.HwVersion, arg1: velmo.core.NP.Mesh)", 1),
        (core.SocDriver.clock_mode.fset, "arg1: velmo.core.soc.ClockMode)", 1),
        (core.HardwareDevice.program.fget, "-> bytes | None", 1),
        (core.HardwareDevice.learn_mem.fget, "-> bytes | None", 1),
        (core.NP.Mesh.__init__, "version: velmo.core.IpVersion, dma_event: velmo.core.NP.Ident,", 2),
        (core.Sequence.passes.fget, "-> list[velmo.core.Pass]", 1),
        (core.Sequence.program.fget, "-> bytes | None", 1),
        (core.ProgramParts.program_info.fget, "-> bytes | None", 1),
        (core.nn.lshift, ") -> numpy.ndarray", 1),
    ],
)
def test_signature_names_python_types(function, fragment, count):
    assert function.__doc__.count(fragment) == count
