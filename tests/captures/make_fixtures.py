"""Writes the equipment's fixtures of this folder again, from the console texts and device logs
the world suites kept of the cases named below (run those suites first). Each capture keeps
FIXTURE_SNAPLEN bytes of a packet: the commands and replies whole, a small part of the image, so
the files stay small and the converter has to say that it holds only part of the image.

    scripts/kit-python tests/captures/make_fixtures.py --linux build/linux --wine build/windows-x86
"""
import argparse
import os
import shutil
import sys

sys.dont_write_bytecode = True
from scanfw_kit.capture import write_capture
from scanfw_kit.device_log import parse_log

FIXTURE_SNAPLEN = 512
HERE = os.path.dirname(os.path.abspath(__file__))

# (fixture, world, the case whose run it is, link type)
FIXTURES = [
    ("equipment-usbmon-clean-update", "linux", "clean_update", 220),
    ("equipment-usbmon48-progress-read-fails", "linux", "transport_progress_read_fails", 189),
    ("equipment-usbpcap-clean-update-zh-tw", "wine", "clean_update_zh_tw", 249),
    ("equipment-usbmon-image-write-stalls", "linux", "transport_image_write_stalls", 220),
]


def case_files(world, tree, case):
    """The case's device log, console text and standard error, as its suite kept them."""
    if world == "linux":
        d = os.path.join(tree, "test-work", "umockdev_suite", case)
        return os.path.join(d, "devices.log"), os.path.join(d, "stdout"), os.path.join(d, "stderr")
    d = os.path.join(tree, "test-work", "wine_suite_test", "cases", case)
    return os.path.join(d, "usbscan_emu.log"), os.path.join(d, "stdout.bin"), None


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--linux", required=True, help="the linux build tree")
    p.add_argument("--wine", required=True, help="the windows-x86 build tree")
    a = p.parse_args()
    trees = {"linux": a.linux, "wine": a.wine}
    for name, world, case, linktype in FIXTURES:
        log, console, stderr = case_files(world, trees[world], case)
        with open(log, encoding="utf-8") as f:
            events = parse_log(f.read())
        with open(os.path.join(trees[world], "test-image.bin"), "rb") as f:
            image = f.read()
        write_capture(os.path.join(HERE, name + ".pcap"), events, image, linktype=linktype, fmt="pcap",
                      snaplen=FIXTURE_SNAPLEN)
        shutil.copy(console, os.path.join(HERE, name + ".console"))
        if stderr and os.path.getsize(stderr):
            shutil.copy(stderr, os.path.join(HERE, name + ".stderr"))
        print(f"{name}: from {world}'s {case}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
