"""The umockdev world from Python: scenario files turned into the emulator's options, one run of
a program under scanfw-umockdev, and the devices' log read back as events.

Python 3 standard library only; the scenario reader and the log's reading are the kit's own,
shared with the Wine world (scanfw_kit.scenario, scanfw_kit.device_log).
"""
import dataclasses
import os
import signal
import subprocess
from typing import List, Optional, Sequence

from .. import scenario as scenario_format
# The emulator's log has the shape of the Wine driver's, so one reading serves both.
from ..device_log import FW, PROGRESS, READY, LogEvent, command_name, parse_log, transcript  # noqa: F401
# The scanner's part of a scenario reaches the emulator as it reaches the Wine driver: the model's
# plan text.
from ..scanner_plan import plan_text

# The locale names of the languages cases use: the same as the Wine side gives its prefixes.
from ..languages import LANG_BY_ID

UNOPENABLE_IDS = "ffff:0000"  # no target's: an unopenable device the program passes over
NOBODY = 65534
DEVICES_PER_BUS = 120


def as_other_user() -> List[str]:
    """What runs the program as a user whom a node's mode stops: nobody when the tests run as
    root (whom no mode stops), else the test's own user."""
    if os.geteuid() != 0:
        return []
    return ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]


WORLD = "linux"


def not_presented(scn) -> List[str]:
    """Why this world does not run the scenario, through the worlds table (the codes of the lines
    it refuses or shows only in part), and what goes beyond its equipment; empty: it runs."""
    if WORLD not in scn.worlds:
        refused = [u.code for u in scenario_format.uses_where(scn, WORLD, "refuse")]
        return [f"not in the {WORLD} world" + (f" (refuses {', '.join(refused)})" if refused else "")]
    return [u.code for u in scenario_format.uses_where(scn, WORLD, "skip")]


def locale_for(language: int) -> str:
    """The locale that stands for a language id: its own where the table has one, else C.UTF-8,
    which the program treats as every language but Chinese (Taiwan): English."""
    return LANG_BY_ID.get(language, "C.UTF-8")


def emulator_args(scn) -> List[str]:
    """The emulator's options for a scenario this world presents."""
    args = []
    for i, d in enumerate(sorted(scn.devices, key=lambda d: d.number)):
        if d.kind == "target":
            spec = "target"
        elif d.kind == "unopenable":
            # A node its user may not open; the program runs as another user (as_other_user).
            spec = f"ids={UNOPENABLE_IDS},mode=0000"
        else:
            spec = f"ids={d.vid:04x}:{d.pid:04x}"
        # A bus holds addresses 2 to 127 after its root hub: the 200th device is on bus 2.
        spec += f",num={d.number},bus={1 + i // DEVICES_PER_BUS}"
        args += ["--device", spec]
    return args + ["--scanner", plan_text(scn)]


# The program's lines on standard error for a transfer that libusb failed, as
# src/platform/linux/stderr_lines.cpp writes them: (English, Chinese) for each step.
TRANSFER_FAILED = {
    "command": ("scanfw: sending the command to endpoint {ep} failed: {error}",
                "scanfw：向端點 {ep} 傳送命令失敗：{error}"),
    "reply": ("scanfw: reading the reply from endpoint {ep} failed: {error}",
              "scanfw：從端點 {ep} 讀取回覆失敗：{error}"),
    "image": ("scanfw: sending the firmware image to endpoint {ep} failed: {error}",
              "scanfw：向端點 {ep} 傳送韌體映像失敗：{error}"),
}


def transfer_failed_line(step: str, endpoint: int, error: str, chinese: bool = False) -> str:
    return TRANSFER_FAILED[step][1 if chinese else 0].format(ep=f"0x{endpoint:02x}", error=error)




@dataclasses.dataclass
class RunResult:
    exit_code: int
    stdout: bytes
    stderr: bytes
    events: List[LogEvent]
    out_dir: str
    data_path: Optional[str]

    def of(self, kind: str, dev: Optional[int] = None) -> List[LogEvent]:
        return [e for e in self.events if e.kind == kind and (dev is None or e.dev == dev)]


# What a test command started by a non-interactive shell's `... &` (or `nohup ... &`) starts
# everything with: SIGINT and SIGQUIT ignored. The program under the emulator must start with
# them at their defaults all the same.
STARTED_IN_BACKGROUND = ["env", "--ignore-signal=INT,QUIT"]


class NoExit(RuntimeError):
    """A run that did not end within its bound: the emulator and the program have been ended,
    and the message says so in one line."""


# How long the emulator has to end the program and remove its testbed once it is told to.
END_WAIT_S = 10


def run(emulator: str, program: List[str], args: List[str], out_dir: str, lang: str,
        keep_data: bool = False, stdout=None, timeout: float = 120, env=None,
        under: Sequence[str] = ()) -> RunResult:
    """Runs PROGRAM under the emulator with the given options (and ENV added to the
    environment); stdout and stderr to files in OUT_DIR (or stdout to the file object given),
    the log and kept data beside them; stdin is empty. UNDER is a command that starts the
    emulator (STARTED_IN_BACKGROUND, say). Raises NoExit when the run has not ended after
    TIMEOUT seconds."""
    os.makedirs(out_dir, exist_ok=True)
    log = os.path.join(out_dir, "devices.log")
    data = os.path.join(out_dir, "image.data") if keep_data else None
    for path in (log, data):
        if path and os.path.exists(path):
            os.remove(path)
    more = env or {}
    env = {k: v for k, v in os.environ.items()
           if k not in ("LC_ALL", "LC_MESSAGES", "LC_CTYPE", "LANGUAGE", "LANG")}
    env["LANG"] = lang
    env.update(more)
    cmd = [*under, emulator, "--log", log] + (["--keep-data", data] if data else []) + args + ["--"] + program
    out_path, err_path = os.path.join(out_dir, "stdout"), os.path.join(out_dir, "stderr")
    with open(err_path, "wb") as err, open(out_path, "wb") as out:
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out if stdout is None else stdout,
                                stderr=err, env=env)
        try:
            code = proc.wait(timeout)
        except subprocess.TimeoutExpired:
            _end(proc, log)
            raise NoExit(f"{os.path.basename(program[0])} under the emulator: no exit within its bound of "
                         f"{timeout:g} s, ended (its output and devices' log: {out_dir})") from None
    with open(log, encoding="utf-8", errors="replace") as f:
        events = parse_log(f.read())
    return RunResult(code, _contents(out_path), _contents(err_path), events, out_dir, data)


def _end(proc: subprocess.Popen, log: str) -> None:
    """Ends a run that outlived its bound: the emulator hands SIGTERM on to the program and
    removes its testbed; an emulator that does not end in time is killed, and so is the
    program it spawned (its pid is in the log)."""
    proc.terminate()
    try:
        proc.wait(END_WAIT_S)
        return
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    try:
        with open(log, encoding="utf-8", errors="replace") as f:
            spawned = [e for e in parse_log(f.read()) if e.kind == "spawn"]
    except OSError:
        spawned = []
    for e in spawned:
        try:
            os.kill(int(e.fields["pid"]), signal.SIGKILL)
        except (KeyError, ValueError, ProcessLookupError, PermissionError):
            pass


def _contents(path: str) -> bytes:
    with open(path, "rb") as f:
        return f.read()


