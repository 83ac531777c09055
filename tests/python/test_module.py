import ctypes

import velmo.core as core


def test_docstring_and_version():
    assert core.__doc__ == "Velmo core library"
    assert core.__version__ == "2.0.0+standin"


def test_backend_type_enum():
    assert core.Hybrid == core.BackendType.Hybrid
    assert int(core.BackendType.Hybrid) == 2
    assert int(core.Software) == 0
    assert core.BackendType(1) == core.Hardware


def test_ip_version_enum():
    assert core.v1 == core.IpVersion.v1
    assert int(core.IpVersion.v2) == 2
    assert core.IpVersion(0) == core.IpVersion.none
    assert core.IpVersion.__doc__.startswith("The reference Velmo IP version")
    assert core.IpVersion.v2.__index__() == 2


def test_soc_clock_modes():
    assert core.soc.__doc__ == "Velmo Halvo specific functions"
    assert int(core.soc.ClockMode.LowPower) == 5000000
    assert core.soc.LowPower == core.soc.ClockMode.LowPower
    assert int(core.soc.Performance) == 300000000
    assert int(core.soc.Economy) == 100000000


def test_init_returns_the_same_definition():
    lib = ctypes.PyDLL(core.__file__)
    init = lib.PyInit_core
    init.restype = ctypes.c_void_p
    assert init() == init()


def test_import_loads_no_numpy(run_isolated):
    out = run_isolated(
        """
        import sys
        import velmo.core
        print('numpy' in sys.modules)
        """
    )
    assert out.strip() == "False"
