"""The round trip in the simulated world, and the replay there of every capture in tests/captures.

The world's own suite (Files/ScenarioFileTest of scanfw_tests) runs every scenario file, keeping
each case's console text and device log (SCANFW_CASE_OUTPUT); each case's log becomes captures
of the three link types, which the converter reads back with the console text
(scanfw_kit.round_trip); the files it gives, with what a capture cannot give back carried over,
and the converted captures of tests/captures, then run in the same suite
(SCANFW_SCENARIO_FOLDER). Everything stays in WORK: runs/ and converted-runs/ (each case's
console text and log), captures/ (the captures and the converter's files), converted/ (what ran).
Ends with `N passed, M failed`; exit code 1 on any failure.
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True
from scanfw_kit import round_trip as rt

SUITE = "Files/ScenarioFileTest.*"


def run_suite(tests, folder, keep, report):
    """The simulated world's suite over FOLDER (None: tests/scenarios); name -> passed or the
    failure's text, for each case that ran."""
    env = dict(os.environ, SCANFW_CASE_OUTPUT=keep)
    if folder:
        env["SCANFW_SCENARIO_FOLDER"] = folder
    shutil.rmtree(keep, ignore_errors=True)
    subprocess.run([tests, f"--gtest_filter={SUITE}", f"--gtest_output=json:{report}"], env=env,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(report) as f:
        facts = json.load(f)
    out = {}
    for suite in facts["testsuites"]:
        for t in suite["testsuite"]:
            if t.get("result") == "SKIPPED" or t.get("status") == "NOTRUN":
                continue
            failures = [x["failure"] for x in t.get("failures", [])]
            out[t["name"].split("/")[-1]] = "\n".join(failures) if failures else None
    return out


def test_name(key):
    """The suite's name for the case of KEY.scn (scenario_files_test.cpp)."""
    return re.sub(r"[^A-Za-z0-9]", "_", key)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--tests", required=True, help="scanfw_tests, the binary with the world's suite")
    p.add_argument("--image", required=True, help="the image the program embeds")
    p.add_argument("--source", default=rt.SOURCE)
    p.add_argument("--work", required=True)
    a = p.parse_args()
    work = os.path.abspath(a.work)
    os.makedirs(work, exist_ok=True)
    capturable = rt.capturable_codes(a.source)
    folder = os.path.join(a.source, "tests", "scenarios")
    failures, passed = [], 0

    runs = os.path.join(work, "runs")
    ran = run_suite(a.tests, None, runs, os.path.join(work, "runs.json"))
    converted = os.path.join(work, "converted")
    shutil.rmtree(converted, ignore_errors=True)
    os.makedirs(converted)
    expected = {}  # the suite's name of each file in converted/ -> what it came from
    refusals = 0
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".scn"):
            continue
        key = name[:-4]
        if test_name(key) not in ran:
            continue  # not a case of this world
        if ran[test_name(key)] is not None:
            failures.append(f"FAIL {key}: the original failed in the world, so nothing to convert")
            continue
        case = os.path.join(runs, key)
        trip = rt.round_trip(os.path.join(folder, name), "sim", os.path.join(case, "devices.log"),
                             os.path.join(case, "stdout"), a.image, os.path.join(work, "captures"),
                             a.source, capturable)
        if trip.problems:
            failures.append(f"FAIL {key}\n    " + "\n    ".join(p.replace("\n", "\n    ") for p in trip.problems))
        elif trip.refused:
            refusals += 1
            passed += 1
            print(f"PASS {key}: no update in the run, refused ({trip.refused})")
        else:
            shutil.copy(trip.scenario, os.path.join(converted, name))
            expected[test_name(key)] = key
    replayed, problems = rt.replayed_captures(os.path.join(work, "recorded"), a.source)
    failures += [f"FAIL tests/captures: {p}" for p in problems]
    for rec_key, path, problems in replayed:
        if problems or path is None:
            failures.append(f"FAIL capture:{rec_key}: " + "; ".join(problems))
            continue
        key = "capture_" + rec_key
        shutil.copy(path, os.path.join(converted, key + ".scn"))
        expected[test_name(key)] = f"capture:{rec_key}"

    again = run_suite(a.tests, converted, os.path.join(work, "converted-runs"), os.path.join(work, "converted.json"))
    for name, key in sorted(expected.items(), key=lambda kv: kv[1]):
        if name not in again:
            failures.append(f"FAIL {key}: the converted file did not run in the world")
        elif again[name] is not None:
            failures.append(f"FAIL {key}: the converted file fails in the world (in {converted}):\n    "
                            + again[name].replace("\n", "\n    "))
        else:
            passed += 1
            print(f"PASS {key}")
    for f in failures:
        print(f)
    print(f"{passed} passed, {len(failures)} failed ({refusals} runs without an update refused, "
          f"{len(replayed)} recorded captures)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
