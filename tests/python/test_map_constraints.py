"""MapConstraints from Python: limits with their range checks, and the two hooks, which a
Python subclass overrides and C++ calls (here through a test hook that keeps the
constraints by shared pointer, as the mapper does)."""

import gc
import weakref

import pytest

import layer_builders as builders
import native_hooks as hooks
import velmo.core as core
from test_user_docs import README, section

NP = core.NP
HwVersion = core.HwVersion


def virtual_device(ip_version):
    mesh = NP.Mesh(ip_version, NP.Ident(1, 1, 0), NP.Ident(1, 1, 1), False, [])
    version = HwVersion.Bench_v2 if ip_version == core.IpVersion.v2 else HwVersion.Duet_v1
    return core.Device(version, mesh)


@pytest.fixture
def v2_device():
    return virtual_device(core.IpVersion.v2)


@pytest.fixture(autouse=True)
def release_held_constraints():
    yield
    hooks.hold_constraints(None)


SOURCES = [NP.Ident(2, 1, 0), NP.Ident(2, 1, 1), NP.Ident(3, 1, 0), NP.Ident(3, 1, 1)]


def as_tuples(idents):
    return [(i.col, i.row, i.id) for i in idents]


@pytest.mark.parametrize(
    "ip_version, width",
    [(core.IpVersion.v1, 32), (core.IpVersion.v2, 64)],
)
def test_defaults_and_device(ip_version, width):
    device = virtual_device(ip_version)
    constraints = core.MapConstraints(device)
    assert (constraints.cnp_max_width_default, constraints.cnp_max_height_default) == (width, 256)
    assert constraints.cnp_max_filters_default == 512
    assert (constraints.cnp_max_width, constraints.cnp_max_height, constraints.cnp_max_filters) == (width, 256, 512)
    assert constraints.hwpr_loopitself is False
    # The device given is handed back, not a copy.
    assert constraints.device is device
    assert type(constraints) is core.MapConstraints
    assert core.MapConstraints(device=device).cnp_max_width == width


def test_limits_and_their_range(v2_device):
    constraints = core.MapConstraints(v2_device)
    constraints.cnp_max_width = 1
    constraints.cnp_max_height = 256
    constraints.cnp_max_filters = 7
    assert (constraints.cnp_max_width, constraints.cnp_max_height, constraints.cnp_max_filters) == (1, 256, 7)
    cases = [
        ("cnp_max_width", 0, "Invalid cnp max width: 0. Expected value in range [1, 64]."),
        ("cnp_max_width", 65, "Invalid cnp max width: 65. Expected value in range [1, 64]."),
        ("cnp_max_height", 257, "Invalid cnp max height: 257. Expected value in range [1, 256]."),
        ("cnp_max_filters", 0, "Invalid cnp max filters: 0. Expected value in range [1, 512]."),
    ]
    for name, value, message in cases:
        with pytest.raises(ValueError) as error:
            setattr(constraints, name, value)
        assert str(error.value) == message
    # A refused value keeps the limit.
    assert constraints.cnp_max_width == 1
    # Not an unsigned 32-bit value: argument conversion.
    for value in (-1, 2**32):
        with pytest.raises(TypeError):
            constraints.cnp_max_width = value


def test_hwpr_loopitself():
    v2 = core.MapConstraints(virtual_device(core.IpVersion.v2))
    v2.hwpr_loopitself = True
    assert v2.hwpr_loopitself is True
    v1 = core.MapConstraints(virtual_device(core.IpVersion.v1))
    with pytest.raises(ValueError) as error:
        v1.hwpr_loopitself = True
    assert str(error.value) == "HWPR NP loopitself feature is not supported for IP v1."
    v1.hwpr_loopitself = False
    assert v1.hwpr_loopitself is False


def test_no_device():
    with pytest.raises(ValueError) as error:
        core.MapConstraints(None)
    assert str(error.value) == "Invalid device passed to MapConstraints."
    with pytest.raises(TypeError):
        core.MapConstraints(3)


def test_base_hooks(v2_device):
    constraints = core.MapConstraints(v2_device)
    assert constraints.next_layer("conv") is None
    assert as_tuples(constraints.select_nps(SOURCES, 2, NP.CNP1)) == [(2, 1, 0), (2, 1, 1)]
    # From C++ as well.
    hooks.hold_constraints(constraints)
    assert as_tuples(hooks.call_held_constraints("conv", SOURCES, 3, NP.CNP2)) == [(2, 1, 0), (2, 1, 1), (3, 1, 0)]


class Recorder(core.MapConstraints):
    """Records the layers it is told about and picks the last NPs offered."""

    def __init__(self, device):
        super().__init__(device)
        self.layers = []
        self.selections = []

    def next_layer_handler(self, layer_name):
        self.layers.append(layer_name)
        return "ignored"

    def select_nps(self, source_nps, num_nps, type):
        self.selections.append((as_tuples(source_nps), num_nps, type))
        return source_nps[len(source_nps) - num_nps :]


def test_python_overrides_called_from_python(v2_device):
    constraints = Recorder(v2_device)
    # The limits and the device still come from the base.
    assert constraints.cnp_max_width == 64 and constraints.device is v2_device
    assert constraints.next_layer("c1") is None
    assert constraints.layers == ["c1"]
    assert as_tuples(constraints.select_nps(SOURCES, 1, NP.CNP1)) == [(3, 1, 1)]


def test_python_overrides_called_from_cpp(v2_device):
    constraints = Recorder(v2_device)
    hooks.hold_constraints(constraints)
    selected = hooks.call_held_constraints("c1", SOURCES, 2, NP.FNP3)
    assert as_tuples(selected) == [(3, 1, 0), (3, 1, 1)]
    assert constraints.layers == ["c1"]
    # The override got copies of the identifiers, the count as an int and the type.
    assert constraints.selections == [(as_tuples(SOURCES), 2, NP.FNP3)]
    assert isinstance(constraints.selections[0][1], int)


def test_cpp_keeps_the_python_object_alive(v2_device):
    # The mapper may keep the constraints after Python dropped them: the overrides
    # must still run.
    constraints = Recorder(v2_device)
    layers = constraints.layers
    alive = weakref.ref(constraints)
    hooks.hold_constraints(constraints)
    del constraints
    gc.collect()
    assert alive() is not None
    assert as_tuples(hooks.call_held_constraints("late", SOURCES, 1, NP.CNP1)) == [(3, 1, 1)]
    assert layers == ["late"]
    hooks.hold_constraints(None)
    gc.collect()
    assert alive() is None


def test_subclass_without_overrides_uses_the_base(v2_device):
    class Plain(core.MapConstraints):
        pass

    constraints = Plain(v2_device)
    hooks.hold_constraints(constraints)
    assert as_tuples(hooks.call_held_constraints("c1", SOURCES, 2, NP.CNP1)) == [(2, 1, 0), (2, 1, 1)]
    assert constraints.next_layer("c1") is None


def test_override_that_calls_the_base(v2_device):
    class Reversed(core.MapConstraints):
        def select_nps(self, source_nps, num_nps, type):
            return list(reversed(super().select_nps(source_nps, num_nps, type)))

    constraints = Reversed(v2_device)
    hooks.hold_constraints(constraints)
    assert as_tuples(hooks.call_held_constraints("c1", SOURCES, 2, NP.CNP1)) == [(2, 1, 1), (2, 1, 0)]


def test_override_results_and_errors_reach_the_caller(v2_device):
    class Ints(core.MapConstraints):
        def select_nps(self, source_nps, num_nps, type):
            return [1, 2]

    hooks.hold_constraints(Ints(v2_device))
    with pytest.raises(RuntimeError, match="Unable to cast"):
        hooks.call_held_constraints("c1", SOURCES, 2, NP.CNP1)

    class Failing(core.MapConstraints):
        def next_layer_handler(self, layer_name):
            raise KeyError(layer_name)

    failing = Failing(v2_device)
    hooks.hold_constraints(failing)
    with pytest.raises(KeyError) as error:
        hooks.call_held_constraints("bad layer", SOURCES, 2, NP.CNP1)
    assert error.value.args == ("bad layer",)
    with pytest.raises(KeyError):
        failing.next_layer("bad layer")


# Mapping through the engine's mesh mapper: a v2 device of eight CNPs in two nodes.
def mesh_device():
    nps = [NP.Info(NP.Ident(col, 1, i), [NP.CNP1, NP.CNP2], True) for col in (2, 3) for i in range(4)]
    return core.Device(HwVersion.Bench_v2, NP.Mesh(core.IpVersion.v2, NP.Ident(1, 1, 0), NP.Ident(1, 1, 1), False, nps))


def small_model(prefix):
    def conv(name):
        return builders.layer(
            core.Conv2D,
            name,
            filters=8,
            kernel_size=3,
            kernel_stride=1,
            padding=int(core.Same),
            weights_bits=8,
            activation=1,
            pool_type=0,
            pool_size=0,
        )

    return [builders.input_data(8, 8, 3, name=prefix + "in"), conv(prefix + "c1"), conv(prefix + "c2")]


def mapped_nps(layer):
    return [(np.ident.col, np.ident.row, np.ident.id) for np in layer.mapping.nps]


def test_the_mapper_calls_the_overrides():
    device = mesh_device()
    constraints = Recorder(device)
    layers = small_model("a_")
    hooks.map_with_constraints(layers, constraints)
    # Every layer the mapper places, in order; the input layer stays on the host.
    assert constraints.layers == ["a_c1", "a_c2"]
    # Each convolution takes one NP; the override picks the last one offered.
    assert [selection[1:] for selection in constraints.selections] == [(1, NP.CNP1), (1, NP.CNP1)]
    assert mapped_nps(layers[1]) == [(3, 1, 3)]
    assert mapped_nps(layers[2]) == [(3, 1, 2)]

    plain = small_model("b_")
    hooks.map_with_constraints(plain, core.MapConstraints(device))
    assert mapped_nps(plain[1]) == [(2, 1, 0)]
    assert mapped_nps(plain[2]) == [(2, 1, 1)]


def test_override_failures_pass_through_the_mapper():
    class Failing(core.MapConstraints):
        def select_nps(self, source_nps, num_nps, type):
            raise KeyError("no NP for you")

    with pytest.raises(KeyError) as error:
        hooks.map_with_constraints(small_model("c_"), Failing(mesh_device()))
    assert error.value.args == ("no NP for you",)

    class Ints(core.MapConstraints):
        def select_nps(self, source_nps, num_nps, type):
            return [0] * num_nps

    with pytest.raises(RuntimeError, match="Unable to cast"):
        hooks.map_with_constraints(small_model("d_"), Ints(mesh_device()))


def test_the_hook_the_docs_name_is_the_one_the_mapper_calls():
    misnamed = []

    class Misnamed(Recorder):
        def next_layer(self, layer_name):
            misnamed.append(layer_name)

    constraints = Misnamed(mesh_device())
    hooks.map_with_constraints(small_model("e_"), constraints)
    assert constraints.layers == ["e_c1", "e_c2"]
    assert misnamed == []
    # help() and the README name next_layer_handler as the override, not next_layer.
    flat = lambda text: " ".join(text.split())
    assert "next_layer_handler(self, layer_name), which it calls with the name of each layer it places" in flat(
        core.MapConstraints.__doc__)
    assert "Define next_layer_handler, not next_layer" in flat(core.MapConstraints.__doc__)
    assert "a subclass overrides next_layer_handler" in flat(core.MapConstraints.next_layer.__doc__)
    steps = flat(section(README, "Build, map, run and save a model"))
    assert "`next_layer_handler(self, layer_name)`, once for each layer it places" in steps
    assert "the mapper never calls an override of it" in steps


def test_docstrings():
    cls = core.MapConstraints
    assert cls.cnp_max_width.__doc__ == "The width to use to map a CNP."
    assert cls.cnp_max_height.__doc__ == "The height to use to map a CNP."
    assert cls.cnp_max_filters.__doc__ == "The filters number to use to map a CNP."
    assert cls.hwpr_loopitself.__doc__ == "The HWPR NP loopitself feature."
    for name in ("cnp_max_width_default", "cnp_max_height_default", "cnp_max_filters_default", "device"):
        assert getattr(cls, name).__doc__.startswith("Returns:"), name
    assert "Callback on the layer mapping." in cls.next_layer.__doc__
    assert "layer_name" in cls.next_layer.__doc__
    assert "Selection from a predefined list of NPs" in cls.select_nps.__doc__
