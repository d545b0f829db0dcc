"""The real exe under Wine, whole updates against the emulated scanner (tests/worlds/wine).

Runs, each in a Wine prefix of its own and several at once:
- every scenario file of tests/scenarios whose worlds line names `wine`, compared byte for byte
  with the file's `expect` block, as the simulated machine compares it;
- on top of the console, what the device received: the file's `expect-device` transcript (the
  image one data write), the image's length and CRC-32 against the --image file, which devices
  discovery opened and closed, and the pauses the program really slept (Wine's clock is the
  real one);
- Wine's real stisvc around a run: taken over (stopped, disabled) while the image is sent and
  restored after, or left alone when it was stopped.

The same cases run on a 32-bit Windows (--windows win32, the default) or a 64-bit one (win64):
the same exe, with the driver built for that Windows; each case's device log must come from
that build of the driver, opened by the 32-bit exe, and once the cases are done each prefix
must show, from Linux, that its service manager, the driver's host and stisvc's host ran as
that Windows' own programs (`where_it_ran`).

With --round-trip (the win32 run), each scenario file's case that passes is walked back through a
capture (scanfw_kit.round_trip: its log written as a USBPcap capture, link type 249, converted
with the console text as the exe printed it, CR LF and code page 950) and the file that gives
runs as a case of its own, `round_trip.NAME`, on the next free prefix; every capture of
tests/captures, converted, runs as `capture:NAME`.

Every case's stdout, stderr and device log stay in WORK/cases/NAME/ (the round trip's captures
and files in WORK/round-trip/). The prefixes, in WORK/prefixes, are copies of the tree's first
boot of that Windows, removed when the cases are done. Ends with `win32: N passed, M failed` (or win64);
exit code 1 on any failure.
"""
import argparse
import concurrent.futures
import dataclasses
import json
import os
import sys
import time

sys.dont_write_bytecode = True
from scanfw_kit.wine import bitness, harness, wine
from scanfw_kit import round_trip as rt
from scanfw_kit import scenario as sc
from scanfw_kit.build import test_args
from scanfw_kit.wine.console import expected_bytes
from scanfw_kit.device_log import (as_shown, data_is_the_image, device_view_problems,
                                    nothing_opened, pauses, transcript_problems)
from scanfw_kit.wine.driver import LOG_NAME, driver_values
from scanfw_kit.wine.stisvc import SERVICE_BASELINE

SERVICE_STOPPED, SERVICE_RUNNING = 1, 4
AUTO_START, DEMAND_START, DISABLED = 2, 3, 4


@dataclasses.dataclass
class Case:
    key: str
    job: dict
    checks: list
    source: str = ""  # the scenario file, for the round trip


class Context:
    """What every check may need: the image the exe embeds and the ids it was built for."""

    def __init__(self, build, bits):
        self.bits = bits
        with open(build.image, "rb") as f:
            self.image = f.read()
        self.length = len(self.image)
        self.target_vid, self.target_pid = build.vendor_id, build.product_id


# ------------------------------------------------------------------ checks on every case


def check_run(res, scn, ctx):
    """The exit code is 0 on every path, and nothing goes to standard error."""
    out = []
    if res.exit_code != 0:
        out.append(f"exit code {res.exit_code}, expected 0")
    if res.stderr:
        out.append(f"stderr {res.stderr[:200]!r}, expected nothing")
    return out


def check_device(res, scn, ctx):
    """The conversation went to the target alone; the image's bytes arrived as built."""
    return device_view_problems(res.events, scn.target.number if scn.target else None, ctx.image)


def check_transcript(res, scn, ctx):
    """The file's expect-device transcript, the image shown as this world sends it: one write."""
    if scn.expect_device is None:
        return []
    return transcript_problems(res.events, as_shown(scn.expect_device, [ctx.length]))


def check_discovery(res, scn, ctx):
    """Each device below the scanner opened, asked and closed; none above it opened."""
    out = []
    target = scn.target.number if scn.target else 256
    for d in scn.devices:
        kinds = [e.kind for e in res.events if e.dev == d.number and e.kind in ("open", "descriptor", "close")]
        if d.number < target and kinds != ["open", "descriptor", "close"]:
            out.append(f"device {d.number} before the scanner: {kinds}, expected open, descriptor, close")
        if d.number > target and kinds:
            out.append(f"device {d.number} after the scanner was touched: {kinds}")
        if d.number == target and kinds[:2] != ["open", "descriptor"]:
            out.append(f"the scanner, device {d.number}: {kinds}")
    return out


def check_service(res, scn, ctx):
    """A stopped stisvc is left exactly as it was; a running one ends running, automatic."""
    before, after = res.service_before, res.service_after
    if before is None or after is None:
        return ["the service was not read before and after the run"]
    taken_over = scn.service == "running" and scn.target is not None
    if taken_over:
        if (after["state"], after["start"]) != (SERVICE_RUNNING, AUTO_START):
            return [f"stisvc after the run: {after}, expected running with automatic start"]
    elif (after["state"], after["controls"], after["start"]) != (
            before["state"], before["controls"], before["start"]):
        return [f"stisvc changed by the run: before {before}, after {after}"]
    return []


def check_windows(res, scn, ctx):
    """The run was served by the driver built for this Windows, and the exe that opened the
    devices was the 32-bit one (through WoW64 on a 64-bit Windows)."""
    return bitness.log_problems(res.events, driver_bits=ctx.bits, caller_bits=32)


EVERY_CASE = [check_run, check_device, check_transcript, check_discovery, check_service, check_windows]


# ------------------------------------------------------------ checks on particular files


# Row-1 lines as Big5 bytes, written out here (not through a codec) with the byte counts of the
# catalogue: message 2, 4, 14, 17, 19.
BIG5_LINES = [
    ("b3 5d b3 c6 b5 6f b2 7b 21 21 0d 0a 0d 0a", 11),            # 設備發現!!
    ("a9 54 a5 f3 b8 cb b8 fc a4 a4 2e 2e 2e 0d 0a 0d 0a", 14),   # 固件裝載中...
    ("b5 6f b0 65 b6 b4 c5 e9 2e 2e 2e 0d 0a 0d 0a", 12),         # 發送韌體...
    ("b6 b4 c5 e9 a4 c9 af c5 a1 41 bd d0 b5 79 ad d4 2e 2e 2e 0d 0a 0d 0a", 20),  # 韌體升級，請稍候...
    ("a4 c9 af c5 b6 b4 c5 e9 a7 b9 b2 a6 21 21 0d 0a 0d 0a", 15),  # 升級韌體完畢!!
]


def big5_row(res, scn, ctx):
    """Row 1 reaches the file as Big5 bytes, unconverted, with CR LF line ends."""
    out = []
    for hexes, count in BIG5_LINES:
        line = bytes.fromhex(hexes)
        if len(line) - 3 != count:  # the catalogue counts the text's own LF, not CR or the empty line
            out.append(f"test table: {hexes} is not {count} bytes")
        if line not in res.stdout:
            out.append(f"stdout lacks the Big5 bytes {hexes}")
    if b"Checking firmware...\r\n" not in res.stdout:
        out.append("message 10 is English in row 1 too")
    return out


def descriptors_are(**want):
    def check(res, scn, ctx):
        got = {}
        for e in res.events:
            if e.kind == "descriptor":
                got[e.dev] = "fail" if "fail" in e.words else f"{e.num('vid'):04x}:{e.num('pid'):04x}"
        exp = {int(k[1:]): v for k, v in want.items()}
        exp = {k: v.replace("target", f"{ctx.target_vid:04x}:{ctx.target_pid:04x}") for k, v in exp.items()}
        return [] if got == exp else [f"descriptor answers {got}, expected {exp}"]
    check.__doc__ = "the descriptor queries"
    return check


# Files the suite adds checks to; a file missing here fails the suite, so a rename is noticed.
FILE_CHECKS = {
    "clean_update": [pauses, data_is_the_image],
    "clean_update_zh_tw": [big5_row, data_is_the_image],
    "update_ready_busy_five_times": [pauses],
    "discovery_other_models_then_scanner": [descriptors_are(d0="fffe:0120", d1="1234:0119", d3="target")],
    "discovery_descriptor_fails_then_scanner": [descriptors_are(d1="fail", d4="target")],
    "no_scanner": [nothing_opened],
}


# --------------------------------------------------------------------- the service cases


def held_service(expect_state, expect_start):
    """Holds the burn once the image is in, reads stisvc meanwhile, then lets the burn end."""
    seen = {}

    def during(ctl):
        try:
            if not ctl.wait_event("hold", timeout=90):
                raise AssertionError("the burn was never held")
            seen["image sent first"] = any(e.kind == "data" for e in ctl.prefix.events())
            seen["status"] = ctl.service_status()
        finally:
            ctl.release()

    def check(res, scn, ctx):
        st = seen.get("status")
        if st is None:
            return ["stisvc was not read while the burn was held"]
        out = []
        if not seen["image sent first"]:
            out.append("the hold came before the image")
        if (st["state"], st["start"]) != (expect_state, expect_start):
            out.append(f"stisvc while the image was burnt: {st}, expected state {expect_state}, "
                       f"start type {expect_start}")
        return out
    check.__doc__ = "stisvc while the burn is held"
    return during, check


def held_console(res, scn, ctx):
    """While held, the scanner answers 7: the console is the clean run with more progress lines."""
    text = res.stdout.decode("ascii", "replace")
    head = expected_bytes(scn.expect_head).decode("ascii")
    tail = "Burning firmware done!!\r\n\r\n"
    if not text.startswith(head) or not text.endswith(tail):
        return ["stdout is not the clean update's"]
    steps = text[len(head):len(text) - len(tail)].split("\r\n")[:-1]
    if not steps or steps != [f"Burning firmware... ({i})" for i in range(1, len(steps) + 1)]:
        return [f"progress lines out of order: {steps[:5]}..."]
    return []


def service_cases(scenarios, ctx):
    cases = []
    clean = scenarios.get("clean_update")
    failing = scenarios.get("transport_command_write_fails")
    if clean is None or failing is None:
        return cases, ["the service cases need clean_update.scn and transport_command_write_fails.scn"]

    def held(scn):
        # The held ProgressQueries add progress lines and queries: the console is checked by
        # held_console, the transcript not at all.
        head = scn.expect.split("Burning firmware")[0]
        scn = dataclasses.replace(scn, expect=None, expect_device=None)
        scn.expect_head = head
        return scn

    during, check = held_service(SERVICE_STOPPED, DISABLED)
    running = dataclasses.replace(clean, name="stisvc running: taken over, restored", service="running",
                                  service_start_type=DEMAND_START)
    cases.append(Case("service_running_taken_over", dict(scn=held(running), hold_from=1, during=during),
                      [check, held_console]))
    during, check = held_service(SERVICE_STOPPED, DEMAND_START)
    stopped = dataclasses.replace(clean, name="stisvc stopped: left alone", service="stopped",
                                  service_start_type=DEMAND_START)
    cases.append(Case("service_stopped_left_alone", dict(scn=held(stopped), hold_from=1, during=during),
                      [check, held_console]))
    failed = dataclasses.replace(failing, name="stisvc running: restored after a failed update",
                                 service="running", service_start_type=DEMAND_START)
    cases.append(Case("service_running_failed_update", dict(scn=failed), []))
    return cases, []


def tell(failing, problems, passing, failures):
    """A case's verdict: its FAIL with the problems kept for the end, or its PASS printed now.
    Gives 1 for a pass."""
    if problems:
        failures.append(f"FAIL {failing}\n    " + "\n    ".join(p.replace("\n", "\n    ") for p in problems))
        return 0
    print(f"PASS {passing}")
    return 1


# ---------------------------------------------------------------------- the round trip


def trip_problems(trip, res, checks, ctx):
    """The round trip of a case, and the converted file's run with the original's checks."""
    problems = list(trip.problems)
    if problems or trip.scenario is None:
        return problems
    if res is None:
        return [f"the converted file {trip.scenario} did not run"]
    if res.status == "skip":
        return [f"the converted file {trip.scenario} is not run here: {res.reason}"]
    if res.status != "pass":
        problems.append(harness.report(res))
    if res.exit_code is not None:
        scn = sc.load_scenario(trip.scenario)
        for check in checks:
            problems += check(res, scn, ctx)
    return problems


def recorded_cases(work):
    """Every capture of tests/captures, converted: a case each, `capture:NAME`."""
    replayed, problems = rt.replayed_captures(os.path.join(work, "round-trip", "captures"))
    cases = []
    for key, path, why in replayed:
        if path is None or why:
            problems.append(f"capture:{key}: " + "; ".join(why))
            continue
        cases.append(Case(f"capture:{key}", dict(scn=sc.load_scenario(path)), EVERY_CASE))
    return cases, problems


# ------------------------------------------------------------------------- where it ran


def where_it_ran(prefix, ctx):
    """With the driver loaded and stisvc running, what the prefix shows from Linux: its
    syswow64, and the bitness of its service manager, the driver's host and stisvc's host.
    Gives the problems, a line that says what was seen and the RETRY lines of its setup."""
    out_dir = os.path.join(os.path.dirname(os.path.dirname(prefix.path)), "cases",
                           f"where_it_ran.{os.path.basename(prefix.path)}")
    res = harness.CaseResult(f"where_it_ran ({os.path.basename(prefix.path)})", "pass", out_dir=out_dir)
    try:
        try:
            prefix.configure(driver_values(sc.parse_scenario("", name="where it ran"), ctx.target_vid,
                                           ctx.target_pid), (SERVICE_BASELINE[0], "running"))
        finally:
            res.setup_retries = harness.keep_retries(prefix.setup_retries, out_dir)
        try:
            view = bitness.windows_view(prefix.path)
        finally:
            prefix.service_step(["set", str(SERVICE_BASELINE[0]), SERVICE_BASELINE[1]], "where-back")
    except wine.WineError as e:
        return [f"{prefix.path}: {e}"], "", harness.retry_lines(res)
    problems = bitness.view_problems(view, ctx.bits, ["services", "driver host", "stisvc host"])
    problems += bitness.log_problems(prefix.events(), driver_bits=ctx.bits, caller_bits=32)
    seen = ", ".join(view[k].describe() for k in ("services", "driver host", "stisvc host") if view[k])
    return [f"{os.path.basename(prefix.path)}: {p}" for p in problems], \
        f"syswow64 {'present' if view['syswow64'] else 'absent'}; {seen}", harness.retry_lines(res)


# ------------------------------------------------------------------------------- running


def main():
    build, work, rest = test_args()
    ap = argparse.ArgumentParser()
    ap.add_argument("--windows", choices=sorted(wine.BITS_BY_WINEARCH), default="win32")
    ap.add_argument("--round-trip", action="store_true",
                    help="walk each passing scenario case back through its capture (SCANFW_CAPTURE)")
    opts = ap.parse_args(rest)
    windows = opts.windows
    t0 = time.monotonic()
    ctx = Context(build, wine.BITS_BY_WINEARCH[windows])

    failures, skipped, cases, scenarios = [], [], [], {}
    folder = os.path.join(build.source, "tests", "scenarios")
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".scn"):
            continue
        key = name[:-4]
        try:
            scn = sc.load_scenario(os.path.join(folder, name))
        except (OSError, sc.ScenarioError) as e:
            failures.append(f"FAIL {key}: {e}")
            continue
        if "wine" not in scn.worlds:
            skipped.append(f"{key} (not a wine case)")
            continue
        scenarios[key] = scn
        checks = FILE_CHECKS.get(key, [])
        cases.append(Case(key, dict(scn=scn, keep_data=data_is_the_image in checks), EVERY_CASE + checks,
                          os.path.join(folder, name)))
    for key in FILE_CHECKS:
        if key not in scenarios:
            failures.append(f"FAIL {key}: the suite checks tests/scenarios/{key}.scn, which is missing "
                            "or not a wine case")
    more, problems = service_cases(scenarios, ctx)
    cases += [dataclasses.replace(c, checks=EVERY_CASE + c.checks) for c in more]
    failures += [f"FAIL {p}" for p in problems]
    if opts.round_trip:
        more, problems = recorded_cases(work)
        cases += more
        failures += [f"FAIL {p}" for p in problems]

    # Longest first, by the last run's times, so the slow cases do not trail at the end.
    times_path = os.path.join(work, "case-seconds.json")
    try:
        with open(times_path) as f:
            last = json.load(f)
    except (OSError, ValueError):
        last = {}
    cases.sort(key=lambda c: -last.get(c.key, 0))
    for c in cases:
        c.job.update(exe=build.exe, out_dir=os.path.join(work, "cases", c.key),
                     target_vid=ctx.target_vid, target_pid=ctx.target_pid, timeout=180)

    t_prefix = time.monotonic()
    prefixes = harness.make_prefixes(os.path.join(work, "prefixes"), wine.parallel_prefixes(len(cases)),
                                     build.driver_for(ctx.bits), build.service_tool, ctx.bits)
    t_prefix = time.monotonic() - t_prefix
    trips = {}
    by_job = {id(c.job): c for c in cases}

    def round_trip(job, res):
        c = by_job[id(job)]
        if not opts.round_trip or not c.source or res.status != "pass":
            return None
        trip = rt.round_trip(c.source, "wine", os.path.join(res.out_dir, LOG_NAME),
                             os.path.join(res.out_dir, "stdout.bin"), build.image,
                             os.path.join(work, "round-trip"))
        trips[c.key] = trip
        if trip.problems or trip.scenario is None:
            return None
        return dict(job, scn=sc.load_scenario(trip.scenario), out_dir=os.path.join(work, "cases", f"round_trip.{c.key}"))

    try:
        results = harness.run_cases(prefixes, [c.job for c in cases], then=round_trip)
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(prefixes)) as pool:
            where = list(pool.map(lambda p: where_it_ran(p, ctx), prefixes))
    finally:
        # Copies of the first boot, made again in a second by the next run.
        for p in prefixes:
            p.remove()

    passed = 0
    # A setup step of the equipment that Wine failed once was taken again (harness.SetupRetry):
    # said here, whatever the case's verdict, so that a flake is seen and counted.
    retries = [line for res in results for r in (res, res.then_result) if r is not None
               for line in harness.retry_lines(r)]
    retries += [line for _, _, lines in where for line in lines]
    for c, res in zip(cases, results):
        scn = c.job["scn"]
        problems = []
        if res.status == "skip":
            skipped.append(f"{c.key} ({res.reason})")
            continue
        if res.status != "pass":
            problems.append(harness.report(res))
        if res.exit_code is not None:
            for check in c.checks:
                problems += check(res, scn, ctx)
        passed += tell(f"{c.key} ({res.seconds:.1f} s, output in {res.out_dir})", problems,
                       f"{c.key} ({res.seconds:.1f} s): {scn.name}", failures)
        if c.key in trips:
            passed += tell(f"round_trip.{c.key}", trip_problems(trips[c.key], res.then_result, c.checks, ctx),
                           f"round_trip.{c.key}", failures)
    problems = [p for ps, _, _ in where for p in ps]
    if problems:
        failures.append(f"FAIL where_it_ran: not a {ctx.bits}-bit Windows\n    " + "\n    ".join(problems))
    else:
        passed += 1
        print(f"PASS where_it_ran: {windows}, {len(prefixes)} prefixes; {where[0][1]}")
    with open(times_path, "w") as f:
        json.dump({c.key: round(r.seconds, 1) for c, r in zip(cases, results)}, f, indent=1)

    for s in skipped:
        print(f"SKIP {s}")
    for line in retries:
        print(line)
    for f in failures:
        print(f)
    print(f"wall time {time.monotonic() - t0:.1f} s ({t_prefix:.1f} s of it making or starting "
          f"{len(prefixes)} prefixes of {windows}); {len(skipped)} skipped")
    if retries:
        print(f"{len(retries)} setup step(s) of the equipment taken again after Wine failed them once (RETRY above)")
    print(f"{windows}: {passed} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
