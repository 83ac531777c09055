import pytest

import velmo.core as core

NP = core.NP

TYPES = [
    ("HRC", 1, "High Resolution Convolution"),
    ("CNP1", 2, "Convolutional Neural Processor Type 1"),
    ("CNP2", 3, "Convolutional Neural Processor Type 2"),
    ("FNP2", 4, "FullyConnected Neural Processor (external memory)"),
    ("FNP3", 5, "FullyConnected Neural Processor (internal memory)"),
    ("TNP_B", 7, "Temporal Neural Processor Buffered"),
    ("TNP_R", 8, "Temporal Neural Processor Recurrent"),
    ("SKIP_DMA_STORE", 6, "Skip DMA store engine"),
    ("SKIP_DMA_LOAD", 9, "Skip DMA load engine"),
]


def mesh(version=core.IpVersion.v2, **kwargs):
    nps = [NP.Info(NP.Ident(1, 2, 0), [NP.CNP1, NP.CNP2], True), NP.Info(NP.Ident(1, 2, 1), [NP.FNP3])]
    return NP.Mesh(version, NP.Ident(1, 1, 0), NP.Ident(1, 1, 1), True, nps, **kwargs)


def test_submodule():
    assert NP.__doc__ == "Neural Processor"
    assert core.NP is NP


def test_type_enum():
    assert [(name, int(member)) for name, member in NP.Type.__members__.items()] == [(n, v) for n, v, _ in TYPES]
    for name, value, doc in TYPES:
        assert getattr(NP, name) is getattr(NP.Type, name)
        assert NP.Type(value) == getattr(NP.Type, name)
        assert doc in NP.Type.__doc__
    assert NP.Type.__doc__.startswith("Harwdare Component type")
    assert not hasattr(NP.Type, "DMA_ENDPOINT")


def test_ident():
    ident = NP.Ident(1, 2, 3)
    assert str(ident) == "(1, 2, 3)" and repr(ident) == "(1, 2, 3)"
    assert (ident.col, ident.row, ident.id, ident.channel) == (1, 2, 3, 0)
    assert str(NP.Ident(1, 2, 3, 4)) == "(1, 2, 3)"
    assert NP.Ident(1, 2, 3, 4) != NP.Ident(1, 2, 3)
    assert NP.Ident(1, 2, 3, 0) == NP.Ident(1, 2, 3)
    assert (NP.Ident(1, 2, 3) == 5) is False
    assert NP.Ident.__hash__ is None
    ident.channel = 255
    assert ident.channel == 255


@pytest.mark.parametrize(
    "args, kwargs",
    [((256, 0, 0), {}), ((0, -1, 0), {}), ((0, 0), {}), ((0, 0, 0, 0, 0), {}), ((), {"col": 1, "row": 2, "id": 3})],
)
def test_ident_refuses_bad_arguments(args, kwargs):
    with pytest.raises(TypeError):
        NP.Ident(*args, **kwargs)


def test_ident_field_range():
    ident = NP.Ident(0, 0, 0)
    with pytest.raises(TypeError):
        ident.col = 256


def test_sram_size():
    assert NP.SramSize.__doc__ == "Size of shared SRAM available inside the mesh."
    empty = NP.SramSize()
    assert (empty.input_bytes, empty.weight_bytes) == (0, 0)
    assert NP.SramSize(-1, 0).input_bytes == 4294967295
    sized = NP.SramSize(input_bytes=1000, weight_bytes=2000)
    assert (sized.input_bytes, sized.weight_bytes) == (1000, 2000)
    assert (NP.SramSize_v1.input_bytes, NP.SramSize_v1.weight_bytes) == (43008, 44800)
    assert (NP.SramSize_v2.input_bytes, NP.SramSize_v2.weight_bytes) == (65536, 51200)
    with pytest.raises(TypeError):
        NP.SramSize(2**31, 0)


def test_sram_presets_are_copies(run_isolated):
    out = run_isolated(
        """
        import velmo.core as core
        NP = core.NP
        NP.SramSize_v1.input_bytes = 1
        m = NP.Mesh(core.IpVersion.v1, NP.Ident(0, 0, 0), NP.Ident(0, 0, 1), False, [])
        print(m.np_sram_size.input_bytes)
        """
    )
    assert out.strip() == "43008"


def test_mesh_default_and_given_sram():
    default = mesh()
    assert (default.np_sram_size.input_bytes, default.np_sram_size.weight_bytes) == (65536, 51200)
    v1 = mesh(core.IpVersion.v1)
    assert (v1.np_sram_size.input_bytes, v1.np_sram_size.weight_bytes) == (43008, 44800)
    sized = mesh(np_sram_size=NP.SramSize(1000, 2000))
    assert (sized.np_sram_size.input_bytes, sized.np_sram_size.weight_bytes) == (1000, 2000)


def test_mesh_fields():
    built = NP.Mesh(
        version=core.IpVersion.v2,
        dma_event=NP.Ident(1, 1, 0),
        dma_conf=NP.Ident(1, 1, 1),
        has_hrc=False,
        nps=[NP.Info(NP.Ident(2, 1, 0), [NP.CNP2])],
        skip_dmas=[NP.Info(NP.Ident(5, 1, 0, 2), [NP.SKIP_DMA_STORE, NP.SKIP_DMA_LOAD])],
    )
    assert built.dma_event == NP.Ident(1, 1, 0) and built.dma_conf == NP.Ident(1, 1, 1)
    assert built.has_hrc is False
    assert built.nps == [NP.Info(NP.Ident(2, 1, 0), [NP.CNP2])]
    assert built.skip_dmas[0].types == [NP.SKIP_DMA_STORE, NP.SKIP_DMA_LOAD]
    assert not hasattr(built, "version")


@pytest.mark.parametrize("version", [core.IpVersion.none])
def test_mesh_needs_a_valid_version(version):
    for kwargs in ({}, {"np_sram_size": NP.SramSize(1, 2)}):
        with pytest.raises(RuntimeError) as error:
            mesh(version, **kwargs)
        assert str(error.value) == "The mesh should have a valid IP version."


def test_mesh_value_fields_belong_to_the_mesh():
    built = mesh()
    built.dma_conf.id = 7
    built.np_sram_size.input_bytes = 12
    assert built.dma_conf == NP.Ident(1, 1, 7)
    assert built.np_sram_size.input_bytes == 12


def test_mesh_lists_are_copies():
    built = mesh()
    nps = built.nps
    nps[0].has_lut = False
    nps.append(NP.Info(NP.Ident(9, 9, 9), []))
    assert len(built.nps) == 2 and built.nps[0].has_lut is True
    built.nps = [NP.Info(NP.Ident(3, 3, 3), [NP.TNP_B])]
    assert built.nps == [NP.Info(NP.Ident(3, 3, 3), [NP.TNP_B])]
    built.skip_dmas = []
    assert built.skip_dmas == []


def test_mesh_equality():
    assert mesh() == mesh()
    assert NP.Mesh.__hash__ is None
    assert (mesh() == "mesh") is False
    changes = [
        lambda m: setattr(m, "has_hrc", False),
        lambda m: setattr(m.dma_event, "channel", 1),
        lambda m: setattr(m.dma_conf, "row", 0),
        lambda m: setattr(m, "nps", m.nps[:1]),
        lambda m: setattr(m, "nps", list(reversed(m.nps))),
        lambda m: setattr(m, "skip_dmas", [NP.Info(NP.Ident(5, 1, 0), [])]),
        lambda m: setattr(m.np_sram_size, "weight_bytes", 1),
    ]
    for change in changes:
        other = mesh()
        change(other)
        assert other != mesh()
    assert mesh(core.IpVersion.v1) != mesh(np_sram_size=NP.SramSize_v1)


def test_info():
    info = NP.Info(NP.Ident(1, 2, 3), [NP.Type.CNP2, NP.Type.CNP1, NP.Type.CNP2])
    assert info.types == [NP.CNP1, NP.CNP2]
    assert info.has_lut is False
    assert NP.Info(ident=NP.Ident(1, 2, 3), types=(t for t in [NP.HRC]), has_lut=True).has_lut
    info.types = {NP.TNP_R, NP.FNP2}
    assert info.types == [NP.FNP2, NP.TNP_R]
    info.ident.row = 7
    assert info.ident == NP.Ident(1, 7, 3)
    assert NP.Info.__hash__ is None


def test_info_equality():
    base = NP.Info(NP.Ident(1, 2, 3), [NP.CNP1], True)
    assert base == NP.Info(NP.Ident(1, 2, 3), [NP.CNP1], True)
    assert base != NP.Info(NP.Ident(1, 2, 3, 1), [NP.CNP1], True)
    assert base != NP.Info(NP.Ident(1, 2, 3), [NP.CNP1, NP.CNP2], True)
    assert base != NP.Info(NP.Ident(1, 2, 3), [NP.CNP1], False)
    assert (base == 1) is False


def test_info_types_must_be_np_types():
    message = (
        "Unable to cast Python instance of type <class 'int'> to C++ type '?' "
        "(#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for details)"
    )
    with pytest.raises(RuntimeError) as error:
        NP.Info(NP.Ident(0, 0, 0), [NP.CNP1, 2])
    assert str(error.value) == message
    info = NP.Info(NP.Ident(0, 0, 0), [])
    with pytest.raises(RuntimeError):
        info.types = [3]
    with pytest.raises(TypeError):
        NP.Info(NP.Ident(0, 0, 0), 3)


def test_np_space_and_memory_info():
    space = NP.NpSpace()
    assert (space.x, space.y, space.shape) == (0, 0, [])
    with pytest.raises(AttributeError):
        space.x = 1
    memory = NP.MemoryInfo()
    assert (memory.input_size, memory.weight_size, memory.external_size) == (0, 0, 0)
    assert memory == NP.MemoryInfo()
    assert (memory == 0) is False
    assert NP.MemoryInfo.__hash__ is None
    with pytest.raises(AttributeError):
        memory.input_size = 1
    assert NP.NpSpace.__eq__ is object.__eq__
    assert NP.MemoryInfo.input_size.__doc__ == "Input memory size. (Bytes)"
