"""The capture writer (scanfw_kit.capture): every kind of file it writes read back by Wireshark's
dissector (tshark) and by libpcap, packet by packet; what each transfer becomes in a capture;
the logs it refuses. Then captures of real runs: with --demo (the native tree's scanfw-demo) and
--image, the simulated world's; with --emulator, --scanfw, --bare and --image (the linux tree's),
the umockdev world's. The Wine world's runs are written and checked by its self-test
(tests/worlds/wine/selftest.py), which has their logs at hand.

    capture_test.py [--demo DEMO --image IMAGE | --emulator EMU --scanfw SCANFW --bare BARE
                     --image IMAGE] --work DIR
"""
import argparse
import errno
import os
import subprocess
import sys
import tempfile
import unittest
import zlib

from scanfw_kit import capture, capture_check, device_log, protocol
from scanfw_kit.umockdev import world as umockdev

ARGS = None
SCANNER_IDS = (0xFFFE, 0x0119)
READY = protocol.command_block(protocol.SCANNER_CODE_STATUS, protocol.SCANNER_SELECTOR_READY)
PROGRESS = protocol.command_block(protocol.SCANNER_CODE_STATUS, protocol.SCANNER_SELECTOR_PROGRESS)


def reply(state: int, n: int = 32) -> bytes:
    r = bytearray([0xFF] * 32)
    r[4:6] = state.to_bytes(2, "little")
    return bytes(r[:n])


class Log:
    """A device log in the worlds' shape, line by line: the scanner (device 3 at bus 2, address
    7) and its transfers, as the scanner model writes their lines."""

    def __init__(self, image: bytes):
        self.image = image
        self.lines = [f"0 device 3 bus=2 addr=7 vid=0x{SCANNER_IDS[0]:04x} "
                      f"pid=0x{SCANNER_IDS[1]:04x} bcd=0x0123 target"]
        self.ms = 0

    def add(self, text: str, ms: int = 1) -> "Log":
        self.ms += ms
        self.lines.append(f"{self.ms} {text}")
        return self

    def out(self, block: bytes, moved: int = None, fault: str = None) -> "Log":
        moved = len(block) if moved is None else moved
        f = f" fault={fault}" if fault else ""
        return self.add(f"transfer 3 out ep=0x02 asked={len(block)} moved={moved}{f} "
                        f"bytes={block.hex()}")

    def reply(self, state: int, moved: int = 32, fault: str = None) -> "Log":
        f = f" fault={fault}" if fault else ""
        return self.add(f"transfer 3 in ep=0x83 asked=32 moved={moved}{f} "
                        f"bytes={reply(state, moved).hex()}")

    def data(self, at: int, asked: int, moved: int = None, fault: str = None) -> "Log":
        moved = asked if moved is None else moved
        f = f" fault={fault}" if fault else ""
        crc = f" crc=0x{zlib.crc32(self.image[at:at + moved]):08x}" if moved else ""
        return self.add(f"transfer 3 out ep=0x02 asked={asked} moved={moved}{f} offset={at}{crc}")

    def update(self) -> "Log":
        """A whole update: busy, ready, the image in two pieces, the burn."""
        fw = protocol.command_block(protocol.SCANNER_CODE_FIRMWARE_WRITE,
                                    protocol.SCANNER_SELECTOR_PROGRESS,
                                    protocol.SCANNER_FIRMWARE_WRITE_ARGUMENT, len(self.image))
        half = len(self.image) // 2
        self.out(READY).reply(7).add("cmd 3 ignored-by-the-writer", 1000)
        self.out(READY).reply(6).out(fw).reply(0)
        self.data(0, half).data(half, len(self.image) - half)
        return self.out(PROGRESS).reply(7).out(PROGRESS).reply(0)

    def events(self):
        return device_log.parse_log("\n".join(self.lines) + "\n")


IMAGE = bytes((i * 37 + 11) & 0xFF for i in range(40000))


class Case(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.tmp.name, name)

    def write(self, log, name="c.pcap", **kw):
        return capture.write_capture(self.path(name), log.events(), log.image, **kw)


class EveryKindOfFile(Case):
    """tshark and libpcap read each kind of file the writer makes as it was written."""

    def test_each_link_type_format_and_variant_reads_back_alike(self):
        log = (Log(IMAGE).update().out(READY, fault="stall").out(READY).reply(6, fault="overflow")
               .out(READY).reply(6, fault="silent").add("cancel 3 ep=0x83", 5000))
        kinds = [(lt, fmt, {}) for lt in capture.LINKTYPES for fmt in ("pcap", "pcapng")]
        kinds += [(lt, "pcap", variant) for lt in capture.LINKTYPES
                  for variant in ({"snaplen": 200}, {"urb_bytes": 4096}, {"others": True})]
        kinds += [(capture.LINKTYPE_USBPCAP, "pcapng", {"usbpcap_header_extra": 9}),
                  (capture.LINKTYPE_USBPCAP, "pcap", {"usbpcap_header_extra": 1, "others": True,
                                                      "urb_bytes": 16384, "snaplen": 1000})]
        jobs = []
        for n, (lt, fmt, variant) in enumerate(kinds):
            path = self.path(f"{n}.{fmt}")
            written = capture.write_capture(path, log.events(), IMAGE, lt, fmt, **variant)
            jobs.append((capture_check.disagreements, (path, lt, written,
                                       capture_check.expected_descriptors(written, {7: SCANNER_IDS}, variant))))
        for (lt, fmt, variant), problems in zip(kinds, capture_check.parallel(jobs)):
            with self.subTest(linktype=lt, format=fmt, **variant):
                self.assertEqual(problems, [])


class WhatATransferBecomes(Case):
    def completions(self, written, address=7):
        return [w for w in written if not w.submission and w.address == address and w.kind == 3]

    def test_a_failure_shows_the_status_each_tool_gives_it(self):
        # The tools' numbers, as the kernel's errno and Windows' usb.h have them.
        cases = [
            ("zero", -errno.EPROTO, 0xC0000011),
            ("error", -errno.EPROTO, 0xC0000011),
            ("stall", -errno.EPIPE, 0xC0000004),
            ("nodev", -errno.ENODEV, 0xC0007000),
            ("overflow", -errno.EOVERFLOW, 0xC0000012),
            ("silent", -errno.ENOENT, 0xC0010000),
        ]
        for mode, usbmon, usbpcap in cases:
            log = Log(IMAGE).out(READY, moved=0, fault=mode).out(READY).reply(6, 0, fault=mode)
            for lt, want in ((220, usbmon), (189, usbmon), (249, usbpcap)):
                with self.subTest(mode=mode, linktype=lt):
                    written = self.write(log, linktype=lt)
                    done = self.completions(written)
                    self.assertEqual([w.status for w in done], [want, 0, want])
                    self.assertTrue(all(w.status == (0 if lt == 249 else -errno.EINPROGRESS)
                                        for w in written if w.submission))

    def test_a_transfer_never_completed_is_cancelled_when_the_program_gives_up(self):
        # On Linux the program cancels it (the log's cancel line); elsewhere its next line is
        # the first sign that the program went on without it.
        linux = Log(IMAGE).out(READY).reply(6, 0, fault="silent").add("other 3", 200)
        linux.add("cancel 3 ep=0x83", 4800).add("release 3 iface=0", 1)
        windows = Log(IMAGE).out(READY).reply(6, 0, fault="silent").add("close 3", 1000)
        for log, ends_ms in ((linux, 5002), (windows, 1002)):
            written = self.write(log)
            c = self.completions(written)[-1]
            self.assertEqual((c.endpoint, c.status, c.length, c.ts_us), (0x83, -errno.ENOENT, 0,
                                                                          ends_ms * 1000))

    def test_a_short_transfer_moves_less_with_a_good_status(self):
        log = Log(IMAGE).out(READY, moved=8).reply(6, 4).data(0, len(IMAGE), 4096)
        usbmon = self.completions(self.write(log))
        self.assertEqual([(w.status, w.length) for w in usbmon], [(0, 8), (0, 4), (0, 4096)])
        # USBPcap shows no length on an OUT transfer's completion: only the short reply shows.
        usbpcap = self.completions(self.write(log, linktype=249))
        self.assertEqual([(w.status, w.data_len) for w in usbpcap], [(0, 0), (0, 4), (0, 0)])

    def test_the_snapshot_length_cuts_the_data_as_each_tool_does(self):
        log = Log(IMAGE).data(0, len(IMAGE))
        s, c = [w for w in self.write(log, snaplen=1000) if w.kind == 3]
        # usbmon delivers less and says so; the packet is whole.
        self.assertEqual((s.length, s.data_len, s.held, s.caplen, s.origlen),
                         (len(IMAGE), 1000 - 64, 1000 - 64, 1000, 1000))
        s, c = [w for w in self.write(log, linktype=249, snaplen=1000) if w.kind == 3]
        # USBPcap's packet is cut; its header tells the whole.
        self.assertEqual((s.data_len, s.held, s.caplen, s.origlen),
                         (len(IMAGE), 1000 - 27, 1000, 27 + len(IMAGE)))
        # By default each tool keeps what it keeps unless told more.
        big = Log(bytes(300000)).data(0, 300000)
        self.assertEqual(max(w.caplen for w in self.write(big)), 245824)
        self.assertEqual(max(w.caplen for w in self.write(big, linktype=249)), 65535)

    def test_a_large_transfer_in_urbs_goes_out_together_and_ends_in_turn(self):
        urbs = len(range(0, len(IMAGE), 16384))
        for lt in (220, 249):
            with self.subTest(linktype=lt):
                written = [w for w in self.write(Log(IMAGE).data(0, len(IMAGE)), linktype=lt,
                                                 urb_bytes=16384) if w.kind == 3]
                self.assertEqual([w.submission for w in written], [True] * urbs + [False] * urbs)
                # Each URB its own id, each completion its submission's, in the same order.
                ids = [w.urb_id for w in written]
                self.assertEqual(len(set(ids[:urbs])), urbs)
                self.assertEqual(ids[urbs:], ids[:urbs])
                pieces = [IMAGE[at:at + 16384] for at in range(0, len(IMAGE), 16384)]
                self.assertEqual([w.held_crc for w in written[:urbs]],
                                 [zlib.crc32(p) for p in pieces])

    def test_the_urbs_after_one_that_ends_early_are_discarded(self):
        cases = [
            # (moved, fault): each URB's (status, moved), usbmon's numbers
            (20000, None, [(0, 16384), (0, 3616), (-errno.ENOENT, 0)]),
            (0, "stall", [(-errno.EPIPE, 0), (-errno.ENOENT, 0), (-errno.ENOENT, 0)]),
            (len(IMAGE), None, [(0, 16384), (0, 16384), (0, 40000 - 32768)]),
        ]
        for moved, fault, want in cases:
            with self.subTest(moved=moved, fault=fault):
                log = Log(IMAGE).data(0, len(IMAGE), moved, fault)
                done = self.completions(self.write(log, urb_bytes=16384))
                self.assertEqual([(w.status, w.length) for w in done], want)

    def test_another_device_talks_beside_the_scanner_and_leaves_its_packets_as_they_were(self):
        log = Log(IMAGE).update()
        alone = self.write(log, "alone.pcap")
        both = self.write(log, "both.pcap", others=True)
        mine = [w for w in both if w.address == 7]
        fields = lambda ws: [(w.submission, w.endpoint, w.kind, w.status, w.length) for w in ws]
        self.assertEqual(fields(mine), fields(alone))
        others = [w for w in both if w.address != 7]
        self.assertEqual({w.address for w in others}, {2})
        self.assertEqual({w.kind for w in others}, {1, 2, 3})
        # Each id is held by one URB at a time and given back once it completed; the other
        # device's transfers go on while the scanner's are on the bus.
        in_flight, during = {}, 0
        for n, w in enumerate(both):
            if w.submission:
                self.assertNotIn(w.urb_id, in_flight, f"packet {n + 1} takes an id in use")
                in_flight[w.urb_id] = (n, w)
            else:
                at, s = in_flight.pop(w.urb_id)
                self.assertEqual((s.address, s.endpoint), (w.address, w.endpoint))
                if w.address == 7:
                    during += any(x.address != 7 for x in both[at + 1:n])
        self.assertEqual(in_flight, {})
        self.assertGreater(during, len(mine) // 4)

    def test_a_longer_usbpcap_header_says_its_length(self):
        written = self.write(Log(IMAGE).update(), linktype=249, usbpcap_header_extra=12)
        self.assertEqual({(w.kind, w.header_len) for w in written}, {(2, 28 + 12), (3, 27 + 12)})
        plain = self.write(Log(IMAGE).update(), "plain.pcap", linktype=249)
        self.assertEqual([w.caplen + 12 for w in plain], [w.caplen for w in written])

    def test_the_same_log_gives_the_same_file(self):
        log = Log(IMAGE).update()
        for lt in capture.LINKTYPES:
            self.write(log, "a", linktype=lt, fmt="pcapng", others=True)
            self.write(log, "b", linktype=lt, fmt="pcapng", others=True)
            with open(self.path("a"), "rb") as a, open(self.path("b"), "rb") as b:
                self.assertEqual(a.read(), b.read())


class Refusals(Case):
    """A log it cannot write is refused in one line, and nothing is written."""

    def test_each_refusal_says_why_and_writes_nothing(self):
        other = bytes(len(IMAGE))
        cases = [
            ("another image", Log(IMAGE).data(0, 100), {"image": other}, "is not the image's"),
            ("data past the image", Log(IMAGE).data(39990, 100, 0, "stall"), {}, "beyond the image"),
            ("a device without its line", Log(IMAGE).add("transfer 4 out ep=0x02 asked=16 "
                                                         "moved=16 bytes=" + READY.hex()),
             {}, "no device line for device 4"),
            ("an older log", Log(IMAGE).add("cmd 3 " + READY.hex()).add("read 3 len=32 state=6"),
             {}, "no transfer lines"),
            ("a fault no tool shows", Log(IMAGE).out(READY, 0, "gone"), {}, "a status for"),
            ("a line that is not one", Log(IMAGE).add("transfer 3 in ep=0x02 asked=32 moved=0 "
                                                      "bytes="), {}, "not a transfer line"),
            ("a snapshot without the header", Log(IMAGE).update(), {"snaplen": 63},
             "does not hold the 64-byte header"),
            ("usbmon beyond what libpcap reads", Log(IMAGE).update(), {"snaplen": 262145},
             "at most 262144"),
            ("URBs of nothing", Log(IMAGE).update(), {"urb_bytes": 0}, "URBs of no bytes"),
            ("a USBPcap header in usbmon", Log(IMAGE).update(), {"usbpcap_header_extra": 4},
             "USBPcap header in a usbmon capture"),
            ("an unknown link type", Log(IMAGE).update(), {"linktype": 1}, "link type 1"),
        ]
        for what, log, kw, why in cases:
            with self.subTest(what):
                image = kw.pop("image", IMAGE)
                out = self.path("refused.pcap")
                with self.assertRaises(capture.CaptureError) as e:
                    capture.write_capture(out, log.events(), image, **kw)
                self.assertIn(why, str(e.exception))
                self.assertEqual(os.listdir(self.tmp.name), [])

    def test_the_command_line_says_it_in_one_line(self):
        log_path, image_path, out = self.path("d.log"), self.path("i.bin"), self.path("o.pcap")
        with open(log_path, "w") as f:
            f.write("\n".join(Log(IMAGE).data(0, 100).lines) + "\n")
        with open(image_path, "wb") as f:
            f.write(bytes(100))
        cmd = [sys.executable, "-m", "scanfw_kit.capture", "--log", log_path, "--image",
               image_path, "--linktype", "220", "-o", out]
        r = subprocess.run(cmd, capture_output=True, text=True)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(len(r.stderr.splitlines()), 1)
        self.assertTrue(r.stderr.startswith("scanfw_kit.capture: the log's data"), r.stderr)
        self.assertFalse(os.path.exists(out))
        r = subprocess.run(cmd[:-4] + ["--linktype", "221", "-o", out], capture_output=True)
        self.assertEqual(r.returncode, 2)
        with open(image_path, "wb") as f:
            f.write(IMAGE)
        r = subprocess.run(cmd, capture_output=True, text=True)
        self.assertEqual((r.returncode, r.stderr.count("\n")), (0, 1), r.stderr)
        self.assertTrue(os.path.exists(out))


def world_captures(test: unittest.TestCase, name: str, log_path: str, image: bytes,
                   variants=(), expect_transfers=None):
    """Every link type from one world's log (pcap, and pcapng for usbmon's newer header), and
    the variants given, each read back alike by tshark and libpcap."""
    with open(log_path, encoding="utf-8") as f:
        events = device_log.parse_log(f.read())
    if expect_transfers is not None:
        test.assertEqual(len([e for e in events if e.kind == "transfer"]), expect_transfers, name)
    kinds = [(lt, "pcap", {}) for lt in capture.LINKTYPES]
    kinds += [(capture.LINKTYPE_USB_LINUX_MMAPPED, "pcapng", {})] + list(variants)
    test.assertEqual(capture_check.log_capture_problems(events, image, os.path.dirname(log_path),
                                                        kinds), [], name)


class SimWorld(unittest.TestCase):
    """The simulated machine's runs of scenario files (the demo, its device log named by
    SCANFW_DEVICE_LOG), every link type written from each."""

    FILES = ["clean_update", "image_transfer_short", "burn_reply_overflows",
             "transport_read_fails_during_burn", "transport_command_write_fails"]

    def test_runs_of_scenario_files(self):
        with open(ARGS.image, "rb") as f:
            image = f.read()
        source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scenarios")
        for name in self.FILES:
            folder = os.path.join(ARGS.work, "sim", name)
            os.makedirs(folder, exist_ok=True)
            log = os.path.join(folder, "devices.log")
            env = dict(os.environ, SCANFW_DEVICE_LOG=log)
            r = subprocess.run([ARGS.demo, "--scenario-file", os.path.join(source, name + ".scn"),
                                "--raw"], env=env, capture_output=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            variants = [(capture.LINKTYPE_USBPCAP, "pcapng",
                         {"others": True, "urb_bytes": 16384, "usbpcap_header_extra": 3})]
            world_captures(self, "sim " + name, log, image, variants)


class LinuxWorld(unittest.TestCase):
    """The umockdev world: the Linux program's own runs (the image in its pieces, a reply it
    gives up on) and the bare libusb program's (the image in one transfer, a stall)."""

    def test_runs_under_the_emulator(self):
        with open(ARGS.image, "rb") as f:
            image = f.read()
        small = os.path.join(ARGS.work, "linux", "small-image.bin")
        os.makedirs(os.path.dirname(small), exist_ok=True)
        small_image = bytes((i * 13 + 5) & 0xFF for i in range(100000))
        with open(small, "wb") as f:
            f.write(small_image)
        ids = f"{SCANNER_IDS[0]:04x}:{SCANNER_IDS[1]:04x}"
        runs = [
            # name, program, emulator options, image, transfer lines
            ("update", [ARGS.scanfw], ["--device", "target", "--scanner", "ready 7 6; progress 7 0"],
             image, 4 + 2 + 8 + 4),
            ("reply_never_given", [ARGS.scanfw], ["--device", "target", "--scanner",
                                                  "fault read 1 silent"], image, 2),
            ("bare_stall", [ARGS.bare, ids, small], ["--target", ids, "--device", "target",
                                                     "--scanner", "fault write 3 stall"],
             small_image, 5),
        ]

        def run(name, program, options):
            return umockdev.run(ARGS.emulator, program, options,
                                os.path.join(ARGS.work, "linux", name), "C.UTF-8")

        results = capture_check.parallel([(run, (n, p, o)) for n, p, o, _, _ in runs])
        for (name, _, _, img, count), res in zip(runs, results):
            log = os.path.join(res.out_dir, "devices.log")
            variants = [(capture.LINKTYPE_USB_LINUX_MMAPPED, "pcap",
                         {"urb_bytes": 16384, "others": True})]
            world_captures(self, "linux " + name, log, img, variants, count)
            if name == "reply_never_given":
                # The cancel after the program's own bound is when the reply's URB comes back.
                written = capture.write_capture(os.path.join(res.out_dir, "c.pcap"), res.events,
                                                img)
                s, c = [w for w in written if w.endpoint == 0x81]
                self.assertEqual(c.status, -errno.ENOENT)
                self.assertGreaterEqual(c.ts_us - s.ts_us, 5000 * 1000 - 2000)


def main():
    global ARGS
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--demo")
    p.add_argument("--emulator")
    p.add_argument("--scanfw")
    p.add_argument("--bare")
    p.add_argument("--image")
    p.add_argument("--work", default=tempfile.gettempdir())
    ARGS, rest = p.parse_known_args()
    loader = unittest.TestLoader()
    suite = unittest.TestSuite()
    if ARGS.emulator:
        suite.addTests(loader.loadTestsFromTestCase(LinuxWorld))
    else:
        for case in (EveryKindOfFile, WhatATransferBecomes, Refusals):
            suite.addTests(loader.loadTestsFromTestCase(case))
        if ARGS.demo:
            suite.addTests(loader.loadTestsFromTestCase(SimWorld))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
