"""The emulated still-image driver's side of a case: the settings it reads from its service
key, and what a scenario asks for that it cannot present. The device flags must match
tests/worlds/wine/driver/usbscan_emu.c; the scanner's plan is the model's own text (scanner_plan).
"""

from typing import Dict, List

from ..scanner_plan import plan_text
from ..scenario import Scenario, ScenarioError, uses_where
from ..languages import LANG_BY_ID

SERVICE = "usbscanemu"
SERVICE_KEY = r"HKEY_LOCAL_MACHINE\System\CurrentControlSet\Services" + "\\" + SERVICE
DRIVER_FILE = "usbscan_emu.sys"
LOG_NAME = "usbscan_emu.log"
DATA_NAME = "usbscan_emu.data"
RELEASE_NAME = "usbscan_emu.release"

DEVICE_FLAG_TARGET = 1
DEVICE_FLAG_DESCRIPTOR_FAILS = 2


def wine_obstacles(scn: Scenario) -> List[str]:
    """What the scenario asks for that Wine cannot present (worlds.tsv), and what goes beyond
    this harness: its driver's four devices and one target, its locales (format errors)."""
    out = [u.text for u in uses_where(scn, "wine", "refuse")]
    if len(scn.devices) > 4:
        out.append("more than four devices")
    if sum(d.kind == "target" for d in scn.devices) > 1:
        out.append("more than one target")
    if scn.language not in LANG_BY_ID:
        out.append(f"language 0x{scn.language:04x}")
    return out


def driver_values(scn: Scenario, target_vid: int, target_pid: int, hold_from: int = 0,
                  keep_data: bool = False) -> Dict[str, object]:
    """Registry values (name -> str list or int) for the driver's Parameters key."""
    devices = []
    for d in sorted(scn.devices, key=lambda d: d.number):
        if d.kind == "target":
            devices += [d.number, DEVICE_FLAG_TARGET, target_vid, target_pid]
        elif d.kind == "ids":
            devices += [d.number, 0, d.vid, d.pid]
        elif d.kind == "descriptor-fails":
            devices += [d.number, DEVICE_FLAG_DESCRIPTOR_FAILS, 0, 0]
        else:
            raise ScenarioError(f"device {d.number} {d.kind} has no Wine form")

    def words(nums):
        return " ".join(f"0x{n:x}" if n > 9 else str(n) for n in nums)

    return {
        "Devices": words(devices),
        "Scanner": plan_text(scn, hold_from),
        "KeepData": int(keep_data),
    }


def reg_file(values: Dict[str, object]) -> str:
    """A regedit file that replaces the Parameters key whole, so no value leaks between cases."""
    key = SERVICE_KEY + r"\Parameters"
    lines = ["REGEDIT4", "", f"[-{key}]", "", f"[{key}]"]
    for name, value in values.items():
        if isinstance(value, int):
            lines.append(f'"{name}"=dword:{value & 0xFFFFFFFF:08x}')
        else:
            lines.append(f'"{name}"="{value}"')
    return "\r\n".join(lines) + "\r\n"
