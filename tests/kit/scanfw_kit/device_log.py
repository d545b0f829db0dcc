"""The emulated driver's log (C:\\usbscan_emu.log in the prefix), read into events, and the
commands it shows named from their bytes alone, for assertions on what the program sent. The
umockdev emulator writes its log in the same shape, so both suites share the checks at the end.
"""

import dataclasses
import os
import zlib
from typing import Dict, List, Optional

from . import protocol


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
    protocol.READY_QUERY.hex(): "ReadyQuery",
    protocol.PROGRESS_QUERY.hex(): "ProgressQuery",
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
    if (len(hex_block) == 2 * protocol.SCANNER_COMMAND_LENGTH
            and hex_block.startswith(protocol.FIRMWARE_WRITE_HEAD.hex())):
        return "FirmwareWrite"
    return "unknown:" + hex_block


def firmware_write_length(hex_block: str) -> int:
    at = protocol.SCANNER_LENGTH_OFFSET
    return int.from_bytes(bytes.fromhex(hex_block)[at:at + 4], "little")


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


# Checks of the device's view that both suites make. Each takes a run's result (its `events` and
# the kept data write at `data_path`), the case, and the suite's context (the `image` embedded in
# the program), and returns what is wrong.

READY, FW, PROGRESS = "ReadyQuery", "FirmwareWrite", "ProgressQuery"


# In a scenario's expect-device words: the whole image, as the world sends it.
IMAGE = "data:image"


def as_shown(words: List[str], pieces: List[int]) -> List[str]:
    """An expected transcript (a scenario's expect-device words) as a world's log shows it: the
    image as that world's data writes, PIECES their lengths. Every other word is the scanner
    model's own, which every world logs alike."""
    out = []
    for w in words:
        if w == IMAGE:
            out += [f"data:{n}" for n in pieces]
        else:
            out.append(w)
    return out


def transcript_problems(events: List[LogEvent], expected: List[str]) -> List[str]:
    got = transcript(events)
    return [] if got == expected else [f"device transcript\n      got      {got}\n      expected {expected}"]


def pauses(res, case, ctx):
    """The 1000 ms pause after each busy reply and the 6000 ms after the image, slept for real
    (at least that long)."""
    out = []
    cmds = [(e.ms, command_name(e.words[0])) for e in res.events if e.kind == "cmd"]
    readies = [ms for ms, name in cmds if name == READY]
    for a, b in zip(readies, readies[1:]):
        if b - a < 990:
            out.append(f"ReadyQueries {b - a} ms apart, expected at least 1000")
    data = [e.ms for e in res.events if e.kind == "data"]
    progress = [ms for ms, name in cmds if name == PROGRESS]
    if data and progress and progress[0] - data[0] < 5990:
        out.append(f"first ProgressQuery {progress[0] - data[0]} ms after the image, expected 6000")
    # No upper bound on real time: a loaded machine may stretch any gap. That the burn's poll
    # asks again at once is asserted on the simulated machine, whose log of calls shows the
    # 6000 ms pause as the only Sleep after the image.
    return out


def data_is_the_image(res, case, ctx):
    """The device kept the data write's bytes: they are the image, byte for byte."""
    if not res.data_path or not os.path.exists(res.data_path):
        return ["the device kept no data write"]
    with open(res.data_path, "rb") as f:
        data = f.read()
    if data != ctx.image:
        at = next((i for i, (a, b) in enumerate(zip(data, ctx.image)) if a != b), min(len(data), len(ctx.image)))
        return [f"the data write ({len(data)} bytes) differs from the image ({len(ctx.image)} bytes) at byte {at}"]
    return []


def device_view_problems(events, target, image):
    """The conversation went to the target alone; the image's bytes arrived as built."""
    out = []
    talk = [e for e in events if e.kind in ("cmd", "read", "data", "partial-cmd")]
    strays = sorted({e.dev for e in talk if e.dev != target})
    if strays:
        out.append(f"transfers to devices {strays}, the target is {target}")
    for e in events:
        if e.kind == "cmd" and command_name(e.words[0]) == FW:
            if firmware_write_length(e.words[0]) != len(image):
                out.append(f"FirmwareWrite announces {firmware_write_length(e.words[0])} bytes, "
                           f"the image has {len(image)}")
    for d in data_writes(events):
        # A log that sends the image in pieces (the umockdev world's) gives each piece's offset.
        at = d.get("offset", 0)
        part = image[at:at + d["len"]]
        if at + d["len"] > len(image) or d["crc"] != zlib.crc32(part):
            out.append(f"data write of {d['len']} bytes at {at}, CRC-32 {d['crc']:08x}: not the "
                       f"image's bytes there (CRC-32 {zlib.crc32(part):08x})")
        if d["announced"] != len(image):
            out.append(f"data write announced as {d['announced']}, the image has {len(image)}")
    return out


def nothing_opened(res, case, ctx):
    opened = [e.raw for e in res.events if e.kind == "open"]
    return [f"opened: {opened}"] if opened else []
