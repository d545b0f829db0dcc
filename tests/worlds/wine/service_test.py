"""The take-over and restore of the still-image service against Wine's real service manager.

Runs service_probe.exe (built next to the exe from the same service sources) in a prefix of
this test's own, copied from the tree's first boot and removed at the end. Wine's stisvc is
stopped with start type 3 (demand) in a fresh prefix; every case starts from there and the
prefix is put back there after it, so the cases do not depend on each other or on an earlier
run. Wine keeps reporting the controls a service accepted after it stopped until its wineserver
restarts, so "back as it was" includes a wineserver restart.

--windows win64 runs the same cases on a 64-bit Windows, the probe being 32-bit as the exe is;
on either, while stisvc runs, the prefix must show from Linux that its service manager and
stisvc's host are that Windows' own programs.
"""
import argparse
import functools
import os
import re
import shutil
import sys
import time

from scanfw_kit.wine import bitness, wine
from scanfw_kit.build import test_args
import messages

HERE = os.path.dirname(os.path.abspath(__file__))

STOPPED, RUNNING = 1, 4
AUTO, DEMAND, DISABLED = 2, 3, 4
SETTLE_S = 60

BUILD, WORK, REST = test_args()
_ap = argparse.ArgumentParser()
_ap.add_argument("--windows", choices=sorted(wine.BITS_BY_WINEARCH), default="win32")
BITS = wine.BITS_BY_WINEARCH[_ap.parse_args(REST).windows]
PREFIX = wine.make_prefix(os.path.join(WORK, "prefix"), BITS)
# The prefix's own programs run with its own loader; the probe is 32-bit, like the exe.
SYSTEM = wine.system_loader(PREFIX)
PROBE = os.path.join(os.path.dirname(BUILD.exe), "service_probe.exe")
OUT = os.path.join(WORK, "out")
shutil.rmtree(OUT, ignore_errors=True)
os.makedirs(OUT, exist_ok=True)
failures = []
retries = []
readings = []  # every reading of now(), in order
counter = [0]


def run(cmd, name, timeout=120):
    """One command in the prefix, its output to files (never a pipe); gives its stdout."""
    counter[0] += 1
    _, out, _ = wine.run(PREFIX, cmd, os.path.join(OUT, "%03d-%s" % (counter[0], name)), timeout=timeout)
    return out.decode("latin-1")


def probe(*words):
    return run(["wine", PROBE] + list(words), "probe-" + "-".join(words))


def states(text):
    """Every state line of the probe's output, by its label; a reading that failed has the call
    that failed and its last-error under "failed"."""
    found = {}
    for m in re.finditer(r"(\w+) state=(-?\d+) controls=(-?\d+) hint=(-?\d+) start=(-?\d+)"
                         r"(?: failed=(\S+))?", text):
        found[m.group(1)] = {"state": int(m.group(2)), "controls": int(m.group(3)),
                             "start": int(m.group(5))}
        if m.group(6):
            found[m.group(1)]["failed"] = m.group(6)
    return found


def now():
    reading = states(probe("state")).get("now")
    readings.append(reading)
    return reading


def wait_for(state, what, problems=None):
    """Polls until the service is in STATE; gives the reading, or None with a problem added to
    PROBLEMS (the suite's failures unless given)."""
    deadline = time.monotonic() + SETTLE_S
    last = None
    while time.monotonic() < deadline:
        last = now()
        if last is not None and last["state"] == state:
            return last
        time.sleep(0.5)
    (failures if problems is None else problems).append(
        "%s: the service never reached state %d (last read %r)" % (what, state, last))
    return None


def unread(reading):
    """The probe ran but could not read the service: Wine's service manager did not answer."""
    return reading is None or "failed" in reading


def put_back_once():
    """One put-back; gives its problems and whether a reading of it failed."""
    problems, first = [], len(readings)
    s = now()
    if unread(s):
        # Not knowing the state, a stop would be a guess.
        return ["put back: the service could not be read: %r" % (s,)], True
    if s["state"] != STOPPED:
        # A service that is still starting refuses the stop (1052): let it finish first.
        wait_for(RUNNING, "put back", problems)
        run([SYSTEM, "net", "stop", "stisvc"], "net-stop")
        wait_for(STOPPED, "put back", problems)
    probe("start-type", str(DEMAND))
    counter[0] += 1
    wine.restart_server(PREFIX, os.path.join(OUT, "%03d-wineserver" % counter[0]))
    s = now()
    if s != {"state": STOPPED, "controls": 0, "start": DEMAND}:
        problems.append("put back: the prefix's service is %r, not stopped and demand" % (s,))
    return problems, any(unread(r) for r in readings[first:])


def put_back(before):
    """stisvc stopped, start type demand, and a wineserver that has forgotten it ever ran.

    The put-back is the equipment's own setup, never a run of the probe under test: when Wine's
    service manager did not answer one of its readings (under load, once, at the first reading
    after the wineserver restart), it is taken once more, and the retry is said in the output;
    the first attempt's outputs stay in OUT beside the second's."""
    first_from = counter[0] + 1
    problems, failed_reading = put_back_once()
    if problems and failed_reading:
        retries.append("RETRY put back before %s: %s; taken again (the first attempt's outputs are "
                       "%03d to %03d in %s)" % (before, "; ".join(problems), first_from, counter[0], OUT))
        print(retries[-1], flush=True)
        problems, _ = put_back_once()
    failures.extend(problems)


def check(case, label, got, state, start):
    if got is None:
        failures.append("%s: no %s state line" % (case, label))
    elif got["state"] != state or got["start"] != start:
        failures.append("%s: %s: state %d start type %d, expected state %d start type %d" %
                        (case, label, got["state"], got["start"], state, start))


def start_service(case):
    run([SYSTEM, "net", "start", "stisvc"], "net-start")
    return wait_for(RUNNING, case) is not None


def case_running_separate_steps():
    case = "running, take-over and restore in two processes"
    if not start_service(case):
        return
    out = probe("takeover")
    if "taken=1" not in out:
        failures.append("%s: not taken over: %r" % (case, out))
    check(case, "after the take-over", states(out).get("after"), STOPPED, DISABLED)
    if "QueryServiceConfig failed" in out:
        failures.append("%s: %r" % (case, out))
    out = probe("restore")
    check(case, "after the restore", states(out).get("after"), RUNNING, AUTO)


# One run's take-over and restore, as the updater makes them: the case, whether the service is
# running before, and its (state, start type) during the update and after it.
ONE_RUN_CASES = [
    ("running, one run's take-over and restore", True, (STOPPED, DISABLED), (RUNNING, AUTO)),
    ("stopped beforehand", False, (STOPPED, DEMAND), (STOPPED, DEMAND)),
]


def case_one_run(case, running, during, after):
    if running and not start_service(case):
        return
    out = probe("cycle")
    if ("taken=1" if running else "taken=0") not in out:
        failures.append("%s: %s: %r" % (case, "not taken over" if running else "taken over", out))
    found = states(out)
    check(case, "during the update", found.get("during"), *during)
    check(case, "after the update", found.get("after"), *after)


# The owner's guide tells how to repair the service by hand: each block of its commands, run as
# it is written, from the state that calls for it. Wine 8's sc has no config command, so the one
# the guide spells from Windows' documentation is done by the project's own tool instead.
GUIDE = os.path.join(HERE, "..", "..", "..", "resources", "guide", "en.txt")
SC_CONFIG_AUTO = "sc config stisvc start= auto"


def guide_blocks():
    with open(GUIDE, encoding="utf-8") as f:
        return messages.repair_commands(f.read())


def case_guide_repair(commands):
    killed = SC_CONFIG_AUTO in commands
    case = "the guide's %s after a run %s" % (" + ".join(commands),
                                              "killed" if killed else "stopped by Ctrl+C")
    if not start_service(case):
        return
    # A run ended between its take-over and its restore: stopped and disabled; after Ctrl+C
    # the console handler has set automatic start again.
    check(case, "after the take-over", states(probe("takeover")).get("after"), STOPPED, DISABLED)
    if not killed:
        probe("start-type", str(AUTO))
    for command in commands:
        if command == SC_CONFIG_AUTO:
            probe("start-type", str(AUTO))
            continue
        counter[0] += 1
        rc, out, _ = wine.run(PREFIX, [SYSTEM] + command.split(),
                              os.path.join(OUT, "%03d-guide-%s" % (counter[0], "-".join(
                                  command.split()))))
        if rc != 0:
            failures.append("%s: %r gave %d: %r" % (case, command, rc, out))
    check(case, "after the repair", wait_for(RUNNING, case), RUNNING, AUTO)


def case_where_it_ran():
    case = "where it ran (%d-bit Windows)" % BITS
    if not start_service(case):
        return
    view = bitness.windows_view(PREFIX)
    for problem in bitness.view_problems(view, BITS, ["services", "stisvc host"]):
        failures.append("%s: %s" % (case, problem))
    print("%s: %s" % (case, ", ".join(view[k].describe() for k in ("services", "stisvc host") if view[k])))


def main():
    if not os.path.exists(PROBE):
        print("service_test: %s is missing" % PROBE)
        return 1
    run(["wineserver", "-p"], "wineserver-p")
    try:
        blocks = guide_blocks()
        if not any(SC_CONFIG_AUTO in b for b in blocks) or ["sc start stisvc"] not in blocks:
            failures.append("the guide's repair commands are %r" % blocks)
        cases = [case_where_it_ran, case_running_separate_steps] + [
            functools.partial(case_one_run, *c) for c in ONE_RUN_CASES] + [
            functools.partial(case_guide_repair, b) for b in blocks]
        for case in cases:
            put_back(getattr(case, "__name__", None) or case.func.__name__)
            case()
        put_back("the end")
    finally:
        # The prefix is a copy of the first boot, made again in a second by the next run.
        wine.remove_prefix(PREFIX)
    for f in failures:
        print("FAIL " + f)
    if retries:
        print("%d put-back(s) taken again after Wine's service manager did not answer (RETRY above)"
              % len(retries))
    print("service_test (%d-bit Windows): %d failure(s); outputs in %s" % (BITS, len(failures), OUT))
    return 1 if failures else 0


sys.exit(main())
