"""The Linux program through a real Linux kernel: Debian's kernel in a QEMU guest, the scanner a
FunctionFS gadget on dummy_hcd (scanfw-gadget), the unchanged build/linux/scanfw talking to it
through the kernel's usbfs and usbcore.

Runs, several guests at once, one guest a case:
- every scenario file whose `worlds` line names linux, with the same `expect`, `expect-device`
  and `expect-stderr` (the OUT endpoint read as the host has it), and the umockdev suite's checks
  on every case; a file that uses a line the `kernel` column of worlds.tsv skips or refuses is
  skipped with its code;
- what only a real kernel shows: the usbfs budget (usbfs_memory_mb 1 and 2), usbserial bound to
  the scanner and given back, a node the user may not open, an unplug during the image and during
  the burn poll, a reply that never comes, and signals at random points.

Each case's files stay in WORK/NAME/ (stdout, stderr, devices.log, the guest's console). Ends
with `N passed, M failed, K skipped`; exit code 1 on any failure, and on a guest that could not
be made or run, with the line naming the step.
"""
import argparse
import concurrent.futures
import dataclasses
import glob
import os
import random
import signal
import sys
import time
from typing import Callable, List, Optional

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "linux"))
# The umockdev suite's checks read the same log events; this world shares them.
import linux_suite_test as umockdev  # noqa: E402
from scanfw_kit import round_trip as rt  # noqa: E402
from scanfw_kit import scenario as scenario_format  # noqa: E402
from scanfw_kit.device_log import as_shown, nothing_opened, pauses, transcript_problems  # noqa: E402
from scanfw_kit.kernel import guest, world  # noqa: E402

START, REST, CLEAN, BUSY_LINE = umockdev.START, umockdev.REST, umockdev.CLEAN, umockdev.BUSY_LINE
IMAGE_FAILED = START + "Sending firmware...\n\nWrite to USB error!!\n\nSend FW data error!!\n\n"
BURN_READ_FAILED = (START + "Sending firmware...\n\nFW Upgrade! Please wait...\n\nBurning firmware... (1)\n"
                    "Read from USB error!!\n\nBurning firmware error!!\n\n")


@dataclasses.dataclass
class Context:
    equipment: guest.Equipment
    image: bytes
    work: str
    reply_bound_ms: int
    piece: int
    vendor_id: int
    product_id: int
    source: str
    notes: dict = dataclasses.field(default_factory=dict)


@dataclasses.dataclass
class Case:
    name: str
    gadget: List[str]
    lang: str = "en_US.UTF-8"
    expect: Optional[str] = None
    stderr: List[str] = dataclasses.field(default_factory=list)  # each line by its start
    transcript: Optional[List[str]] = None
    checks: List[Callable] = dataclasses.field(default_factory=list)
    target: Optional[int] = 0
    skip: Optional[str] = None
    setup: world.Setup = dataclasses.field(default_factory=world.Setup)
    exit_signal: Optional[int] = None
    program_args: List[str] = dataclasses.field(default_factory=list)
    source: Optional[str] = None  # the scenario file it runs
    broken: Optional[List[str]] = None  # why the case could not even be made
    # After the run: its capture converted and replayed (capture_round_trip)
    then: Optional[Callable] = None
    # In place of a run of the program: the equipment's own check (ctx -> problems)
    instead: Optional[Callable] = None


# ------------------------------------------------------------------ checks of this world


def check_transcript(res, case, ctx):
    if case.transcript is None:
        return []
    return transcript_problems(res.events, as_shown(case.transcript, umockdev.piece_lengths(ctx)))


def check_interface(res, case, ctx):
    """As the umockdev suite checks it; a device that left the bus took its claim with it (the
    kernel's disconnect releases it, no release ioctl)."""
    gone = any(e.fields.get("gone") == "1" for e in res.of("final"))
    return [p for p in umockdev.check_interface(res, case, ctx)
            if not (gone and p == "the interface was claimed and never released")]


# The umockdev suite's checks on every case, its transcript's reading with this world's pieces.
EVERY_CASE = [umockdev.check_device, check_transcript, check_interface,
              umockdev.check_discovery, umockdev.check_pieces]
FILE_CHECKS = {
    "clean_update": [pauses],
    "no_scanner": [nothing_opened],
    # usbmon's record of the babble: the kernel's own outcome, which the umockdev world follows.
    "burn_reply_overflows": [umockdev.babble_fills_the_reply],
}


def host_endpoints(res, case, ctx):
    """The host sees the gadget's bulk pair where FunctionFS put it."""
    dev = next(iter(res.of("device", 0)), None)
    got = (dev.fields.get("out"), dev.fields.get("in")) if dev else None
    want = (f"0x{world.HOST_OUT:02x}", f"0x{world.HOST_IN:02x}")
    return [] if got == want else [f"the host's endpoints {got}, expected {want}"]


def nothing_after_release(res, case, ctx):
    """No URB submitted after the program released the interface (the trace's order)."""
    kinds = [e.kind for e in res.events if e.kind in ("submit", "release")]
    if "release" not in kinds:
        return ["no release in the trace"]
    late = kinds[kinds.index("release"):].count("submit")
    return [f"{late} URBs submitted after the release"] if late else []


def refused_for_memory(res, case, ctx):
    """usbfs refused the first piece at submit: nothing of the image reached the scanner."""
    return ["image bytes reached the scanner past the budget"] if res.of("data") else []


def records_error(key):
    """Either libusb error is right for an unplug; the case records which it was."""
    def check(res, case, ctx):
        text = res.stderr.decode("utf-8", "replace")
        found = [e for e in ("LIBUSB_ERROR_IO", "LIBUSB_ERROR_NO_DEVICE") if e in text]
        ctx.notes[case.name] = found[0] if found else "none"
        out = [] if found else [f"stderr {text!r} names neither LIBUSB_ERROR_IO nor LIBUSB_ERROR_NO_DEVICE"]
        if not res.of("unplug"):
            out.append("the gadget never left the bus")
        if not res.of("exit"):
            out.append("the program never ended")
        return out
    return check


def claim_refused_busy(res, case, ctx):
    refused = [e.fields.get("refused") for e in res.of("claim")]
    return [] if refused == ["EBUSY"] else [f"the program's claims ended {refused}, expected one refused EBUSY"]


def signal_ended(sig):
    def check(res, case, ctx):
        out = []
        if res.exit_code != 128 + sig:
            out.append(f"status {res.exit_code}: the program was not ended by signal {sig}")
        if not res.of("kill"):
            out.append("the signal was never sent")
        return out + nothing_after_release(res, case, ctx)
    return check


def driver_back(driver):
    def check(res, case, ctx):
        final = next(iter(res.of("final", 0)), None)
        got = final.fields.get("driver") if final else None
        return [] if got == driver else [f"after the run sysfs shows driver {got}, expected {driver}"]
    return check


# ------------------------------------------------------------------------------- cases


def scenario_cases(ctx, files):
    cases = []
    for path in files:
        scn = scenario_format.load_scenario(path)
        key = os.path.splitext(os.path.basename(path))[0]
        why = world.not_presented(scn)
        case = Case(key, [], world.locale_for(scn.language), scn.expect,
                    stderr=[world.host_stderr(line) for line in (scn.expect_stderr or "").splitlines()],
                    transcript=scn.expect_device, checks=list(FILE_CHECKS.get(key, [])),
                    target=scn.target.number if scn.target else None,
                    skip="; ".join(why) if why else None, program_args=scn.args, source=path)
        if not why:
            case.gadget = world.gadget_args(scn)
        cases.append(case)
    return cases


SIGNALS = (("INT", signal.SIGINT), ("QUIT", signal.SIGQUIT), ("TERM", signal.SIGTERM), ("HUP", signal.SIGHUP))


def signal_cases(ctx, runs, seed):
    """RUNS guests, usbserial bound, each a signal at a random point of the ready wait (in the
    pause after a busy reply), the image (just after the write command's reply) or the burn (the
    pause after the image)."""
    rnd = random.Random(seed)
    points = (("ready", (1, 2), (0, 900)), ("image", (4,), (0, 120)), ("burn", (4,), (400, 5000)))
    cases = []
    for i in range(runs):
        name, sig = SIGNALS[i % len(SIGNALS)]
        where, reads, (low, high) = points[(i // len(SIGNALS) + i) % len(points)]
        after, ms = rnd.choice(reads), rnd.randrange(low, high)
        cases.append(Case(f"kernel_signal_{i:02d}_{name.lower()}_{where}_read_{after}_{ms}ms",
                          ["--device", "target", "--scanner", "ready 7 7 6; progress 7 7 0",
                           "--signal", f"{name}:{after}:{ms}"],
                          setup=world.Setup(usbserial=True), exit_signal=sig,
                          checks=[signal_ended(sig), driver_back("usbserial_generic")]))
    return cases


# Scenario files whose runs are also recorded with tcpdump, converted and replayed.
CAPTURED = ("clean_update", "clean_update_zh_tw", "burn_reply_overflows")
# libpcap's ring buffer keeps this much of each usbmon record: 245,760 of a 1 MiB piece.
USBMON_CAPTURED_BYTES = 245760


def captured_cases(ctx, files):
    """The files of CAPTURED once more, each run recorded by tcpdump in the guest; the capture
    then converted with the run's console text and replayed (capture_round_trip)."""
    cases = []
    for case in scenario_cases(ctx, [f for f in files if os.path.splitext(os.path.basename(f))[0] in CAPTURED]):
        case.name = f"capture.{case.name}"
        case.setup = world.Setup(capture=True)
        case.then = capture_round_trip
        cases.append(case)
    return cases


def capture_round_trip(res, case, ctx):
    """The real capture converted with its console text gives back the file's scanner and its
    output, holding of each 1 MiB piece what libpcap keeps; the converted file then replays here."""
    out = os.path.join(ctx.work, case.name)
    capture = os.path.join(out, "capture.pcap")
    console = os.path.join(out, "stdout")
    converted = os.path.join(out, "converted.scn")
    c = rt.convert(capture, converted, console=console, name=f"kernel capture of {case.name}")
    problems = rt.conversion_problems(c)
    if c.status != 0:
        return problems or [f"the capture was refused: {c.report}"]
    held = [line for line in c.report if "the capture holds" in line]
    want = f"the capture holds {USBMON_CAPTURED_BYTES * len(umockdev.piece_lengths(ctx))}"
    if not held or not held[0].endswith(want):
        problems.append(f"the converter's image line {held}, expected one ending {want!r}")
    # What a capture carries means what the file meant: the round trip's own reading.
    problems += rt.meaning_problems(rt.dump_of(case.source), rt.dump_of(converted),
                                    rt.capturable_codes(ctx.source), rt.seen_in(res.events), ctx.source)
    if problems:
        return problems
    replay = scenario_cases(ctx, [converted])[0]
    replay.stderr = case.stderr  # a capture has no standard error: the file's
    replay.name = f"{case.name}.replay"
    return [f"replayed: {p}" for p in run_case(replay, ctx)]


def recorded_cases(ctx):
    """Every capture of tests/captures, converted: a case each, `capture:NAME`."""
    return umockdev.captured_file_cases(ctx, os.path.join(ctx.work, "recorded"), scenario_cases, Case,
                                        ctx.source)


# A guest that hangs: ended at its bound, its case failing with the last step it reached.
HANG_BOUND_S = 45


def hanging_guest_is_ended(ctx):
    script = 'echo "scanfw-guest: step hanging" > /dev/ttyS0\nsleep 600\n'
    start = time.monotonic()
    try:
        guest.run_guest(ctx.equipment.kernel, ctx.equipment.initramfs, script,
                        os.path.join(ctx.work, "kernel_hanging_guest"), bound_s=HANG_BOUND_S)
    except guest.GuestError as e:
        took = time.monotonic() - start
        want = f"did not end within {HANG_BOUND_S} s (last step: hanging)"
        out = [] if want in str(e) else [f"the guest's end said {str(e)!r}, expected it to hold {want!r}"]
        if took > HANG_BOUND_S + 30:
            out.append(f"the hanging guest was ended only after {took:.0f} s")
        return out
    return ["a guest that sleeps 600 s ended within its bound"]


def own_cases(ctx, signal_runs, seed):
    out_line = umockdev.world.transfer_failed_line
    return [
        Case("kernel_hanging_guest", [], instead=hanging_guest_is_ended),
        Case("kernel_endpoints_as_functionfs_gives_them", ["--device", "target"], expect=CLEAN,
             checks=[host_endpoints, nothing_after_release]),
        # usbfs_memory_mb: 1 MiB cannot hold a piece and its bookkeeping; 2 holds one at a time.
        Case("kernel_usbfs_memory_mb_1", ["--device", "target"], expect=IMAGE_FAILED,
             stderr=[out_line("image", world.HOST_OUT, "LIBUSB_ERROR_NO_MEM")],
             setup=world.Setup(usbfs_memory_mb=1), checks=[refused_for_memory]),
        Case("kernel_usbfs_memory_mb_2", ["--device", "target"], expect=CLEAN,
             setup=world.Setup(usbfs_memory_mb=2)),
        Case("kernel_usbserial_detached_and_attached", ["--device", "target"], expect=CLEAN,
             setup=world.Setup(usbserial=True),
             checks=[umockdev.driver_round_trip("usbserial_generic"), driver_back("usbserial_generic")]),
        # A halt as the device makes it (FunctionFS: I/O against the endpoint's direction).
        Case("kernel_stall_on_image", ["--device", "target", "--scanner", "fault write 3 stall"],
             expect=IMAGE_FAILED, stderr=[out_line("image", world.HOST_OUT, "LIBUSB_ERROR_PIPE")],
             transcript=[umockdev.READY, "reply:6", umockdev.FW, "reply:0", "fault:write:3:stall"]),
        Case("kernel_stall_on_command_zh_tw", ["--device", "target", "--scanner", "fault write 1 stall"],
             lang="zh_TW.UTF-8", expect=umockdev.START_ZH_TW + "寫入USB錯誤!!\n\n檢查設備狀態錯誤!!\n\n",
             stderr=[out_line("command", world.HOST_OUT, "LIBUSB_ERROR_PIPE", chinese=True)]),
        Case("kernel_stall_on_reply", ["--device", "target", "--scanner", "fault read 1 stall"],
             expect=START + "Read from USB error!!\n\nCheck device status error!!\n\n",
             stderr=[out_line("reply", world.HOST_IN, "LIBUSB_ERROR_PIPE")]),
        # Another program holds the interface through usbfs (the gadget's own claim on the node):
        # the kernel refuses the program's claim with EBUSY, which the return probe shows.
        Case("kernel_interface_held_elsewhere", ["--device", "target", "--held"],
             expect=START + "Write to USB error!!\n\nCheck device status error!!\n\n",
             stderr=["scanfw: another program is using the scanner"], checks=[claim_refused_busy]),
        Case("kernel_interface_held_elsewhere_zh_tw", ["--device", "target", "--held"], lang="zh_TW.UTF-8",
             expect=umockdev.START_ZH_TW + "寫入USB錯誤!!\n\n檢查設備狀態錯誤!!\n\n",
             stderr=["scanfw：另一個程式正在使用掃描器"], checks=[claim_refused_busy]),
        Case("kernel_node_unreadable", ["--device", "target", "--mode", "0600"],
             expect="0\nDevice not found!!\nEnd program...\n\n", target=None,
             stderr=["scanfw: permission denied opening the scanner"], setup=world.Setup(as_nobody=True)),
        Case("kernel_unplug_during_image", ["--device", "target", "--scanner", "fault write 5 nodev"],
             expect=IMAGE_FAILED, stderr=["scanfw: sending the firmware image to endpoint 0x02 failed: LIBUSB_ERROR_"],
             checks=[records_error("image")]),
        Case("kernel_unplug_during_burn_poll",
             ["--device", "target", "--scanner", "progress 7 0; fault read 4 nodev"],
             expect=BURN_READ_FAILED, stderr=["scanfw: reading the reply from endpoint 0x81 failed: LIBUSB_ERROR_"],
             checks=[records_error("burn")]),
        Case("kernel_reply_never_comes", ["--device", "target", "--scanner", "fault read 1 silent"],
             expect=START + "USB timeout error!!\n\nCheck device status error!!\n\n",
             stderr=[out_line("reply", world.HOST_IN, "LIBUSB_ERROR_TIMEOUT")],
             checks=[umockdev.reply_bound_waited, nothing_after_release]),
        *signal_cases(ctx, signal_runs, seed),
    ]


# ------------------------------------------------------------------------------ running


def run_case(case, ctx):
    res = world.run(ctx.equipment, case.gadget, os.path.join(ctx.work, case.name), case.lang,
                    case.program_args, case.setup, (ctx.vendor_id, ctx.product_id))
    problems = []
    if case.exit_signal is None and res.exit_code != 0:
        problems.append(f"exit code {res.exit_code}, expected 0")
    lines = res.stderr.decode("utf-8", "replace").splitlines()
    if len(lines) != len(case.stderr) or not all(map(str.startswith, lines, case.stderr)):
        problems.append(f"stderr {lines!r}, expected lines starting {case.stderr!r}")
    if case.expect is not None and res.stdout != case.expect.encode("utf-8"):
        problems.append("stdout differs:\n" + umockdev.diff(case.expect, res.stdout))
    for check in EVERY_CASE + case.checks:
        problems += check(res, case, ctx)
    if case.then and not problems:
        problems += case.then(res, case, ctx)
    return problems


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--scanfw", required=True)
    p.add_argument("--gadget", required=True)
    p.add_argument("--image", required=True, help="the image the program embeds")
    p.add_argument("--tree", required=True, help="the linux build tree: the kernel's files go to TREE/kernel")
    p.add_argument("--work", required=True)
    p.add_argument("--ids", required=True, help="the build's target ids, VID:PID")
    p.add_argument("--source", default=os.path.join(os.path.dirname(__file__), "..", "..", ".."))
    # A guest is one TCG thread that sleeps through the program's pauses: two or three a core.
    p.add_argument("--jobs", type=int, default=min(16, 2 * len(os.sched_getaffinity(0))))
    p.add_argument("--signal-runs", type=int, default=24, help="guests with a signal at a random point")
    p.add_argument("--seed", type=int, default=int(time.time()))
    p.add_argument("--only", help="run only the cases whose name holds this text")
    p.add_argument("scenarios", nargs="*")
    a = p.parse_args(argv)
    start = time.monotonic()
    try:
        equipment = guest.prepare(os.path.abspath(a.tree), os.path.abspath(a.scanfw), os.path.abspath(a.gadget))
    except guest.GuestError as e:
        print(e)
        return 1
    with open(a.image, "rb") as f:
        image = f.read()
    vid, pid = (int(x, 16) for x in a.ids.split(":"))
    piece = umockdev.usb_rule(a.source, "kImagePieceBytes") // umockdev.EMULATOR_PACKET * umockdev.EMULATOR_PACKET
    ctx = Context(equipment, image, os.path.abspath(a.work),
                  umockdev.usb_rule(a.source, "kReplyTransferTimeoutMs"), piece, vid, pid,
                  os.path.abspath(a.source))
    files = a.scenarios or sorted(glob.glob(os.path.join(a.source, "tests", "scenarios", "*.scn")))
    cases = scenario_cases(ctx, files) + own_cases(ctx, a.signal_runs, a.seed)
    if not a.scenarios:
        cases += captured_cases(ctx, files) + recorded_cases(ctx)
    if a.only:
        cases = [c for c in cases if a.only in c.name]
    print(f"kernel world: {equipment.kernel.package}, {len(cases)} cases, {a.jobs} guests at once, "
          f"{a.signal_runs} signal runs (seed {a.seed})")
    sys.stdout.flush()

    def one(case):
        if case.skip:
            return case, None
        if case.broken:
            return case, case.broken
        try:
            return case, case.instead(ctx) if case.instead else run_case(case, ctx)
        except guest.GuestError as e:
            return case, [str(e)]
        except Exception as e:  # a case that cannot even run is a failure of its own
            return case, [f"{type(e).__name__}: {e}"]

    tally = {"passed": 0, "failed": 0, "skipped": 0}
    with concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
        for case, problems in pool.map(one, cases):
            note = f" ({ctx.notes[case.name]})" if case.name in ctx.notes else ""
            umockdev.report(case.name, case.skip, problems, tally, note)
    failed = tally["failed"]
    print(f"{tally['passed']} passed, {failed} failed, {tally['skipped']} skipped "
          f"({time.monotonic() - start:.1f} s)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
