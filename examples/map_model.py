"""Example: import velmo.core and describe the hardware it knows about."""

import velmo.core as core

print("velmo.core", core.__version__)
print("IP versions:", [v.name for v in (core.IpVersion.v1, core.IpVersion.v2)])
for name in ("HwVersion", "Device", "NP"):
    if not hasattr(core, name):
        print(f"{name}: not available in this build yet")
