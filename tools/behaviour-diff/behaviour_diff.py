"""What two commits do differently, as the program's worlds see it.

Checks each commit out into a folder of its own (a git worktree under the work folder), builds
what it needs there, and prints a unified diff, section by section, of:

- sim: the simulated machine's ordered call log of every scenario file (tests/scenarios/*.scn),
  with every argument, result and byte of output (the program call_log.cpp, built into each
  commit's native tree);
- fault matrix: its figures (faults injected, survived);
- exe: the exe's imports, DLL by DLL, and its size;
- wine: the emulated driver's log and standard error of every case of the Wine suite, on 32-bit
  and 64-bit Windows, with the times taken out;
- linux: the umockdev devices' log and standard error of every case of the Linux suite, with
  the times taken out.

In a device log, a block of lines repeated back to back is kept once: how often a case's
scanner is polled while the case holds it, or answers busy until a signal comes, depends on real
time, as the times do.

A section with no difference says so. Usage: behaviour_diff.py BASE HEAD [--work DIR] [--only
SECTION...]. Python 3 standard library, and pefile for the exe.
"""
import argparse
import difflib
import glob
import os
import re
import subprocess
import sys

TOOL = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(TOOL))
SECTIONS = ["sim", "fault matrix", "exe", "wine", "linux"]


def run(cmd, **kw):
    kw.setdefault("check", True)
    return subprocess.run(cmd, **kw)


def log_step(text):
    print(f"behaviour-diff: {text}", file=sys.stderr, flush=True)


def quiet(cmd, log_path, **kw):
    """Runs a build or test step with its output in a log; shows the log's end on a failure."""
    with open(log_path, "w") as log:
        r = subprocess.run(cmd, stdout=log, stderr=subprocess.STDOUT, **kw)
    if r.returncode != 0 and kw.get("check", True) is not False:
        with open(log_path) as f:
            sys.stderr.write("".join(f.readlines()[-40:]))
        raise SystemExit(f"behaviour-diff: failed: {' '.join(cmd)} (log: {log_path})")
    return r.returncode


class Commit:
    """One side of the comparison: its checkout and its build trees."""

    def __init__(self, rev, work, jobs):
        self.rev = rev
        self.sha = run(["git", "-C", SOURCE, "rev-parse", "--verify", rev + "^{commit}"],
                       capture_output=True, text=True).stdout.strip()
        self.home = os.path.join(work, self.sha[:12])
        self.tree = os.path.join(self.home, "src")
        self.jobs = jobs
        os.makedirs(self.home, exist_ok=True)

    def checkout(self):
        if os.path.isdir(self.tree):
            head = run(["git", "-C", self.tree, "rev-parse", "HEAD"], capture_output=True,
                       text=True).stdout.strip()
            if head == self.sha:
                return
            run(["git", "-C", SOURCE, "worktree", "remove", "--force", self.tree])
        run(["git", "-C", SOURCE, "worktree", "add", "--detach", self.tree, self.sha],
            capture_output=True)

    def build(self, preset, targets=None, extra=()):
        out = os.path.join(self.home, preset)
        log_step(f"{self.rev}: building {preset}")
        quiet(["cmake", "--preset", preset, "-B", out, *extra], os.path.join(self.home, f"{preset}.configure.log"),
              cwd=self.tree)
        cmd = ["cmake", "--build", out, "-j", str(self.jobs)]
        for t in targets or []:
            cmd += ["--target", t]
        quiet(cmd, os.path.join(self.home, f"{preset}.build.log"))
        return out

    def ctest(self, out, regex, name):
        log_step(f"{self.rev}: running {regex}")
        # The suites' own verdicts are theirs to give: what matters here is what they leave.
        quiet(["ctest", "--test-dir", out, "-R", regex, "-j", str(self.jobs), "--timeout", "1500"],
              os.path.join(self.home, f"{name}.ctest.log"), check=False)


# ------------------------------------------------------------------------------ sections


def sim_and_matrix(c):
    out = c.build("native", ["behaviour_diff_call_log", "scanfw_tests"],
                  [f"-DCMAKE_PROJECT_INCLUDE={os.path.join(TOOL, 'inject.cmake')}"])
    files = sorted(glob.glob(os.path.join(c.tree, "tests", "scenarios", "*.scn")))
    log = run([os.path.join(out, "behaviour_diff_call_log"), *files],
              capture_output=True, text=True, errors="replace").stdout
    log = stable_addresses(log.replace(c.tree + "/", ""))
    tests = run([os.path.join(out, "tests", "scanfw_tests"), "--gtest_filter=FaultMatrixTest.*"],
                capture_output=True, text=True, check=False).stdout
    matrix = "".join(line + "\n" for line in tests.splitlines() if line.startswith("fault matrix:"))
    return {"sim": log, "fault matrix": matrix or "no figures printed\n"}


ADDRESS = re.compile(r"\b0x[0-9A-Fa-f]{9,}\b")


def stable_addresses(log):
    """Memory addresses move from run to run: each case's are named in the order they appear."""
    out = []
    names = {}
    for line in log.splitlines(True):
        if line.startswith("== "):
            names = {}
        out.append(ADDRESS.sub(lambda m: names.setdefault(m.group(0), f"<address {len(names) + 1}>"), line))
    return "".join(out)


def exe_and_wine(c, with_wine):
    out = c.build("windows-x86")
    exe = os.path.join(out, "scanfw.exe")
    import pefile
    pe = pefile.PE(exe)
    lines = [f"size {os.path.getsize(exe)} bytes\n"]
    for section in pe.sections:
        name = section.Name.rstrip(b"\0").decode()
        lines.append(f"section {name} {section.Misc_VirtualSize} bytes\n")
    for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []):
        for imp in entry.imports:
            name = imp.name.decode() if imp.name else f"ordinal {imp.ordinal}"
            lines.append(f"{entry.dll.decode()} {name}\n")
    result = {"exe": "".join(lines)}
    if with_wine:
        c.ctest(out, r"^windows\.wine_suite_test\.win(32|64)$", "wine")
        result["wine"] = device_logs(
            [os.path.join(out, "test-work", "wine_suite_test", "cases"),
             os.path.join(out, "test-work", "wine_suite_test.win64", "cases")], c)
    return result


def linux(c):
    out = c.build("linux")
    c.ctest(out, r"^linux\.umockdev_suite$", "linux")
    return {"linux": device_logs([os.path.join(out, "test-work", "umockdev_suite")], c)}


TIME = re.compile(r"^\d+ ")
VOLATILE = [(re.compile(r"\bpid=\d+\b"), "pid=N"),
            # valgrind's log: every line begins with the process id, and names its parent's.
            (re.compile(r"^==\d+==", re.M), "==N=="),
            (re.compile(r"\bParent PID: \d+"), "Parent PID: N")]
REPEATED = "[the block above repeats, as often as the case's real time allowed]"


def collapse_repeats(lines, longest=6, least=2):
    """A block of lines that repeats back to back (a scanner polled while a case holds it, busy
    replies until a signal comes) is kept once: how often depends on real time, as times do.
    One poll is five lines since each transfer has its own line (command, its transfer, the
    reply, the read, its transfer)."""
    out, i = [], 0
    while i < len(lines):
        for k in range(1, longest + 1):
            block = lines[i:i + k]
            reps = 1
            while lines[i + reps * k:i + (reps + 1) * k] == block:
                reps += 1
            if len(block) == k and reps >= least:
                out += block + [REPEATED]
                i += reps * k
                break
        else:
            out.append(lines[i])
            i += 1
    return out


def device_logs(folders, c):
    """Every case's device log with the times taken out, and its standard error, case by case."""
    text = []
    for folder in folders:
        label = os.path.basename(os.path.dirname(folder)) if folder.endswith("cases") else ""
        for case in sorted(glob.glob(os.path.join(folder, "*"))):
            if not os.path.isdir(case):
                continue
            for path in sorted(glob.glob(os.path.join(case, "*"))):
                name = os.path.basename(path)
                if not (name.endswith(".log") or name in ("stderr", "stderr.txt")):
                    continue
                with open(path, encoding="utf-8", errors="replace") as f:
                    body = f.read()
                if name.endswith(".log"):
                    lines = collapse_repeats([TIME.sub("", line) for line in body.splitlines()])
                    body = "".join(line + "\n" for line in lines)
                for pattern, replacement in VOLATILE:
                    body = pattern.sub(replacement, body)
                body = body.replace(c.home, "<tree>")
                text.append(f"== {label + '/' if label else ''}{os.path.basename(case)}/{name}\n")
                text.append(body if body.endswith("\n") or not body else body + "\n")
    return "".join(text) or "no device logs found\n"


# -------------------------------------------------------------------------------- main


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("base")
    p.add_argument("head")
    p.add_argument("--work", default=os.path.join(SOURCE, "build", "behaviour-diff"))
    p.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    p.add_argument("--only", nargs="+", choices=SECTIONS, help="these sections alone")
    a = p.parse_args()
    wanted = a.only or SECTIONS
    sides = []
    for rev in (a.base, a.head):
        c = Commit(rev, os.path.abspath(a.work), a.jobs)
        c.checkout()
        got = {}
        if "sim" in wanted or "fault matrix" in wanted:
            got.update(sim_and_matrix(c))
        if "exe" in wanted or "wine" in wanted:
            got.update(exe_and_wine(c, "wine" in wanted))
        if "linux" in wanted:
            got.update(linux(c))
        sides.append((c, got))
    (base, before), (head, after) = sides
    print(f"behaviour diff: {a.base} ({base.sha[:12]}) -> {a.head} ({head.sha[:12]})")
    for section in wanted:
        old, new = before.get(section, ""), after.get(section, "")
        diff = list(difflib.unified_diff(old.splitlines(True), new.splitlines(True),
                                         f"{section} @ {a.base}", f"{section} @ {a.head}", n=3))
        cases = old.count("\n== ") + old.startswith("== ")
        print(f"\n#### {section}: " + (f"{len(diff)} diff lines" if diff else
                                        f"no difference ({cases} cases)" if cases else "no difference"))
        if section in ("fault matrix", "exe"):
            print("".join("   " + line for line in new.splitlines(True)), end="")
        sys.stdout.writelines(diff)
    return 0


if __name__ == "__main__":
    sys.exit(main())
