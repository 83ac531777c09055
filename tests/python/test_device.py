import pytest

import velmo.core as core

NP = core.NP
HwVersion = core.HwVersion
VENDOR = HwVersion.Halvo_v1.vendor_id
PRODUCT_V1 = HwVersion.Duet_v1.product_id
PRODUCT_V2 = HwVersion.Bench_v2.product_id


def mesh(version, **kwargs):
    nps = [NP.Info(NP.Ident(2, 1, 0), [NP.CNP1, NP.CNP2], True)]
    return NP.Mesh(version, NP.Ident(1, 1, 0), NP.Ident(1, 1, 1), False, nps, **kwargs)


def test_virtual_device():
    version = HwVersion(0, PRODUCT_V2, 1, 0)
    device = core.Device(version, mesh(core.IpVersion.v2))
    assert device.desc == "VirtualDevice/00.%02X.001.000" % PRODUCT_V2
    assert device.version == version
    assert device.mesh == mesh(core.IpVersion.v2)
    assert core.Device.__doc__ is None
    assert core.Device.version.__doc__ == "The device hardware version."
    assert core.Device.mesh.__doc__ == "The device Mesh layout"
    assert core.Device.desc.__doc__.startswith("Returns the Device description")
    assert ":return: a string describing the Device" in core.Device.desc.__doc__


@pytest.mark.parametrize(
    "version, ip",
    [
        (HwVersion.Halvo_v1, core.IpVersion.v1),
        (HwVersion.Halvo_v2, core.IpVersion.v1),
        (HwVersion.Duet_v1, core.IpVersion.v1),
        (HwVersion.TZ318_v1, core.IpVersion.v1),
        (HwVersion.Bench_v2, core.IpVersion.v2),
    ],
)
def test_accepted_versions(version, ip):
    assert core.Device(version, mesh(ip)).version == version


def refusal(version, ip_name):
    fields = (version.vendor_id, version.product_id, version.major_rev, version.minor_rev)
    decimal = "".join(f"{byte}." for byte in fields)
    return (
        f"Incompatible hardware and Ip versions: HW Version is {decimal} with product id = {version.product_id}"
        f" while IP version is {ip_name}."
    )


@pytest.mark.parametrize(
    "version, ip, ip_name",
    [
        (HwVersion.Halvo_v1, core.IpVersion.v2, "v2"),
        (HwVersion.Halvo_v2, core.IpVersion.v2, "v2"),
        (HwVersion.Duet_v1, core.IpVersion.v2, "v2"),
        (HwVersion.Bench_v2, core.IpVersion.v1, "v1"),
        (HwVersion(VENDOR, 85, 1, 0), core.IpVersion.v1, "v1"),
    ],
)
def test_refused_versions(version, ip, ip_name):
    with pytest.raises(ValueError) as error:
        core.Device(version, mesh(ip))
    assert str(error.value) == refusal(version, ip_name)


def test_refusal_message_worked_by_hand():
    assert PRODUCT_V2 != 161
    # Product id 161 is not the second-generation one, so a v2 mesh refuses it; the
    # version's bytes are given in decimal, each followed by a point.
    with pytest.raises(ValueError) as error:
        core.Device(HwVersion(86, 161, 3, 6), mesh(core.IpVersion.v2))
    assert str(error.value) == (
        "Incompatible hardware and Ip versions: HW Version is 86.161.3.6. with product id = 161"
        " while IP version is v2."
    )


def test_mesh_is_the_devices_own():
    given = mesh(core.IpVersion.v2, np_sram_size=NP.SramSize(1000, 2000))
    device = core.Device(HwVersion.Bench_v2, given)
    assert device.mesh == given
    assert device.mesh.np_sram_size.input_bytes == 1000
    # The arguments were copied.
    given.has_hrc = True
    assert device.mesh.has_hrc is False
    # Assigning fields of the property changes the device.
    device.mesh.has_hrc = True
    device.mesh.np_sram_size.weight_bytes = 7
    assert device.mesh.has_hrc is True and device.mesh.np_sram_size.weight_bytes == 7


def test_mesh_keeps_its_device_alive():
    taken = core.Device(HwVersion.Bench_v2, mesh(core.IpVersion.v2)).mesh
    assert taken.np_sram_size.input_bytes == 65536
    taken.has_hrc = True
    assert taken.has_hrc is True


def test_equality_is_identity():
    a = core.Device(HwVersion.Bench_v2, mesh(core.IpVersion.v2))
    b = core.Device(HwVersion.Bench_v2, mesh(core.IpVersion.v2))
    assert a is not b
    assert (a == b) is False
    assert a == a
    assert hash(a) != hash(b)


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((mesh(core.IpVersion.v2), HwVersion.Bench_v2), {}),
        ((HwVersion.Bench_v2,), {}),
        ((), {"version": HwVersion.Bench_v2, "mesh": mesh(core.IpVersion.v2)}),
    ],
)
def test_refused_arguments(args, kwargs):
    with pytest.raises(TypeError):
        core.Device(*args, **kwargs)
