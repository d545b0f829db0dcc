"""The kernel world from Python: a scenario file or a case as one guest's script, the run of the
unchanged build/linux/scanfw against scanfw-gadget through the guest's kernel, and the log read
back as the umockdev world's events (the same reading, scanfw_kit.device_log).

The log holds the gadget's lines (the scanner model's, as every world writes them) and the host
side's: `device` and `final` from sysfs (the interface's endpoints and its driver), `open`,
`claim`, `detach`, `release`, `attach`, `submit`, `cancel` and `close` from the kernel's function
tracer on the calls usbfs makes for the program's ioctls (each with its caller), `unplug` when the
gadget left the bus.
"""
import dataclasses
import shlex
from typing import Dict, List, Optional

from .. import scenario as scenario_format
from ..device_log import parse_log
from ..languages import LANG_BY_ID
from ..scanner_plan import plan_text
from ..umockdev import world as umockdev_world
from . import guest

WORLD = "kernel"
# The files this world runs: those of the world whose column it follows.
FOLLOWS = "linux"
NOBODY = 65534
# FunctionFS takes dummy_hcd's first free bulk endpoints: the OUT endpoint the gadget declares as
# 0x01 is 0x02 on the host; IN stays 0x81.
HOST_OUT, HOST_IN = 0x02, 0x81
DECLARED_OUT = 0x01


def not_presented(scn) -> List[str]:
    """Why this world does not run the scenario (the codes of its column), empty: it runs."""
    if FOLLOWS not in scn.worlds:
        return [f"not in the {FOLLOWS} world, whose files this world runs"]
    return [u.code for u in scn.uses if u.presence.get(WORLD) in ("skip", "refuse")]


def locale_for(language: int) -> str:
    return LANG_BY_ID.get(language, "C.UTF-8")


def gadget_args(scn) -> List[str]:
    """The gadget's options for a scenario this world presents: one device, or none."""
    devices = list(scn.devices)
    if not devices:
        return ["--device", "none"]
    if len(devices) != 1 or devices[0].kind != "target":
        raise scenario_format.ScenarioError("the kernel world presents one target or no device")
    return ["--device", "target", "--scanner", plan_text(scn)]


def host_stderr(line: str) -> str:
    """An expected stderr line as this world shows it: the OUT endpoint is the host's."""
    return line.replace(f"endpoint 0x{DECLARED_OUT:02x}", f"endpoint 0x{HOST_OUT:02x}")


@dataclasses.dataclass
class Setup:
    """What the guest does before the run, besides the gadget."""
    usbfs_memory_mb: Optional[int] = None
    # usbserial bound to the scanner's interface (vendor=, product=: the generic driver)
    usbserial: bool = False
    as_nobody: bool = False
    # tcpdump -s 0 on usbmon1 from before the gadget is bound until after the program ended
    capture: bool = False


@dataclasses.dataclass
class RunResult(umockdev_world.RunResult):
    """A run as the umockdev world's (the same checks read it), with the guest's files."""
    files: Dict[str, bytes] = dataclasses.field(default_factory=dict)
    seconds: float = 0.0


def script(gadget: List[str], program_args: List[str], lang: str, setup: Setup, vendor: int,
           product: int) -> str:
    """The guest's case: the gadget, the program under it, their files in /out."""
    lines = ["ulimit -c 0"]
    if setup.usbfs_memory_mb is not None:
        lines.append(f"echo {setup.usbfs_memory_mb} > /sys/module/usbcore/parameters/usbfs_memory_mb")
    if setup.usbserial:
        lines.append(f"insmod /lib/modules/usbserial.ko vendor=0x{vendor:04x} product=0x{product:04x}")
    # busybox's setpriv cannot change the user: the gadget does, in the program's own process.
    user = ["--user", str(NOBODY)] if setup.as_nobody else []
    cmd = (["env", "-i", "PATH=/bin", f"LANG={lang}", "scanfw-gadget", "--trace", "--log", "/out/devices.log",
            "--stdout", "/out/stdout", "--stderr", "/out/stderr"] + gadget + user + ["--"]
           + ["/bin/scanfw"] + program_args)
    if setup.capture:
        # tcpdump says it listens once its capture is open: only then is the gadget bound.
        lines += ["tcpdump -Z root -s 0 -i usbmon1 -U -w /out/capture.pcap 2> /out/tcpdump.stderr &",
                  "dump=$!",
                  "n=0; until grep -q listening /out/tcpdump.stderr || [ $n -ge 100 ]; do "
                  "sleep 0.1; n=$((n+1)); done"]
    lines.append(" ".join(shlex.quote(c) for c in cmd) + " 2> /out/gadget.stderr")
    lines.append("echo $? > /out/status")
    if setup.capture:
        # What the bus still carries after the program (the kernel's own giving back) is kept.
        lines += ["sleep 0.5", "kill -INT $dump", "wait $dump"]
    return "\n".join(lines) + "\n"


def run(equipment: guest.Equipment, gadget: List[str], out_dir: str, lang: str,
        program_args: Optional[List[str]] = None, setup: Optional[Setup] = None,
        ids=(0, 0), bound_s: float = guest.DEFAULT_BOUND_S) -> RunResult:
    """One guest: the gadget with GADGET's options, the program under it."""
    text = script(gadget, program_args or [], lang, setup or Setup(), *ids)
    g = guest.run_guest(equipment.kernel, equipment.initramfs, text, out_dir, bound_s)
    status = g.text("status").strip()
    if not status:
        raise guest.GuestError(f"kernel world: the case's script did not finish: {g.text('case.log').strip()}")
    problem = g.text("gadget.stderr").strip()
    code = int(status)
    if code in (2, 3) and problem:
        raise guest.GuestError(f"kernel world: the gadget failed: {problem}")
    return RunResult(code, g.files.get("stdout", b""), g.files.get("stderr", b""),
                     parse_log(g.text("devices.log")), out_dir, None, g.files, g.seconds)
