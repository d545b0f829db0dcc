"""Damaged captures, made from good ones the capture writer wrote (the fixtures of tests/captures,
a usbmon and a USBPcap capture), each refused by the converter in its one line, writing nothing;
and a capture that holds only part of the image, converted, saying so.

The damage is done on the file's bytes, as a real capture would come damaged: cut short, of
another link type, begun late, with a second scanner on the bus, with a packet lost or written
twice, with an announcement the image does not meet, empty, with a usbmon packet longer than
libpcap reads; recorded too briefly (stopped before the program's last message), or on through a
second run. Needs the converter (SCANFW_CAPTURE).
"""
import dataclasses
import os
import re
import struct
import sys
import tempfile
import unittest
from typing import List

sys.dont_write_bytecode = True
from scanfw_kit import protocol
from scanfw_kit import round_trip as rt

FIXTURES = os.path.join(rt.SOURCE, rt.CAPTURES)
GOOD = {220: "equipment-usbmon-clean-update", 249: "equipment-usbpcap-clean-update-zh-tw"}


@dataclasses.dataclass
class Packet:
    sec: int
    usec: int
    orig: int
    data: bytearray


@dataclasses.dataclass
class Capture:
    """A classic pcap file, little-endian, as the writer writes it."""
    head: bytearray
    packets: List[Packet]

    @property
    def linktype(self):
        return struct.unpack_from("<I", self.head, 20)[0]

    @staticmethod
    def read(path):
        with open(path, "rb") as f:
            b = f.read()
        if struct.unpack_from("<I", b, 0)[0] != 0xA1B2C3D4:
            raise ValueError(f"{path}: not a little-endian classic pcap file")
        at, packets = 24, []
        while at < len(b):
            sec, usec, incl, orig = struct.unpack_from("<IIII", b, at)
            packets.append(Packet(sec, usec, orig, bytearray(b[at + 16:at + 16 + incl])))
            at += 16 + incl
        return Capture(bytearray(b[:24]), packets)

    def bytes(self):
        out = bytearray(self.head)
        for p in self.packets:
            out += struct.pack("<IIII", p.sec, p.usec, len(p.data), p.orig) + p.data
        return bytes(out)


# Where each link type's header keeps what the damage needs: the transfer's id, whether the
# packet is a completion, the device's address.
def transfer_id(cap, p):
    return struct.unpack_from("<Q", p.data, 2 if cap.linktype == 249 else 0)[0]


def is_completion(cap, p):
    return bool(p.data[16] & 1) if cap.linktype == 249 else p.data[8] == ord("C")


def header_length(cap, p):
    return {249: struct.unpack_from("<H", p.data, 0)[0], 220: 64, 189: 48}[cap.linktype]


BULK = 3  # the transfer type's number, the same in both headers


def is_bulk(cap, p):
    return (p.data[22] if cap.linktype == 249 else p.data[9]) == BULK


def is_in(cap, p):
    """An IN endpoint's transfer: usbmon's endpoint number carries the direction as well."""
    if cap.linktype == 249:
        return bool(p.data[21] & 0x80)
    return bool(p.data[10] & 0x80)


def address(cap, p):
    return struct.unpack_from("<H", p.data, 19)[0] if cap.linktype == 249 else p.data[11]


def set_address(cap, p, value):
    if cap.linktype == 249:
        struct.pack_into("<H", p.data, 19, value)
    else:
        p.data[11] = value


def set_transfer_id(cap, p, value):
    struct.pack_into("<Q", p.data, 2 if cap.linktype == 249 else 0, value)


def holding(cap, needle):
    """The index of the first packet whose data holds NEEDLE."""
    return next(i for i, p in enumerate(cap.packets) if needle in bytes(p.data[header_length(cap, p):]))


def completion_of(cap, i):
    want = transfer_id(cap, cap.packets[i])
    return next(j for j in range(i + 1, len(cap.packets))
                if is_completion(cap, cap.packets[j]) and transfer_id(cap, cap.packets[j]) == want)


# ------------------------------------------------------------------ the damage


def truncated(cap):
    b = cap.bytes()
    return b[:len(b) - len(cap.packets[-1].data) // 2 - 1]


def unknown_linktype(cap):
    struct.pack_into("<I", cap.head, 20, 147)  # LINKTYPE_USER0: no USB at all
    return cap.bytes()


def started_after_the_announcement(cap):
    fw = holding(cap, protocol.FIRMWARE_WRITE_HEAD)
    cap.packets = cap.packets[completion_of(cap, fw) + 1:]
    return cap.bytes()


def two_scanners(cap):
    """Every packet of the scanner again, from the device after it: two conversations that are
    both an update."""
    scanner = address(cap, cap.packets[holding(cap, protocol.READY_QUERY)])
    out = []
    for p in cap.packets:
        out.append(p)
        if address(cap, p) == scanner:
            twin = Packet(p.sec, p.usec, p.orig, bytearray(p.data))
            set_address(cap, twin, scanner + 1)
            set_transfer_id(cap, twin, transfer_id(cap, p) ^ (1 << 62))
            out.append(twin)
    cap.packets = out
    return cap.bytes()


def completion_lost(cap):
    """The completion of the first reply read after the image is announced: a lost packet."""
    fw = holding(cap, protocol.FIRMWARE_WRITE_HEAD)
    read = next(i for i in range(fw + 1, len(cap.packets)) if is_bulk(cap, cap.packets[i])
                and not is_completion(cap, cap.packets[i]) and is_in(cap, cap.packets[i]))
    del cap.packets[completion_of(cap, read)]
    return cap.bytes()


def announcement_off_by_one(cap):
    """FirmwareWrite announces a byte more than the image that follows it."""
    p = cap.packets[holding(cap, protocol.FIRMWARE_WRITE_HEAD)]
    at = bytes(p.data).index(protocol.FIRMWARE_WRITE_HEAD) + protocol.SCANNER_LENGTH_OFFSET
    struct.pack_into("<I", p.data, at, struct.unpack_from("<I", p.data, at)[0] + 1)
    return cap.bytes()


def no_packet(cap):
    cap.packets = []
    return cap.bytes()


def completion_twice(cap):
    """The first reply's completion written twice, as a tool that lost track may write it."""
    reply = next(i for i, p in enumerate(cap.packets) if is_bulk(cap, p) and is_in(cap, p))
    at = completion_of(cap, reply)
    p = cap.packets[at]
    cap.packets.insert(at + 1, Packet(p.sec, p.usec, p.orig, bytearray(p.data)))
    return cap.bytes()


def urb_whole_in_usbmon(cap):
    """The first piece of the image kept whole, 1 MiB: more than libpcap reads of a usbmon
    packet, which no capture by tcpdump or Wireshark holds."""
    if cap.linktype == 249:
        return None
    p = cap.packets[next(i for i, _ in conversation(cap, "image"))]
    n = 1 << 20
    p.data = p.data[:header_length(cap, p)] + bytearray(n)
    struct.pack_into("<I", p.data, 36, n)  # len_cap
    p.orig = len(p.data)
    struct.pack_into("<I", cap.head, 16, len(p.data))  # the file's snapshot length
    return cap.bytes()


def stopped_in_a_transfer(cap):
    """The recording stopped while the first burn reply was awaited."""
    cap.packets = cap.packets[:conversation(cap, "progress reply")[0][0] + 1]
    return cap.bytes()


# (damage, what its refusal's line must say)
DAMAGE = [
    (truncated, r"truncated|cut short"),
    (unknown_linktype, r"link type"),
    (started_after_the_announcement, r"announce|start"),
    (two_scanners, None),  # named by bus and address: checked below
    (completion_lost, r"complet"),
    (announcement_off_by_one, r"announce|length"),
    (no_packet, r"^scanfw-capture: \S+: the capture holds no packet$"),
    (completion_twice, r"a second completion of the transfer packet \d+ completed: a duplicated packet"),
    (stopped_in_a_transfer, r"the capture stops during the transfer submitted at packet \d+, before its "
                            r"completion: the recording must go on until the program has printed its last"),
    (urb_whole_in_usbmon, r"not written by tcpdump or Wireshark; record with tcpdump -s 0, which keeps "
                          r"245,760 bytes of each 1 MiB URB"),
]


# ------------------------------------------------------------------ the conversation


def state_of(cap, p):
    d = bytes(p.data[header_length(cap, p):])
    return struct.unpack_from("<H", d, protocol.SCANNER_STATE_OFFSET)[0]


def conversation(cap, kind=None):
    """The scanner's bulk transfers in turn, as (submission, completion) packet indexes, each
    with its kind: ready, write, progress (the commands), image, or the command's kind and
    " reply"; only those of KIND when given."""
    out, last = [], None
    for i, p in enumerate(cap.packets):
        if not is_bulk(cap, p) or is_completion(cap, p):
            continue
        d = bytes(p.data[header_length(cap, p):])
        if is_in(cap, p):
            what = last + " reply"
        elif d[:16] == protocol.READY_QUERY:
            what = last = "ready"
        elif d[:16] == protocol.PROGRESS_QUERY:
            what = last = "progress"
        elif protocol.FIRMWARE_WRITE_HEAD in d[:16]:
            what = last = "write"
        else:
            what = "image"
        out.append((what, i, completion_of(cap, i)))
    return [(s, c) for what, s, c in out if kind is None or what == kind]


def cut_after(cap, completion):
    cap.packets = cap.packets[:completion + 1]
    return cap.bytes()


def failed(cap, completion):
    """The completion fails, as an I/O error shows on the bus: nothing moved."""
    p = cap.packets[completion]
    if cap.linktype == 249:
        struct.pack_into("<I", p.data, 10, 0xC0000011)  # USBD_STATUS_XACT_ERROR
        struct.pack_into("<I", p.data, 23, 0)  # dataLength
    else:
        struct.pack_into("<iII", p.data, 28, -71, 0, 0)  # -EPROTO, nothing moved, no data
    del p.data[header_length(cap, p):]
    p.orig = len(p.data)


# Where a recording stops too soon: after the completion of the transfer each picks (None where
# the run has none such). The program goes on from each.
def after_the_ready_reply(cap):
    return conversation(cap, "ready reply")[-1][1]


def after_two_busy_replies(cap):
    busy = [c for _, c in conversation(cap, "ready reply") if state_of(cap, cap.packets[c]) not in (0, 6)]
    return busy[1] if len(busy) > 1 else None


def after_the_firmware_write(cap):
    return conversation(cap, "write")[0][1]


def after_its_reply(cap):
    return conversation(cap, "write reply")[0][1]


def after_the_image(cap):
    return conversation(cap, "image")[-1][1]


def in_the_burn_poll(cap):
    return conversation(cap, "progress reply")[0][1]


CUTS = [after_the_ready_reply, after_two_busy_replies, after_the_firmware_write, after_its_reply,
        after_the_image, in_the_burn_poll]
STOPS = re.compile(r"^scanfw-capture: the capture stops at packet \d+, after .+: the recording must go "
                   r"on until the program has printed its last message$")


class InFolder(unittest.TestCase):
    """Each test's captures in a folder of its own."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.dir.cleanup()

    def write(self, name, data):
        path = os.path.join(self.dir.name, name + ".pcap")
        with open(path, "wb") as f:
            f.write(data)
        return path


class Damaged(InFolder):
    def convert(self, name, data):
        return rt.convert(self.write(name, data), os.path.join(self.dir.name, name + ".scn"))

    def test_each_damage_is_refused_in_its_line_writing_nothing(self):
        for linktype, key in GOOD.items():
            good = os.path.join(FIXTURES, key + ".pcap")
            with self.subTest(linktype=linktype, damage="none"):
                c = rt.convert(good, os.path.join(self.dir.name, "good.scn"))
                self.assertEqual((0, True), (c.status, c.text is not None), c.report)
            for damage, said in DAMAGE:
                with self.subTest(linktype=linktype, damage=damage.__name__):
                    cap = Capture.read(good)
                    data = damage(cap)
                    if data is None:
                        continue  # not a damage of this link type
                    c = self.convert(f"{damage.__name__}.{linktype}", data)
                    self.assertEqual([], rt.conversion_problems(c))
                    self.assertEqual(1, c.status, c.report)
                    line = c.report[0]
                    if said:
                        self.assertRegex(line, re.compile(said, re.I))
                    else:
                        scanner = address(cap, cap.packets[holding(cap, protocol.READY_QUERY)])
                        for addr in (scanner, scanner + 1):
                            self.assertRegex(line, rf"bus \d+ address {addr}\b", "both named by bus and address")


class RunEnds(InFolder):
    """A capture converts only when it shows the run's end, or the console text does."""

    def test_a_recording_stopped_before_the_end_is_refused_with_or_without_its_console(self):
        for linktype, key in GOOD.items():
            console = os.path.join(FIXTURES, key + ".console")
            for cut in CUTS:
                cap = Capture.read(os.path.join(FIXTURES, key + ".pcap"))
                at = cut(cap)
                if at is None:
                    continue
                path = self.write(f"{cut.__name__}.{linktype}", cut_after(cap, at))
                for given in (None, console):
                    with self.subTest(linktype=linktype, cut=cut.__name__, console=given is not None):
                        c = rt.convert(path, os.path.join(self.dir.name, "out.scn"), console=given)
                        self.assertEqual([], rt.conversion_problems(c))
                        self.assertEqual(1, c.status, c.report)
                        self.assertIn(f"packet {at + 1}, after", c.report[0])
                        self.assertRegex(c.report[0], STOPS)

    def test_a_failed_run_then_a_good_one_is_two_runs(self):
        for linktype, key in GOOD.items():
            with self.subTest(linktype=linktype):
                good = Capture.read(os.path.join(FIXTURES, key + ".pcap"))
                console = os.path.join(FIXTURES, key + ".console")
                first = Capture.read(os.path.join(FIXTURES, key + ".pcap"))
                at = after_the_firmware_write(first)
                failed(first, at)
                first.packets = first.packets[:at + 1]
                last = first.packets[-1]
                for p in good.packets:  # the second run a minute after the first
                    p.sec += last.sec - good.packets[0].sec + 60
                second_ready = len(first.packets) + conversation(good, "ready")[0][0] + 1
                both = Capture(first.head, first.packets + good.packets)
                path = self.write(f"two-runs.{linktype}", both.bytes())
                out = os.path.join(self.dir.name, "out.scn")

                c = rt.convert(path, out)
                self.assertEqual((1, None), (c.status, c.text), c.report)
                self.assertEqual([f"scanfw-capture: packet {second_ready}: a ReadyQuery after the run "
                                  f"ended at packet {at + 1} (the FirmwareWrite command, failed: "
                                  f"{'USBD_STATUS_XACT_ERROR' if linktype == 249 else 'EPROTO'}): the "
                                  f"capture holds another run (convert one with --run 1, --run 2, ...)"],
                                 c.report)
                c = rt.convert(path, out, run=1)
                self.assertEqual(0, c.status, c.report)
                # The first run's end: its FirmwareWrite failed, and nothing after it.
                self.assertRegex(c.text, r"\nfault write \d+ zero\n")
                self.assertRegex(c.text, r"\nReadyQuery reply:6\nfault:write:\d+:zero\nend\n$")
                c = rt.convert(path, out, run=2, console=console, name="a run")
                alone = rt.convert(os.path.join(FIXTURES, key + ".pcap"), out + ".alone", console=console,
                                   name="a run")
                self.assertEqual((0, alone.text), (c.status, c.text), c.report)

    def test_what_the_converter_says_of_a_run_that_failed(self):
        cases = [
            # (why, the transfer that fails, what the report must hold, what it must not)
            ("received means moved, on both link types", after_the_image, "received 0,", None),
            ("no image byte sent, no image comparison", after_its_reply, None, "image check"),
        ]
        for linktype, key in GOOD.items():
            for why, which, holds, lacks in cases:
                with self.subTest(why, linktype=linktype):
                    cap = Capture.read(os.path.join(FIXTURES, key + ".pcap"))
                    at = conversation(cap, "image")[0][1] if which is after_the_image else which(cap)
                    failed(cap, at)
                    path = self.write(f"failed.{linktype}", cut_after(cap, at))
                    c = rt.convert(path, os.path.join(self.dir.name, "out.scn"), image=IMAGE)
                    self.assertEqual(0, c.status, c.report)
                    if holds:
                        self.assertTrue(any(holds in line for line in c.report), c.report)
                    if lacks:
                        self.assertFalse(any(lacks in line for line in c.report), c.report)


class Partial(unittest.TestCase):
    def test_a_capture_holding_part_of_the_image_is_converted_and_says_so(self):
        with open(IMAGE, "rb") as f:
            length = len(f.read())
        with tempfile.TemporaryDirectory() as d:
            for key in GOOD.values():
                with self.subTest(key):
                    c = rt.convert(os.path.join(FIXTURES, key + ".pcap"), os.path.join(d, key + ".scn"),
                                   image=IMAGE)
                    self.assertEqual(0, c.status, c.report)
                    self.assertIn("data:image", c.text)
                    # How much it holds, below what was announced and received, and a check that
                    # was not whole.
                    held = [line for line in c.report if "the capture holds" in line]
                    self.assertEqual(1, len(held), c.report)
                    counts = [int(n) for n in re.findall(r"\d+", held[0].split("image:")[1])]
                    self.assertEqual([length, length], counts[:2], held[0])
                    self.assertLess(counts[2], length, held[0])
                    checked = [line for line in c.report if "image check" in line]
                    self.assertEqual(1, len(checked), c.report)
                    self.assertNotIn("whole", checked[0])
                    self.assertIn(f"of the {length} bytes", checked[0])


IMAGE = ""

if __name__ == "__main__":
    # --image FILE: the image the fixtures' runs sent (the build's test pattern).
    at = sys.argv.index("--image")
    IMAGE = sys.argv[at + 1]
    del sys.argv[at:at + 2]
    unittest.main()
