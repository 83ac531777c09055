"""The boardTz318 submodule and the SPI flash controller. Devices are listed once per
process, so each scenario sets up its simulated chips in a fresh interpreter."""

import pytest

import velmo.core as core

PRELUDE = """
import ctypes
import sys
sys.path.insert(0, {tests!r})
import velmo.core as core
sim = ctypes.PyDLL(core.__file__)
for name in (b"tz318_v1_flash", b"bench_v2", b"halvo_v1_soc"):
    assert sim.velmo_sim_add_preset(name) >= 0
flash_device, plain_device, soc_device = core.devices()
"""


@pytest.fixture
def scenario(run_scenario):
    return lambda body: run_scenario(PRELUDE, body)


def test_flash_controller_of_a_tz318_board(scenario):
    scenario(
        """
controller = core.boardTz318.get_flash(flash_device)
assert isinstance(controller, core.SpiFlashController)
for _ in range(2):
    try:
        controller.get_id()
    except RuntimeError as error:
        assert str(error) == "get_id function is not yet implemented", error
    else:
        raise AssertionError("get_id returned")
"""
    )


def test_devices_without_flash_are_refused(scenario):
    scenario(
        """
for device in (plain_device, soc_device):
    try:
        core.boardTz318.get_flash(device)
    except ValueError as error:
        assert str(error) == "The device does not contain an TZ318 flash", error
    else:
        raise AssertionError("no error")
"""
    )


def test_only_hardware_devices_are_accepted():
    NP = core.NP
    mesh = NP.Mesh(core.IpVersion.v2, NP.Ident(1, 1, 0), NP.Ident(1, 1, 1), False, [])
    virtual = core.Device(core.HwVersion.Bench_v2, mesh)
    for argument in (virtual, None, 3):
        with pytest.raises(TypeError):
            core.boardTz318.get_flash(argument)


def test_registration():
    assert core.boardTz318.__doc__ == "Spi flash controller for the tz318meant for testing, debugging and validation only."
    assert "SpiFlashController" in vars(core)
    assert "SpiFlashController" not in vars(core.boardTz318)
    assert core.SpiFlashController.__doc__ is None
    with pytest.raises(TypeError):
        core.SpiFlashController()
