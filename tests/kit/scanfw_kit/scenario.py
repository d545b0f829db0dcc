"""Scenario files as the Wine and umockdev sides use them: one file describes one whole run of
the updater (tests/scenarios/FORMAT.md); tests/scenarios/worlds.tsv says which world presents
what. The files have one reader, the test bed's (tests/testbed/scenario.cpp): this module runs
its dump tool (`scanfw-scenario-dump --json`) and makes a Scenario of what it prints, so a new
directive is one edit of that reader.

The tool's path comes from the environment variable SCANFW_SCENARIO_DUMP, which CTest sets for
the tests that read scenarios; what runs outside CTest names its build tree (use_tree).

Python 3 standard library only.  `python3 -m scanfw_kit.scenario --dump FILE` prints what the
Python side makes of a file, in the sorted form the format cases hold.
"""

import argparse
import dataclasses
import json
import os
import subprocess
import sys
from typing import Dict, List, NamedTuple, Optional, Tuple

READER_VARIABLE = "SCANFW_SCENARIO_DUMP"
# Where every build tree that runs a world has the tool (tests/testbed/reader/CMakeLists.txt).
READER_IN_TREE = os.path.join("tests", "testbed", "scanfw-scenario-dump")


class ScenarioError(ValueError):
    """A scenario file that breaks the format, or asks a world for what it cannot present.

    `code` is the refusal's code: a row's code of worlds.tsv, or bad-DIRECTIVE,
    repeated-DIRECTIVE, unknown-directive, unended-expect, not-utf8, unreadable."""

    def __init__(self, message: str, code: str = ""):
        super().__init__(message)
        self.code = code


class NoReader(RuntimeError):
    """The reader's dump tool is not where SCANFW_SCENARIO_DUMP says, or not said at all."""


def use_tree(tree: str) -> None:
    """Reads scenarios through the dump tool of the build tree TREE (for what runs outside
    CTest: the demos, the bench, a suite started by hand)."""
    os.environ[READER_VARIABLE] = os.path.join(os.path.abspath(tree), READER_IN_TREE)


def reader() -> str:
    path = os.environ.get(READER_VARIABLE, "")
    if not path:
        raise NoReader(f"{READER_VARIABLE} is not set: set it to a build tree's {READER_IN_TREE} "
                       "(ctest sets it for its tests)")
    if not os.access(path, os.X_OK):
        raise NoReader(f"{READER_VARIABLE}={path}: no such program; build the tree first")
    return path


@dataclasses.dataclass
class Device:
    number: int
    kind: str  # target | ids | unopenable | descriptor-fails
    vid: int = 0
    pid: int = 0
    fill: Optional[int] = None  # ids only: the driver fills just this many descriptor bytes


@dataclasses.dataclass
class Fault:
    op: str  # write | read | wait | overlapped
    k: int
    mode: str  # zero | short | long | timeout | overflow | stall | nodev
    n: int = 0


class Use(NamedTuple):
    """One line of the file, by the row of worlds.tsv it uses."""
    code: str
    line: int
    text: str  # the line as written, without its comment
    presence: Dict[str, str]  # world -> yes | unchecked | skip | refuse, the row's cells


@dataclasses.dataclass
class Scenario:
    """What the reader made of a file; the defaults are the reader's, never written here."""
    name: str
    worlds: List[str]
    args: List[str]
    language: int
    devices: List[Device]
    ready: List[int]
    write_reply: int
    progress: List[int]
    faults: List[Fault]
    duration: int
    service: str  # running | stopped | paused | missing | no-rights
    service_start_type: int
    service_wait_hint: int
    service_stop: str  # at-once | after | refuse | never
    service_stop_after: int
    service_controls: Optional[int]  # None: what the state implies
    service_start: str  # after | falls-back-after | never
    service_start_after: int
    service_call_duration: int
    service_faults: List[Tuple[str, int, int]]  # CALL K ERROR
    # expect-service STATE T: the service after the run (checked by the simulated machine).
    expect_service: Optional[Tuple[str, int]]
    expect: Optional[str]  # None: stdout is not compared
    # What the scanner's log must show, in its words (device_log.transcript); each world shows
    # it by its rule. None: not compared.
    expect_device: Optional[List[str]]
    # The Linux program's standard error, UTF-8 with LF; None: nothing is written there.
    expect_stderr: Optional[str]
    # What the file asked for, line by line; a copy with changed settings keeps the file's.
    uses: List[Use]
    # (world, code) for what each named world shows only in part: the case is skipped there.
    skips: List[Tuple[str, str]]
    source: str = ""  # the file, or what names the text in messages

    @property
    def target(self) -> Optional[Device]:
        return next((d for d in self.devices if d.kind == "target"), None)


def uses_where(scn: Scenario, world: str, presence: str) -> List[Use]:
    """The lines of the scenario that `world` treats so (refuse, skip, ...), in file order."""
    return [u for u in scn.uses if u.presence[world] == presence]


def _read(args: List[str], source: str, text: Optional[str] = None) -> Scenario:
    tool = reader()
    proc = subprocess.run([tool, "--json", *args], capture_output=True,
                          input=None if text is None else text.encode("utf-8"))
    if proc.returncode != 0:
        raise NoReader(f"{tool} --json {' '.join(args)}: exit {proc.returncode}: "
                       f"{proc.stderr.decode('utf-8', 'replace').strip()}")
    facts = json.loads(proc.stdout.decode("utf-8"))
    if "refused" in facts:
        raise ScenarioError(facts["error"], facts["refused"])
    facts["devices"] = [Device(**d) for d in facts["devices"]]
    facts["faults"] = [Fault(**f) for f in facts["faults"]]
    facts["service_faults"] = [tuple(f) for f in facts["service_faults"]]
    if facts["expect_service"] is not None:
        facts["expect_service"] = tuple(facts["expect_service"])
    facts["uses"] = [Use(**u) for u in facts["uses"]]
    facts["skips"] = [tuple(k) for k in facts["skips"]]
    return Scenario(source=source, **facts)


def parse_scenario(text: str, name: str = "scenario", source: str = "") -> Scenario:
    """What the reader makes of TEXT; SOURCE (else NAME) names it in messages and, without a
    `name` line, the case (as a file's name does, folder and extension left off)."""
    return _read(["--as", source or name, "-"], source, text)


def load_scenario(path: str) -> Scenario:
    """Reads a file; refuses it (ScenarioError) when it breaks the format or a world it names
    cannot present what it uses."""
    return _read([path], path)


# ---------------------------------------------------------------- the dump


def _escape(text: str) -> str:
    return text.replace("\\", "\\\\").replace("\n", "\\n").replace("\r", "\\r")


def dump(scn: Scenario) -> str:
    """What was read, one sorted `key value` line per setting, as the reader's own dump shows it:
    the format cases hold this side's reading of the reader's JSON to that."""
    lines = []

    def add(key, *values):
        value = " ".join(str(v) for v in values)
        lines.append(f"{key} {value}" if value else key)

    add("name", scn.name)
    add("worlds", *scn.worlds)
    add("args", *scn.args)
    add("language", scn.language)
    for d in scn.devices:
        ids = [d.vid, d.pid] if d.kind == "ids" else []
        add("device", d.number, d.kind, *ids, *(["fill", d.fill] if d.fill is not None else []))
    add("ready", *scn.ready)
    add("write-reply", scn.write_reply)
    add("progress", *scn.progress)
    for f in scn.faults:
        add("fault", f.op, f.k, f.mode, *([f.n] if f.mode in ("short", "long") else []))
    add("duration", scn.duration)
    add("service", scn.service)
    add("service-start-type", scn.service_start_type)
    add("service-wait-hint", scn.service_wait_hint)
    add("service-stop", scn.service_stop, *([scn.service_stop_after] if scn.service_stop == "after" else []))
    if scn.service_controls is not None:
        add("service-controls", scn.service_controls)
    add("service-start", scn.service_start, *([] if scn.service_start == "never" else [scn.service_start_after]))
    add("service-call-duration", scn.service_call_duration)
    for call, k, error in scn.service_faults:
        add("service-fault", call, k, error)
    if scn.expect_service is not None:
        add("expect-service", *scn.expect_service)
    if scn.expect is not None:
        add("expect", _escape(scn.expect))
    if scn.expect_device is not None:
        add("expect-device", *scn.expect_device)
    if scn.expect_stderr is not None:
        add("expect-stderr", _escape(scn.expect_stderr))
    for world, code in scn.skips:
        add("skip", world, code)
    return "".join(line + "\n" for line in sorted(lines))


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m scanfw_kit.scenario",
                                     description="What the scenario reader makes of a file.")
    parser.add_argument("--dump", metavar="FILE", required=True,
                        help="print the sorted dump of FILE, or `refused: CODE`")
    args = parser.parse_args(argv)
    try:
        out = dump(load_scenario(args.dump))
    except ScenarioError as e:
        out = f"refused: {e.code}\n"
        print(e, file=sys.stderr)
    sys.stdout.buffer.write(out.encode("utf-8"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
