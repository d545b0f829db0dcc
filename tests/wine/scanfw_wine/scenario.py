"""The scenario file format, read into a Scenario: one file describes one whole run of the
updater (tests/scenarios/FORMAT.md).

Python 3 standard library only.
"""

import dataclasses
import os
from typing import List, Optional, Tuple

START_TYPE_WORD = {2: "auto", 3: "demand", 4: "disabled"}


class ScenarioError(ValueError):
    """A scenario file that breaks the format, or asks Wine for what it cannot present."""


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
    mode: str  # zero | short | timeout
    n: int = 0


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
    # Settings only the simulated service manager presents (service-controls, service-start,
    # service-call-duration, service-fault), kept as written so a case can say why it is skipped.
    service_sim_only: List[str] = dataclasses.field(default_factory=list)
    # expect-service STATE T: the service after the run (checked by the simulated machine).
    expect_service: Optional[Tuple[str, int]] = None
    expect: Optional[str] = None  # None: stdout is not compared

    @property
    def target(self) -> Optional[Device]:
        return next((d for d in self.devices if d.kind == "target"), None)


def parse_number(word: str, where: str) -> int:
    try:
        if word.lower().startswith("0x"):
            return int(word[2:], 16)
        if not word.isdigit():
            raise ValueError
        return int(word, 10)
    except ValueError:
        raise ScenarioError(f"{where}: not a number: {word!r}") from None


def parse_scenario(text: str, name: str = "scenario", source: str = "") -> Scenario:
    """Parses the whole scenario format; unknown or repeated directives are errors."""
    scn = Scenario(name=name, source=source)
    seen = set()
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        raw = lines[i].rstrip("\r")
        i += 1
        where = f"{source or name}:{i}"
        words = raw.split("#", 1)[0].split()
        if not words:
            continue
        key, rest = words[0], words[1:]

        def num(w):
            return parse_number(w, where)

        def need(count):
            if len(rest) != count:
                raise ScenarioError(f"{where}: {key} takes {count} word(s)")

        if key != "device" and key != "fault":
            if key in seen:
                raise ScenarioError(f"{where}: {key} given twice")
            seen.add(key)

        if key == "name":
            if not rest:
                raise ScenarioError(f"{where}: name needs a text")
            scn.name = raw.split("#", 1)[0].split(None, 1)[1].strip()
        elif key == "worlds":
            if not rest or any(w not in ("sim", "wine") for w in rest):
                raise ScenarioError(f"{where}: worlds takes sim and/or wine")
            scn.worlds = rest
        elif key == "args":
            scn.args = rest
        elif key == "language":
            need(1)
            scn.language = num(rest[0])
        elif key == "device":
            if len(rest) < 2:
                raise ScenarioError(f"{where}: device N KIND")
            n, kind = num(rest[0]), rest[1]
            if not 0 <= n <= 255:
                raise ScenarioError(f"{where}: device number {n} outside 0..255")
            if any(d.number == n for d in scn.devices):
                raise ScenarioError(f"{where}: device {n} given twice")
            if kind == "ids":
                if len(rest) == 6 and rest[4] == "fill":
                    fill = num(rest[5])
                    if fill > 8:
                        raise ScenarioError(f"{where}: fill counts 0 to 8 bytes")
                elif len(rest) == 4:
                    fill = None
                else:
                    raise ScenarioError(f"{where}: device N ids VID PID [fill K]")
                scn.devices.append(Device(n, kind, num(rest[2]), num(rest[3]), fill))
            elif kind in ("target", "unopenable", "descriptor-fails"):
                if len(rest) != 2:
                    raise ScenarioError(f"{where}: device N {kind} takes nothing more")
                scn.devices.append(Device(n, kind))
            else:
                raise ScenarioError(f"{where}: unknown device kind {kind!r}")
        elif key in ("ready", "progress"):
            if not rest:
                raise ScenarioError(f"{where}: {key} needs at least one state")
            setattr(scn, key, [num(w) for w in rest])
        elif key == "write-reply":
            need(1)
            scn.write_reply = num(rest[0])
        elif key == "fault":
            if len(rest) < 3:
                raise ScenarioError(f"{where}: fault OP K MODE [N]")
            op, k, mode = rest[0], num(rest[1]), rest[2]
            if op not in ("write", "read", "wait", "overlapped"):
                raise ScenarioError(f"{where}: unknown fault operation {op!r}")
            if k < 1:
                raise ScenarioError(f"{where}: K counts from 1")
            if mode in ("short", "long"):
                if len(rest) != 4:
                    raise ScenarioError(f"{where}: fault ... {mode} N")
                fault = Fault(op, k, mode, num(rest[3]))
            elif mode in ("zero", "timeout"):
                if len(rest) != 3:
                    raise ScenarioError(f"{where}: fault ... {mode} takes nothing more")
                fault = Fault(op, k, mode)
            else:
                raise ScenarioError(f"{where}: unknown fault mode {mode!r}")
            if any(f.op == op and f.k == k for f in scn.faults):
                raise ScenarioError(f"{where}: two faults on {op} {k}")
            scn.faults.append(fault)
        elif key == "duration":
            need(1)
            scn.duration = num(rest[0])
        elif key == "service":
            need(1)
            if rest[0] not in ("running", "stopped", "paused", "missing", "no-rights"):
                raise ScenarioError(f"{where}: unknown service state {rest[0]!r}")
            scn.service = rest[0]
        elif key == "service-start-type":
            need(1)
            scn.service_start_type = num(rest[0])
            if scn.service_start_type not in START_TYPE_WORD:
                raise ScenarioError(f"{where}: start type is 2, 3 or 4")
        elif key == "service-wait-hint":
            need(1)
            scn.service_wait_hint = num(rest[0])
        elif key == "service-stop":
            if rest[:1] == ["after"] and len(rest) == 2:
                scn.service_stop, scn.service_stop_after = "after", num(rest[1])
            elif len(rest) == 1 and rest[0] in ("at-once", "refuse", "never"):
                scn.service_stop = rest[0]
            else:
                raise ScenarioError(f"{where}: service-stop at-once|after N|refuse|never")
        elif key in ("service-controls", "service-call-duration"):
            need(1)
            num(rest[0])
            scn.service_sim_only.append(key)
        elif key == "service-start":
            if rest[:1] in (["after"], ["falls-back-after"]) and len(rest) == 2:
                num(rest[1])
            elif rest != ["never"]:
                raise ScenarioError(f"{where}: service-start after N|falls-back-after N|never")
            scn.service_sim_only.append(key)
        elif key == "service-fault":
            if len(rest) not in (2, 3):
                raise ScenarioError(f"{where}: service-fault CALL K [ERROR]")
            for w in rest[1:]:
                num(w)
            scn.service_sim_only.append(key)
        elif key == "expect-service":
            need(2)
            if rest[0] not in ("stopped", "start-pending", "stop-pending", "running", "paused"):
                raise ScenarioError(f"{where}: unknown service state {rest[0]!r}")
            scn.expect_service = (rest[0], num(rest[1]))
        elif key == "expect":
            need(0)
            body = []
            while True:
                if i >= len(lines):
                    raise ScenarioError(f"{where}: expect without end")
                line = lines[i].rstrip("\r")
                i += 1
                if line == "end":
                    break
                body.append(line + "\n")
            scn.expect = "".join(body)
        else:
            raise ScenarioError(f"{where}: unknown directive {key!r}")
    return scn


def load_scenario(path: str) -> Scenario:
    with open(path, encoding="utf-8") as f:
        text = f.read()
    base = os.path.splitext(os.path.basename(path))[0]
    return parse_scenario(text, name=base, source=path)
