"""The emulated driver's log (C:\\usbscan_emu.log in the prefix), read into events, and the
commands it shows named from their bytes alone, for assertions on what the program sent.
"""

import dataclasses
from typing import Dict, List, Optional


@dataclasses.dataclass
class LogEvent:
    ms: int
    kind: str
    dev: Optional[int]
    fields: Dict[str, str]
    words: List[str]
    raw: str

    def num(self, name: str) -> int:
        return int(self.fields[name], 0)


COMMAND_NAMES = {
    "20020000120002000000000000000000": "ReadyQuery",
    "20020000120008000000000000000000": "ProgressQuery",
}


def parse_log(text: str) -> List[LogEvent]:
    """Parses the driver's log: `MS EVENT [DEV] [word|name=value]...` per line."""
    events = []
    for line in text.splitlines():
        parts = line.split()
        if len(parts) < 2 or not parts[0].isdigit():
            continue
        ms, kind, rest = int(parts[0]), parts[1], parts[2:]
        dev = None
        if rest and rest[0].isdigit() and kind not in ("fault",):
            dev = int(rest[0])
            rest = rest[1:]
        fields, words = {}, []
        for w in rest:
            if "=" in w:
                k, v = w.split("=", 1)
                fields[k] = v
            else:
                words.append(w)
        events.append(LogEvent(ms, kind, dev, fields, words, line))
    return events


def command_name(hex_block: str) -> str:
    """Names a logged 16-byte command from its bytes alone (not from the driver's verdict)."""
    if hex_block in COMMAND_NAMES:
        return COMMAND_NAMES[hex_block]
    if len(hex_block) == 32 and hex_block.startswith("200200002a00080004000000"):
        return "FirmwareWrite"
    return "unknown:" + hex_block


def firmware_write_length(hex_block: str) -> int:
    return int.from_bytes(bytes.fromhex(hex_block)[12:16], "little")


def commands(events: List[LogEvent]) -> List[str]:
    return [command_name(e.words[0]) for e in events if e.kind == "cmd"]


def data_writes(events: List[LogEvent]) -> List[Dict[str, int]]:
    out = []
    for e in events:
        if e.kind == "data":
            d = {k: int(v, 0) for k, v in e.fields.items()}
            d["announced"] = int(e.fields["announced"]) if "announced" in e.fields else None
            out.append(d)
    return out


def transcript(events: List[LogEvent]) -> List[str]:
    """The conversation in order, one word per transfer, for compact assertions."""
    out = []
    for e in events:
        if e.kind == "cmd":
            out.append(command_name(e.words[0]))
        elif e.kind == "data":
            out.append(f"data:{e.fields['len']}")
        elif e.kind == "read":
            out.append(f"reply:{e.fields['state']}")
        elif e.kind == "fault":
            out.append("fault:" + ":".join(e.words))
        elif e.kind == "partial-cmd":
            out.append("partial")
    return out
