"""The scenario file format, read into a Scenario: one file describes one whole run of the
updater (tests/scenarios/FORMAT.md); tests/scenarios/worlds.tsv says which world presents what.
The C++ reader of the test bed reads the same files to the same settings; the format cases in
tests/scenarios/format hold both to it.

Python 3 standard library only.  `python3 -m scanfw_wine.scenario --dump FILE` prints what the
reader makes of a file, as the format cases hold it.
"""

import argparse
import dataclasses
import functools
import os
import re
import sys
from typing import Callable, Dict, List, NamedTuple, Optional, Tuple

WORLDS_TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scenarios",
                            "worlds.tsv")

START_TYPE_WORD = {2: "auto", 3: "demand", 4: "disabled"}
SERVICE_STATES = ("running", "stopped", "paused", "missing", "no-rights")
EXPECTED_SERVICE_STATES = ("stopped", "start-pending", "stop-pending", "running", "paused")
SERVICE_CALLS = ("OpenSCManagerA", "OpenServiceA", "QueryServiceStatus", "QueryServiceConfigA",
                 "LocalAlloc", "ChangeServiceConfigA", "ControlService", "StartServiceA")
FAULT_OPS = ("write", "read", "wait", "overlapped")
DEFAULT_SERVICE_ERROR = 31  # ERROR_GEN_FAILURE

WORD, DWORD, COUNT = 0xFFFF, 0xFFFFFFFF, 0x7FFFFFFF
BLANKS = " \t\n\v\f\r"


class ScenarioError(ValueError):
    """A scenario file that breaks the format, or asks a world for what it cannot present.

    `code` is the refusal's code: a row's code of worlds.tsv, or bad-DIRECTIVE,
    repeated-DIRECTIVE, unknown-directive, unended-expect, not-utf8, unreadable."""

    def __init__(self, message: str, code: str):
        super().__init__(message)
        self.code = code


# ---------------------------------------------------------------- the worlds table


class WorldsRow(NamedTuple):
    directive: str
    mode: str  # "-" for a directive without modes
    code: str
    presence: Dict[str, str]  # world -> yes | unchecked | skip | refuse


class WorldsTable(NamedTuple):
    worlds: List[str]
    rows: Dict[Tuple[str, str], WorldsRow]


PRESENCE = ("yes", "unchecked", "skip", "refuse")
FIXED_COLUMNS = ["directive", "mode", "code"]


def read_worlds_table(path: str) -> WorldsTable:
    worlds, rows = None, {}
    with open(path, encoding="utf-8", newline="") as f:
        for number, line in enumerate(f.read().split("\n"), 1):
            line = line[:-1] if line.endswith("\r") else line
            if not line or line.startswith("#"):
                continue
            cells = line.split("\t")
            where = f"{path}:{number}"
            if worlds is None:
                if cells[:3] != FIXED_COLUMNS or len(cells) < 4:
                    raise ValueError(f"{where}: the header is directive, mode, code, then one column "
                                     "per world")
                worlds = cells[3:]
                continue
            if len(cells) != 3 + len(worlds):
                raise ValueError(f"{where}: a row has one cell per column")
            presence = {w: c.split(":", 1)[0] for w, c in zip(worlds, cells[3:])}
            if any(p not in PRESENCE for p in presence.values()):
                raise ValueError(f"{where}: a cell starts with yes, unchecked, skip or refuse")
            row = WorldsRow(cells[0], cells[1], cells[2], presence)
            if (row.directive, row.mode) in rows or any(r.code == row.code for r in rows.values()):
                raise ValueError(f"{where}: row {row.code} repeats another")
            rows[(row.directive, row.mode)] = row
    if worlds is None:
        raise ValueError(f"{path}: no header")
    return WorldsTable(worlds, rows)


@functools.lru_cache(maxsize=None)
def worlds_table() -> WorldsTable:
    return read_worlds_table(WORLDS_TABLE)


# ---------------------------------------------------------------- scenarios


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
    mode: str  # zero | short | long | timeout
    n: int = 0


class Use(NamedTuple):
    """One line of the file, by the row of worlds.tsv it uses."""
    code: str
    line: int
    text: str  # the line as written, without its comment


@dataclasses.dataclass
class Scenario:
    name: str
    source: str = ""
    worlds: List[str] = dataclasses.field(default_factory=lambda: ["sim"])
    args: List[str] = dataclasses.field(default_factory=list)
    language: int = 0x0409
    devices: List[Device] = dataclasses.field(default_factory=list)
    ready: List[int] = dataclasses.field(default_factory=lambda: [6])
    write_reply: int = 0
    progress: List[int] = dataclasses.field(default_factory=lambda: [0])
    faults: List[Fault] = dataclasses.field(default_factory=list)
    duration: int = 0
    service: str = "missing"
    service_start_type: int = 3
    service_wait_hint: int = 0
    service_stop: str = "at-once"
    service_stop_after: int = 0
    service_controls: Optional[int] = None  # None: what the state implies
    service_start: str = "after"  # after | falls-back-after | never
    service_start_after: int = 1
    service_call_duration: int = 0
    service_faults: List[Tuple[str, int, int]] = dataclasses.field(default_factory=list)  # CALL K ERROR
    # expect-service STATE T: the service after the run (checked by the simulated machine).
    expect_service: Optional[Tuple[str, int]] = None
    expect: Optional[str] = None  # None: stdout is not compared
    # What the file asked for, line by line; a copy with changed settings keeps the file's.
    uses: List[Use] = dataclasses.field(default_factory=list)

    @property
    def target(self) -> Optional[Device]:
        return next((d for d in self.devices if d.kind == "target"), None)


def uses_where(scn: Scenario, world: str, presence: str) -> List[Use]:
    """The lines of the scenario that `world` treats so (refuse, skip, ...), in file order."""
    rows = {r.code: r for r in worlds_table().rows.values()}
    return [u for u in scn.uses if rows[u.code].presence[world] == presence]


def skips(scn: Scenario) -> List[Tuple[str, str]]:
    """(world, code) for what each named world shows only in part: the case is skipped there."""
    out = []
    for u in scn.uses:
        for world in scn.worlds:
            if u in uses_where(scn, world, "skip") and (world, u.code) not in out:
                out.append((world, u.code))
    return out


def check_worlds(scn: Scenario) -> None:
    """Refuses a scenario that uses what a world its `worlds` line names cannot present."""
    for u in scn.uses:
        for world in scn.worlds:
            if u in uses_where(scn, world, "refuse"):
                raise ScenarioError(f"{scn.source or scn.name}:{u.line}: worlds names {world}, which "
                                    f"cannot present {u.text}", u.code)


class _Bad(Exception):
    pass


class _Repeated(Exception):
    pass


def parse_number(word: str, where: str, most: int = DWORD) -> int:
    """Decimal, or hexadecimal after 0x; no sign and no octal, at most `most`."""
    if re.fullmatch(r"0[xX][0-9a-fA-F]+|[0-9]+", word):
        value = int(word, 16 if word[1:2] in ("x", "X") else 10)
        if value <= most:
            return value
    raise ScenarioError(f"{where}: not a number up to {most}: {word!r}", "bad-number")


class _Line:
    """One directive line as its handler sees it."""

    def __init__(self, words: List[str], rest: str, lines: List[str], at: int):
        self.w, self.rest = words, rest
        self.lines, self.at = lines, at  # the file's lines, and the index of the next one

    def num(self, i: int, most: int = DWORD) -> int:
        try:
            return parse_number(self.w[i], "", most)
        except (ScenarioError, IndexError):
            raise _Bad() from None

    def one(self, most: int = DWORD) -> int:
        if len(self.w) != 2:
            raise _Bad()
        return self.num(1, most)

    def states(self) -> List[int]:
        if len(self.w) < 2:
            raise _Bad()
        return [self.num(i, WORD) for i in range(1, len(self.w))]


def _one(field: str, most: int = DWORD):
    """The handler of a directive with exactly one number, up to `most`, for one setting."""
    def read(ln, scn):
        setattr(scn, field, ln.one(most))
    return read


def _start_type(line: _Line, i: int) -> int:
    value = line.num(i)
    if value not in START_TYPE_WORD:
        raise _Bad()
    return value


def _name(ln, scn):
    if not ln.rest:
        raise _Bad()
    scn.name = ln.rest


def _worlds(ln, scn):
    words = ln.w[1:]
    if not words or len(set(words)) != len(words) or any(w not in worlds_table().worlds for w in words):
        raise _Bad()
    scn.worlds = words


def _args(ln, scn):
    scn.args = ln.w[1:]


def _device(ln, scn):
    if len(ln.w) < 3:
        raise _Bad()
    n, kind = ln.num(1, 255), ln.w[2]
    if kind == "ids":
        filled = len(ln.w) == 7 and ln.w[5] == "fill"
        if len(ln.w) != 5 and not filled:
            raise _Bad()
        device = Device(n, kind, ln.num(3, WORD), ln.num(4, WORD), ln.num(6, 8) if filled else None)
        mode = "fill" if filled else "ids"
    elif kind in ("target", "unopenable", "descriptor-fails"):
        if len(ln.w) != 3:
            raise _Bad()
        device, mode = Device(n, kind), kind
    else:
        raise _Bad()
    if any(d.number == n for d in scn.devices):
        raise _Repeated()
    scn.devices.append(device)
    return mode


def _ready(ln, scn):
    scn.ready = ln.states()


def _progress(ln, scn):
    scn.progress = ln.states()


def _fault(ln, scn):
    # Every pairing of an operation and a mode reads here; worlds.tsv says which pairings a
    # world can present, so a fault that cannot happen is refused rather than left quietly out.
    if len(ln.w) < 4 or ln.w[1] not in FAULT_OPS:
        raise _Bad()
    op, k, mode = ln.w[1], ln.num(2, COUNT), ln.w[3]
    if k < 1:
        raise _Bad()
    if mode in ("short", "long") and len(ln.w) == 5:
        fault = Fault(op, k, mode, ln.num(4))
    elif mode in ("zero", "timeout") and len(ln.w) == 4:
        fault = Fault(op, k, mode)
    else:
        raise _Bad()
    if any(f.op == op and f.k == k for f in scn.faults):
        raise _Repeated()
    scn.faults.append(fault)
    return f"{op} {mode}"


def _service(ln, scn):
    if len(ln.w) != 2 or ln.w[1] not in SERVICE_STATES:
        raise _Bad()
    scn.service = ln.w[1]
    return ln.w[1]


def _service_start_type(ln, scn):
    if len(ln.w) != 2:
        raise _Bad()
    scn.service_start_type = _start_type(ln, 1)


def _service_stop(ln, scn):
    if ln.w[1:2] == ["after"] and len(ln.w) == 3:
        scn.service_stop, scn.service_stop_after = "after", ln.num(2, COUNT)
    elif len(ln.w) == 2 and ln.w[1] in ("at-once", "refuse", "never"):
        scn.service_stop = ln.w[1]
    else:
        raise _Bad()
    return ln.w[1]


def _service_start(ln, scn):
    if ln.w[1:2] in (["after"], ["falls-back-after"]) and len(ln.w) == 3:
        scn.service_start, scn.service_start_after = ln.w[1], ln.num(2, COUNT)
    elif ln.w[1:] == ["never"]:
        scn.service_start = "never"
    else:
        raise _Bad()
    return ln.w[1]


def _service_fault(ln, scn):
    if len(ln.w) not in (3, 4) or ln.w[1] not in SERVICE_CALLS:
        raise _Bad()
    call, k = ln.w[1], ln.num(2, COUNT)
    error = ln.num(3) if len(ln.w) == 4 else DEFAULT_SERVICE_ERROR
    if k < 1:
        raise _Bad()
    if any(c == call and n == k for c, n, _ in scn.service_faults):
        raise _Repeated()
    scn.service_faults.append((call, k, error))


def _expect_service(ln, scn):
    if len(ln.w) != 3 or ln.w[1] not in EXPECTED_SERVICE_STATES:
        raise _Bad()
    scn.expect_service = (ln.w[1], _start_type(ln, 2))


class _Unended(Exception):
    pass


def _expect(ln, scn):
    # The body, up to a line `end`, is taken as it stands: no comments, blanks kept.
    if len(ln.w) != 1:
        raise _Bad()
    body = []
    while ln.at < len(ln.lines):
        line = ln.lines[ln.at]
        ln.at += 1
        line = line[:-1] if line.endswith("\r") else line
        if line == "end":
            scn.expect = "".join(body)
            return None
        body.append(line + "\n")
    raise _Unended()


# directive -> (may stand on several lines, handler); a handler returns the mode of worlds.tsv
# the line uses, or None for a directive without modes.
DIRECTIVES: Dict[str, Tuple[bool, Callable[[_Line, Scenario], Optional[str]]]] = {
    "name": (False, _name),
    "worlds": (False, _worlds),
    "args": (False, _args),
    "language": (False, _one("language", WORD)),
    "device": (True, _device),
    "ready": (False, _ready),
    "write-reply": (False, _one("write_reply", WORD)),
    "progress": (False, _progress),
    "fault": (True, _fault),
    "duration": (False, _one("duration")),
    "service": (False, _service),
    "service-start-type": (False, _service_start_type),
    "service-wait-hint": (False, _one("service_wait_hint")),
    "service-stop": (False, _service_stop),
    "service-controls": (False, _one("service_controls")),
    "service-start": (False, _service_start),
    "service-call-duration": (False, _one("service_call_duration")),
    "service-fault": (True, _service_fault),
    "expect-service": (False, _expect_service),
    "expect": (False, _expect),
}


def parse_scenario(text: str, name: str = "scenario", source: str = "") -> Scenario:
    """Parses the whole scenario format; unknown or repeated directives are errors.

    What the named worlds make of the scenario is left to check_worlds (load_scenario calls it)."""
    scn = Scenario(name=name, source=source)
    seen = set()
    lines = text.split("\n")
    at = 0
    while at < len(lines):
        raw = lines[at]
        at += 1
        number = at
        where = f"{source or name}:{number}"
        raw = raw[:-1] if raw.endswith("\r") else raw
        body = raw.split("#", 1)[0].strip(BLANKS)
        words = re.findall(r"[^ \t\n\v\f\r]+", body)
        if not words:
            continue
        key = words[0]
        if key not in DIRECTIVES:
            raise ScenarioError(f"{where}: unknown directive {key!r}", "unknown-directive")
        repeats, handler = DIRECTIVES[key]
        if not repeats:
            if key in seen:
                raise ScenarioError(f"{where}: {key} given twice", f"repeated-{key}")
            seen.add(key)
        line = _Line(words, body[len(key):].strip(BLANKS), lines, at)
        try:
            mode = handler(line, scn) or "-"
        except _Bad:
            raise ScenarioError(f"{where}: not a {key} line: {body}", f"bad-{key}") from None
        except _Repeated:
            raise ScenarioError(f"{where}: repeats an earlier {key} line: {body}", f"repeated-{key}") from None
        except _Unended:
            raise ScenarioError(f"{where}: expect without end", "unended-expect") from None
        at = line.at
        row = worlds_table().rows.get((key, mode))
        if row is None:
            raise ScenarioError(f"{where}: {key} {mode} has no row in worlds.tsv", "unlisted")
        scn.uses.append(Use(row.code, number, body))
    return scn


def load_scenario(path: str) -> Scenario:
    """Reads a file and refuses it when a world it names cannot present what it uses."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise ScenarioError(f"{path}: cannot be read ({e.strerror})", "unreadable") from None
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        raise ScenarioError(f"{path}: not UTF-8 text", "not-utf8") from None
    base = os.path.splitext(os.path.basename(path))[0]
    scn = parse_scenario(text, name=base, source=path)
    check_worlds(scn)
    return scn


# ---------------------------------------------------------------- the dump


def _escape(text: str) -> str:
    return text.replace("\\", "\\\\").replace("\n", "\\n").replace("\r", "\\r")


def dump(scn: Scenario) -> str:
    """What was read, one sorted `key value` line per setting, as the C++ reader prints it too."""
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
    for world, code in skips(scn):
        add("skip", world, code)
    return "".join(line + "\n" for line in sorted(lines))


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m scanfw_wine.scenario",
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
