"""SocDriver, clock modes and power measurement. The simulated drivers and the power
meter are process-wide, so every scenario runs in a fresh interpreter: it sets up the
simulated chips through the simulator's C hooks, reaches the SoC driver through a test
hook, and fails with the assertion's traceback."""

import pytest

import native_hooks as hooks
import velmo.core as core

PRELUDE = """
import ctypes
import sys
sys.path.insert(0, {tests!r})
import native_hooks as hooks
import velmo.core as core
sim = ctypes.PyDLL(core.__file__)
sim.velmo_sim_set_reg.argtypes = [ctypes.c_int, ctypes.c_uint32, ctypes.c_uint32]
soc_index = sim.velmo_sim_add_preset(b"halvo_v2_soc")
plain_index = sim.velmo_sim_add_preset(b"bench_v2")
driver = hooks.soc_driver(soc_index)
"""


@pytest.fixture
def scenario(run_scenario):
    return lambda body: run_scenario(PRELUDE, body)


def test_only_soc_drivers_have_a_soc_driver(scenario):
    scenario(
        """
assert isinstance(driver, core.SocDriver)
assert hooks.soc_driver(plain_index) is None
"""
    )


def test_clock_modes(scenario):
    scenario(
        """
assert driver.clock_mode == core.soc.ClockMode.Performance
for mode in (core.soc.Economy, core.soc.LowPower, core.soc.Performance):
    driver.clock_mode = mode
    assert driver.clock_mode == mode
# The divider register selects the mode: 600 MHz / (5 + 1) is Economy.
sim.velmo_sim_set_reg(soc_index, 0xF0001190, 5)
assert driver.clock_mode == core.soc.Economy
# 600 MHz / (0 + 1) is no mode.
sim.velmo_sim_set_reg(soc_index, 0xF0001190, 0)
try:
    driver.clock_mode
except RuntimeError as error:
    assert str(error) == "Unexpected frequency value detected: 600000000", error
else:
    raise AssertionError("no error")
try:
    driver.clock_mode = 5000000
except TypeError:
    pass
else:
    raise AssertionError("an int is not a ClockMode")
"""
    )


def test_clock_change_failure_reaches_python(scenario):
    scenario(
        """
sim.velmo_sim_set_fault(soc_index, b"clock_initially_busy", b"1")
try:
    driver.clock_mode = core.soc.Economy
except RuntimeError as error:
    assert str(error) == "Clock mode is already changing", error
else:
    raise AssertionError("no error")
"""
    )


def test_power_measurement(scenario):
    scenario(
        """
assert driver.power_measurement_enabled is False
assert driver.power_meter is None
driver.power_measurement_enabled = True
assert driver.power_measurement_enabled is True
meter = driver.power_meter
assert isinstance(meter, core.PowerMeter)
assert meter.floor is None and meter.events() == []
hooks.log_power_event(10, 2000000, 3)   # 6 mW
hooks.log_power_event(11, 1000000, 5000)  # 5000 mW
events = meter.events()
assert [(e.ts, e.voltage, e.current, e.power) for e in events] == [(10, 2000000, 3, 6), (11, 1000000, 5000, 5000)]
assert isinstance(meter.floor, float) and meter.floor == 6.0
# Reading does not empty the meter.
again = meter.events()
assert [(e.ts, e.voltage, e.current) for e in again] == [(e.ts, e.voltage, e.current) for e in events]
assert again[0] is not events[0]
driver.power_measurement_enabled = False
assert driver.power_meter is None and driver.power_measurement_enabled is False
# The meter handed out earlier stays usable.
assert len(meter.events()) == 2
"""
    )


@pytest.mark.parametrize(
    "voltage, current, power",
    [
        (1000000, 5000, 5000),  # one volt, five amperes: the product exceeds 2**32
        (999999, 1, 0),  # truncated
        (4294967295, 4294967295, 18446744065119617025 // 1000000),
        (0, 7, 0),
    ],
)
def test_power_event_power(voltage, current, power):
    event = hooks.power_event(-3, voltage, current)
    assert (event.ts, event.voltage, event.current, event.power) == (-3, voltage, current, power)


def test_power_event_is_read_only():
    event = hooks.power_event(1, 2, 3)
    with pytest.raises(AttributeError):
        event.voltage = 5
    with pytest.raises(TypeError):
        core.PowerEvent()
    with pytest.raises(TypeError):
        core.PowerMeter()
    with pytest.raises(TypeError):
        core.SocDriver()


def test_docstrings():
    assert core.soc.ClockMode.__doc__.startswith("Clock mode configuration")
    assert core.SocDriver.clock_mode.__doc__ == "Clock mode of the Halvo."
    assert core.SocDriver.power_measurement_enabled.__doc__ == (
        "Power measurement is off by default. Toggle it on to get power information in the statistics or when "
        "calling PowerMeter.events()."
    )
    assert core.SocDriver.power_meter.__doc__ == "Power meter associated to the SoC."
    assert core.PowerMeter.events.__doc__.endswith("Retrieve all pending events\n")
    assert core.PowerMeter.floor.__doc__ == "Get the floor power"
    docs = {"ts": "Timestamp of the event", "voltage": "Voltage value in µV", "current": "Current value in mA"}
    for name, doc in docs.items():
        assert getattr(core.PowerEvent, name).__doc__ == doc
    assert core.PowerEvent.power.__doc__ == "Power value in mW"


def test_clock_mode_enum():
    assert [(name, int(value)) for name, value in core.soc.ClockMode.__members__.items()] == [
        ("Performance", 300000000),
        ("Economy", 100000000),
        ("LowPower", 5000000),
    ]
    assert core.soc.ClockMode(100000000) == core.soc.Economy
