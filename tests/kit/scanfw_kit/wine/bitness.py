"""Which Windows a Wine prefix really is, read from Linux while the prefix's wineserver is up.

A 64-bit prefix made by the wrong loader has a syswow64 folder all the same, and still cannot
load a 64-bit driver; a test that trusted the prefix's folders would pass there. So the answer
comes from the running processes themselves: the ELF class of the loader behind /proc/PID/exe
and the ntdll each one maps, for the processes whose WINEPREFIX is the prefix, the driver's host
among them. The driver adds its own word in its log (`bits` on `start`, `caller-bits` on each
`open`), checked by `log_problems`.
"""

import dataclasses
import os
from typing import Dict, List, Optional

NTDLL_BY_BITS = {32: "/i386-windows/ntdll.dll", 64: "/x86_64-windows/ntdll.dll"}
DRIVER_FILE = "usbscan_emu.sys"
# stisvc runs in its own svchost group with this DLL as the service.
STISVC_GROUP = "imgsvc"
STISVC_DLL = "wiaservc.dll"


@dataclasses.dataclass
class WineProcess:
    pid: int
    name: str  # the Windows program's file name, lower case: services.exe
    command_line: str
    loader_bits: Optional[int]  # the ELF class of /proc/PID/exe: 32 or 64
    mapped: List[str]  # every file the process maps

    @property
    def ntdll_bits(self) -> Optional[int]:
        found = [b for b, tail in NTDLL_BY_BITS.items() if any(m.endswith(tail) for m in self.mapped)]
        return found[0] if len(found) == 1 else None

    def maps(self, file_name: str) -> bool:
        return any(os.path.basename(m).lower() == file_name.lower() for m in self.mapped)

    def describe(self) -> str:
        return f"{self.name} (pid {self.pid}: loader {self.loader_bits}-bit, ntdll {self.ntdll_bits}-bit)"


def elf_bits(path: str) -> Optional[int]:
    """32 or 64 from an ELF file's class byte; None for anything else."""
    try:
        with open(path, "rb") as f:
            head = f.read(5)
    except OSError:
        return None
    if head[:4] != b"\x7fELF":
        return None
    return {1: 32, 2: 64}.get(head[4])


def _environ_prefix(pid: int) -> Optional[str]:
    with open(f"/proc/{pid}/environ", "rb") as f:
        for item in f.read().split(b"\0"):
            if item.startswith(b"WINEPREFIX="):
                return os.path.realpath(item[len(b"WINEPREFIX="):].decode(errors="replace"))
    return None


def _mapped_files(pid: int) -> List[str]:
    out = set()
    with open(f"/proc/{pid}/maps", errors="replace") as f:
        for line in f:
            parts = line.split(None, 5)
            if len(parts) == 6 and parts[5].startswith("/"):
                out.add(parts[5].rstrip("\n"))
    return sorted(out)


def prefix_processes(prefix: str) -> List[WineProcess]:
    """The Windows processes now running in PREFIX (not its wineserver)."""
    want = os.path.realpath(prefix)
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        pid = int(entry)
        try:
            if _environ_prefix(pid) != want:
                continue
            # Only what Wine's loader runs; the harness itself has WINEPREFIX set too.
            loader = os.path.basename(os.readlink(f"/proc/{pid}/exe"))
            if not loader.startswith("wine") or loader.startswith("wineserver"):
                continue
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                words = f.read().split(b"\0")
            command_line = " ".join(w.decode(errors="replace") for w in words if w).strip()
            program = command_line.split()[0] if command_line else ""
            name = program.replace("\\", "/").rsplit("/", 1)[-1].lower()
            out.append(WineProcess(pid, name, command_line, elf_bits(f"/proc/{pid}/exe"), _mapped_files(pid)))
        except OSError:  # gone meanwhile, or not ours to read
            continue
    return out


def windows_view(prefix: str) -> Dict[str, object]:
    """What the prefix shows of its Windows: its folders, and the processes that matter here.

    `services`, `driver host` and `stisvc host` are WineProcess or None; the driver's host is
    the winedevice.exe that maps the emulated driver, stisvc's the svchost of its group that
    maps its DLL (present only while stisvc runs)."""
    procs = prefix_processes(prefix)

    def first(test):
        return next((p for p in procs if test(p)), None)

    return {
        "syswow64": os.path.isdir(os.path.join(prefix, "drive_c", "windows", "syswow64")),
        "services": first(lambda p: p.name == "services.exe"),
        "driver host": first(lambda p: p.name == "winedevice.exe" and p.maps(DRIVER_FILE)),
        "stisvc host": first(lambda p: p.name == "svchost.exe" and STISVC_GROUP in p.command_line.split()
                             and p.maps(STISVC_DLL)),
    }


def view_problems(view: Dict[str, object], bits: int, want: List[str]) -> List[str]:
    """What in VIEW says the prefix is not a BITS-bit Windows; WANT names the processes that
    must be there (of `services`, `driver host`, `stisvc host`)."""
    out = []
    if view["syswow64"] != (bits == 64):
        out.append(f"the prefix {'lacks' if bits == 64 else 'has'} a syswow64 folder")
    for key in want:
        proc = view.get(key)
        if proc is None:
            out.append(f"no {key} process was running in the prefix")
        elif (proc.loader_bits, proc.ntdll_bits) != (bits, bits):
            out.append(f"{key}: {proc.describe()}, expected {bits}-bit")
    return out


def log_problems(events: list, driver_bits: int, caller_bits: int = 32) -> List[str]:
    """The device log (parsed events) says which build of the driver ran and how wide its
    callers were."""
    out = []
    starts = [e for e in events if e.kind == "start"]
    if not starts:
        out.append("the device log has no start line")
    for e in starts:
        if e.fields.get("bits") != str(driver_bits):
            out.append(f"the driver that logged the run is {e.fields.get('bits', 'of no stated')}-bit, "
                       f"expected the {driver_bits}-bit build")
    for e in events:
        if e.kind == "open" and e.fields.get("caller-bits") != str(caller_bits):
            out.append(f"device {e.dev} opened by a {e.fields.get('caller-bits', '?')}-bit process, "
                       f"expected {caller_bits}-bit")
    return out
