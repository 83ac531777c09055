import pytest

import velmo.core as core

HwVersion = core.HwVersion
VENDOR = HwVersion.Halvo_v1.vendor_id
PRODUCT_V1 = HwVersion.Duet_v1.product_id
PRODUCT_V2 = HwVersion.Bench_v2.product_id


@pytest.mark.parametrize(
    "args, text",
    [((0, 171, 1, 0), "00.AB.001.000"), ((255, 10, 7, 200), "FF.0A.007.200"), ((0, 0, 0, 0), "00.00.000.000")],
)
def test_text_form(args, text):
    version = HwVersion(*args)
    assert str(version) == text and repr(version) == text


def test_fields_and_docstrings():
    version = HwVersion(1, 2, 3, 4)
    assert (version.vendor_id, version.product_id, version.major_rev, version.minor_rev) == (1, 2, 3, 4)
    assert HwVersion.vendor_id.__doc__ == "The hardware vendor identifier"
    assert HwVersion.product_id.__doc__ == "The hardware product identifier"
    assert HwVersion.major_rev.__doc__ == "The hardware major revision"
    assert HwVersion.minor_rev.__doc__ == "The hardware minor revision"
    assert HwVersion.__doc__ is None
    with pytest.raises(AttributeError):
        version.vendor_id = 5


def test_presets():
    presets = {
        "Halvo_v1": (VENDOR, 0, 0, 1),
        "Halvo_v2": (VENDOR, 0, 0, 2),
        "Duet_v1": (VENDOR, PRODUCT_V1, 3, 6),
        "TZ318_v1": (VENDOR, PRODUCT_V1, 3, 9),
        "Bench_v2": (VENDOR, PRODUCT_V2, 1, 0),
    }
    for name, fields in presets.items():
        preset = getattr(HwVersion, name)
        assert (preset.vendor_id, preset.product_id, preset.major_rev, preset.minor_rev) == fields
    # The product ids: one byte each, distinct and not 0.
    assert len({0, PRODUCT_V1, PRODUCT_V2}) == 3


def test_equality():
    assert HwVersion(VENDOR, 0, 0, 1) == HwVersion.Halvo_v1
    for i in range(4):
        fields = [VENDOR, 0, 0, 1]
        fields[i] = (fields[i] + 1) % 256
        assert HwVersion(*fields) != HwVersion.Halvo_v1
    assert (HwVersion.Halvo_v1 == "00.00.000.001") is False
    assert HwVersion.__hash__ is None
    with pytest.raises(TypeError):
        {HwVersion.Halvo_v1: 1}


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((256, 0, 0, 0), {}),
        ((0, -1, 0, 0), {}),
        ((0, 0, 0, 256), {}),
        ((0, 0, 0), {}),
        ((0, 0, 0, "1"), {}),
        ((), {"vendor_id": 0, "product_id": 0, "major_rev": 0, "minor_rev": 0}),
    ],
)
def test_refused_constructor_arguments(args, kwargs):
    with pytest.raises(TypeError):
        HwVersion(*args, **kwargs)
