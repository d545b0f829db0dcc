#!/usr/bin/python3
"""The main job's and the test command's configure of their trees (scripts/test-trees.sh) right
after a vendor's configure of the same trees: one the image guard refused (the ids, no image)
and one that went through (ids, image, signing, package settings) with the files a vendor build
leaves planted beside. Each must come out the project's own test build, the test pattern with
the placeholder ids, with no vendor setting in its cache and no vendor file in the tree; and
every cache setting the build declares must be a vendor setting the scripts clear or one of the
project's own switches. And the two commands' steps: one past its bound (made tiny through the
environment) is ended with all it started and says so in one line, an interrupt of the script
ends the step and the script, and the last line names each step that failed.

    test_trees_test.py --source DIR --work DIR [CASE ...]
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

from scanfw_kit.build import read_build
from scanfw_kit.spawn import default_signals

ARGS = None
PRESETS = ("windows-x86", "linux")
VENDOR_IDS = ["-DSCANFW_TARGET_VENDOR_ID=1D2C", "-DSCANFW_TARGET_PRODUCT_ID=5E3F"]
# The build's own settings, which a test tree keeps as its preset or the developer set them (the
# reader's dump tool's folder is set by the tree that builds it as a project of its own).
PROJECT_SETTINGS = {"SCANFW_TESTS", "SCANFW_BENCH", "SCANFW_FUZZ", "SCANFW_WERROR", "SCANFW_PLATFORM",
                    "SCANFW_SCENARIO_DUMP_DIR"}
# The vendor settings whose default is not empty.
DEFAULTS = {"SCANFW_ALLOW_TEST_IMAGE": "OFF", "SCANFW_UDEV_RULES_DIR": "lib/udev/rules.d",
            "SCANFW_IMAGE_LICENSE_NAME": "proprietary"}
# What a vendor build leaves in its tree (each made empty here: only the names matter), and
# what a test build makes there, which must stay.
VENDOR_FILES = ["signed/scanfw.exe", "scanfw-1.0.0-1D2C_5E3F.zip", "scanfw-1.0.0-1D2C_5E3F-TEST.zip",
                "scanfw_1.0.0_amd64.deb", "_CPack_Packages/Linux/DEB/x"]
TEST_FILES = ["scanfw-test-image_1.0.0_amd64.deb", "test-image.bin"]


def run(cmd, **kw):
    return subprocess.run(cmd, cwd=ARGS.source, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          stdin=subprocess.DEVNULL, text=True, **kw)


def vendor_settings():
    """SCANFW_VENDOR_SETTINGS as scripts/test-trees.sh gives it to bash."""
    out = run(["bash", "-c", '. scripts/test-trees.sh && printf "%s\\n" "${SCANFW_VENDOR_SETTINGS[@]}"'])
    assert out.returncode == 0, out.stdout
    return set(out.stdout.split())


def configure_test_tree(preset, tree):
    return run(["bash", "-c", '. scripts/test-trees.sh && scanfw_configure_test_tree "$1" "$2"', "-",
                preset, tree])


def cache(tree):
    with open(os.path.join(tree, "CMakeCache.txt")) as f:
        return dict(re.findall(r"^(SCANFW_\w+):\w+=(.*)$", f.read(), re.M))


def embedded_image(preset, tree):
    """The image file the tree's build embeds, and the ids it is built for, from what its
    configure generated."""
    if preset == "windows-x86":
        build = read_build(tree)
        image, ids = build.image, (f"{build.vendor_id:04X}", f"{build.product_id:04X}")
    else:
        with open(os.path.join(tree, "embedded_image.c")) as f:
            image = re.search(r'\.incbin \\"(.*)\\"', f.read()).group(1)
        with open(os.path.join(tree, "70-scanfw.rules")) as f:
            ids = tuple(re.findall(r'ATTR\{id(?:Vendor|Product)\}=="(\w+)"', f.read()))
    return os.path.realpath(image), tuple(i.upper() for i in ids)


class AfterAVendorConfigure(unittest.TestCase):
    def vendor_configure(self, preset, tree, extra):
        return run(["cmake", "--preset", preset, "-B", tree, *VENDOR_IDS, *extra])

    def assert_test_build(self, preset, tree, out):
        self.assertEqual(out.returncode, 0, out.stdout[-3000:])
        self.assertIn("embedding a TEST IMAGE", out.stdout)
        left = {k: v for k, v in cache(tree).items() if k in vendor_settings() and v != DEFAULTS.get(k, "")}
        self.assertEqual(left, {}, "vendor settings left in the cache")
        self.assertEqual(embedded_image(preset, tree),
                         (os.path.realpath(os.path.join(tree, "test-image.bin")), ("FFFE", "0119")))

    def test_refused_then_test_tree(self):
        for preset in PRESETS:
            with self.subTest(preset=preset):
                tree = os.path.join(ARGS.work, f"refused-{preset}")
                shutil.rmtree(tree, ignore_errors=True)
                refused = self.vendor_configure(preset, tree, [])
                self.assertNotEqual(refused.returncode, 0, "the guard let a model without an image through")
                self.assertIn("1D2C:5E3F", refused.stdout)
                out = configure_test_tree(preset, tree)
                self.assert_test_build(preset, tree, out)
                self.assertIn("clearing the vendor settings", out.stdout)

    def test_vendor_build_then_test_tree(self):
        inputs = os.path.join(ARGS.work, "vendor-inputs")
        os.makedirs(inputs, exist_ok=True)
        files = {}
        for name, data in (("image", b"\x5a" * 64), ("key.p12", b"not a key"), ("ca.pem", b""),
                           ("terms.txt", b"Vendor terms.\n"), ("overrides", b"")):
            files[name] = os.path.join(inputs, name)
            with open(files[name], "wb") as f:
                f.write(data)
        common = [f"-DSCANFW_FIRMWARE_IMAGE={files['image']}"]
        by_preset = {
            "windows-x86": [f"-DSCANFW_SIGN_PKCS12={files['key.p12']}", f"-DSCANFW_SIGN_CA_FILE={files['ca.pem']}",
                            "-DSCANFW_SIGN_TIMESTAMP_URL=http://timestamp.invalid"],
            "linux": ["-DSCANFW_PACKAGE_MAINTAINER=Vendor Team <fw@vendor.invalid>",
                      "-DSCANFW_IMAGE_COPYRIGHT=2026 Vendor Ltd.", f"-DSCANFW_IMAGE_LICENSE_FILE={files['terms.txt']}",
                      "-DSCANFW_IMAGE_LICENSE_NAME=vendor-terms", "-DSCANFW_PACKAGE_HOMEPAGE=https://vendor.invalid",
                      f"-DSCANFW_LINTIAN_OVERRIDES={files['overrides']}", "-DSCANFW_UDEV_RULES_DIR=/etc/udev/rules.d"],
        }
        for preset in PRESETS:
            with self.subTest(preset=preset):
                tree = os.path.join(ARGS.work, f"vendor-{preset}")
                shutil.rmtree(tree, ignore_errors=True)
                vendor = self.vendor_configure(preset, tree, common + by_preset[preset])
                self.assertEqual(vendor.returncode, 0, vendor.stdout[-3000:])
                self.assertEqual(embedded_image(preset, tree)[0], os.path.realpath(files["image"]))
                for name in VENDOR_FILES + TEST_FILES[:1]:
                    path = os.path.join(tree, name)
                    os.makedirs(os.path.dirname(path), exist_ok=True)
                    open(path, "wb").close()
                out = configure_test_tree(preset, tree)
                self.assert_test_build(preset, tree, out)
                left = [n for n in VENDOR_FILES if os.path.exists(os.path.join(tree, n.split("/")[0]))]
                self.assertEqual(left, [], "vendor files left in the test tree")
                # The test pattern's own cpack leaves that folder too: it is named for what it is.
                self.assertIn("_CPack_Packages, CPack's work folder of a package build", out.stdout)
                self.assertIn("scanfw_1.0.0_amd64.deb, a vendor build's file", out.stdout)
                kept = [n for n in TEST_FILES if os.path.exists(os.path.join(tree, n))]
                self.assertEqual(kept, TEST_FILES, "a test build's own files removed")


class VendorSettingsList(unittest.TestCase):
    def test_every_declared_setting_is_cleared_or_the_projects_own(self):
        declared = set()
        for top, dirs, names in os.walk(ARGS.source):
            dirs[:] = [d for d in dirs if d not in ("build", ".git")]
            for name in names:
                if name == "CMakeLists.txt" or name.endswith(".cmake"):
                    with open(os.path.join(top, name), errors="replace") as f:
                        text = f.read()
                    declared |= set(re.findall(r"\bset\((SCANFW_\w+)\b[^)]*\bCACHE\b", text))
                    declared |= set(re.findall(r"\boption\((SCANFW_\w+)", text))
        self.assertIn("SCANFW_FIRMWARE_IMAGE", declared)  # the reading of the sources works
        # The password is no setting at all: the build drops it from the cache.
        declared.discard("SCANFW_SIGN_PASSWORD")
        self.assertEqual(sorted(declared - vendor_settings() - PROJECT_SETTINGS), [],
                         "cache settings neither cleared in the test trees nor the project's own")
        self.assertEqual(sorted(vendor_settings() - declared), [], "cleared, but declared nowhere")


# A step that would run for a minute, the pid of its child in a file (all that a step started
# must end with it), under a bound of 1 s. A loaded 2-core machine may take a few seconds more
# to end it; a minute would mean the bound did not hold.
TRY_BOUND = "SCANFW_TRY_BOUND_S"
LONG_STEP = 'sh -c "sleep 60 & echo \\$! >\\"\\$0\\"; wait" "$PIDS/$1"'
ENDED_WITHIN_S = 30


def steps(script, **bounds):
    """Runs SCRIPT after sourcing scripts/test-trees.sh, in bash as a shell at a terminal has it
    (the ending signals at their defaults, whatever this test was started with), with the bounds
    given in its environment; its pids folder is $PIDS."""
    pids = os.path.join(ARGS.work, "pids")
    shutil.rmtree(pids, ignore_errors=True)
    os.makedirs(pids)
    env = dict(os.environ, PIDS=pids, **{k: str(v) for k, v in bounds.items()})
    return subprocess.Popen(["bash", "-c", f'. scripts/test-trees.sh\n{script}'], cwd=ARGS.source, env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True, preexec_fn=default_signals), pids


def still_running(pids):
    """The steps of PIDS whose process is alive: not gone, and no zombie (an orphan's end may
    wait for a reaper that a container does not have)."""
    alive = []
    for name in os.listdir(pids):
        with open(os.path.join(pids, name)) as f:
            pid = f.read().strip()
        try:
            with open(f"/proc/{pid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except FileNotFoundError:
            continue
        if state not in ("Z", "X"):
            alive.append(name)
    return alive


def finish(proc):
    try:
        out, _ = proc.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, _ = proc.communicate()
        raise AssertionError(f"the script did not end within 120 s:\n{out}")
    return proc.returncode, out


class StepBounds(unittest.TestCase):
    def test_a_step_past_its_bound_is_ended_with_one_line(self):
        # (how the step runs: its output in a log, or on the console; the script up to its command)
        for how, line in (("scanfw_step", 'scanfw_step "a hanging step" "$PIDS/../step.log" SCANFW_TRY_BOUND_S '),
                          ("scanfw_run", 'scanfw_run "a hanging step" SCANFW_TRY_BOUND_S ')):
            with self.subTest(how=how):
                # The step's command is a program here; the sleep is the program's own child.
                t0 = time.monotonic()
                proc, pids = steps(line + f"{LONG_STEP.replace('$1', 'step')}\necho \"status $?\"",
                                   **{TRY_BOUND: 1})
                rc, out = finish(proc)
                took = time.monotonic() - t0
                lines = out.splitlines()
                self.assertEqual(rc, 0, out)
                self.assertLess(took, ENDED_WITHIN_S, out)
                self.assertEqual(lines[-2:], ["scanfw: a hanging step: not done within its bound of 1 s "
                                              f"({TRY_BOUND}), ended", "status 124"])
                self.assertNotIn("Traceback", out)
                self.assertEqual(os.listdir(pids), ["step"], "the step never started")
                self.assertEqual(still_running(pids), [], "the step's child outlived its bound")

    def test_the_last_line_names_each_failed_step(self):
        script = """s=$(scanfw_now)
scanfw_step "the build" "$PIDS/../build.log" SCANFW_TRY_LONG_BOUND_S scanfw_now || true
scanfw_step "a failing step" "$PIDS/../failing.log" SCANFW_TRY_LONG_BOUND_S sh -c "exit 3" || true
scanfw_run "a hanging step" SCANFW_TRY_BOUND_S LONG_STEP || true
scanfw_run "the tests" SCANFW_TRY_LONG_BOUND_S true
scanfw_last_line "$s"
""".replace("LONG_STEP", LONG_STEP.replace("$1", "hanging"))
        for name, body, status, last in (
                ("failures", script, 1, r"scanfw: all done in \d+ s: FAILED: a failing step; a hanging step "
                                        rf"\(past its bound of 1 s, {TRY_BOUND}\)"),
                ("all passed", 's=$(scanfw_now); scanfw_run "the tests" SCANFW_TRY_BOUND_S true\n'
                               'scanfw_last_line "$s"', 0, r"scanfw: all done in \d+ s: passed"),
                ("a bound not given", 's=$(scanfw_now); scanfw_run "the tests" SCANFW_NO_SUCH_BOUND true || true\n'
                                      'scanfw_last_line "$s" stopped', 1, r"scanfw: stopped in \d+ s: FAILED: the tests")):
            with self.subTest(name):
                proc, pids = steps(body, **{TRY_BOUND: 1, "SCANFW_TRY_LONG_BOUND_S": 100})
                rc, out = finish(proc)
                self.assertEqual(rc, status, out)
                self.assertRegex(out.splitlines()[-1], "^" + last + "$")
                self.assertEqual(still_running(pids), [], "the hanging step's child outlived its bound")
        # The function ran through the file sourced again, its output in its log.
        with open(os.path.join(ARGS.work, "build.log")) as f:
            self.assertRegex(f.read(), r"^\d+\n$")

    def test_an_interrupt_ends_the_step_and_then_the_script(self):
        # Ctrl+C at a terminal reaches the script, not the step's own process group.
        # The step's program itself sleeps: a child that a shell starts in the background
        # ignores SIGINT, at a terminal as here.
        proc, pids = steps('scanfw_run "a long step" SCANFW_TRY_LONG_BOUND_S '
                           'sh -c "echo \\$\\$ >\\"\\$0\\"; exec sleep 60" "$PIDS/long"\n'
                           'echo "went on after the interrupt"', SCANFW_TRY_LONG_BOUND_S=100)
        deadline = time.monotonic() + 30
        while not os.listdir(pids) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(os.listdir(pids), "the step never started")
        proc.send_signal(signal.SIGINT)
        rc, out = finish(proc)
        self.assertEqual(rc, -signal.SIGINT, out)
        self.assertNotIn("went on", out)
        self.assertEqual(still_running(pids), [], "the step outlived the interrupt")


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    ap.add_argument("--work", required=True)
    ARGS, rest = ap.parse_known_args()
    ARGS.source, ARGS.work = os.path.abspath(ARGS.source), os.path.abspath(ARGS.work)
    os.makedirs(ARGS.work, exist_ok=True)
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
