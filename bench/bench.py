#!/usr/bin/python3
"""The cost of the program itself, measured against its limits.

Builds what it needs in its own trees (build/bench-*, configured from the presets), then prints:
  1. the Windows exe's size minus the embedded image, and the DLLs it imports;
  2. the peak resident memory a native clean update adds per byte of image (zero copy: ~1.0);
  3. under Wine, against the emulated still-image device: the wall time of a clean update less
     the waits the program must make, beside a bare program that moves the same bytes;
  4. the Linux program through libusb against the emulated scanner (umockdev): the zero-copy
     figure of 2. and the wall time less the waits, beside a bare libusb program;
  5. the Linux program ended by signals at random points of the ready wait, the image and the
     burn, a few hundred runs (two of them with the emulator started ignoring SIGINT and
     SIGQUIT): how many sent anything to the scanner after giving it back, or left its kernel
     driver detached (goal: none);
  6. the Linux program's clean update through a real kernel (a QEMU guest of Debian's kernel,
     the scanner a FunctionFS gadget), less its waits, beside the bare libusb program through the
     same kernel in the same guest, and their ratio.
Every run-to-run figure is the median of several runs with its spread (min..max); times and
memory are read with /usr/bin/time -v. A full run exits 1 when a goal is missed. --quick runs
every part once and enforces no goal: the test command runs it so that a change that breaks the
bench fails there; any part that cannot run (a build, a run gone wrong) exits 2 in both forms,
and so does a part past its bound (PART_BOUNDS_S), with one line naming it.

Run it as bench/run.sh; --help lists the options. The Wine part uses the Wine equipment and
the equipment's scanfw_kit package (tests/kit), built in the bench's own windows-x86 tree.
"""
import argparse
import concurrent.futures
import contextlib
import os
import random
import re
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import time

from scanfw_kit.wine import harness, wine
from scanfw_kit.build import read_build
from scanfw_kit.wine.console import expected_bytes
from scanfw_kit.wine.driver import driver_values
from scanfw_kit.pe import PeFile
from scanfw_kit.scenario import load_scenario, use_tree
from scanfw_kit.wine.stisvc import service_setting
from scanfw_kit.spawn import default_signals

from scanfw_kit.umockdev import world as umockdev_world
from scanfw_kit.kernel import guest as kernel_guest
from scanfw_kit.device_log import parse_log

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

BUILD = os.path.join(ROOT, "build")
IMAGE_LENGTH = 8 * 1024 * 1024
EXE_OVERHEAD_GOAL = 64 * 1024
ALLOWED_IMPORTS = {"KERNEL32.dll", "ADVAPI32.dll", "msvcrt.dll"}
ZERO_COPY_GOAL = 1.1
TIME = "/usr/bin/time"


class BenchError(RuntimeError):
    pass


# ------------------------------------------------------------------------------ bounds

# Each part's bound: a part that hangs (a run that never ends, Wine that never starts) is ended
# at its bound with one line naming it. A bound is a fixed part and a part per run (--runs; part
# 5: per signal run), each some ten times what the part takes on 6 cores, so that it holds on a
# loaded 2-core machine: the five trees build from nothing in about a minute, part 1 in seconds,
# a round of part 2 in a second, of part 3 in 10 s to 20 s (Wine's start-up), of part 4 in about
# 10 s (the update's own 7 s of waits), a signal run of part 5 in about a second, several at
# once. Their sum for the quick run stays inside the test command's bound of the whole bench
# (SCANFW_BENCH_BOUND_S in scripts/test-trees.sh). SCANFW_BENCH_PART_BOUND_S, when set, gives every
# part that one bound in seconds instead (to see a bound at work).
PART_BOUNDS_S = {
    "building its five trees": (1200, 0),
    "part 1 (exe overhead)": (300, 0),
    "part 2 (zero copy)": (60, 30),
    "part 3 (under Wine)": (300, 120),
    "part 4 (Linux)": (120, 60),
    "part 5 (Linux, ended by a signal)": (120, 5),
    # The kernel's download and the initramfs once, then a guest of about 20 s a run, 4 at once.
    "part 6 (Linux, through a real kernel)": (300, 60),
}
BOUND_OVERRIDE = "SCANFW_BENCH_PART_BOUND_S"


class PartOverrun(BenchError):
    pass


# When the part that runs now reaches its bound (time.monotonic()).
_part_ends = None


def within_part(timeout):
    """TIMEOUT, or less where the part's bound comes first: a child waited for on a worker
    thread, which the alarm does not interrupt, ends by the part's bound too."""
    if _part_ends is None:
        return timeout
    return max(0.1, min(timeout, _part_ends - time.monotonic()))


def part_bound(part, runs):
    override = os.environ.get(BOUND_OVERRIDE)
    if override:
        return float(override)
    fixed, per_run = PART_BOUNDS_S[part]
    return fixed + per_run * runs


@contextlib.contextmanager
def bounded(part, runs=0):
    """Ends PART with PartOverrun at its bound: the alarm interrupts the main thread wherever it
    waits, and run_child ends the process group of the child it was waiting for."""
    global _part_ends
    bound = part_bound(part, runs)

    def expire(signum, frame):
        raise PartOverrun(f"{part} ran past its bound of {bound:g} s, ended")

    old = signal.signal(signal.SIGALRM, expire)
    _part_ends = time.monotonic() + bound
    signal.setitimer(signal.ITIMER_REAL, bound)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
        _part_ends = None


# ------------------------------------------------------------------------------ helpers


def run_child(cmd, what, timeout=None, **popen):
    """Runs CMD to its end and gives its exit code: in a session of its own, so that a child that
    outlives TIMEOUT, or a part's bound, is ended with all it started; with the ending signals at
    their defaults (scanfw_kit.spawn); stdin empty."""
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, start_new_session=True,
                            preexec_fn=default_signals, **popen)
    try:
        return proc.wait(timeout)
    except subprocess.TimeoutExpired:
        raise BenchError(f"{what}: no exit within its bound of {timeout:g} s, ended") from None
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


def run_logged(cmd, log_path, env=None, cwd=None):
    """Runs a build step with its output in a file; on failure shows the file's tail."""
    os.makedirs(os.path.dirname(log_path), exist_ok=True)
    with open(log_path, "wb") as log:
        rc = run_child(cmd, " ".join(cmd), stdout=log, stderr=subprocess.STDOUT, env=env, cwd=cwd)
    if rc != 0:
        with open(log_path, "rb") as log:
            text = log.read().decode("utf-8", "replace")
        raise BenchError(f"{' '.join(cmd)} failed ({rc}); {log_path}:\n{text[-3000:]}")


def timed(cmd, out_dir, name, env=None, timeout=300, under=()):
    """Runs cmd under /usr/bin/time -v, every output to files (Wine must never see a pipe).
    UNDER is a command that runs the timed one as its child (the emulated USB world), so its own
    set-up stays out of the figures.

    Returns (exit code, stdout bytes, {"wall_s": .., "max_rss_kb": ..}).
    """
    os.makedirs(out_dir, exist_ok=True)
    paths = {k: os.path.join(out_dir, f"{name}.{k}") for k in ("stdout", "stderr", "time")}
    with open(paths["stdout"], "wb") as out, open(paths["stderr"], "wb") as err:
        rc = run_child([*under, TIME, "-v", "-o", paths["time"], *cmd], f"{name} ({cmd[0]})",
                       within_part(timeout), stdout=out, stderr=err, env=env)
    with open(paths["time"]) as f:
        report = f.read()
    # GNU time reports the program's own exit status in its report and exits with it.
    wall = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (\S+)", report)
    rss = re.search(r"Maximum resident set size \(kbytes\): (\d+)", report)
    if not wall or not rss:
        raise BenchError(f"cannot read {paths['time']}:\n{report}")
    seconds = 0.0
    for part in wall.group(1).split(":"):
        seconds = seconds * 60 + float(part)
    with open(paths["stdout"], "rb") as f:
        stdout = f.read()
    return rc, stdout, {"wall_s": seconds, "max_rss_kb": int(rss.group(1))}


class Spread:
    """Median of a set of runs, with the smallest and largest beside it."""

    def __init__(self, values):
        if not values:
            raise BenchError("no runs to summarise")
        self.values = list(values)
        self.median = statistics.median(self.values)
        self.low = min(self.values)
        self.high = max(self.values)

    def show(self, fmt, unit=""):
        if len(self.values) == 1:
            return f"{fmt.format(self.median)}{unit} (1 run)"
        return (f"{fmt.format(self.median)}{unit} (min {fmt.format(self.low)}, max "
                f"{fmt.format(self.high)}, {len(self.values)} runs)")


def make_images():
    folder = os.path.join(BUILD, "bench-images")
    os.makedirs(folder, exist_ok=True)
    big = os.path.join(folder, "image-8m.bin")
    if not os.path.exists(big) or os.path.getsize(big) != IMAGE_LENGTH:
        subprocess.run([sys.executable, os.path.join(ROOT, "tools", "make_test_image.py"), big,
                        str(IMAGE_LENGTH)], check=True)
    one = os.path.join(folder, "image-1b.bin")
    if not os.path.exists(one) or os.path.getsize(one) != 1:
        with open(one, "wb") as f:
            f.write(b"\x5a")
    return big, one


def build_tree(name, preset, image, targets, jobs, tests=False):
    """Configures build/NAME from PRESET with the bench programs on, and builds TARGETS, saying
    so before and after. The Wine equipment comes with the tests' part of the build (TESTS)."""
    tree = os.path.join(BUILD, name)
    os.makedirs(tree, exist_ok=True)
    t0 = time.monotonic()
    print(f"bench: building build/{name} ({', '.join(targets)}; output in build/{name}/bench-*.log)",
          flush=True)
    settings = [f"-DSCANFW_FIRMWARE_IMAGE={image}"]
    if preset == "linux":
        # A Linux build of a real image is configured only with what its package must say.
        terms = os.path.join(BUILD, "bench-images", "terms.txt")
        with open(terms, "w") as f:
            f.write("A bench image, not for passing on.\n")
        settings += ["-DSCANFW_PACKAGE_MAINTAINER=scanfw bench <bench@scanfw.invalid>",
                     "-DSCANFW_IMAGE_COPYRIGHT=2026 the scanfw developers",
                     f"-DSCANFW_IMAGE_LICENSE_FILE={terms}"]
    run_logged(["cmake", "--preset", preset, "-B", tree, "-DSCANFW_BENCH=ON",
                f"-DSCANFW_TESTS={'ON' if tests else 'OFF'}", *settings],
               os.path.join(tree, "bench-configure.log"), cwd=ROOT)
    cmd = ["cmake", "--build", tree, "-j", str(jobs)]
    for t in targets:
        cmd += ["--target", t]
    run_logged(cmd, os.path.join(tree, "bench-build.log"), cwd=ROOT)
    print(f"bench: build/{name} built in {time.monotonic() - t0:.0f} s", flush=True)
    return tree


# --------------------------------------------------------------------- 1. exe overhead


def pe_facts(exe):
    pe = PeFile(exe)
    with open(exe, "rb") as f:
        data = f.read()
    # With RTTI on, every polymorphic class leaves its mangled name (e.g. "10CWIAControl");
    # libstdc++'s exception runtime brings its terminate handler's text.
    rtti = b"CWIAControl" in data or b"St9type_info" in data
    eh_runtime = b"terminate called" in data or b"__gxx_personality" in data
    return pe.imported_dlls(), pe.sections(), pe.stripped(), rtti, eh_runtime


def runtime_floor(tree):
    """The size of a do-nothing console exe from the same compiler and flags: what the
    statically linked runtime costs before the program has any code of its own."""
    with open(os.path.join(tree, "CMakeCache.txt")) as f:
        m = re.search(r"^CMAKE_CXX_COMPILER:\w+=(.+)$", f.read(), re.M)
    if not m:
        return None
    work = os.path.join(tree, "bench-floor")
    os.makedirs(work, exist_ok=True)
    source, exe = os.path.join(work, "floor.cpp"), os.path.join(work, "floor.exe")
    with open(source, "w") as f:
        f.write('#include <cstdio>\nint main() { printf("%d\\n", 0); return 0; }\n')
    run_logged([m.group(1).strip(), "-Os", "-s", "-static", "-static-libgcc", "-static-libstdc++",
                "-fno-exceptions", "-fno-rtti", "-D__USE_MINGW_ANSI_STDIO=0", source, "-o", exe],
               os.path.join(work, "build.log"))
    return os.path.getsize(exe)


def bench_exe(tree, image):
    exe = os.path.join(tree, "scanfw.exe")
    size, image_size = os.path.getsize(exe), os.path.getsize(image)
    overhead = size - image_size
    imports, sections, stripped, rtti, eh_runtime = pe_facts(exe)
    print("1. Exe overhead (Windows exe, release build as the windows-x86 preset makes it)")
    print(f"   exe {size} bytes - embedded image {image_size} bytes = {overhead} bytes "
          f"({overhead / 1024:.1f} KiB); goal: at most {EXE_OVERHEAD_GOAL} bytes (64 KiB): "
          f"{'met' if overhead <= EXE_OVERHEAD_GOAL else 'MISSED'}")
    floor = runtime_floor(tree)
    if floor is not None:
        print(f"   of which the runtime's floor: {floor} bytes, a one-line printf program from the "
              f"same compiler and flags; the program's own share: {overhead - floor} bytes")
    parts = ", ".join(f"{k} {v}" for k, v in sections.items() if k != ".rsrc")
    rsrc = sections.get(".rsrc", 0)
    print(f"   sections: {parts}, .rsrc {rsrc} (image + {rsrc - image_size} of manifest and "
          f"resource tables); sizes are unpadded, the file pads each section to 512 bytes")
    extra = sorted(set(imports) - ALLOWED_IMPORTS)
    print(f"   imported DLLs: {', '.join(imports)}; goal: only "
          f"{', '.join(sorted(ALLOWED_IMPORTS))}: {'met' if not extra else 'MISSED: ' + ', '.join(extra)}")
    print(f"   stripped: {'yes' if stripped else 'NO'}; RTTI names: {'PRESENT' if rtti else 'none'}; "
          f"libstdc++ exception runtime linked: {'YES' if eh_runtime else 'no'} (one build: a size has "
          "no spread)")
    return overhead <= EXE_OVERHEAD_GOAL and not extra and stripped and not rtti and not eh_runtime


# ------------------------------------------------------------------------ 2. zero copy


def bench_zero_copy(tree_big, tree_one, runs, image_length):
    work = os.path.join(BUILD, "bench-runs", "native")
    rss = {"big": [], "one": []}
    for i in range(runs):
        # Alternate the two builds, so a change in the machine's state hits both alike.
        for key, tree in (("big", tree_big), ("one", tree_one)):
            runner = os.path.join(tree, "bench", "bench_clean_update")
            rc, _, facts = timed([runner], work, f"{key}-{i}")
            if rc != 0:
                with open(os.path.join(work, f"{key}-{i}.stderr"), errors="replace") as f:
                    raise BenchError(f"native clean update failed ({rc}): {f.read()}")
            rss[key].append(facts["max_rss_kb"])
    with open(os.path.join(work, "big-0.stderr"), errors="replace") as f:
        sent_from = f.read().strip()
    print("2. Zero copy (native clean update against the simulated scanner, peak resident memory)")
    met = show_zero_copy(rss["big"], rss["one"], image_length, "   ")
    print(f"   runner: {sent_from}")
    return met


def show_zero_copy(rss_big, rss_one, image_length, indent):
    """Prints the peaks with the image and with a 1-byte one, and their difference over the
    image's size; true when that meets the goal."""
    big, one = Spread(rss_big), Spread(rss_one)
    image_kb = image_length / 1024
    ratio = (big.median - one.median) / image_kb
    low = (big.low - one.high) / image_kb
    high = (big.high - one.low) / image_kb
    print(f"{indent}with the {image_length}-byte image: {big.show('{:.0f}', ' KiB')}")
    print(f"{indent}with a 1-byte image:             {one.show('{:.0f}', ' KiB')}")
    print(f"{indent}(difference) / image size = {ratio:.3f} (from {low:.3f} to {high:.3f} over the "
          f"spread); no copy ~1.0, one copy ~2.0; goal: at most {ZERO_COPY_GOAL}: "
          f"{'met' if ratio <= ZERO_COPY_GOAL else 'MISSED'}")
    return ratio <= ZERO_COPY_GOAL


# ------------------------------------------------------------------------------ 3. Wine


RELAY_SLEEP = re.compile(r"Call KERNEL32\.Sleep\(([0-9a-fA-F]+)\)")


def relay_sleeps(prefix, exe, work):
    """Every Sleep the updater makes, read from Wine's relay trace of one (untimed) run."""
    reg = os.path.join(prefix.drive_c, "bench_relay.reg")
    with open(reg, "w", newline="") as f:
        f.write("REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Wine\\Debug]\r\n"
                '"RelayInclude"="kernel32.Sleep"\r\n')
    env = wine.wine_env(prefix.path)
    run_logged(["wine", "regedit", "/S", "C:\\bench_relay.reg"], os.path.join(work, "relay-reg.log"),
               env=env)
    env["WINEDEBUG"] = "-all,+relay"
    err = os.path.join(work, "relay.stderr")
    with open(os.path.join(work, "relay.stdout"), "wb") as out, open(err, "wb") as e:
        run_child(["wine", exe], "the relay-traced run under Wine", 300, stdout=out, stderr=e, env=env)
    with open(err, errors="replace") as f:
        return [int(v, 16) for v in RELAY_SLEEP.findall(f.read())]


def write_ms_from_log(events):
    """The updater's image write as the device saw it: from the reply to the firmware write
    leaving the device to the image's last piece arriving (the log counts whole milliseconds)."""
    last_read = last_data = None
    for e in events:
        if e.kind == "read" and last_data is None:
            last_read = e.ms
        elif e.kind == "data":
            last_data = e.ms
    return last_data - last_read if last_read is not None and last_data is not None else None


def tail_ms_from_log(events):
    """From the last reply leaving the device to the device's handle being closed, which
    happens when the process ends: the service restore and the end of the process."""
    last_read = close = None
    for e in events:
        if e.kind == "read":
            last_read = e.ms
        elif e.kind == "close":
            close = e.ms
    return close - last_read if last_read is not None and close is not None else None


def bench_wine(win_tree, runs):
    print("3. Under Wine, against the emulated still-image device (no goal: Wine's start-up "
          "dominates both)")
    build = read_build(win_tree)
    work = os.path.join(BUILD, "bench-wine")
    os.makedirs(work, exist_ok=True)
    exe = build.exe
    bare = os.path.join(win_tree, "bench", "bench_bare_exchange.exe")
    vid, pid = build.vendor_id, build.product_id

    scn = load_scenario(os.path.join(ROOT, "tests", "scenarios", "clean_update.scn"))
    # The clean update with the still-image service running, as on a user's machine, so the
    # take-over, the restore and the service's wait hints are part of the run.
    scn.service, scn.service_start_type = "running", 2
    want = expected_bytes(scn.expect)
    busy = next(i for i, s in enumerate(scn.ready) if s in (0, 6))
    polls = next(i for i, s in enumerate(scn.progress) if s not in (7,)) + 1
    exchanges = busy + 1 + 1 + polls

    # A copy of the first boot the test trees' prefixes come from: the test command has made it
    # before the bench runs. Without a windows-x86 test tree, the bench's own tree boots one.
    tests_tree = os.path.join(BUILD, "windows-x86")
    boots = read_build(tests_tree if os.path.exists(os.path.join(tests_tree, "wine", "build.json"))
                       else win_tree).first_boot
    first_boot = wine.first_boot_path(boots, 32)
    print(f"   (Wine prefix: a copy of {os.path.relpath(first_boot, ROOT)}"
          f"{'' if os.path.exists(os.path.join(first_boot, wine.READY_MARK)) else ', booted first'})",
          flush=True)
    # The prefix the bench once booted of its own and kept.
    wine.remove_prefix(os.path.join(work, "prefix"))
    prefix = harness.Prefix(os.path.join(work, "prefix"), build.driver, build.service_tool,
                            template=first_boot).ensure()
    try:
        def fresh():
            # The driver reads its scenario only when it starts, and the run leaves the service
            # restarted: every run begins from the same device and service.
            prefix.configure(driver_values(scn, vid, pid), service_setting(scn))
            for retry in prefix.setup_retries:
                print(f"   RETRY {retry.describe()}", flush=True)

        fresh()
        sleeps = relay_sleeps(prefix, exe, work)
        waits_ms = sum(sleeps)
        env = wine.wine_env(prefix.path)
        runs_dir = os.path.join(BUILD, "bench-runs", "wine")
        update_s, update_write_ms, update_tail_ms = [], [], []
        bare_s, bare_write_ms, bare_log_write_ms, bare_inside_s = [], [], [], []
        for i in range(runs):
            fresh()
            rc, out, facts = timed(["wine", exe], runs_dir, f"update-{i}", env=env)
            if rc != 0 or out != want:
                raise BenchError(f"the clean update under Wine went wrong (exit {rc}); "
                                 f"see {runs_dir}/update-{i}.stdout")
            update_s.append(facts["wall_s"])
            events = prefix.events()
            for values, value in ((update_write_ms, write_ms_from_log(events)),
                                  (update_tail_ms, tail_ms_from_log(events))):
                if value is not None:
                    values.append(value)

            fresh()
            rc, out, facts = timed(["wine", bare, r"\\.\usbscan0", str(busy + 1), str(polls),
                                    str(IMAGE_LENGTH)], runs_dir, f"bare-{i}", env=env)
            m = re.search(rb"write_us=(\d+) exchanges_us=(\d+) total_us=(\d+)", out)
            if rc != 0 or not m:
                raise BenchError(f"the bare exchange under Wine went wrong (exit {rc}); "
                                 f"see {runs_dir}/bare-{i}.*")
            bare_s.append(facts["wall_s"])
            bare_write_ms.append(int(m.group(1)) / 1000)
            w = write_ms_from_log(prefix.events())
            if w is not None:
                bare_log_write_ms.append(w)
            bare_inside_s.append(int(m.group(3)) / 1e6)
    finally:
        prefix.remove()

    update, bare_wall = Spread(update_s), Spread(bare_s)
    less = Spread([s - waits_ms / 1000 for s in update_s])
    print(f"   clean update (device 0, {busy} busy replies, {polls} progress replies, service "
          f"running), wall: {update.show('{:.2f}', ' s')}")
    print(f"   waits it must make: {waits_ms} ms, its Sleep calls as Wine's relay trace shows "
          f"them: {' + '.join(str(s) for s in sleeps if s)} (6000 pause, 1000 per busy reply, "
          f"the service's wait hints; zero sleeps left out)")
    print(f"   clean update less its waits:  {less.show('{:.2f}', ' s')}")
    print(f"   bare program, {IMAGE_LENGTH}-byte write + {exchanges} exchanges of 16/32 bytes, "
          f"wall: {bare_wall.show('{:.2f}', ' s')}")
    print(f"     of which inside the program: {Spread(bare_inside_s).show('{:.3f}', ' s')}; "
          "the rest is Wine starting and ending the process")
    print(f"   image write alone, bare program, from its call to its confirmed count "
          f"(QueryPerformanceCounter): {Spread(bare_write_ms).show('{:.1f}', ' ms')}")
    # The same span for both programs: from the firmware write's reply leaving the device to the
    # image arriving in it, in the device's log (whole milliseconds).
    if update_write_ms and bare_log_write_ms:
        print(f"   image write alone, as the device's log times it: updater "
              f"{Spread(update_write_ms).show('{:.0f}', ' ms')}; bare program "
              f"{Spread(bare_log_write_ms).show('{:.0f}', ' ms')}")
    restore_waits = sum(sleeps[sleeps.index(6000) + 1:]) if 6000 in sleeps else 0
    if update_tail_ms:
        tail = Spread([t - restore_waits for t in update_tail_ms])
        print(f"   updater, from the last reply to its exit, less the {restore_waits} ms it waits "
              f"there: {tail.show('{:.0f}', ' ms')} (restarting the service, ending the process)")
    print(f"   difference, clean update less waits minus bare program: "
          f"{(less.median - bare_wall.median):.2f} s (medians)")
    return True


# ----------------------------------------------------------------------------- 4. Linux


def bench_linux(tree_big, tree_one, runs, image):
    """The Linux program through the real libusb against the emulated scanner, as built in
    TREE_BIG (with the image) and TREE_ONE (with a 1-byte image); the emulator and the bare
    libusb program come from TREE_BIG's test world."""
    print("4. Linux build, through libusb against the emulated scanner (umockdev)")
    emulator = os.path.join(tree_big, "tests", "worlds", "linux", "scanfw-umockdev")
    bare = os.path.join(tree_big, "tests", "worlds", "linux", "bare_update")
    scn = load_scenario(os.path.join(ROOT, "tests", "scenarios", "clean_update.scn"))
    busy = next(i for i, s in enumerate(scn.ready) if s in (0, 6))
    polls = next(i for i, s in enumerate(scn.progress) if s not in (7,)) + 1
    # The waits the update must make: a second after each busy reply, six after the image.
    waits_ms = 1000 * busy + 6000
    want = scn.expect.encode()  # the Linux program writes the locale's UTF-8, with LF
    work = os.path.join(BUILD, "bench-runs", "linux")
    os.makedirs(work, exist_ok=True)

    def run(cmd, name, what):
        # The program is timed as the emulator's child: the testbed's set-up is not in its figure.
        log = os.path.join(work, f"{name}.devices.log")
        under = [emulator, "--log", log, *umockdev_world.emulator_args(scn), "--"]
        rc, out, facts = timed(cmd, work, name, env=dict(os.environ, LANG="en_US.UTF-8",
                                                          LC_ALL="en_US.UTF-8"), under=under)
        with open(log, errors="replace") as f:
            events = umockdev_world.parse_log(f.read())
        if rc != 0:
            raise BenchError(f"{what} went wrong (exit {rc}); see {work}/{name}.*")
        return out, facts, events

    def update(tree, name):
        out, facts, events = run([os.path.join(tree, "scanfw")], name, "the Linux clean update")
        if out != want:
            raise BenchError(f"the Linux clean update printed other text; see {work}/{name}.stdout")
        return facts, events

    rss = {"big": [], "one": []}
    update_s, update_write_ms, bare_s, bare_write_ms, bare_log_write_ms = [], [], [], [], []
    for i in range(runs):
        # The two builds at once: most of each run is the update's own waits.
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            big = pool.submit(update, tree_big, f"update-8m-{i}")
            one = pool.submit(update, tree_one, f"update-1b-{i}")
            (facts, events), (facts_one, _) = big.result(), one.result()
        rss["big"].append(facts["max_rss_kb"])
        rss["one"].append(facts_one["max_rss_kb"])
        update_s.append(facts["wall_s"])
        w = write_ms_from_log(events)
        if w is not None:
            update_write_ms.append(w)

        # The bare program is told the ids the emulator gave the scanner.
        device = next(e for e in events if e.kind == "device")
        ids = f"{device.num('vid'):04x}:{device.num('pid'):04x}"
        out, facts, events = run([bare, ids, image], f"bare-{i}", "the bare libusb program")
        m = re.search(rb"image in ([0-9.]+) ms, (\d+) exchanges, [0-9.]+ s in all, burn done", out)
        if not m:
            raise BenchError(f"the bare libusb program's summary is missing; see {work}/bare-{i}.*")
        bare_s.append(facts["wall_s"])
        bare_write_ms.append(float(m.group(1)))
        exchanges = int(m.group(2))
        w = write_ms_from_log(events)
        if w is not None:
            bare_log_write_ms.append(w)

    print("   zero copy, peak resident memory of the program in that update:")
    met = show_zero_copy(rss["big"], rss["one"], IMAGE_LENGTH, "     ")
    update, bare_wall = Spread(update_s), Spread(bare_s)
    less = Spread([v - waits_ms / 1000 for v in update_s])
    print(f"   clean update ({busy} busy replies, {polls} progress replies), wall: "
          f"{update.show('{:.2f}', ' s')}")
    print(f"   waits it must make: {waits_ms} ms (6000 after the image, 1000 per busy reply)")
    print(f"   clean update less its waits:  {less.show('{:.2f}', ' s')}")
    print(f"   bare libusb program, the same {IMAGE_LENGTH}-byte write + {exchanges} exchanges of "
          f"16/32 bytes, wall: {bare_wall.show('{:.2f}', ' s')}")
    print(f"   image write alone, bare program, from its call to its completion: "
          f"{Spread(bare_write_ms).show('{:.1f}', ' ms')}")
    if update_write_ms and bare_log_write_ms:
        print(f"   image write alone, as the device's log times it: updater "
              f"{Spread(update_write_ms).show('{:.0f}', ' ms')}; bare program "
              f"{Spread(bare_log_write_ms).show('{:.0f}', ' ms')}")
    print(f"   difference, clean update less waits minus bare program: "
          f"{(less.median - bare_wall.median):.2f} s (medians)")
    return met


# ---------------------------------------------------------------- 5. Linux, signals


SIGNAL_RUNS = 300
# What the scanner sees once the program has begun to give it back: any of these is a transfer.
TRANSFER_EVENTS = {"cmd", "partial-cmd", "read", "data", "fault", "urb", "claim"}


def signal_run_problems(events, code, sig):
    """What is wrong with one run that a signal ended: a transfer after the release, the
    interface left claimed, the driver not attached again, an end other than the signal's."""
    out = []
    if code != 128 + sig:
        out.append(f"exit {code}, expected {128 + sig}")
    kinds = [e.kind for e in events]
    if "release" not in kinds:
        out.append("no release")
    else:
        after = [e.raw for e in events[kinds.index("release") + 1:] if e.kind in TRANSFER_EVENTS]
        if after:
            out.append(f"after the release: {after[:3]}")
    final = [e for e in events if e.kind == "final"]
    if not final or final[0].fields.get("claimed") != "0" or final[0].fields.get("driver") != "usbscanner":
        out.append(f"the end: {[e.raw for e in final]}")
    return out


SIGNALS = {"INT": 2, "QUIT": 3, "TERM": 15, "HUP": 1}
PHASES = ["ready", "image", "burn"]


def signal_plan(quick):
    """The runs of part 5: (number, phase, signal's name, the emulator's options, what starts the
    emulator). Signals at random points of the ready wait, the image's pieces and the burn's poll;
    then SIGINT and SIGQUIT in the ready wait with the emulator started as from `nohup ... &`,
    both ignored: the program must find them at their defaults all the same."""
    count = 3 if quick else SIGNAL_RUNS
    rng = random.Random(23)
    plan = []
    for i in range(count):
        phase = PHASES[i % 3]
        name = rng.choice(sorted(SIGNALS))
        if phase == "ready":  # in the pause after a busy reply, or in the next query
            args, at = ["--scanner", "ready 7"], f"{rng.randint(1, 2)}:{rng.randint(0, 999)}"
        elif phase == "image":  # after the firmware write's reply: among the image's pieces
            args, at = ["--scanner", "ready 6"], f"2:{rng.randint(0, 60)}"
        else:  # among the burn's polls, which follow each other at once
            # A transfer that takes a moment widens the gaps between them, where a submit
            # after the release would fall.
            args = ["--scanner", "ready 6; progress 7", "--delay", str(rng.randint(0, 2))]
            at = f"{rng.randint(3, 40)}:{rng.randint(0, 3)}"
        plan.append((i, phase, name, ["--device", "target,driver=usbscanner", *args,
                                      "--signal", f"{name}:{at}"], []))
    for name in ("INT", "QUIT"):
        plan.append((len(plan), "ready", name, ["--device", "target,driver=usbscanner", "--scanner", "ready 7",
                                                "--signal", f"{name}:2:{rng.randint(0, 999)}"],
                     umockdev_world.STARTED_IN_BACKGROUND))
    return plan


def bench_linux_signals(tree, plan):
    """The runs of signal_plan, several at once; every run checked as signal_run_problems says."""
    count = len(plan)
    ignoring = sum(1 for p in plan if p[4])
    print(f"5. Linux build, ended by a signal at a random point: {count} runs ({ignoring} of them "
          "started with SIGINT and SIGQUIT ignored)")
    emulator = os.path.join(tree, "tests", "worlds", "linux", "scanfw-umockdev")
    work = os.path.join(BUILD, "bench-runs", "linux-signals")
    # SIGQUIT's default action dumps core: not into the work folder.
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))

    def one(item):
        i, phase, name, args, under = item
        try:
            res = umockdev_world.run(emulator, [os.path.join(tree, "scanfw")], args,
                                     os.path.join(work, f"{i:03d}-{phase}-{name}"), "en_US.UTF-8",
                                     timeout=within_part(120), under=under)
        except umockdev_world.NoExit as e:
            # Not a missed goal but a run gone wrong: the bench cannot measure what never ends.
            raise BenchError(f"signal run {i} ({phase}, SIG{name}{', started ignoring INT and QUIT' if under else ''}"
                             f"): {e}") from None
        return item, signal_run_problems(res.events, res.exit_code, SIGNALS[name])

    t0 = time.monotonic()
    failed = []
    pool = concurrent.futures.ThreadPoolExecutor(2 * len(os.sched_getaffinity(0)))
    try:
        for (i, phase, name, args, under), problems in pool.map(one, plan):
            if problems:
                failed.append(f"run {i} ({phase}, SIG{name}, {' '.join(args[2:])}"
                              f"{', started ignoring INT and QUIT' if under else ''}): {'; '.join(problems)}")
    finally:
        # A run gone wrong, or the part's bound: the runs not begun are not begun.
        pool.shutdown(wait=True, cancel_futures=True)
    took = time.monotonic() - t0
    by_phase = ", ".join(f"{sum(1 for p in plan if p[1] == ph)} {ph}" for ph in PHASES)
    print(f"   runs ({by_phase}): {count - len(failed)} clean, {len(failed)} with a transfer after "
          f"the give-back or the driver left detached (goal 0); {took:.1f} s")
    for f in failed[:10]:
        print("     " + f)
    return not failed


# ------------------------------------------------------------------ 6. a real kernel


def bench_kernel(tree, runs, image):
    """In each of RUNS guests: the clean update by the program, then the bare libusb program,
    each against a gadget of its own; both timed from the gadget's start of the program to its
    end (the guest's boot is in neither figure)."""
    print("6. Linux build through a real kernel (QEMU guest, TCG): the scanner a FunctionFS gadget")
    scn = load_scenario(os.path.join(ROOT, "tests", "scenarios", "clean_update.scn"))
    busy = next(i for i, s in enumerate(scn.ready) if s in (0, 6))
    waits_ms = 1000 * busy + 6000
    gadget = os.path.join(tree, "tests", "worlds", "kernel", "scanfw-gadget")
    bare = os.path.join(tree, "tests", "worlds", "linux", "bare_update")
    try:
        equipment = kernel_guest.prepare(tree, os.path.join(tree, "scanfw"), gadget, extra={"bare_update": bare},
                                         files={"/image.bin": image}, name="bench")
    except kernel_guest.GuestError as e:
        raise BenchError(str(e)) from None
    plan = umockdev_world.plan_text(scn)
    script = (f"g() {{ env -i PATH=/bin LANG=en_US.UTF-8 scanfw-gadget --device target --scanner '{plan}' \"$@\"; }}\n"
              "g --log /out/update.log --stdout /out/update.stdout -- /bin/scanfw\n"
              # The bare program is told the ids the gadget presented (the build's).
              "ids=$(sed -n 's/.* device 0 .*vid=0x\\([0-9a-f]*\\) pid=0x\\([0-9a-f]*\\).*/\\1:\\2/p' /out/update.log)\n"
              "g --log /out/bare.log --stdout /out/bare.stdout -- /bin/bare_update $ids /image.bin\n")
    want = scn.expect.encode()
    work = os.path.join(BUILD, "bench-runs", "kernel")

    def one(i):
        try:
            g = kernel_guest.run_guest(equipment.kernel, equipment.initramfs, script, os.path.join(work, str(i)),
                                       bound_s=within_part(kernel_guest.DEFAULT_BOUND_S))
        except kernel_guest.GuestError as e:
            raise BenchError(str(e)) from None
        walls = {}
        for name in ("update", "bare"):
            events = parse_log(g.text(f"{name}.log"))
            spawn = next((e.ms for e in events if e.kind == "spawn"), None)
            end = next((e.ms for e in events if e.kind == "exit" and e.fields.get("status") == "0"), None)
            if spawn is None or end is None:
                raise BenchError(f"the kernel part's {name} run went wrong; see {work}/{i}")
            walls[name] = (end - spawn) / 1000
        if g.files.get("update.stdout") != want:
            raise BenchError(f"the update through the kernel printed other text; see {work}/{i}")
        return walls

    # Guests sleep through most of the update's waits: several at once.
    with concurrent.futures.ThreadPoolExecutor(min(runs, 4)) as pool:
        results = list(pool.map(one, range(runs)))
    less = Spread([r["update"] - waits_ms / 1000 for r in results])
    bare_wall = Spread([r["bare"] for r in results])
    print(f"   clean update, wall: {Spread([r['update'] for r in results]).show('{:.2f}', ' s')}; "
          f"waits it must make: {waits_ms} ms")
    print(f"   clean update less its waits:  {less.show('{:.2f}', ' s')}")
    print(f"   bare libusb program through the same kernel, wall: {bare_wall.show('{:.2f}', ' s')}")
    print(f"   ratio, update less waits / bare program: {less.median / bare_wall.median:.2f} (medians)")
    return True


# ------------------------------------------------------------------------------- main


def timed_part(name, runs, part):
    """Runs one of the parts that take a while (each prints its heading first) within its bound,
    and says how long it took."""
    t0 = time.monotonic()
    with bounded(name, runs):
        met = part()
    print(f"   (this part took {time.monotonic() - t0:.0f} s)", flush=True)
    return met


def main(argv=None):
    ap = argparse.ArgumentParser(description="Measures the program's own cost (bench/run.sh).")
    ap.add_argument("--runs", type=int, default=None,
                    help="runs per measured figure (default 5, with --quick 1)")
    ap.add_argument("--jobs", type=int, default=4, help="parallel build jobs (default 4)")
    ap.add_argument("--no-wine", action="store_true", help="leave out the Wine figures")
    ap.add_argument("--quick", action="store_true",
                    help="every part once, to see that the bench still runs: figures are printed, "
                         "a goal missed is shown but fails nothing (the test command's form)")
    a = ap.parse_args(argv)
    runs = a.runs if a.runs is not None else (1 if a.quick else 5)
    if runs < 1:
        ap.error("--runs must be at least 1")
    for tool in (TIME, "cmake"):
        if shutil.which(tool) is None:
            raise BenchError(f"{tool} is missing: run scripts/install-deps.sh")

    t0 = time.monotonic()
    big, one = make_images()
    print(f"bench: building its five trees (-j{a.jobs})", flush=True)
    with bounded("building its five trees"):
        native_big = build_tree("bench-native-8m", "native", big, ["bench_clean_update"], a.jobs)
        native_one = build_tree("bench-native-1b", "native", one, ["bench_clean_update"], a.jobs)
        windows = build_tree("bench-windows", "windows-x86", big,
                             ["scanfw", "bench_bare_exchange", "wine_equipment"], a.jobs, tests=True)
        linux_big = build_tree("bench-linux-8m", "linux", big,
                               ["scanfw", "scanfw-umockdev", "bare_update", "scanfw-scenario-dump",
                                 "scanfw-gadget"],
                               a.jobs, tests=True)
        # The Wine part and the Linux part read clean_update.scn through this tree's reader.
        use_tree(linux_big)
        linux_one = build_tree("bench-linux-1b", "linux", one, ["scanfw"], a.jobs)
    print(f"bench: built in {time.monotonic() - t0:.0f} s; measuring", flush=True)
    print()
    with bounded("part 1 (exe overhead)"):
        ok = bench_exe(windows, big)
    print(flush=True)
    with bounded("part 2 (zero copy)", runs):
        ok = bench_zero_copy(native_big, native_one, runs, IMAGE_LENGTH) and ok
    print(flush=True)
    if a.no_wine:
        print("3. Under Wine: left out (--no-wine)")
    else:
        ok = timed_part("part 3 (under Wine)", runs, lambda: bench_wine(windows, runs)) and ok
    print(flush=True)
    ok = timed_part("part 4 (Linux)", runs, lambda: bench_linux(linux_big, linux_one, runs, big)) and ok
    print(flush=True)
    plan = signal_plan(a.quick)
    ok = timed_part("part 5 (Linux, ended by a signal)", len(plan),
                    lambda: bench_linux_signals(linux_big, plan)) and ok
    print(flush=True)
    ok = timed_part("part 6 (Linux, through a real kernel)", runs,
                    lambda: bench_kernel(linux_big, runs, big)) and ok
    print()
    took = f"{time.monotonic() - t0:.0f} s in all"
    if a.quick:
        # A quick run shows that every part still runs; one run on a busy machine is no measure.
        print(f"bench: quick run, every part ran ({runs} run{'s' if runs > 1 else ''} each; goals "
              f"{'met' if ok else 'MISSED'}, not enforced) ({took})")
        return 0
    print(f"bench: {'every goal met' if ok else 'a goal was MISSED'} ({took})")
    return 0 if ok else 1


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (BenchError, wine.WineError) as e:
        print(f"bench: {e}", file=sys.stderr)
        sys.exit(2)
