"""The round trip from a world's run back to a scenario file, and the replay of the captures in
tests/captures.

A case's run in a world leaves its console text and its device log in the build tree. Here the
log becomes captures as the real tools of that world write them (`scanfw_kit.capture`: USBPcap
under Windows, usbmon on Linux), the converter (`scanfw-capture`, tools/capture, its path in
the environment variable SCANFW_CAPTURE) reads each back with the console text, and the
scenario it writes must
- be the same file from every link type of the world that carries the same (`uncarried_in`);
- mean what the original file meant on every directive a capture can carry (the converter's
  table, tools/capture/directives.tsv), as the reader's canonical dumps show it (`meaning`);
- hold, in its expect-device block, what the scanner's log showed of the run;
- pass in the same worlds once what a capture cannot give back (the service, the other devices,
  the waits, the arguments, ...) is carried over from the original (`carried_over`).
The suite that ran the original runs that file as a case of its own.

A run in which the program never talks to a scanner (no scanner, or none recognised) leaves
nothing of an update in a capture: the converter must refuse it, writing nothing.

Python 3 standard library, and the kit.
"""

import dataclasses
import difflib
import glob
import os
import subprocess
from typing import Dict, FrozenSet, List, Optional, Sequence, Set, Tuple

from . import protocol
from . import scenario as sc
from .device_log import LogEvent, command_name, parse_log, transcript

CONVERTER_VARIABLE = "SCANFW_CAPTURE"
SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
WORLDS_TABLE = os.path.join("tests", "scenarios", "worlds.tsv")
CAPTURE_TABLE = os.path.join("tools", "capture", "directives.tsv")
CAPTURES = os.path.join("tests", "captures")

# The link types a real tool writes in each world: USBPcap under Windows, usbmon's two on Linux.
# The simulated machine is a Windows, but a capture costs nothing there, so it writes all three.
LINKTYPES = {"sim": (249, 220, 189), "wine": (249,), "linux": (220, 189)}
CAPTURE_FORMAT = {249: "pcapng", 220: "pcap", 189: "pcap"}

# How much of each packet the captures of most cases keep: the commands and replies whole, the
# image cut, as a real tool's default cuts it. The files named in WHOLE_IMAGE keep every byte in
# their usbmon captures, so the converter's comparison with the image is whole there.
SNAPLEN = 4096
WHOLE_IMAGE = {"clean_update"}
# libpcap reads at most 256 KiB of a usbmon packet (usbmon itself hands tcpdump -s 0 no more
# than 245,760 bytes of an URB's data): a whole image goes in URBs of the size libusb submits a
# large transfer in. Only usbmon can hold it whole.
WHOLE_URB_BYTES = 16384
LIBPCAP_USBMON_MOST = 262144
WHOLE_LINKTYPES = (220, 189)

# What a link type, or a world, cannot give back although the converter's table says a capture
# can: USBPcap's completion of an OUT transfer says nothing of the length moved, so a short
# write shows as a whole one (and the transcript with it); the simulated machine's wait fails as
# a call of the program's, the transfer itself having ended on the bus.
UNCARRIED_IN_LINKTYPE = {249: frozenset({"write-short"})}
UNCARRIED_IN_WORLD = {"sim": frozenset({"wait-timeout"})}

# The directives of which a file may hold more than one line; every other one is one line.
MANY = {"device", "fault", "service-fault"}
# What the converter writes from the console text it is given, not from the capture: compared
# as well, since the round trip gives it the console text the world printed.
FROM_CONSOLE = {"expect", "language"}
BLOCKS = {"expect", "expect-device", "expect-stderr"}
IMAGE_WORD = "data:image"


class RoundTripError(RuntimeError):
    """The equipment for the round trip is missing (converter, tables)."""


def converter() -> str:
    path = os.environ.get(CONVERTER_VARIABLE, "")
    if not path or not os.access(path, os.X_OK):
        raise RoundTripError(f"{CONVERTER_VARIABLE}={path!r}: the converter is not there; "
                             "ctest sets it for its tests, build the tree first")
    return path


# ------------------------------------------------------------------ what a capture carries


def _rows(path: str) -> List[List[str]]:
    with open(path, encoding="utf-8") as f:
        rows = [line.rstrip("\n").split("\t") for line in f if line.strip() and not line.startswith("#")]
    return [r for r in rows if r[0] != "directive"]  # the header


def capturable_codes(source: str = SOURCE) -> Dict[str, bool]:
    """Each code of worlds.tsv (one row per directive and mode), True when a capture can give it
    back. The two tables must name the same rows: a new directive is decided on, not forgotten."""
    codes = {(r[0], r[1]): r[2] for r in _rows(os.path.join(source, WORLDS_TABLE))}
    said = {}
    for r in _rows(os.path.join(source, CAPTURE_TABLE)):
        if len(r) < 3 or r[2].split(":")[0].strip() not in ("yes", "no"):
            raise RoundTripError(f"{CAPTURE_TABLE}: row {r}: the third cell is yes or no")
        said[(r[0], r[1])] = r[2].split(":")[0].strip() == "yes"
    missing, unknown = sorted(set(codes) - set(said)), sorted(set(said) - set(codes))
    if missing or unknown:
        raise RoundTripError(f"{CAPTURE_TABLE} and {WORLDS_TABLE} disagree: rows missing "
                             f"{missing}, rows of no directive {unknown}")
    return {codes[k]: v for k, v in said.items()}


def _modes(source: str) -> Dict[Tuple[str, str], str]:
    return {(r[0], r[1]): r[2] for r in _rows(os.path.join(source, WORLDS_TABLE))}


def dump_line_code(key: str, words: Sequence[str], modes: Dict[Tuple[str, str], str]) -> str:
    """The worlds.tsv code of one line of the reader's dump (`key value...`)."""
    if key == "device":
        mode = "fill" if "fill" in words else words[1]
    elif key == "fault":
        mode = f"{words[0]} {words[2]}"
    elif any(d == key and m != "-" for d, m in modes):
        mode = words[0]
    else:
        mode = "-"
    if (key, mode) not in modes:
        raise RoundTripError(f"dump line {key} {' '.join(words)}: no row ({key}, {mode}) in {WORLDS_TABLE}")
    return modes[(key, mode)]


# ------------------------------------------------------------------ what the run showed


@dataclasses.dataclass
class Seen:
    """How many replies of each kind came back with their state in them: the replies a capture
    shows the state of. A state the plan held for a query whose reply never came, or came cut
    before its state, is in no capture."""
    ready: int = 0
    write_reply: int = 0
    progress: int = 0


STATE_END = protocol.SCANNER_STATE_OFFSET + 2


def seen_in(events: List[LogEvent]) -> Seen:
    seen = Seen()
    last = None
    for e in events:
        if e.kind == "cmd":
            last = command_name(e.words[0])
        elif e.kind == "read" and int(e.fields.get("len", "0")) >= STATE_END:
            if last == "ReadyQuery":
                seen.ready += 1
            elif last == "FirmwareWrite":
                seen.write_reply += 1
            elif last == "ProgressQuery":
                seen.progress += 1
    return seen


def as_scenario_words(words: List[str], image_length: int) -> List[str]:
    """A log's transcript in a scenario's words: consecutive data writes that are the whole
    image together (one write, or the pieces) become `data:image`."""
    out: List[str] = []
    i = 0
    while i < len(words):
        j, total = i, 0
        while j < len(words) and words[j].startswith("data:") and words[j] != IMAGE_WORD:
            total += int(words[j][5:])
            j += 1
        if j > i and total == image_length:
            out.append(IMAGE_WORD)
            i = j
        elif j > i:
            out += words[i:j]
            i = j
        else:
            out.append(words[i])
            i += 1
    return out


def _first(values: List[str], n: int) -> List[str]:
    """The first N states of a plan's list, whose last repeats."""
    return [values[min(i, len(values) - 1)] for i in range(n)]


def meaning(dump: str, capturable: Dict[str, bool], seen: Seen, source: str = SOURCE) -> List[str]:
    """A canonical dump cut down to what a capture can carry (and what the converter takes from
    the console text), as it shows it: the target once and without its number (the Windows
    device name's, or the bus address: no USB trace), the language as the row it chooses (the
    console shows nothing more), each state list as far as its replies were seen, the write
    reply only when it was."""
    modes = _modes(source)
    out = []
    for line in dump.splitlines():
        key, _, value = line.partition(" ")
        words = value.split()
        if key == "skip" or not (capturable[dump_line_code(key, words, modes)] or key in FROM_CONSOLE):
            continue
        if key == "device":
            line = f"device {' '.join(words[1:])}"
            if line in out:  # two devices of the target's ids: a scanner, whichever opens first
                continue
        elif key == "language":
            line = "language " + ("0x0404" if int(words[0]) == 0x0404 else "English")
        elif key in ("ready", "progress"):
            n = getattr(seen, key)
            if not n:
                continue
            line = f"{key} {' '.join(_first(words, n))} (the first {n})"
        elif key == "write-reply" and not seen.write_reply:
            continue
        out.append(line)
    return out


def dump_of(path: str) -> str:
    proc = subprocess.run([sc.reader(), path], capture_output=True)
    if proc.returncode != 0:
        raise RoundTripError(f"{sc.reader()} {path}: exit {proc.returncode}: {proc.stderr.decode(errors='replace')}")
    return proc.stdout.decode("utf-8")


def meaning_problems(original: str, converted: str, capturable: Dict[str, bool], seen: Seen,
                     source: str = SOURCE) -> List[str]:
    """Where the converted file's dump means other than the original's, on what a capture
    carries. An original without expect-device leaves the transcript open: the converted one's
    is checked against the log instead (transcript_problems)."""
    a = meaning(original, capturable, seen, source)
    b = meaning(converted, capturable, seen, source)
    if not any(line.startswith("expect-device") for line in a):
        b = [line for line in b if not line.startswith("expect-device")]
    if a == b:
        return []
    return ["the converted file means otherwise on what a capture carries:\n"
            + "\n".join(difflib.unified_diff(a, b, "original", "converted", lineterm="", n=0))]


def transcript_problems(converted: sc.Scenario, events: List[LogEvent], image_length: int) -> List[str]:
    want = as_scenario_words(transcript(events), image_length)
    if converted.expect_device != want:
        return [f"the converted expect-device is not the run's transcript:\n"
                f"  converted {converted.expect_device}\n  the log   {want}"]
    return []


# ------------------------------------------------------------------ carrying over


def _block(lines: List[str], start: int) -> List[str]:
    """A block's lines from its opening line (1-based START) to its `end`, both kept."""
    out = []
    for line in lines[start - 1:]:
        out.append(line)
        if line.strip() == "end" and len(out) > 1:
            break
    return out


def _use_lines(text_lines: List[str], use: sc.Use) -> List[str]:
    return _block(text_lines, use.line) if use.text.split()[0] in BLOCKS else [use.text]


def carried_over(original: sc.Scenario, original_text: str, converted_text: str,
                 capturable: Dict[str, bool], uncarried: Set[str] = frozenset()) -> str:
    """The converted file with what a capture cannot give back taken from the original: each of
    the original's lines whose row the table says no to, unless the converter wrote that
    directive from what it was given (the name, the worlds, the console text) where only one
    line may stand; and each of its lines of the UNCARRIED codes (what this capture could not
    show, though others can), the converter's lines of those codes left out. The devices all
    come from the original, in place of the converter's: a capture shows the scanner, never which
    device name or address the world gave it, nor the devices discovery passed over."""
    converted = sc.parse_scenario(converted_text, name="converted")

    def directive(u):
        return u.text.split()[0]

    conv_lines = converted_text.splitlines()
    drop = set()
    for u in converted.uses:
        if directive(u) == "device" or u.code in uncarried:
            drop.update(range(u.line, u.line + len(_use_lines(conv_lines, u))))
    written = {directive(u) for u in converted.uses if u.line not in drop}
    carry = [u for u in original.uses if directive(u) == "device" or u.code in uncarried or (
        not capturable[u.code] and (directive(u) in MANY or directive(u) not in written))]
    orig_lines = original_text.splitlines()
    out = [line for i, line in enumerate(conv_lines, 1) if i not in drop]
    if carry:
        out.append(f"# carried over from {os.path.basename(original.source)}: what a capture cannot give back")
        for u in carry:
            out += _use_lines(orig_lines, u)
    return "".join(line + "\n" for line in out)


# ------------------------------------------------------------------ the converter


@dataclasses.dataclass
class Conversion:
    status: int  # 0 written, 1 refused, 2 usage
    report: List[str]  # its lines on standard error
    text: Optional[str]  # the file written, None when nothing was
    command: List[str]


def convert(capture: str, out: str, console: Optional[str] = None, image: Optional[str] = None,
            name: Optional[str] = None, worlds: Optional[List[str]] = None,
            ids: Optional[Tuple[int, int]] = None, run: Optional[int] = None) -> Conversion:
    if os.path.exists(out):
        os.remove(out)
    cmd = [converter()]
    if ids:
        cmd += ["--ids", f"{ids[0]:04x}:{ids[1]:04x}"]
    if run:
        cmd += ["--run", str(run)]
    if console:
        cmd += ["--console", console]
    if image:
        cmd += ["--image", image]
    if name:
        cmd += ["--name", name]
    if worlds:
        cmd += ["--worlds", *worlds]
    cmd += ["-o", out, capture]
    proc = subprocess.run(cmd, capture_output=True, stdin=subprocess.DEVNULL)
    text = None
    if os.path.exists(out):
        with open(out, encoding="utf-8") as f:
            text = f.read()
    return Conversion(proc.returncode, proc.stderr.decode("utf-8", "replace").splitlines(), text, cmd)


def conversion_problems(c: Conversion) -> List[str]:
    """The converter's own contract: written with exit 0, or refused with exit 1 in one line and
    nothing written."""
    if c.status == 0 and c.text is not None:
        return []
    if c.status == 1 and c.text is None and len(c.report) == 1 and c.report[0].startswith("scanfw-capture: "):
        return []
    return [f"{' '.join(c.command)}: exit {c.status}, {'a file' if c.text is not None else 'nothing'} "
            f"written, standard error {c.report}"]


# ------------------------------------------------------------------ one case


@dataclasses.dataclass
class Trip:
    problems: List[str]
    scenario: Optional[str] = None  # the file to run in the world, when there is one
    refused: Optional[str] = None  # the converter's line, for a run without an update


def round_trip(original_path: str, world: str, log_path: str, console_path: str, image_path: str,
               work: str, source: str = SOURCE,
               capturable: Optional[Dict[str, bool]] = None) -> Trip:
    """One case of WORLD, run from ORIGINAL_PATH, with its log and console text: its captures
    in WORK, converted (the scanner found by its conversation, as in a capture of a busy hub),
    compared, and the file to run written to WORK/NAME.scn."""
    from .capture import write_capture  # the capture writer (scanfw_kit.capture)
    capturable = capturable if capturable is not None else capturable_codes(source)
    key = os.path.splitext(os.path.basename(original_path))[0]
    with open(original_path, encoding="utf-8") as f:
        original_text = f.read()
    original = sc.parse_scenario(original_text, source=original_path)
    with open(log_path, encoding="utf-8", errors="replace") as f:
        events = parse_log(f.read())
    with open(image_path, "rb") as f:
        image = f.read()
    os.makedirs(work, exist_ok=True)
    problems: List[str] = []
    conversions = []
    whole = key in WHOLE_IMAGE
    for linktype in LINKTYPES[world]:
        fmt = CAPTURE_FORMAT[linktype]
        capture = os.path.join(work, f"{key}.{linktype}.{fmt}")
        # Whole: each of the image's URBs kept whole, on usbmon; USBPcap gives the image one
        # packet, longer than libpcap reads, so its captures hold part of the image there too.
        whole_here = whole and linktype in WHOLE_LINKTYPES
        write_capture(capture, events, image, linktype=linktype, fmt=fmt,
                      snaplen=LIBPCAP_USBMON_MOST if whole_here else SNAPLEN,
                      urb_bytes=WHOLE_URB_BYTES if whole_here else None)
        c = convert(capture, os.path.join(work, f"{key}.{linktype}.converted.scn"), console=console_path,
                    image=image_path, name=original.name, worlds=original.worlds)
        problems += conversion_problems(c)
        conversions.append((linktype, c))
    if problems:
        return Trip(problems)
    if original.target is None:
        written = [lt for lt, c in conversions if c.status == 0]
        if written:
            return Trip([f"a run that never talked to a scanner was converted (link types {written})"])
        return Trip([], refused=conversions[0][1].report[0])
    refused = [(lt, c.report) for lt, c in conversions if c.status != 0]
    if refused:
        return Trip([f"the capture of link type {lt} was refused: {r}" for lt, r in refused])
    sent_image = any(e.kind == "data" for e in events)
    seen = seen_in(events)
    original_dump = dump_of(original_path)
    # Link types that carry the same give the same file; each means what the original meant on
    # what it carries. The file that runs is the one that carries most.
    by_uncarried: Dict[FrozenSet[str], Tuple[int, Conversion]] = {}
    for linktype, c in conversions:
        uncarried = uncarried_in(world, linktype, original)
        first = by_uncarried.setdefault(uncarried, (linktype, c))
        if c.text != first[1].text:
            problems.append(f"link types {first[0]} and {linktype} give different files:\n" + "\n".join(
                difflib.unified_diff(first[1].text.splitlines(), c.text.splitlines(), str(first[0]),
                                     str(linktype), lineterm="")))
        problems += image_report_problems(c.report, whole=whole and linktype in WHOLE_LINKTYPES and sent_image)
        converted_path = os.path.join(work, f"{key}.{linktype}.converted.scn")
        carried = {code: capturable[code] and code not in uncarried for code in capturable}
        problems += [f"link type {linktype}: {p}" for p in meaning_problems(
            original_dump, dump_of(converted_path), carried, seen, source)]
        if "expect-device" not in uncarried:
            problems += [f"link type {linktype}: {p}" for p in transcript_problems(
                sc.load_scenario(converted_path), events, len(image))]
    uncarried = min(by_uncarried, key=len)
    out_path = os.path.join(work, f"{key}.scn")
    with open(out_path, "w", encoding="utf-8") as f:
        f.write(carried_over(original, original_text, by_uncarried[uncarried][1].text, capturable, uncarried))
    return Trip(problems, scenario=out_path)


def uncarried_in(world: str, linktype: int, original: sc.Scenario) -> FrozenSet[str]:
    """The codes a capture of LINKTYPE written from a run of WORLD cannot give back, though the
    table says a capture can: the link type's and the world's own, of those the original uses;
    with a link type's own, the transcript too, which shows that transfer otherwise."""
    used = {u.code for u in original.uses}
    own = UNCARRIED_IN_LINKTYPE.get(linktype, frozenset()) & used
    return frozenset(own | (UNCARRIED_IN_WORLD.get(world, frozenset()) & used)
                     | ({"expect-device"} if own else set()))


def image_report_problems(report: List[str], whole: bool) -> List[str]:
    """With --image, the converter says the check was whole only when every byte was held."""
    said_whole = any("whole" in line for line in report)
    if said_whole != whole:
        return [f"the converter's report {'does not say' if whole else 'says'} the image "
                f"check was whole: {report}"]
    return []


# ------------------------------------------------------------------ tests/captures


# Who wrote a capture: the equipment's capture writer, a real tool on a real scanner, or a real
# tool (tcpdump) on the real kernel of the kernel world, its scanner the model as a gadget.
ORIGINS = ("equipment", "real", "kernel")


@dataclasses.dataclass
class Recorded:
    """A capture in tests/captures and the files beside it."""
    key: str
    capture: str
    console: str
    stderr: Optional[str]  # the Linux program's standard error of the run, when it wrote any
    origin: str  # origin.tsv: equipment (the capture writer's) or real (a real tool's)


def origins(folder: str) -> Dict[str, str]:
    path = os.path.join(folder, "origin.tsv")
    if not os.path.exists(path):
        return {}
    return {r[0]: r[1] for r in _rows(path) if r[0] != "capture" and len(r) > 1}


def recorded_captures(source: str = SOURCE) -> Tuple[List[Recorded], List[str]]:
    """Every capture of tests/captures with its console text; and what is wrong with the folder
    (a capture without its console text or its row in origin.tsv, a console text without its
    capture)."""
    folder = os.path.join(source, CAPTURES)
    found, problems = [], []
    origin = origins(folder)
    captures = sorted(glob.glob(os.path.join(folder, "*.pcap")) + glob.glob(os.path.join(folder, "*.pcapng")))
    keys = set()
    for path in captures:
        key = os.path.splitext(os.path.basename(path))[0]
        keys.add(key)
        console = os.path.join(folder, key + ".console")
        stderr = os.path.join(folder, key + ".stderr")
        if not os.path.exists(console):
            problems.append(f"{path}: no console text beside it ({key}.console)")
            continue
        if origin.get(key) not in ORIGINS:
            problems.append(f"{path}: origin.tsv says not who wrote it ({' or '.join(ORIGINS)})")
            continue
        found.append(Recorded(key, path, console, stderr if os.path.exists(stderr) else None, origin[key]))
    for path in glob.glob(os.path.join(folder, "*.console")):
        if os.path.splitext(os.path.basename(path))[0] not in keys:
            problems.append(f"{path}: no capture beside it")
    return found, problems


def replay_file(rec: Recorded, work: str) -> Tuple[Optional[str], List[str]]:
    """A recorded capture converted, with its standard error as the file's expect-stderr: the
    scenario file every world replays, in WORK/NAME.scn."""
    os.makedirs(work, exist_ok=True)
    out = os.path.join(work, rec.key + ".scn")
    c = convert(rec.capture, out, console=rec.console, name=f"recorded capture {rec.key}")
    problems = conversion_problems(c)
    if c.status != 0:
        return None, problems or [f"{rec.capture}: refused: {c.report}"]
    if rec.stderr:
        with open(rec.stderr, encoding="utf-8") as f:
            text = f.read()
        with open(out, "a", encoding="utf-8") as f:
            f.write(f"# {os.path.basename(rec.stderr)}: the Linux program's standard error\n"
                    f"expect-stderr\n{text}{'' if text.endswith(chr(10)) else chr(10)}end\n")
    return out, problems



def replayed_captures(work: str, source: str = SOURCE) -> Tuple[List[Tuple[str, Optional[str], List[str]]], List[str]]:
    """Every capture of tests/captures converted into WORK, as (its key, the scenario file or None,
    what went wrong), and what is wrong with the folder: each world makes its cases of these."""
    found, folder_problems = recorded_captures(source)
    replayed = []
    for rec in found:
        path, problems = replay_file(rec, work)
        replayed.append((rec.key, path, problems))
    return replayed, folder_problems