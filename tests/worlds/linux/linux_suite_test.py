"""The Linux program against emulated USB devices (umockdev), through the real libusb.

Runs, several at once:
- every scenario file of tests/scenarios that this world can present, stdout compared byte for
  byte with the file's `expect` block (UTF-8, LF: the program's bytes under zh_TW.UTF-8 and
  en_US.UTF-8), stderr with its `expect-stderr` block (none: empty); the others are skipped
  with the reason;
- on every case, the device's view as the Wine suite checks it: the conversation with the
  target alone, each FirmwareWrite announcing the image's length, each data write the image's
  first bytes by CRC-32, the file's `expect-device` transcript as this world shows it (the
  image in pieces), and more on named files (the real pauses, the bytes);
  and what only this world shows: the interface claimed and released again;
- this world's own cases: two scanners on one bus, a vendor interface that is not the first, or
  whose bulk pair is on alternate setting 1, a stall on the image, on one of its later pieces and
  on a command, a reply never given (the program's own bound, waited out once, and no second
  wait after it);
- what only Linux has: the kernel's usbfs budget below the image (the pieces fit) and below a
  piece, no permission, an interface held by another program, a kernel driver bound, the claim
  refused after its detach, a refused alternate setting, SIGINT, SIGQUIT, SIGTERM and SIGHUP in
  the ready wait, SIGTERM during a reply and during the image (the give-back told of the
  transfer's end), SIGHUP under nohup, a transfer asked for after the give-back (the USB library
  alone, --give-back-probe), the program under valgrind, standard output closed early, full, or
  failing one write with EIO, and a short write on standard output and standard error.

With --round-trip, each scenario file's case that passes is walked back through a capture
(scanfw_kit.round_trip: its log written as usbmon captures, link types 220 and 189, converted with
its console text) and the file that gives runs as a case of its own, `round_trip.NAME`, right
after it in the same worker; and every capture of tests/captures, converted, runs as
`capture:NAME`.

Each case's stdout, stderr and device log stay in WORK/NAME/ (the round trip's captures and
files in WORK/round-trip/). Ends with `N passed, M failed, K skipped`; exit code 1 on any
failure.
"""
import argparse
import concurrent.futures
import dataclasses
import difflib
import fcntl
import glob
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import time
from typing import Callable, List, Optional

sys.dont_write_bytecode = True
from scanfw_kit.umockdev import world
from scanfw_kit import round_trip as rt
# The device's view is checked as the Wine suite checks it, with the same checks.
from scanfw_kit.device_log import (FW, IMAGE, PROGRESS, READY, as_shown, data_is_the_image,
                                    device_view_problems, nothing_opened, pauses, transcript_problems)


@dataclasses.dataclass
class Context:
    emulator: str
    scanfw: str
    image: bytes
    work: str
    reply_bound_ms: int
    piece: int  # the image's piece, for the emulator's 512-byte packets
    fail_write_once: Optional[str] = None  # the preload that fails one write to stdout
    round_trip: bool = False
    image_path: str = ""
    give_back_probe: Optional[str] = None  # scanfw_give_back_probe: a transfer after the give-back
    valgrind_suppressions: Optional[str] = None  # what valgrind reports that is not the program's
    cancel_wait_ms: int = 1000  # the give-back's bound on a cancelled transfer's end


@dataclasses.dataclass
class Case:
    name: str
    args: List[str]
    lang: str = "en_US.UTF-8"
    expect: Optional[str] = None  # stdout, UTF-8 text with LF
    # The lines standard error must hold, in order, each given by its start; nothing else.
    stderr: List[str] = dataclasses.field(default_factory=list)
    # What the scanner's log must show, in a scenario's expect-device words (IMAGE: the image);
    # None: not compared. A scenario's fault words, as this world's log gives them.
    transcript: Optional[List[str]] = None
    checks: List[Callable] = dataclasses.field(default_factory=list)
    target: Optional[int] = 0  # the device the program must talk to
    skip: Optional[str] = None
    keep_data: bool = False
    prefix: List[str] = dataclasses.field(default_factory=list)  # before the program
    stdout_pipe_reader: Optional[List[str]] = None
    # Stdout a non-blocking pipe already nearly full, drained only once the scanner is open.
    stdout_full_pipe: bool = False
    exit_signal: Optional[int] = None
    program_args: List[str] = dataclasses.field(default_factory=list)
    program: Optional[str] = None  # the program run, when not the Linux program itself
    env: dict = dataclasses.field(default_factory=dict)  # more of the program's environment
    # A command that starts the emulator (world.STARTED_IN_BACKGROUND).
    emulator_under: List[str] = dataclasses.field(default_factory=list)
    source: Optional[str] = None  # the scenario file it runs
    broken: Optional[List[str]] = None  # why the case could not even be made


# ------------------------------------------------------------------ checks on every case


def check_device(res, case, ctx):
    """The conversation went to the target alone; the image's bytes arrived as built."""
    return device_view_problems(res.events, case.target, ctx.image)


def check_interface(res, case, ctx):
    """Every claim of the scanner's interface is released; the devices end as they began."""
    out = []
    # Without the program's end and a final line per device, a device's end is unknown and
    # nothing below would be checked for it.
    if not res.of("exit"):
        out.append("the log does not reach the program's end")
    missing = sorted({e.dev for e in res.of("device")} - {e.dev for e in res.of("final")})
    if missing:
        out.append(f"no final state in the log for devices {missing}")
    for e in res.of("final"):
        if e.fields["claimed"] != "0":
            out.append(f"device {e.dev} still claimed at the end")
        begun = next((d for d in res.of("device", e.dev)), None)
        if begun and begun.fields["driver"] != e.fields["driver"]:
            out.append(f"device {e.dev}: driver {begun.fields['driver']} before, "
                       f"{e.fields['driver']} after")
    claims = [e for e in res.of("claim") if "refused" not in e.fields]
    if claims and not res.of("release"):
        out.append("the interface was claimed and never released")
    return out


def check_discovery(res, case, ctx):
    """Only scanners are opened, and none after the one the update went to: another device is
    never touched, before the scanner or after it."""
    scanners = {e.dev for e in res.of("device") if e.fields.get("scanner") == "1"}
    others = sorted({e.dev for e in res.of("open") if e.dev not in scanners})
    out = [f"devices {others} that are no scanner were opened"] if others else []
    opens = [e.dev for e in res.of("open")]
    if case.target is not None and case.target in opens and opens[-1] != case.target:
        out.append(f"devices opened {opens}: some after the scanner {case.target}")
    return out


def piece_lengths(ctx):
    """The lengths of the image's pieces, as the program sends them."""
    n = len(ctx.image)
    return [min(ctx.piece, n - at) for at in range(0, n, ctx.piece)] or [0]


def check_pieces(res, case, ctx):
    """The image in pieces: each from where the last ended, each but the last of the image
    exactly a piece; all of them, when the image went whole."""
    out = []
    data = [e for e in res.events if e.kind == "data"]
    at = 0
    for i, e in enumerate(data):
        n, offset = e.num("len"), e.num("offset")
        if offset != at:
            out.append(f"a piece at {offset}, the last ended at {at}")
        if n > ctx.piece or (n != ctx.piece and offset + n != len(ctx.image) and i + 1 < len(data)):
            out.append(f"a piece of {n} bytes at {offset}; the pieces are {ctx.piece}")
        at = offset + n
    if at == len(ctx.image) and [e.num("len") for e in data] != piece_lengths(ctx):
        out.append(f"pieces {[e.num('len') for e in data]}, expected {piece_lengths(ctx)}")
    return out


def check_transcript(res, case, ctx):
    """The expected transcript as this world shows it: the image in pieces."""
    if case.transcript is None:
        return []
    return transcript_problems(res.events, as_shown(case.transcript, piece_lengths(ctx)))


EVERY_CASE = [check_device, check_transcript, check_interface, check_discovery, check_pieces]


# ------------------------------------------------------------------ checks on some cases


def endpoints_are(out_ep, in_ep, iface):
    def check(res, case, ctx):
        dev = next(iter(res.of("device", case.target)))
        got = (dev.fields["out"], dev.fields["in"], dev.fields["iface"])
        claims = [e.fields["iface"] for e in res.of("claim", case.target)]
        out = [] if got == (out_ep, in_ep, str(iface)) else [f"device endpoints {got}"]
        if claims != [str(iface)]:
            out.append(f"claims of interfaces {claims}, expected [{iface}]")
        return out
    return check


def reply_bound_waited(res, case, ctx):
    """The reply never came: the program gave up after its own bound, and not before, and did
    not wait again after it: the interface is given back soon after the cancel."""
    fault = next((e for e in res.events if e.kind == "fault"), None)
    cancel = next(iter(res.of("cancel")), None)
    release = next(iter(res.of("release")), None)
    if not fault or not cancel or not release:
        return [f"no unanswered read, cancel and release in the log "
                f"(fault {fault}, cancel {cancel}, release {release})"]
    out = []
    waited = cancel.ms - fault.ms
    if waited < ctx.reply_bound_ms - 50:
        out.append(f"the read was given up after {waited} ms, its bound is {ctx.reply_bound_ms} ms")
    if release.ms - cancel.ms > 500:
        out.append(f"the interface was released {release.ms - cancel.ms} ms after the cancel: "
                   "a second wait after the time-out")
    return out


def driver_round_trip(driver):
    """A kernel driver bound: detached at the claim, the update done, attached after the release."""
    def check(res, case, ctx):
        kinds = [e.kind for e in res.events if e.kind in ("detach", "claim", "data", "release", "attach")
                 and e.dev == case.target]
        kinds = [k for i, k in enumerate(kinds) if k != "data" or kinds[i - 1] != "data"]
        out = []
        if kinds != ["detach", "claim", "data", "release", "attach"]:
            out.append(f"driver and claim events {kinds}, expected detach, claim, data, release, attach")
        attach = [e for e in res.of("attach", case.target) if e.fields.get("driver") == driver]
        if not attach:
            out.append(f"{driver} not attached again: {[e.raw for e in res.of('attach')]}")
        return out
    return check


def ended_by_signal(sig):
    def check(res, case, ctx):
        out = []
        if res.exit_code != 128 + sig:
            out.append(f"emulator's status {res.exit_code}: the program was not ended by signal {sig}")
        if not [e for e in res.events if e.kind == "exit" and e.fields.get("signal") == str(sig)]:
            out.append(f"the program's end: {[e.raw for e in res.of('exit')]}")
        if res.of("data"):
            out.append("the image was sent although the signal came in the ready wait")
        kinds = [e.kind for e in res.events if e.kind in ("kill", "release", "attach", "exit")]
        if kinds[:1] != ["kill"] or "release" not in kinds or "attach" not in kinds:
            out.append(f"after the signal: {kinds}, expected kill, then release and attach, then exit")
        return out
    return check


def cancelled_then_given_back(res, case, ctx):
    """A signal while a transfer is pending: that transfer is cancelled before the interface is
    released, and nothing reaches the scanner after the release."""
    kinds = [e.kind for e in res.events if e.kind in ("kill", "cancel", "release", "attach", "cmd", "data")]
    after = kinds[kinds.index("kill"):] if "kill" in kinds else []
    if after[:4] != ["kill", "cancel", "release", "attach"]:
        return [f"after the signal: {after}, expected kill, cancel, release, attach and nothing more"]
    if len(after) > 4:
        return [f"after the give-back: {after[4:]}"]
    return []


def given_back_promptly(res, case, ctx):
    """The transfer's end, told to the give-back that waits for it: the interface is released
    well within the give-back's own bound on that wait (kCancelWaitMs), which it would wait out
    whole were it not told."""
    kill = next(iter(res.of("kill")), None)
    release = next(iter(res.of("release")), None)
    if not kill or not release:
        return [f"no signal and release in the log (kill {kill}, release {release})"]
    bound = ctx.cancel_wait_ms - 300
    if release.ms - kill.ms > bound:
        return [f"the interface was released {release.ms - kill.ms} ms after the signal; the "
                f"bound is {bound} ms (the give-back waits {ctx.cancel_wait_ms} ms for an end it is "
                "not told of)"]
    return []


def nothing_after_release(res, case, ctx):
    """Once the interface is released, nothing more of the program reaches the scanner."""
    kinds = [e.kind for e in res.events if e.dev == case.target and e.kind in (
        "release", "claim", "set-interface", "urb", "cmd", "data", "read", "transfer")]
    if "release" not in kinds:
        return [f"the interface was never released: {kinds}"]
    after = kinds[kinds.index("release") + 1:]
    return [f"after the release: {after}"] if after else []


def driver_given_back_after_refusal(refused):
    """The claim refused after its kernel driver was detached: the driver attached again at once,
    the scanner's setting never selected afterwards, nothing sent."""
    def check(res, case, ctx):
        kinds = [e.kind + (" refused" if "refused" in e.fields else "") for e in res.events
                 if e.dev == case.target and e.kind in ("detach", "claim", "set-interface", "release",
                                                        "attach", "cmd")]
        want = ["detach", *refused, "attach"]
        return [] if kinds == want else [f"driver and claim events {kinds}, expected {want}"]
    return check


def stderr_is(text):
    """Standard error byte for byte."""
    def check(res, case, ctx):
        return [] if res.stderr == text.encode("utf-8") else [f"stderr {res.stderr!r}, expected {text!r}"]
    return check


def valgrind_log(ctx, name):
    return os.path.join(ctx.work, name, "valgrind.log")


def nothing_definitely_lost(res, case, ctx):
    """Under valgrind: no block the program took is left without a pointer to it at its end, and
    no error of the program's own (umockdev's preload's are suppressed)."""
    try:
        with open(valgrind_log(ctx, case.name), encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError as e:
        return [f"no valgrind log: {e}"]
    lost = re.search(r"definitely lost: ([0-9,]+) bytes", text)
    errors = re.search(r"ERROR SUMMARY: ([0-9,]+) errors", text)
    out = []
    if not errors:
        out.append("valgrind's log has no error summary: the program did not reach its end under it")
    elif errors.group(1) != "0":
        out.append(f"valgrind: {errors.group(0)} (see {valgrind_log(ctx, case.name)})")
    if lost and lost.group(1) != "0":
        out.append(f"valgrind: {lost.group(0)} (see {valgrind_log(ctx, case.name)})")
    elif not lost and errors and "All heap blocks were freed" not in text:
        out.append("valgrind's log has no leak summary")
    return out


def busy_lines_only(res, case, ctx):
    """Ended in the ready wait: the start of an update and busy lines, nothing printed by the
    signal's handling (how many busy lines went out before the signal depends on the load)."""
    text = res.stdout.decode("utf-8", "replace")
    rest = text[len(START):] if text.startswith(START) else None
    if rest is None or not rest or rest != BUSY_LINE * (len(rest) // len(BUSY_LINE)):
        return [f"stdout {text!r}: expected the start of an update, then busy lines only"]
    return []


def alternate_selected(iface, alt):
    """The bulk pair's setting selected once, after the claim and before the first transfer."""
    def check(res, case, ctx):
        kinds = [(e.kind, e.fields.get("iface"), e.fields.get("alt")) for e in res.events
                 if e.kind in ("claim", "set-interface", "cmd") and e.dev == case.target]
        want = [("claim", str(iface), None), ("set-interface", str(iface), str(alt)), ("cmd", None, None)]
        return [] if kinds[:3] == want else [f"claim, selection, first command: {kinds[:3]}, expected {want}"]
    return check


def refused_for_memory(res, case, ctx):
    """The first piece over what the budget leaves is refused whole: nothing of the image sent."""
    refused = [e for e in res.of("urb") if e.fields.get("refused") == "ENOMEM"]
    out = [] if len(refused) == 1 and refused[0].num("len") == ctx.piece else [
        f"URBs refused for memory: {[e.raw for e in refused]}"]
    if res.of("data"):
        out.append("image bytes sent past the budget")
    return out


def nothing_refused(res, case, ctx):
    refused = [e.raw for e in res.of("urb") if "refused" in e.fields]
    return [f"URBs refused: {refused}"] if refused else []


def signal_ignored(sig):
    """The signal came, and the update went on to its end as if it had not."""
    def check(res, case, ctx):
        kills = [e for e in res.of("kill") if e.dev == sig]  # the log's reading takes it for a device
        return [] if kills else [f"signal {sig} was never sent: {[e.raw for e in res.of('kill')]}"]
    return check


def update_completed(res, case, ctx):
    """Standard output gone: the update went on to its end all the same."""
    t = world.transcript(res.events)
    sent = sum(e.num("len") for e in res.of("data"))
    if sent != len(ctx.image) or t[-2:] != [PROGRESS, "reply:0"]:
        return [f"the update did not complete: {t}"]
    return []


def babble_fills_the_reply(res, case, ctx):
    """A reply the device babbled past ends with -EOVERFLOW and the host's whole buffer moved:
    32 bytes for the program's reply, as a real kernel ends it."""
    ends = [(e.fields.get("status"), e.fields.get("actual")) for e in res.of("urb")
            if e.fields.get("status") == "-75"]
    return [] if ends == [("-75", "32")] else [f"the babbled reply's URB ended {ends}, expected [(-75, 32)]"]


# Files the suite adds checks to; a file missing here fails the suite, so a rename is noticed.
FILE_CHECKS = {
    "clean_update": [pauses, data_is_the_image],
    "clean_update_zh_tw": [data_is_the_image],
    "no_scanner": [nothing_opened],
    "burn_reply_overflows": [babble_fills_the_reply],
}


# ------------------------------------------------------------------------------- cases


CLEAN = """0
Device found!!

Loading firmware...


Checking firmware...

Sending firmware...

FW Upgrade! Please wait...

Burning firmware done!!

"""
# A clean update as the program prints it under zh_TW.UTF-8 (ready 6, progress 7, 7, 0).
CLEAN_ZH_TW = """0
設備發現!!

固件裝載中...


Checking firmware...

發送韌體...

韌體升級，請稍候...

Burning firmware... (1)
Burning firmware... (2)
升級韌體完畢!!

"""
START_ZH_TW = "0\n設備發現!!\n\n固件裝載中...\n\n\nChecking firmware...\n\n"
START = "0\nDevice found!!\n\nLoading firmware...\n\n\nChecking firmware...\n\n"
BUSY_LINE = "Device is busy... Please wait...\n\n"
BUSY_STDERR = ("scanfw: another program is using the scanner: close the scanning application, then run "
               "scanfw again")
# After the scanner is ready: the image, a burn done at the first poll.
REST = "Sending firmware...\n\nFW Upgrade! Please wait...\n\nBurning firmware done!!\n\n"


def scenario_cases(ctx, files):
    cases = []
    for path in files:
        scn = world.scenario_format.load_scenario(path)
        key = os.path.splitext(os.path.basename(path))[0]
        why = world.not_presented(scn)
        case = Case(key, [], world.locale_for(scn.language), scn.expect,
                    checks=list(FILE_CHECKS.get(key, [])),
                    target=scn.target.number if scn.target else None,
                    stderr=(scn.expect_stderr or "").splitlines(), transcript=scn.expect_device,
                    skip="; ".join(why) if why else None,
                    keep_data=data_is_the_image in FILE_CHECKS.get(key, []), source=path)
        if any(d.kind == "unopenable" for d in scn.devices):
            case.prefix = world.as_other_user()
        if not why:
            case.args = world.emulator_args(scn)
            case.program_args = scn.args
        cases.append(case)
    return cases


def signal_cases():
    """The signals that end a run, and the one a nohup run ignores."""
    return [
        # The signal 500 ms after the second busy reply: in the program's 1000 ms pause.
        *[Case(f"linux_sig{name.lower()}_in_ready_wait",
               ["--device", "target,driver=usbscanner", "--scanner", "ready 7", "--signal", f"{name}:2:500"],
               checks=[ended_by_signal(sig), busy_lines_only], exit_signal=sig)
          for name, sig in (("INT", signal.SIGINT), ("QUIT", signal.SIGQUIT), ("TERM", signal.SIGTERM),
                            ("HUP", signal.SIGHUP))],
        # The signal while a reply is pending (the scanner never gives it): the transfer is
        # cancelled, the scanner given back, and the program's own time-out line never printed.
        Case("linux_sigterm_during_a_transfer",
             ["--device", "target,driver=usbscanner", "--scanner", "ready 7; fault read 2 silent",
              "--signal", "TERM:1:1500"],
             expect=START + BUSY_LINE,
             checks=[ended_by_signal(signal.SIGTERM), cancelled_then_given_back, given_back_promptly],
             exit_signal=signal.SIGTERM),
        # The same while a piece of the image is on its way: every transfer takes 300 ms, and the
        # signal comes 450 ms after the write command's reply, in the second piece.
        Case("linux_sigterm_during_the_image",
             ["--device", "target,driver=usbscanner", "--delay", "300", "--signal", "TERM:2:450"],
             expect=START + "Sending firmware...\n\n",
             checks=[cancelled_then_given_back, given_back_promptly], exit_signal=signal.SIGTERM),
        # Started with the hang-up ignored, the program leaves it ignored: closing the terminal
        # of a nohup run does not end the update wherever it stands.
        Case("linux_nohup_sighup_in_ready_wait",
             ["--device", "target,driver=usbscanner", "--scanner", "ready 7 6", "--signal", "HUP:1:500"],
             prefix=["nohup"], expect=START + BUSY_LINE + REST,
             checks=[signal_ignored(signal.SIGHUP), driver_round_trip("usbscanner")]),
    ]


def valgrind_cases(ctx):
    """The program under valgrind, through the device list with another device on it, the
    claim and the update, and ways out before and after them: nothing it took is left behind."""
    why = None if shutil.which("valgrind") else "valgrind is not installed (scripts/install-deps.sh)"
    why = why or (None if ctx.valgrind_suppressions else "no --valgrind-suppressions given")

    def under_valgrind(name, args, expect, stderr=(), target=0):
        # Only definitely lost blocks count: the detached signal thread's stack is possibly lost.
        return Case(name, args, expect=expect, stderr=list(stderr), skip=why, target=target,
                    checks=[nothing_definitely_lost],
                    prefix=["valgrind", "--leak-check=full", "--show-leak-kinds=definite",
                            "--errors-for-leak-kinds=definite", f"--suppressions={ctx.valgrind_suppressions}",
                            f"--log-file={valgrind_log(ctx, name)}"])
    return [
        under_valgrind("linux_valgrind_update", ["--device", "ids=1234:5678", "--device", "target,num=1"],
                       CLEAN, target=1),
        under_valgrind("linux_valgrind_no_scanner", ["--device", "ids=1234:5678"],
                       "0\nDevice not found!!\nEnd program...\n\n", target=None),
        under_valgrind("linux_valgrind_interface_held_elsewhere", ["--device", "target,held"],
                       START + "Write to USB error!!\n\nCheck device status error!!\n\n",
                       ["scanfw: another program is using the scanner"]),
    ]


def own_cases(ctx):
    """This world's own, and what only Linux has."""
    not_root = "not root: the case runs the program as another user" if os.geteuid() != 0 else None
    short_once = ["sh", "-c", 'LD_PRELOAD="$0:$LD_PRELOAD" exec "$@"', ctx.fail_write_once or ""]
    no_preload = None if ctx.fail_write_once else "no --fail-write-once preload given"
    return [
        Case("linux_two_scanners_lower_address_wins",
             ["--device", "target,num=0,addr=9", "--device", "target,num=1,addr=5"], expect=CLEAN,
             target=1),
        Case("linux_interface_not_first", ["--device", "target,iface=1"], expect=CLEAN,
             checks=[endpoints_are("0x02", "0x82", 1)]),
        # The bulk pair on alternate setting 1 of its interface: the program selects it.
        Case("linux_alternate_setting_1", ["--device", "target,alt=1"], expect=CLEAN,
             checks=[alternate_selected(0, 1), endpoints_are("0x01", "0x81", 0)]),
        # The kernel's usbfs budget, as another program holding most of it leaves it: below the
        # image, the pieces still fit; below a piece, the image is refused and said so.
        Case("linux_usbfs_budget_below_the_image", ["--device", "target", "--budget", str(2 * ctx.piece)],
             expect=START + REST, keep_data=True,
             transcript=[READY, "reply:6", FW, "reply:0", IMAGE, PROGRESS, "reply:0"],
             checks=[nothing_refused, data_is_the_image]),
        Case("linux_usbfs_budget_below_a_piece", ["--device", "target", "--budget", str(ctx.piece // 2)],
             expect=START + "Sending firmware...\n\nWrite to USB error!!\n\nSend FW data error!!\n\n",
             stderr=[world.transfer_failed_line("image", 0x01, "LIBUSB_ERROR_NO_MEM")],
             checks=[refused_for_memory]),
        # Any piece that fails is the image's failure: here the third.
        Case("linux_stall_on_a_later_piece", ["--device", "target", "--scanner", "fault write 5 stall"],
             expect=START + "Sending firmware...\n\nWrite to USB error!!\n\nSend FW data error!!\n\n",
             stderr=[world.transfer_failed_line("image", 0x01, "LIBUSB_ERROR_PIPE")],
             transcript=[READY, "reply:6", FW, "reply:0", f"data:{ctx.piece}", f"data:{ctx.piece}",
                         "fault:write:5:stall"]),
        Case("linux_stall_on_write", ["--device", "target", "--scanner", "fault write 3 stall"],
             expect=START + "Sending firmware...\n\nWrite to USB error!!\n\nSend FW data error!!\n\n",
             stderr=[world.transfer_failed_line("image", 0x01, "LIBUSB_ERROR_PIPE")],
             transcript=[READY, "reply:6", FW, "reply:0", "fault:write:3:stall"]),
        # The same stall on a command, in Chinese: the line in the run's language.
        Case("linux_stall_on_command_zh_tw", ["--device", "target", "--scanner", "fault write 1 stall"],
             lang="zh_TW.UTF-8", expect=START_ZH_TW + "寫入USB錯誤!!\n\n檢查設備狀態錯誤!!\n\n",
             stderr=[world.transfer_failed_line("command", 0x01, "LIBUSB_ERROR_PIPE", chinese=True)]),
        Case("linux_reply_never_given", ["--device", "target", "--scanner", "fault read 1 silent"],
             expect=START + "USB timeout error!!\n\nCheck device status error!!\n\n",
             stderr=[world.transfer_failed_line("reply", 0x81, "LIBUSB_ERROR_TIMEOUT")],
             checks=[reply_bound_waited]),
        Case("linux_no_permission", ["--device", "ids=1234:5678", "--device", "target,num=1,mode=0600"],
             expect="0\nDevice not found!!\nEnd program...\n\n", target=None,
             stderr=["scanfw: permission denied opening the scanner"], prefix=world.as_other_user(),
             skip=not_root),
        # A scanner that does not open is passed over, and the next is tried.
        Case("linux_no_permission_then_the_next_scanner",
             ["--device", "target,num=0,addr=5,mode=0600", "--device", "target,num=1,addr=9"],
             expect=CLEAN, target=1, stderr=["scanfw: permission denied opening the scanner"],
             prefix=world.as_other_user(), skip=not_root),
        # A refused claim keeps its own line and adds none for the transfer it fails.
        Case("linux_interface_held_elsewhere", ["--device", "target,held"],
             expect=START + "Write to USB error!!\n\nCheck device status error!!\n\n",
             stderr=["scanfw: another program is using the scanner"]),
        # The line in the run's language: Chinese (Taiwan) here, as UTF-8 under zh_TW.UTF-8.
        Case("linux_interface_held_elsewhere_zh_tw", ["--device", "target,held"], lang="zh_TW.UTF-8",
             expect=START_ZH_TW + "寫入USB錯誤!!\n\n檢查設備狀態錯誤!!\n\n",
             stderr=["scanfw：另一個程式正在使用掃描器"]),
        Case("linux_kernel_driver_bound", ["--device", "target,driver=usbscanner"], expect=CLEAN,
             checks=[driver_round_trip("usbscanner")]),
        # The claim refused once the kernel driver is detached (another program took the
        # interface in between): the driver attached again, and still bound after the run.
        Case("linux_claim_refused_after_a_detach", ["--device", "target,driver=usbscanner,held"],
             expect=START + "Write to USB error!!\n\nCheck device status error!!\n\n",
             stderr=["scanfw: another program is using the scanner"],
             checks=[driver_given_back_after_refusal(["claim refused"])]),
        # The scanner stalls the selection of the bulk pair's setting: the claim is let go
        # before the driver is attached again, which the kernel refuses on a claimed interface.
        Case("linux_alternate_setting_refused", ["--device", "target,alt=1,driver=usbscanner,refuse-alt"],
             expect=START + "Write to USB error!!\n\nCheck device status error!!\n\n",
             stderr=["scanfw: the scanner's interface cannot be claimed: "],
             checks=[driver_given_back_after_refusal(["claim", "set-interface refused", "release"])]),
        # Given back without ending the run, as the signal thread gives it: a transfer asked for
        # afterwards is refused, and nothing reaches the scanner after the release.
        Case("linux_no_transfer_after_the_give_back", ["--device", "target"], expect="Write to USB error!!\n\n",
             program=ctx.give_back_probe, checks=[nothing_after_release],
             skip=None if ctx.give_back_probe else "no --give-back-probe given"),
        *valgrind_cases(ctx),
        *signal_cases(),
        # The test command started from a non-interactive shell's `... &` (or `nohup ... &`):
        # SIGINT and SIGQUIT ignored for everything it starts. The program must start with them
        # at their defaults all the same, or the signal waits out the program's own bounds; a
        # signal that the case's own command line ignores (nohup) stays ignored.
        *[dataclasses.replace(c, name=f"{c.name}_started_ignoring_int_quit",
                              emulator_under=world.STARTED_IN_BACKGROUND)
          for c in signal_cases() if c.name in ("linux_sigint_in_ready_wait", "linux_sigquit_in_ready_wait",
                                                 "linux_nohup_sighup_in_ready_wait")],
        # One write to standard output fails with EIO (a terminal going away): its line is lost,
        # the update goes on, and every later line comes out whole, with no stray bytes.
        Case("linux_stdout_write_fails_once_eio", ["--device", "target"],
             expect=START.replace("Device found!!\n\n", "") + REST,
             prefix=["sh", "-c", 'LD_PRELOAD="$0:$LD_PRELOAD" exec "$@"', ctx.fail_write_once or ""],
             env={"SCANFW_FAIL_WRITE_NTH": "2"},
             skip=None if ctx.fail_write_once else "no --fail-write-once preload given"),
        # A write that takes only part of its bytes, on standard output and on standard error:
        # the rest still comes out, nothing lost.
        Case("linux_stdout_short_write_once", ["--device", "target"], expect=CLEAN, prefix=short_once,
             env={"SCANFW_FAIL_WRITE_NTH": "2", "SCANFW_FAIL_WRITE_SHORT": "1"}, skip=no_preload),
        Case("linux_stderr_short_write_once", ["--device", "target,held"],
             expect=START + "Write to USB error!!\n\nCheck device status error!!\n\n",
             stderr=[BUSY_STDERR], checks=[stderr_is(BUSY_STDERR + "\n")], prefix=short_once,
             env={"SCANFW_FAIL_WRITE_FD": "2", "SCANFW_FAIL_WRITE_NTH": "1", "SCANFW_FAIL_WRITE_SHORT": "1"},
             skip=no_preload),
        # The program starts with SIGPIPE at its default (the emulator sees to it): unless it ignores
        # it itself, the first write after the reader is gone ends the update half-way.
        Case("linux_stdout_closed_early", ["--device", "target"], stdout_pipe_reader=["head", "-c", "1"],
             checks=[update_completed]),
        # A parent that left its pipe non-blocking: writes meet EAGAIN until the reader catches up,
        # and every byte must still come out, the Chinese characters whole.
        Case("linux_stdout_nonblocking_pipe_full", ["--device", "target", "--scanner", "ready 6; progress 7 7 0"],
             lang="zh_TW.UTF-8", expect=CLEAN_ZH_TW, stdout_full_pipe=True),
    ]


# ------------------------------------------------------------------------------ running


def run_case(case, ctx):
    out_dir = os.path.join(ctx.work, case.name)
    program = case.prefix + [case.program or ctx.scanfw] + case.program_args
    reader = None
    stdout = None
    filler = b""
    drained = os.path.join(out_dir, "drained")
    if case.stdout_pipe_reader:
        reader = subprocess.Popen(case.stdout_pipe_reader, stdin=subprocess.PIPE,
                                  stdout=subprocess.DEVNULL)
        stdout = reader.stdin
    elif case.stdout_full_pipe:
        os.makedirs(out_dir, exist_ok=True)
        reader, filler = full_pipe_reader(out_dir, drained)
        stdout = reader.stdin
    try:
        res = world.run(ctx.emulator, program, case.args, out_dir, case.lang, keep_data=case.keep_data,
                        stdout=stdout, env=case.env, under=case.emulator_under)
    finally:
        if reader:
            reader.stdin.close()
            reader.wait()
    problems = []
    if case.exit_signal is None and res.exit_code != 0:
        problems.append(f"exit code {res.exit_code}, expected 0")
    lines = res.stderr.decode("utf-8", "replace").splitlines()
    if len(lines) != len(case.stderr) or not all(map(str.startswith, lines, case.stderr)):
        problems.append(f"stderr {lines!r}, expected lines starting {case.stderr!r}")
    if case.stdout_full_pipe:
        with open(drained, "rb") as f:
            got = f.read()
        if not got.startswith(filler):
            problems.append("the pipe's own bytes did not come out first")
        res.stdout = got[len(filler):]
    if case.expect is not None and not case.stdout_pipe_reader:
        if res.stdout != case.expect.encode("utf-8"):
            problems.append("stdout differs:\n" + diff(case.expect, res.stdout))
    for check in EVERY_CASE + case.checks:
        problems += check(res, case, ctx)
    return problems


def round_trip_case(case, ctx):
    """The case's log as usbmon captures, converted with its console text, compared with the
    file it ran; the converted file (what a capture cannot give back carried over) then run as a
    case of this world."""
    trip = rt.round_trip(case.source, "linux", os.path.join(ctx.work, case.name, "devices.log"),
                         os.path.join(ctx.work, case.name, "stdout"), ctx.image_path,
                         os.path.join(ctx.work, "round-trip"))
    if trip.problems or trip.scenario is None:
        return trip.problems
    again = scenario_cases(ctx, [trip.scenario])[0]
    if again.skip:
        return [f"the converted file {trip.scenario} is not run here: {again.skip}"]
    again.name = f"round_trip.{case.name}"
    again.source = None
    return run_case(again, ctx)


def recorded_cases(ctx):
    """Every capture of tests/captures, converted: a case each, `capture:NAME`."""
    return captured_file_cases(ctx, os.path.join(ctx.work, "round-trip", "captures"), scenario_cases,
                               Case)


def captured_file_cases(ctx, work, cases_of, case_type, source=rt.SOURCE):
    """The cases of every capture of tests/captures converted into WORK, each made by CASES_OF
    (a world's scenario_cases) and named `capture:NAME`, one that could not be made a CASE_TYPE
    that says why; the kernel world's suite takes it too."""
    replayed, problems = rt.replayed_captures(work, source)
    cases = [case_type("capture:tests/captures", [], broken=problems)] if problems else []
    for key, path, problems in replayed:
        if path is None or problems:
            cases.append(case_type(f"capture:{key}", [], broken=problems))
            continue
        case = cases_of(ctx, [path])[0]
        case.name = f"capture:{key}"
        cases.append(case)
    return cases


# Waits for the scanner's opening in the log (the program has printed its first line and goes
# on printing), then a margin, and only then drains its stdin into a file. A program that never
# opens the scanner would wait on the full pipe as long as the reader waits for the opening: the
# reader's wait has a bound, after which it says so and drains all the same.
DRAIN_AFTER_OPEN = r"""
import os, sys, time
log, out = sys.argv[1], sys.argv[2]
bound = time.monotonic() + 60
while not (os.path.exists(log) and " open " in open(log, errors="replace").read()):
    if time.monotonic() > bound:
        sys.stderr.write("full pipe reader: no opening in %s within its bound of 60 s\n" % log)
        break
    time.sleep(0.05)
time.sleep(0.5)
with open(out, "wb") as f:
    while True:
        b = os.read(0, 65536)
        if not b:
            break
        f.write(b)
"""


def full_pipe_reader(out_dir, drained):
    """A reader of a non-blocking pipe left with 3 bytes free: the program's first line fits,
    its next one meets EAGAIN until the reader drains the pipe."""
    log = os.path.join(out_dir, "devices.log")
    if os.path.exists(log):
        os.remove(log)
    reader = subprocess.Popen([sys.executable, "-c", DRAIN_AFTER_OPEN, log, drained],
                              stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
    fd = reader.stdin.fileno()
    size = fcntl.fcntl(fd, fcntl.F_SETPIPE_SZ, 4096)
    fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) | os.O_NONBLOCK)
    filler = b"x" * (size - 3)
    os.write(fd, filler)
    return reader, filler


def report(name, skip, problems, tally, note=""):
    """One case's line (PASS, FAIL with its problems, or SKIP with why), counted in TALLY."""
    if problems is None:
        tally["skipped"] += 1
        print(f"SKIP {name}: {skip}")
    elif problems:
        tally["failed"] += 1
        print(f"FAIL {name}{note}")
        for pr in problems:
            print("    " + pr.replace("\n", "\n    "))
    else:
        tally["passed"] += 1
        print(f"PASS {name}{note}")
    sys.stdout.flush()


def diff(expected: str, actual: bytes) -> str:
    got = actual.decode("utf-8", "backslashreplace").split("\n")
    return "\n".join(difflib.unified_diff(expected.split("\n"), got, "expected", "actual", lineterm="", n=2))


def usb_rule(source_dir, name):
    """A constant of src/platform/linux/usb/usb_rules.h, a number or a product of numbers."""
    with open(os.path.join(source_dir, "src", "platform", "linux", "usb", "usb_rules.h")) as f:
        m = re.search(name + r"\s*=\s*([0-9 *]+);", f.read())
    value = 1
    for factor in m.group(1).split("*"):
        value *= int(factor)
    return value


# The emulated scanner's bulk OUT endpoint takes packets of 512 bytes (high speed).
EMULATOR_PACKET = 512


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--emulator", required=True)
    p.add_argument("--scanfw", required=True)
    p.add_argument("--image", required=True, help="the image the program embeds")
    p.add_argument("--work", required=True)
    p.add_argument("--fail-write-once", help="the preload that fails one write to stdout with EIO")
    p.add_argument("--give-back-probe", help="scanfw_give_back_probe: a transfer after the give-back")
    p.add_argument("--valgrind-suppressions", help="valgrind's suppressions for umockdev's preload")
    p.add_argument("--source", default=os.path.join(os.path.dirname(__file__), "..", "..", ".."))
    # The cases sleep most of their time (the pauses), so two cases a core still leave it idle.
    p.add_argument("--jobs", type=int, default=2 * len(os.sched_getaffinity(0)))
    p.add_argument("--only", help="run only the cases whose name holds this text")
    p.add_argument("--round-trip", action="store_true",
                   help="walk each passing scenario case back through its captures (SCANFW_CAPTURE)")
    p.add_argument("scenarios", nargs="*")
    a = p.parse_args(argv)
    with open(a.image, "rb") as f:
        image = f.read()
    piece = usb_rule(a.source, "kImagePieceBytes") // EMULATOR_PACKET * EMULATOR_PACKET
    ctx = Context(os.path.abspath(a.emulator), os.path.abspath(a.scanfw), image,
                  os.path.abspath(a.work), usb_rule(a.source, "kReplyTransferTimeoutMs"), piece,
                  os.path.abspath(a.fail_write_once) if a.fail_write_once else None,
                  a.round_trip, os.path.abspath(a.image),
                  os.path.abspath(a.give_back_probe) if a.give_back_probe else None,
                  os.path.abspath(a.valgrind_suppressions) if a.valgrind_suppressions else None,
                  usb_rule(a.source, "kCancelWaitMs"))
    # SIGQUIT's default action dumps core: not into the work folders.
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    files = a.scenarios or sorted(glob.glob(os.path.join(a.source, "tests", "scenarios", "*.scn")))
    names = {os.path.splitext(os.path.basename(f))[0] for f in files}
    # Run over the whole folder, a file with checks of its own must be there (a rename shows).
    missing = [] if a.scenarios else sorted(set(FILE_CHECKS) - names)
    cases = scenario_cases(ctx, files) + own_cases(ctx)
    if a.only:
        cases = [c for c in cases if a.only in c.name]
    start = time.monotonic()
    failed = skipped = 0

    def attempt(run, *args):
        try:
            return run(*args)
        except Exception as e:  # a case that cannot even run is a failure of its own
            return [f"{type(e).__name__}: {e}"]

    def one(case):
        """The case, then (round trip) its converted file as a case of its own."""
        if case.skip:
            return [(case.name, case.skip, None)]
        if case.broken:
            return [(case.name, None, case.broken)]
        problems = attempt(run_case, case, ctx)
        done = [(case.name, None, problems)]
        if ctx.round_trip and case.source and not problems and not case.name.startswith("capture:"):
            done.append((f"round_trip.{case.name}", None, attempt(round_trip_case, case, ctx)))
        return done

    tally = {"passed": 0, "failed": 0, "skipped": 0}
    recorded = recorded_cases(ctx) if ctx.round_trip and not a.only else []
    with concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
        for done in pool.map(one, cases + recorded):
            for name, skip, problems in done:
                report(name, skip, problems, tally)
    passed, failed, skipped = tally["passed"], failed + tally["failed"], skipped + tally["skipped"]
    for m in missing:
        failed += 1
        print(f"FAIL {m}: a file with checks of its own is missing")
    print(f"{passed} passed, {failed} failed, {skipped} skipped ({time.monotonic() - start:.1f} s)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
