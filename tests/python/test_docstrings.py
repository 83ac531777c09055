"""Every public name of velmo.core and its submodules says what it is in help(): a
docstring beyond the signature the binding library writes. The names whose docstring is
specified as absent are listed, and must stay without one."""

import re
import types

import pytest

import velmo.core as core

SUBMODULES = ("NP", "soc", "nn", "boardTz318")

# Special methods a user calls by their syntax: constructors, item access and parameter
# attributes. The others (comparison, text form, copy) mean what Python makes them mean.
USER_SPECIAL_METHODS = ("__init__", "__getitem__", "__setitem__", "__getattr__")

# Names specified to carry no docstring of their own.
SPECIFIED_WITHOUT_DOCSTRING = {
    "core.Layer",
    "core.Layer.__init__",
    "core.Variables",
    "core.Device",
    "core.HardwareDevice",
    "core.HwVersion",
    "core.ProgramMemoryRequired",
    "core.ProgramMemoryRequired.extra_program_memory",
    "core.SpiFlashController",
    "core.boardTz318.get_flash",
    *(
        "core.nn." + name
        for name in (
            "lshift", "shift", "shift_out", "matmul", "add", "concatenate", "scale_out", "conv2d",
            "input_conv2d", "extract_token", "conv2d_transpose", "dequantize", "depthwise_conv2d",
            "relu_activation", "look_up", "global_average_pooling", "max_pooling", "fifo_op",
            "depth_conv_like_op", "stateful_legacy_main_op",
        )
    ),
}


def documentation(obj, name):
    """The docstring of `obj` without the signature lines the binding library puts at
    its head (one per overload, numbered when there are several)."""
    doc = getattr(obj, "__doc__", None) or ""
    signature = re.compile(r"^(\d+\. )?%s\(.*\)( -> .*)?$" % re.escape(name))
    lines = [line.strip() for line in doc.splitlines()]
    return "\n".join(
        line for line in lines if line and line != "Overloaded function." and not signature.match(line)
    )


def is_enum(cls):
    return "__members__" in dir(cls)


def is_bound_function(member):
    # Functions the module binds, as opposed to the slot wrappers every class inherits.
    return type(member).__name__ in ("instancemethod", "builtin_function_or_method")


def class_members(path, cls):
    for name, member in vars(cls).items():
        if name.startswith("_"):
            if name in USER_SPECIAL_METHODS and is_bound_function(member) and not is_enum(cls):
                yield f"{path}.{name}", member
            continue
        if is_enum(cls) and (name in cls.__members__ or name in ("name", "value")):
            continue  # the values, and the binding library's own name and value
        if isinstance(member, type):
            yield f"{path}.{name}", member
            yield from class_members(f"{path}.{name}", member)
        elif isinstance(member, property) or callable(member):
            yield f"{path}.{name}", member
        # Other class attributes are preset values (HwVersion.Bench_v2 ...).


def public_names():
    """(dotted name, object) of every public class, enum, function and submodule of
    core and its submodules, and of every public member of their classes."""
    modules = {"core": core, **{f"core.{name}": getattr(core, name) for name in SUBMODULES}}
    seen = set()
    for path, module in modules.items():
        if module is not core:
            yield path, module
        for name, value in vars(module).items():
            if name.startswith("_") or isinstance(value, types.ModuleType):
                continue
            if isinstance(value, type):
                if value in seen:
                    continue  # an enum value's type exported twice
                seen.add(value)
                yield f"{path}.{name}", value
                yield from class_members(f"{path}.{name}", value)
            elif callable(value) and not is_enum(type(value)):
                yield f"{path}.{name}", value


NAMES = dict(public_names())


def test_every_public_name_has_a_docstring():
    missing = [
        name
        for name, obj in NAMES.items()
        if name not in SPECIFIED_WITHOUT_DOCSTRING and not documentation(obj, name.rsplit(".", 1)[1])
    ]
    assert missing == []


def test_the_names_specified_without_a_docstring_have_none():
    assert SPECIFIED_WITHOUT_DOCSTRING <= NAMES.keys()
    documented = [name for name in SPECIFIED_WITHOUT_DOCSTRING if documentation(NAMES[name], name.rsplit(".", 1)[1])]
    assert documented == []


def test_the_walk_reaches_every_kind_of_name():
    # A walk that missed a kind would pass the tests above without looking at it.
    for name in (
        "core.Model", "core.Model.add", "core.Model.input_shape", "core.Layer.Mapping", "core.Layer.Mapping.nps",
        "core.LayerType", "core.LayerParams.layer_type", "core.Variables.__setitem__", "core.Device.__init__",
        "core.devices", "core.NP", "core.NP.Mesh.__init__", "core.soc.ClockMode", "core.nn.max_pooling",
        "core.boardTz318",
    ):
        assert name in NAMES, name
    for name in ("core.LayerType.Dense1D", "core.LayerType.name", "core.HwVersion.Bench_v2", "core.Dense1D"):
        assert name not in NAMES, name


@pytest.mark.parametrize(
    "doc, name, expected",
    [
        ("get_id(self: velmo.core.SpiFlashController) -> int\n", "get_id", ""),
        (
            "__init__(*args, **kwargs)\nOverloaded function.\n\n1. __init__(self: a.B) -> None\n\n"
            "2. __init__(self: a.B, x: int) -> None\n",
            "__init__",
            "",
        ),
        ("names(self) -> list[str]\n\nThe variable names.\n", "names", "The variable names."),
        ("The layer name.", "name", "The layer name."),
        (None, "Layer", ""),
    ],
)
def test_a_signature_alone_is_no_documentation(doc, name, expected):
    holder = type("Holder", (), {"__doc__": doc})
    assert documentation(holder, name) == expected
