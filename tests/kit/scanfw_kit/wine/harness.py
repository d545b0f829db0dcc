"""Runs scenario files against a real Windows exe under Wine, with the emulated
still-image driver (tests/worlds/wine/driver/usbscan_emu.c) presenting the devices.

Each Prefix is one Wine prefix (a 32-bit or a 64-bit Windows) with its own
wineserver, so cases run in parallel, one per prefix.  For one case the harness
turns the scenario into registry values under the driver's service key, restarts
the driver (its settings are read only in DriverEntry), runs the exe with the scenario's args
and LANG, and compares stdout byte for byte with the `expect` block in code
page 950 with CR LF line ends.  The device log (C:\\usbscan_emu.log in the
prefix) is parsed into events so tests can assert what the program sent.

Command line: tests/worlds/wine/wine_harness.py (--help).
"""

import argparse
import concurrent.futures
import dataclasses
import os
import queue
import shutil
import signal
import subprocess
import tempfile
import time
from typing import Callable, Dict, List, Optional

from . import wine
from .console import cp950_disagreements, expected_bytes, readable_diff
from ..device_log import LogEvent, parse_log
from .driver import (DATA_NAME, DRIVER_FILE, LOG_NAME, RELEASE_NAME, SERVICE, driver_values, reg_file,
                     wine_obstacles)
from ..scenario import Scenario, ScenarioError, load_scenario
from .stisvc import (SERVICE_BASELINE, SERVICE_TOOL, SERVICE_TOOL_OUT, parse_service_status, service_gaps,
                     service_setting)
from ..languages import LANG_BY_ID
from ..spawn import default_signals
from .wine import WineError, wine_env

# In the prefix: the driver's service is installed.
DRIVER_MARK = ".usbscan_emu_installed"


@dataclasses.dataclass
class SetupRetry:
    """A setup step of the equipment that Wine failed once and that was taken again: which step,
    and what its first attempt printed. The program's own run is never taken again."""
    step: str
    first_output: str

    def describe(self) -> str:
        said = next((line.strip() for line in self.first_output.splitlines() if wine_did_not_start(line)),
                    "nothing")
        return f"{self.step} taken again: Wine did not start a program of the first attempt: {said!r}"


# What Wine prints when it could not start a program of a batch: its loader's fallback
# (start.exe) for the batch's own cmd, and cmd for a command of the batch.
WINE_START_FAILURES = ("ShellExecuteEx failed", "as an internal or external command")


def wine_did_not_start(text: str) -> bool:
    return any(mark in text for mark in WINE_START_FAILURES)


class Prefix:
    """One Wine prefix with the emulated driver installed; one case at a time."""

    def __init__(self, path: str, driver_sys: str, service_tool: Optional[str] = None, bits: int = 32,
                 template: Optional[str] = None):
        self.path = os.path.abspath(path)
        # DRIVER_SYS must be the build for BITS: a 64-bit Windows loads only a 64-bit driver.
        self.driver_sys = driver_sys
        self.bits = bits
        self.template = template
        # The build puts the tool next to the driver.
        self.service_tool = service_tool or os.path.join(os.path.dirname(driver_sys), SERVICE_TOOL)
        self.drive_c = os.path.join(self.path, "drive_c")
        self.log_path = os.path.join(self.drive_c, LOG_NAME)
        self.release_path = os.path.join(self.drive_c, RELEASE_NAME)
        self.data_path = os.path.join(self.drive_c, DATA_NAME)
        self.timings: Dict[str, float] = {}
        # The setup steps the last configure() had to take twice (see SetupRetry).
        self.setup_retries: List[SetupRetry] = []

    def _run(self, args: List[str], name: str, lang: Optional[str] = None, timeout: float = 120) -> int:
        return wine.run(self.path, args, os.path.join(self.path, f"harness-{name}"), lang, timeout)[0]

    def _output(self, name: str) -> str:
        text = ""
        for stream in ("stdout", "stderr"):
            with open(os.path.join(self.path, f"harness-{name}.{stream}"), errors="replace") as f:
                text += f.read()
        return text

    def ensure(self) -> "Prefix":
        """Creates the prefix and installs the driver service, or reuses both."""
        t0 = time.monotonic()
        fresh = not os.path.exists(os.path.join(self.path, wine.READY_MARK))
        if os.path.isdir(self.path):
            # A server left by an interrupted run may hold the old driver image.
            self._run(["wineserver", "-k"], "kill")
        wine.make_prefix(self.path, self.bits, self.template)
        if fresh:
            self.timings["create"] = time.monotonic() - t0
        drivers = os.path.join(self.drive_c, "windows", "system32", "drivers")
        # The driver and service manager live only as long as the server; keep it up.
        self._run(["wineserver", "-p"], "server")
        # Replace, never overwrite in place: a running winedevice maps the old image.
        tmp = os.path.join(drivers, DRIVER_FILE + ".new")
        shutil.copyfile(self.driver_sys, tmp)
        os.replace(tmp, os.path.join(drivers, DRIVER_FILE))
        if os.path.exists(self.service_tool):
            tmp = os.path.join(self.drive_c, SERVICE_TOOL + ".new")
            shutil.copyfile(self.service_tool, tmp)
            os.replace(tmp, os.path.join(self.drive_c, SERVICE_TOOL))
        if not os.path.exists(os.path.join(self.path, DRIVER_MARK)):
            self._run([wine.system_loader(self.path), "sc", "create", SERVICE, "type=", "kernel",
                       "start=", "demand", "binPath=", "C:\\windows\\system32\\drivers\\" + DRIVER_FILE],
                      "install")
            if self._run([wine.system_loader(self.path), "sc", "query", SERVICE], "query") != 0:
                raise WineError(f"{self.path}: driver service not created: {self._output('install')}")
            open(os.path.join(self.path, DRIVER_MARK), "w").close()
        self.timings["ensure"] = time.monotonic() - t0
        return self

    def configure(self, values: Dict[str, object], service: Optional[tuple] = None) -> None:
        """Applies driver settings and restarts the driver (one Wine process for all steps).

        `service` is (start type, "running" | "stopped") for Wine's stisvc, or None to
        leave it alone; the status it ends in is kept in `service_before`."""
        t0 = time.monotonic()
        self.service_before = None
        self.setup_retries = []
        if service is not None and not os.path.exists(os.path.join(self.drive_c, SERVICE_TOOL)):
            raise WineError(f"{self.path}: no {SERVICE_TOOL} (the build makes it next to the driver)")
        self._restart_driver(values, service)
        if service is not None and service[1] == "stopped" and self.service_before["controls"]:
            # Once stisvc has run, Wine reports its controls as accepted while it is
            # stopped, and a run would take it over; only a new server shows it
            # truly stopped. An automatic start type would have Wine start it then.
            if service[0] == 2:
                self.service_step(["set", "3", "stopped"], "service-demand")
            self.restart_server()
            self._restart_driver(values, service)
            if self.service_before["controls"]:
                raise WineError(f"stisvc still accepts controls when stopped: {self.service_before}")
        self.timings["restart"] = time.monotonic() - t0

    def _restart_driver(self, values: Dict[str, object], service: Optional[tuple]) -> None:
        with open(os.path.join(self.drive_c, "usbscan_emu.reg"), "w", newline="") as f:
            f.write(reg_file(values))
        service_lines = []
        if service is not None:
            service_lines = [f"C:\\{SERVICE_TOOL} set {service[0]} {service[1]} > C:\\{SERVICE_TOOL_OUT}"]
        bat = ["@echo off", f"net stop {SERVICE}", r"regedit /S C:\usbscan_emu.reg",
               *service_lines, f"net start {SERVICE}"]
        with open(os.path.join(self.drive_c, "usbscan_emu_restart.bat"), "w", newline="") as f:
            f.write("\r\n".join(bat) + "\r\n")
        tool_out = os.path.join(self.drive_c, SERVICE_TOOL_OUT)
        events = self._run_restart_batch(tool_out)
        first = ""
        if wine_did_not_start(self._output("restart")):
            # Wine failed now and then to start a 64-bit program of the batch (wine.NO_RANDOMIZE
            # says why, and mends it): its cmd ("ShellExecuteEx failed: Internal error.", nothing
            # of the batch run), or the net stop (the old driver left running, its log gone), or
            # regedit (the last case's settings). Should a start fail in another way, a step that
            # did not run leaves the driver, its settings or stisvc as the last case had them,
            # even with the driver up, so the batch, which sets everything afresh, is run once
            # more, the first attempt's output kept and reported.
            first = self._output("restart")
            self.setup_retries.append(SetupRetry("the driver's restart", first))
            events = self._run_restart_batch(tool_out)
        before = f"first attempt:\n{first}\nsecond attempt:\n" if first else ""
        if wine_did_not_start(self._output("restart")):
            raise WineError(f"Wine did not start a program of the driver's restart:\n{before}"
                            f"{self._output('restart')}")
        if not any(e.kind == "up" for e in events):
            raise WineError(f"driver did not start:\n{before}{self._output('restart')}\nlog:\n{self.log_text()}")
        bad = [e.raw for e in events if e.kind == "bad-setting"]
        if bad:
            raise WineError(f"driver refused settings: {bad}")
        if service is not None:
            with open(tool_out, errors="replace") if os.path.exists(tool_out) else open(os.devnull) as f:
                text = f.read()
            got = parse_service_status(text)
            if not got or "error" in text:
                raise WineError(f"stisvc not set to {service}: {text.strip()!r}")
            self.service_before = got[-1]

    def _run_restart_batch(self, tool_out: str) -> List[LogEvent]:
        """Runs the restart batch once on a clean slate; gives the driver's log events."""
        for p in (self.release_path, self.log_path, self.data_path, tool_out):
            if os.path.exists(p):
                os.remove(p)
        self._run([wine.system_loader(self.path), "cmd", "/c", r"C:\usbscan_emu_restart.bat"], "restart")
        return self.events()

    def service_step(self, steps: List[str], name: str = "service") -> List[Dict[str, int]]:
        """Runs stisvc_ctl.exe with STEPS; gives the status line of each step."""
        rc = self._run(["wine", "C:\\" + SERVICE_TOOL, *steps], name)
        text = self._output(name)
        got = parse_service_status(text)
        if rc != 0 or len(got) != sum(w in ("query", "set") for w in steps):
            raise WineError(f"stisvc_ctl {' '.join(steps)} failed: {text.strip()!r}")
        return got

    def service_status(self) -> Dict[str, int]:
        """Wine's stisvc now: state, controls, wait-hint and start (ints)."""
        return self.service_step(["query"], "service-query")[0]

    def restart_server(self) -> None:
        wine.restart_server(self.path, os.path.join(self.path, "harness-server"))

    def log_text(self) -> str:
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def events(self) -> List[LogEvent]:
        return parse_log(self.log_text())

    def release(self) -> None:
        """Ends a hold: the driver looks for this file on each held ProgressQuery."""
        open(self.release_path, "w").close()

    def shutdown(self) -> None:
        self._run(["wineserver", "-k"], "kill")

    def remove(self) -> None:
        """Removes the prefix once its cases are done; the next run copies it again."""
        wine.remove_prefix(self.path)


def make_prefixes(base: str, count: int, driver_sys: str, service_tool: Optional[str] = None,
                  bits: int = 32) -> List[Prefix]:
    """Creates or reuses BASE/p0..p{count-1} in parallel, copies of the tree's first boot
    (wine.make_prefix); where no tree names one, more than one are copies of a first boot kept
    in BASE/template."""
    template = os.path.join(base, "template")
    if os.environ.get(wine.FIRST_BOOT_ENV):
        # A first boot of this folder's own, from before the tree had one for all its tests.
        wine.remove_prefix(template)
        template = None
    elif count == 1:
        template = None
    prefixes = [Prefix(os.path.join(base, f"p{i}"), driver_sys, service_tool, bits, template) for i in range(count)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=count) as pool:
        list(pool.map(Prefix.ensure, prefixes))
    return prefixes


class RunControl:
    """Given to a case's `during` callback while the exe runs."""

    def __init__(self, prefix: Prefix, process: subprocess.Popen):
        self.prefix = prefix
        self.process = process

    def running(self) -> bool:
        return self.process.poll() is None

    def wait_until(self, test: Callable[[List[LogEvent]], object], timeout: float = 10.0) -> object:
        """Polls the device log until test(events) is truthy; returns that value, or None."""
        deadline = time.monotonic() + timeout
        while True:
            got = test(self.prefix.events())
            if got or time.monotonic() >= deadline or not self.running():
                return got or test(self.prefix.events())
            time.sleep(0.02)

    def wait_event(self, kind: str, timeout: float = 10.0) -> Optional[LogEvent]:
        return self.wait_until(lambda evs: next((e for e in evs if e.kind == kind), None), timeout)

    def release(self) -> None:
        self.prefix.release()

    def service_status(self) -> Dict[str, int]:
        return self.prefix.service_status()


@dataclasses.dataclass
class CaseResult:
    name: str
    status: str  # pass | fail | skip
    reason: str = ""
    exit_code: Optional[int] = None
    stdout: bytes = b""
    stderr: bytes = b""
    log: str = ""
    events: List[LogEvent] = dataclasses.field(default_factory=list)
    diff: str = ""
    seconds: float = 0.0
    out_dir: str = ""
    data_path: Optional[str] = None  # with keep_data: the bytes of the last data write, if any
    # Wine's stisvc (state, controls, wait-hint, start) as set before the run and as the
    # run left it; None when the case left the service alone.
    service_before: Optional[Dict[str, int]] = None
    service_after: Optional[Dict[str, int]] = None
    then_result: Optional["CaseResult"] = None  # run_cases: the result of the job that followed
    # The setup steps taken twice before the run, each first attempt's output kept in
    # out_dir/setup-retry-N.txt.
    setup_retries: List[SetupRetry] = dataclasses.field(default_factory=list)


def keep_retries(retries: List[SetupRetry], out_dir: str) -> List[SetupRetry]:
    """Keeps each first attempt's output in OUT_DIR (the prefix is removed after the cases), in
    place of what an earlier run of the case kept there."""
    for name in os.listdir(out_dir) if os.path.isdir(out_dir) else ():
        if name.startswith("setup-retry-"):
            os.remove(os.path.join(out_dir, name))
    if retries:
        os.makedirs(out_dir, exist_ok=True)
    for i, retry in enumerate(retries, 1):
        with open(os.path.join(out_dir, f"setup-retry-{i}.txt"), "w") as f:
            f.write(f"{retry.step}, first attempt:\n{retry.first_output}")
    return list(retries)


def run_case(prefix: Prefix, scn: Scenario, exe: str, out_dir: str, target_vid: int, target_pid: int,
             timeout: float = 120, hold_from: int = 0,
             during: Optional[Callable[[RunControl], None]] = None,
             keep_data: bool = False) -> CaseResult:
    """Runs one scenario in one prefix; never raises for a failing case."""
    t0 = time.monotonic()
    res = CaseResult(scn.name, "fail", out_dir=out_dir)
    if "wine" not in scn.worlds:
        res.status, res.reason = "skip", "not a wine case"
        return res
    obstacles = wine_obstacles(scn)
    if obstacles:
        res.reason = "scenario uses what only the simulated machine has: " + ", ".join(obstacles)
        return res
    gaps = service_gaps(scn)
    if gaps:
        res.status, res.reason = "skip", "not yet presented under Wine: " + ", ".join(gaps)
        return res
    if scn.expect is not None:
        bad = cp950_disagreements(scn.expect)
        if bad:
            res.reason = "Python's cp950 and glibc's CP950 differ on: " + ", ".join(bad)
            return res
    os.makedirs(out_dir, exist_ok=True)
    try:
        values, service = driver_values(scn, target_vid, target_pid, hold_from, keep_data), service_setting(scn)
        try:
            prefix.configure(values, service)
        finally:
            res.setup_retries = keep_retries(prefix.setup_retries, out_dir)
        res.service_before = prefix.service_before
    except (WineError, ScenarioError) as e:
        res.reason = str(e)
        return res

    out_path, err_path = os.path.join(out_dir, "stdout.bin"), os.path.join(out_dir, "stderr.txt")
    env = wine_env(prefix.path, LANG_BY_ID[scn.language])
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        proc = subprocess.Popen(["wine", exe, *scn.args], stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                                env=env, cwd=out_dir, start_new_session=True, preexec_fn=default_signals)
        problem = ""
        try:
            if during:
                during(RunControl(prefix, proc))
            res.exit_code = proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            problem = f"no exit within {timeout} s"
        except Exception as e:  # a failing `during` check must not leave the exe running
            problem = f"during the run: {e!r}"
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    with open(out_path, "rb") as f:
        res.stdout = f.read()
    with open(err_path, "rb") as f:
        res.stderr = f.read()
    res.log = prefix.log_text()
    with open(os.path.join(out_dir, LOG_NAME), "w") as f:
        f.write(res.log)
    res.events = parse_log(res.log)
    if keep_data and os.path.exists(prefix.data_path):
        res.data_path = os.path.join(out_dir, DATA_NAME)
        shutil.move(prefix.data_path, res.data_path)
    # Whatever the run did to stisvc is undone here, so no case sees another's.
    try:
        steps = ["query", "set", str(SERVICE_BASELINE[0]), SERVICE_BASELINE[1]]
        res.service_after = prefix.service_step(steps, "service-after")[0]
    except WineError as e:
        problem = problem or f"service not put back: {e}"
    res.seconds = time.monotonic() - t0
    if problem:
        res.reason = problem
        return res
    if scn.expect is not None:
        want = expected_bytes(scn.expect)
        if res.stdout != want:
            res.reason = "stdout differs from expect"
            res.diff = readable_diff(want, res.stdout)
            return res
    res.status = "pass"
    return res


def run_cases(prefixes: List[Prefix], jobs: List[dict],
              then: Optional[Callable[[dict, CaseResult], Optional[dict]]] = None) -> List[CaseResult]:
    """Runs run_case(**job) for each job, one per free prefix at a time; results in job order.
    THEN, given a job and its result, may give a job to run next, on the next free prefix (its
    result in the first's `then_result`); it runs with no prefix held."""
    free: "queue.Queue[Prefix]" = queue.Queue()
    for p in prefixes:
        free.put(p)

    def on_a_prefix(job):
        p = free.get()
        try:
            return run_case(p, **job)
        finally:
            free.put(p)

    def one(job):
        res = on_a_prefix(job)
        follow = then(job, res) if then else None
        if follow is not None:
            res.then_result = on_a_prefix(follow)
        return res

    with concurrent.futures.ThreadPoolExecutor(max_workers=len(prefixes)) as pool:
        return list(pool.map(one, jobs))


def retry_lines(res: CaseResult) -> List[str]:
    """A RETRY line for each setup step the case took twice."""
    return [f"RETRY {res.name}: {r.describe()} (output in {res.out_dir}/setup-retry-{i}.txt)"
            for i, r in enumerate(res.setup_retries, 1)]


def report(res: CaseResult) -> str:
    head = f"{res.status.upper():4} {res.name}"
    if res.status == "pass":
        return "\n".join([f"{head} ({res.seconds:.1f} s)"] + retry_lines(res))
    lines = [f"{head}: {res.reason}"] + retry_lines(res)
    if res.exit_code is not None:
        lines.append(f"     exit code {res.exit_code}; output in {res.out_dir}")
    if res.diff:
        lines.append(res.diff)
    return "\n".join(lines)


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description="Run scenario files against an exe under Wine.")
    ap.add_argument("--exe", required=True, help="the Windows program to run")
    ap.add_argument("--driver", required=True, help="usbscan_emu.sys as the build makes it (build/windows-x86/wine)")
    ap.add_argument("--service-tool", default=None,
                    help="stisvc_ctl.exe (default: next to the driver)")
    ap.add_argument("--prefixes", required=True, help="folder for the Wine prefixes (kept, reused)")
    ap.add_argument("--out", default=None, help="folder for each case's stdout, stderr and device log")
    ap.add_argument("--target-vid", required=True, type=lambda s: int(s, 0))
    ap.add_argument("--target-pid", required=True, type=lambda s: int(s, 0))
    ap.add_argument("--windows", choices=sorted(wine.BITS_BY_WINEARCH), default="win32",
                    help="the Windows of the prefixes; win64 wants the x86-64 driver (build/windows-x86/wine/x64)")
    ap.add_argument("--jobs", type=int, default=None, help="prefixes at once (default: from the cores)")
    ap.add_argument("--timeout", type=float, default=120)
    ap.add_argument("--keep-server", action="store_true", help="leave the wineservers running")
    ap.add_argument("scenarios", nargs="+")
    a = ap.parse_args(argv)

    out = a.out or tempfile.mkdtemp(prefix="wine-cases-")
    scenarios, results = [], []
    for path in a.scenarios:
        try:
            scenarios.append(load_scenario(path))
        except (OSError, ScenarioError) as e:
            results.append(CaseResult(os.path.basename(path), "fail", reason=str(e)))
    wine_cases = [s for s in scenarios if "wine" in s.worlds]
    results += [CaseResult(s.name, "skip", reason="not a wine case") for s in scenarios if s not in wine_cases]
    if wine_cases:
        count = max(1, min(a.jobs, len(wine_cases))) if a.jobs else wine.parallel_prefixes(len(wine_cases))
        prefixes = make_prefixes(a.prefixes, count, os.path.abspath(a.driver),
                                 a.service_tool and os.path.abspath(a.service_tool), wine.BITS_BY_WINEARCH[a.windows])
        try:
            jobs = [dict(scn=s, exe=os.path.abspath(a.exe), out_dir=os.path.join(out, f"{i:02d}-{s.name}"),
                         target_vid=a.target_vid, target_pid=a.target_pid, timeout=a.timeout)
                    for i, s in enumerate(wine_cases)]
            results += run_cases(prefixes, jobs)
        finally:
            if not a.keep_server:
                for p in prefixes:
                    p.shutdown()
    for r in results:
        print(report(r))
    passed = sum(r.status == "pass" for r in results)
    failed = sum(r.status == "fail" for r in results)
    skipped = sum(r.status == "skip" for r in results)
    print(f"{passed} passed, {failed} failed, {skipped} skipped")
    return 1 if failed else 0
