"""The test-image guard, at configure time: a build that names a scanner model must be given
that model's image, or be told explicitly that the test pattern is wanted. The guard sits in the
settings every build includes; it is checked here for the cross build, the native one and the
Linux program's. The ids of a refused configure stay in its tree's cache: the refusal says so,
and the command it gives to clear them is run as printed.
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import sys

import release_support

# name, settings, configure passes, what its output must say
CASES = [
    ("ids_no_image", {"SCANFW_TARGET_VENDOR_ID": "0x04b8", "SCANFW_TARGET_PRODUCT_ID": "142"},
     False, ["USB 04B8:0142", "SCANFW_FIRMWARE_IMAGE", "SCANFW_ALLOW_TEST_IMAGE=ON",
             "TEST IMAGE"]),
    ("vendor_only", {"SCANFW_TARGET_VENDOR_ID": "1A2B"}, False,
     ["USB 1A2B:0119", "SCANFW_ALLOW_TEST_IMAGE"]),
    ("product_only", {"SCANFW_TARGET_PRODUCT_ID": "3c4d"}, False,
     ["USB FFFE:3C4D", "SCANFW_ALLOW_TEST_IMAGE"]),
    ("ids_allowed", {"SCANFW_TARGET_VENDOR_ID": "1A2B", "SCANFW_TARGET_PRODUCT_ID": "3C4D",
                     "SCANFW_ALLOW_TEST_IMAGE": "ON"}, True, ["embedding a TEST IMAGE"]),
    ("ids_and_image", {"SCANFW_TARGET_VENDOR_ID": "1A2B", "SCANFW_TARGET_PRODUCT_ID": "3C4D",
                       "SCANFW_FIRMWARE_IMAGE": "@IMAGE@"}, True, ["embedding @IMAGE@ (5 bytes)"]),
    ("placeholders", {}, True, ["placeholder FFFE", "embedding a TEST IMAGE"]),
    # An id may be written short and with 0X: the model is named by its four digits.
    ("short_ids", {"SCANFW_TARGET_VENDOR_ID": "0X1a2b", "SCANFW_TARGET_PRODUCT_ID": "7"}, False,
     ["USB 1A2B:0007", "-B build/release-1A2B_0007"]),
    # An image that is no file of bytes is refused before the build embeds it.
    ("empty_image", {"SCANFW_FIRMWARE_IMAGE": "@WORK@/empty.bin"}, False,
     ["SCANFW_FIRMWARE_IMAGE is empty: @WORK@/empty.bin"]),
    ("image_a_folder", {"SCANFW_FIRMWARE_IMAGE": "@WORK@/a folder"}, False,
     ["SCANFW_FIRMWARE_IMAGE: no such file: @WORK@/a folder"]),
    # A USB id has 16 bits: a fifth digit is refused by the configure in one line, before any
    # compiler sees it (it would overflow there, or without -Werror build for 0x2345).
    ("five_digit_id", {"SCANFW_TARGET_VENDOR_ID": "0x12345", "SCANFW_TARGET_PRODUCT_ID": "3C4D",
                       "SCANFW_ALLOW_TEST_IMAGE": "ON"}, False,
     ["SCANFW_TARGET_VENDOR_ID must be 1 to 4 hexadecimal digits, got '12345'"]),
    # A relative path is taken from where cmake was started (here the work folder), not from
    # the source tree; spaces stay part of it.
    ("relative_image_with_spaces", {"SCANFW_TARGET_VENDOR_ID": "ABCD", "SCANFW_TARGET_PRODUCT_ID": "0x0001",
                                    "SCANFW_FIRMWARE_IMAGE": "a folder/the image.bin"}, True,
     ["embedding @WORK@/a folder/the image.bin (5 bytes)"]),
]


def run_case(args, world, name, settings, passes, says):
    tree = os.path.join(args.work, world, name)
    shutil.rmtree(tree, ignore_errors=True)
    image = os.path.join(args.work, "image.bin")
    settings = {k: v.replace("@IMAGE@", image).replace("@WORK@", os.path.abspath(args.work))
                for k, v in settings.items()}
    settings.update({"SCANFW_TESTS": "OFF", "Python3_EXECUTABLE": sys.executable})
    if world == "windows":
        settings["CMAKE_TOOLCHAIN_FILE"] = args.toolchain
    if world == "linux":
        settings["SCANFW_PLATFORM"] = "linux"
    rc, output = release_support.configure(args.source, tree, settings, tree + ".log", cwd=args.work)
    problems = []
    if (rc == 0) != passes:
        problems.append("configure %s, expected it to %s" % ("passed" if rc == 0 else "failed",
                                                            "pass" if passes else "fail"))
    # CMake wraps long messages: compare with the line breaks and indents taken out.
    flat = " ".join(output.split())
    for text in says:
        text = text.replace("@IMAGE@", image).replace("@WORK@", os.path.abspath(args.work))
        if text not in flat:
            problems.append("output lacks %r" % text)
    return "%s/%s" % (world, name), problems, tree + ".log"


def clear_ids_case(args, world):
    """A tree refused for its ids keeps them in its cache: the refusal says so and gives the
    command that clears them, and that command, run as printed from another folder, gives the
    tree back its placeholders and the test pattern."""
    tree = os.path.join(args.work, world, "cached ids, then cleared")
    shutil.rmtree(tree, ignore_errors=True)
    settings = {"SCANFW_TARGET_VENDOR_ID": "1A2B", "SCANFW_TARGET_PRODUCT_ID": "3C4D",
                "SCANFW_TESTS": "OFF", "Python3_EXECUTABLE": sys.executable}
    if world == "windows":
        settings["CMAKE_TOOLCHAIN_FILE"] = args.toolchain
    if world == "linux":
        settings["SCANFW_PLATFORM"] = "linux"
    rc, output = release_support.configure(args.source, tree, settings, tree + ".log")
    problems = []
    flat = " ".join(output.split())
    if rc == 0:
        problems.append("a configure with ids and no image passed")
    if "this tree's CMake cache (%s/CMakeCache.txt)" % tree not in flat:
        problems.append("the refusal does not say the ids are in this tree's cache")
    commands = re.findall(r"^\s+(cmake -U .*\S)\s*$", output, re.M)
    if len(commands) != 1:
        problems.append("the refusal gives no command of its own line to clear the ids: %r"
                        % commands)
        return "%s/clear_ids" % world, problems, tree + ".log"
    rc, output = release_support.run_logged(["bash", "-c", commands[0]], tree + ".cleared.log",
                                            cwd=args.work)
    flat = " ".join(output.split())
    if rc != 0:
        problems.append("%r failed" % commands[0])
    for text in ("placeholder FFFE", "placeholder 0119", "embedding a TEST IMAGE"):
        if text not in flat:
            problems.append("after %r the configure lacks %r" % (commands[0], text))
    return "%s/clear_ids" % world, problems, tree + ".cleared.log"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--source", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--toolchain", required=True)
    args = p.parse_args()
    os.makedirs(args.work, exist_ok=True)
    os.makedirs(os.path.join(args.work, "a folder"), exist_ok=True)
    for name in ("image.bin", os.path.join("a folder", "the image.bin")):
        with open(os.path.join(args.work, name), "wb") as f:
            f.write(b"\x01\x02\x03\x04\x05")
    open(os.path.join(args.work, "empty.bin"), "wb").close()
    jobs = [(world,) + case for world in ("windows", "native", "linux") for case in CASES
            if world == "windows" or not case[2]]
    jobs += [(world,) for world in ("windows", "native", "linux")]
    failed = 0

    def run_job(job):
        return run_case(args, *job) if len(job) > 1 else clear_ids_case(args, *job)

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        for name, problems, log in pool.map(run_job, jobs):
            print("%s: %s" % ("FAIL" if problems else "ok", name))
            for problem in problems:
                print("    %s (log: %s)" % (problem, log))
            failed += bool(problems)
    print("%d passed, %d failed" % (len(jobs) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
