"""A capture of a world's run as the real tools write one: from the run's device log and the
image the program sent, a pcap or pcapng file of Linux usbmon (link types 220, the 64-byte
header tcpdump and Wireshark write today, and 189, the older 48-byte one) or Windows USBPcap
(249), which the converter (tools/capture) reads back as a scenario and Wireshark's dissector
reads as it reads a real capture.

    scripts/kit-python -m scanfw_kit.capture --log DEVICE.log --image IMAGE.bin \\
        --linktype 220|189|249 [--format pcap|pcapng] [--snaplen N] [--urb-bytes N] \\
        [--others] [--usbpcap-header-extra N] -o OUT

or `write_capture(out_path, events, image, ...)` with the log's events (device_log.parse_log).

The logs. Every world's scanner model ends each write and read with its `transfer` line (the
bus's view: endpoint, asked and moved length, its fault, the bytes of a command and of a
reply, the offset of data); the devices' lines give each device's bus, address and ids:
- sim: the test bed writes the simulated machine's log to the file the environment variable
  SCANFW_DEVICE_LOG names (every run that names none itself: testbed::RunProgram's
  `deviceLog`), e.g. SCANFW_DEVICE_LOG=/tmp/devices.log build/native/tools/demo/scanfw-demo
  --scenario-file tests/scenarios/clean_update.scn --raw;
- wine: the emulated driver's C:\\usbscan_emu.log (the Wine suite keeps each case's);
- linux: scanfw-umockdev --log FILE (the umockdev suite keeps each case's devices.log).
A data transfer's bytes are the image's at the transfer's offset; the log's CRC-32 of what
moved must be the image's there, or nothing is written.

What the capture holds, as the tools show it:
- The scanner's device descriptor fetched on endpoint 0 first (as when the capture was started
  before the scanner was plugged in), so a reader can find it by its ids.
- Every transfer as two packets: usbmon's submission 'S' (status -EINPROGRESS) and completion
  'C' with the same URB id; USBPcap's IRP going down (FDO to PDO) and coming back (PDO to FDO,
  bit 0 of its info set) with the same IRP id, its USBD status valid on the completion alone (the
  submission's is 0). An OUT transfer's data is on its submission, an IN one's on its
  completion; USBPcap's completion of an OUT transfer carries no length (so a short write does
  not show there), usbmon's says what moved. Ids are reused once their transfer is over, as the
  kernel's URB addresses and Windows' IRP addresses are.
- A failed transfer's status as each tool shows it (FAILURE_STATUS): an I/O error (the model's
  zero and error) -EPROTO / USBD_STATUS_XACT_ERROR, a stall -EPIPE / USBD_STATUS_STALL_PID, a
  device gone -ENODEV / USBD_STATUS_DEVICE_GONE, a babble -EOVERFLOW /
  USBD_STATUS_BABBLE_DETECTED; a transfer the scanner never completes is cancelled when the
  program gives up (the log's `cancel` line, else its next line): -ENOENT /
  USBD_STATUS_CANCELED, how a time-out shows.
- The snapshot length (`snaplen`, default what the tools keep: 245,824 for tcpdump -s 0 and
  Wireshark on usbmon, as the pcap header of such a capture says, usbmon's 64-byte header and at
  most 245,760 bytes of an URB's data; the same data behind the 48-byte header of link type 189;
  65535 for USBPcap): usbmon delivers at most that much of an event, and
  says so in its header (len_cap below the URB's length, the packet whole); USBPcap's packet is
  cut (the record's captured length below its length, the header's dataLength whole). No more
  than libpcap reads (LIBPCAP_MAX_SNAPLEN: 262144 of usbmon, 1 MiB of USBPcap; told to keep
  more, USBPcap writes a file libpcap, and so the converter, refuses), so an image of 8 MiB is
  never whole in one packet.
- `urb_bytes`: each bulk transfer longer than that as consecutive URBs of that many bytes,
  submitted together and completed in turn (libusb on a kernel that cannot take a transfer
  whole in one URB does so with 16384); when one ends short or fails, the ones after it are
  discarded (cancelled, nothing moved), as libusb does.
- `others`: another device on the scanner's bus (USB 0x1209:0x0001, a keyboard with an
  interrupt endpoint and a storage function on bulk endpoints) with its own descriptor and
  traffic between and during the scanner's transfers.
- `usbpcap_header_extra`: USBPcap headers that many bytes longer than they are today (a later
  USBPcap's), each saying so in its headerLen, zero bytes before the data. (Wireshark 4.0
  reads the data from the end of the header it knows, so it shows them as data.)
Times come from the log's milliseconds (from 2025-01-01 00:00:00 UTC), each transfer taking
what the bus needs for its bytes at 480 Mbit/s: the file is the same for the same log.
"""

import argparse
import dataclasses
import errno
import os
import struct
import sys
import tempfile
import zlib
from typing import Dict, List, Optional, Sequence, Tuple

from . import device_log

LINKTYPE_USB_LINUX = 189
LINKTYPE_USB_LINUX_MMAPPED = 220
LINKTYPE_USBPCAP = 249
LINKTYPES = (LINKTYPE_USB_LINUX_MMAPPED, LINKTYPE_USB_LINUX, LINKTYPE_USBPCAP)

# What the tools keep of a packet unless told otherwise: usbmon hands tcpdump -s 0 at most
# 245,760 bytes of an URB's data (as measured: a 1 MiB URB is kept that far, the pcap header's
# snapshot length 245,824 with the 64-byte header).
USBMON_MOST_DATA = 245760
DEFAULT_SNAPLEN = {LINKTYPE_USB_LINUX_MMAPPED: 64 + USBMON_MOST_DATA,
                   LINKTYPE_USB_LINUX: 48 + USBMON_MOST_DATA, LINKTYPE_USBPCAP: 65535}
# The longest packet of each link type libpcap reads (and so the converter): tcpdump captures
# no more of a usbmon packet; USBPcap, told to keep more, writes a file libpcap refuses.
LIBPCAP_MAX_SNAPLEN = {LINKTYPE_USB_LINUX_MMAPPED: 262144, LINKTYPE_USB_LINUX: 262144,
                       LINKTYPE_USBPCAP: 1048576}
# libusb's URB size on a kernel that cannot take a bulk transfer in one URB.
LIBUSB_URB_BYTES = 16384

EPOCH = 1735689600  # 2025-01-01 00:00:00 UTC

# The transfer types as both headers number them.
CONTROL, INTERRUPT, BULK = 2, 1, 3

EINPROGRESS = -errno.EINPROGRESS
USBD_STATUS_SUCCESS = 0x00000000
USBD_STATUS_CANCELED = 0xC0010000
# How each tool reports a transfer that fails, by the scanner model's fault mode
# (tests/scanner/scanner_model.h): (usbmon, USBPcap). The model's `silent`, a transfer never
# completed, is cancelled when the program gives up on it: CANCEL_STATUS.
FAILURE_STATUS = {
    "zero": (-errno.EPROTO, 0xC0000011),       # USBD_STATUS_XACT_ERROR
    "error": (-errno.EPROTO, 0xC0000011),
    "stall": (-errno.EPIPE, 0xC0000004),       # USBD_STATUS_STALL_PID
    "nodev": (-errno.ENODEV, 0xC0007000),      # USBD_STATUS_DEVICE_GONE
    "overflow": (-errno.EOVERFLOW, 0xC0000012),  # USBD_STATUS_BABBLE_DETECTED
}
CANCEL_STATUS = (-errno.ENOENT, USBD_STATUS_CANCELED)

# USBPcap's URB functions and control stages (its capture format's).
URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER = 0x0009
URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE = 0x000B
USBPCAP_STAGE_SETUP, USBPCAP_STAGE_COMPLETE = 0, 3
USBPCAP_BASE_HEADER = 27

# usbmon's transfer flag for an IN URB (URB_DIR_IN).
URB_DIR_IN = 0x0200

GET_DEVICE_DESCRIPTOR = bytes([0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00])

OTHER_IDS = (0x1209, 0x0001)
OTHER_KEYS = (0x81, 8)          # its interrupt endpoint and report length
OTHER_BULK = (0x02, 0x83)       # its storage function's bulk endpoints


class CaptureError(Exception):
    """The log cannot be written as a capture (and nothing was written)."""


@dataclasses.dataclass
class Device:
    number: int
    bus: int
    address: int
    vid: int
    pid: int
    bcd: int = 0x0100

    def descriptor(self) -> bytes:
        """Its device descriptor: USB 2.0, 64-byte endpoint 0, one configuration."""
        return (bytes([18, 1, 0x00, 0x02, 0, 0, 0, 64]) +
                struct.pack("<HHH", self.vid, self.pid, self.bcd) + bytes([0, 0, 0, 1]))


@dataclasses.dataclass
class LoggedTransfer:
    """One `transfer` line: the bus's view of one write or read."""
    ms: int
    device: int
    endpoint: int
    asked: int
    moved: int
    fault: Optional[str]          # a fault mode of the model's; None when it moved
    data: bytes                   # OUT: what was handed over; IN: what came back
    end_ms: int                   # when it ended (a silent one: when the program gave up)


@dataclasses.dataclass
class Urb:
    """One URB (usbmon) or IRP (USBPcap) of the capture."""
    device: Device
    endpoint: int
    kind: int
    asked: int
    out_data: bytes               # OUT: the submission's bytes
    outcome: str                  # "ok", "cancel", or a key of FAILURE_STATUS
    moved: int
    in_data: bytes                # IN: the completion's bytes
    submit_us: int
    complete_us: int
    setup: Optional[bytes] = None
    interval: int = 0

    @property
    def is_in(self) -> bool:
        return bool(self.endpoint & 0x80)


@dataclasses.dataclass
class Written:
    """One packet as written, in the words a reader of it checks."""
    submission: bool
    urb_id: int
    bus: int
    address: int
    endpoint: int
    kind: int
    status: int                   # usbmon: a negative errno or 0; USBPcap: a USBD_STATUS
    length: int                   # usbmon: the URB's length field; USBPcap: dataLength
    data_len: int                 # usbmon: len_cap; USBPcap: dataLength
    held: int                     # the data bytes the packet holds
    caplen: int                   # the record's captured length
    origlen: int                  # the record's length
    header_len: int
    ts_us: int
    held_crc: int                 # CRC-32 of the data bytes it holds


# ---- the log ----

def _devices(events: List[device_log.LogEvent]) -> Dict[int, Device]:
    """The devices whose lines give their place on USB and their ids."""
    out = {}
    for e in events:
        f = e.fields
        if e.kind != "device" or e.dev is None or not {"vid", "pid", "bus", "addr"} <= f.keys():
            continue
        out[e.dev] = Device(e.dev, int(f["bus"], 0), int(f["addr"], 0), int(f["vid"], 0),
                            int(f["pid"], 0), int(f.get("bcd", "0x0100"), 0))
    return out


def read_log(events: List[device_log.LogEvent],
             image: bytes) -> Tuple[Dict[int, Device], List[LoggedTransfer]]:
    """The devices and the transfers of a device log, each data transfer's bytes from the image."""
    devices = _devices(events)
    transfers = []
    for i, e in enumerate(events):
        if e.kind != "transfer":
            continue
        f = e.fields
        try:
            ep, asked, moved = int(f["ep"], 0), int(f["asked"]), int(f["moved"])
        except (KeyError, ValueError):
            raise CaptureError(f"not a transfer line: {e.raw}") from None
        if e.dev not in devices:
            raise CaptureError(f"the log has no device line for device {e.dev} with its bus, "
                               f"address and ids (bus=, addr=, vid=, pid=): {e.raw}")
        out = e.words[:1] == ["out"]
        if out != (not ep & 0x80) or moved > asked:
            raise CaptureError(f"not a transfer line: {e.raw}")
        if "offset" in f:
            at = int(f["offset"])
            data = image[at:at + asked]
            if len(data) != asked:
                raise CaptureError(f"the log's data of {asked} bytes at offset {at} lies beyond "
                                   f"the image's {len(image)} bytes: {e.raw}")
            if moved and int(f.get("crc", "-1"), 0) != zlib.crc32(data[:moved]):
                raise CaptureError(f"the log's data of {moved} bytes at offset {at} is not the "
                                   f"image's (another image?): {e.raw}")
        else:
            data = bytes.fromhex(f.get("bytes", ""))
            if len(data) != (asked if out else moved):
                raise CaptureError(f"not a transfer line: {e.raw}")
        fault = f.get("fault")
        if fault is not None and fault != "silent" and fault not in FAILURE_STATUS:
            raise CaptureError(f"a fault no tool has a status for: {e.raw}")
        end = e.ms
        if fault == "silent":
            # It ends when the program gives up on it: its cancel, else whatever comes next.
            later = events[i + 1:]
            cancel = next((x for x in later if x.kind == "cancel" and x.dev == e.dev
                           and int(x.fields.get("ep", "0"), 0) == ep), None)
            end = cancel.ms if cancel else (later[0].ms if later else e.ms)
        transfers.append(LoggedTransfer(e.ms, e.dev, ep, asked, moved, fault, data, end))
    if not transfers and any(e.kind in ("cmd", "read", "data", "fault") for e in events):
        raise CaptureError("the log tells transfers but has no transfer lines: written by "
                           "equipment older than the capture writer")
    return devices, transfers


# ---- the bus ----

def _bus_us(n: int) -> int:
    """What a transfer of N bytes takes on a high-speed bus, in microseconds (at least 50)."""
    return 50 + n * 8 // 480


class _Clock:
    """Strictly increasing microseconds from the log's milliseconds."""

    def __init__(self):
        self.now = 0

    def at(self, ms: int) -> int:
        self.now = max(ms * 1000, self.now + 1)
        return self.now

    def after(self, us: int) -> int:
        self.now += max(us, 1)
        return self.now


def _descriptor_urb(device: Device, clock: _Clock) -> Urb:
    s = clock.after(1)
    return Urb(device, 0x80, CONTROL, 18, b"", "ok", 18, device.descriptor(), s,
               clock.after(_bus_us(18) + 100), setup=GET_DEVICE_DESCRIPTOR)


def _pieces(t: LoggedTransfer, urb_bytes: Optional[int]) -> List[Tuple[int, int]]:
    """(offset, length) of each URB of a transfer."""
    if not urb_bytes or t.asked <= urb_bytes:
        return [(0, t.asked)]
    return [(at, min(urb_bytes, t.asked - at)) for at in range(0, t.asked, urb_bytes)]


def _scanner_urbs(t: LoggedTransfer, device: Device, clock: _Clock,
                  urb_bytes: Optional[int]) -> List[Urb]:
    pieces = _pieces(t, urb_bytes)
    start = clock.at(t.ms)
    urbs = []
    for i, (at, n) in enumerate(pieces):
        out = t.data[at:at + n] if not t.endpoint & 0x80 else b""
        urbs.append(Urb(device, t.endpoint, BULK, n, out, "ok", 0, b"", start + i, 0))
    clock.now = start + len(pieces) - 1
    if t.fault == "silent":
        # None completes until the program gives up; then every one of them is cancelled.
        end = max(t.end_ms * 1000, clock.now + 1)
        for u in urbs:
            u.outcome, u.complete_us = "cancel", end
            end += 1
        clock.now = end - 1
        return urbs
    # The URB where the bytes ran out ends the transfer, with its fault if it failed.
    last, total = len(urbs) - 1, 0
    for i, u in enumerate(urbs):
        total += u.asked
        if total > t.moved:
            last = i
            break
    done = 0
    for i, u in enumerate(urbs):
        if i > last:
            # libusb discards the rest of a transfer that ended early.
            u.outcome, u.complete_us = "cancel", clock.after(1)
            continue
        u.moved = min(t.moved - done, u.asked)
        if u.is_in:
            u.in_data = t.data[done:done + u.moved]
        done += u.moved
        if i == last and t.fault is not None:
            u.outcome = t.fault
        u.complete_us = clock.after(_bus_us(u.moved))
    return urbs


class _Others:
    """The other device's traffic: a key press now and then, a storage command and its status."""

    def __init__(self, device: Device):
        self.device = device
        self.turn = 0

    def around(self, urb: Urb) -> List[Urb]:
        """Traffic of its own while the scanner's URB is on the bus, nested inside it."""
        s, c = urb.submit_us, urb.complete_us
        if c - s < 6:
            return []
        self.turn += 1
        d = self.device
        if self.turn % 2:
            report = bytes([0, 0, 4 + self.turn % 26, 0, 0, 0, 0, 0])
            return [Urb(d, OTHER_KEYS[0], INTERRUPT, OTHER_KEYS[1], b"", "ok", OTHER_KEYS[1],
                        report, s + 1, c - 1, interval=8)]
        cbw = b"USBC" + struct.pack("<IIBBB", self.turn, 0, 0, 0, 6) + bytes([0] * 16)
        csw = b"USBS" + struct.pack("<IIB", self.turn, 0, 0)
        return [Urb(d, OTHER_BULK[0], BULK, len(cbw), cbw, "ok", len(cbw), b"", s + 1, s + 2),
                Urb(d, OTHER_BULK[1], BULK, 13, b"", "ok", 13, csw, s + 3, c - 1)]


def _other_device(devices: Dict[int, Device], bus: int) -> Device:
    used = {d.address for d in devices.values() if d.bus == bus}
    address = next(a for a in range(2, 128) if a not in used)
    return Device(-1, bus, address, *OTHER_IDS, bcd=0x0100)


def bus_urbs(devices: Dict[int, Device], transfers: List[LoggedTransfer],
             urb_bytes: Optional[int] = None, others: bool = False) -> List[Urb]:
    """Every URB of the capture: the descriptors first, then the log's transfers in turn."""
    clock = _Clock()
    talking = sorted({t.device for t in transfers})
    other = None
    if others:
        bus = devices[talking[0]].bus if talking else 1
        other = _other_device(devices, bus)
    urbs = [_descriptor_urb(devices[n], clock) for n in talking]
    if other:
        urbs.append(_descriptor_urb(other, clock))
    company = _Others(other) if other else None
    for t in transfers:
        mine = _scanner_urbs(t, devices[t.device], clock, urb_bytes)
        urbs += mine
        if company:
            urbs += company.around(mine[0])
    return urbs


# ---- the packets ----

def _status(urb: Urb, usbpcap: bool) -> int:
    if urb.outcome == "ok":
        return 0
    return (CANCEL_STATUS if urb.outcome == "cancel" else FAILURE_STATUS[urb.outcome])[usbpcap]


def _usbmon_packet(urb: Urb, submission: bool, urb_id: int, ts_us: int, mmapped: bool,
                   snaplen: int) -> Tuple[bytes, Written]:
    header_len = 64 if mmapped else 48
    if submission:
        length = urb.asked
        data = urb.out_data
        flag_data = b"<" if urb.is_in else b"\0"
        status = EINPROGRESS
    else:
        length = urb.moved
        data = urb.in_data
        flag_data = b">" if not urb.is_in else b"\0"
        status = _status(urb, usbpcap=False)
    # usbmon delivers what fits the snapshot and says how much in len_cap.
    held = data[:max(0, snaplen - header_len)]
    setup = urb.setup if submission and urb.setup else None
    sec, usec = divmod(ts_us, 1000000)
    head = struct.pack("<QcBBBHcc", urb_id, b"S" if submission else b"C", urb.kind, urb.endpoint,
                       urb.device.address, urb.device.bus, b"\0" if setup else b"-", flag_data)
    head += struct.pack("<qiiII", EPOCH + sec, usec, status, length, len(held))
    head += setup or bytes(8)
    if mmapped:
        head += struct.pack("<iiII", urb.interval, 0, URB_DIR_IN if urb.is_in else 0, 0)
    packet = head + held
    return packet, Written(submission, urb_id, urb.device.bus, urb.device.address, urb.endpoint,
                           urb.kind, status, length, len(held), len(held), len(packet),
                           len(packet), header_len, ts_us, zlib.crc32(held))


def _usbpcap_packet(urb: Urb, submission: bool, irp_id: int, ts_us: int, extra: int,
                    snaplen: int) -> Tuple[bytes, Written]:
    control = urb.kind == CONTROL
    header_len = USBPCAP_BASE_HEADER + (1 if control else 0) + extra
    if control:
        data = urb.setup if submission else urb.in_data
        function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE
    else:
        # OUT data goes down with the IRP, IN data comes back with it; nothing else is shown.
        data = (urb.out_data if not urb.is_in else b"") if submission else \
            (urb.in_data if urb.is_in else b"")
        function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER
    status = USBD_STATUS_SUCCESS if submission else _status(urb, usbpcap=True)
    head = struct.pack("<HQIHBHHBBI", header_len, irp_id, status, function, 0 if submission else 1,
                       urb.device.bus, urb.device.address, urb.endpoint, urb.kind, len(data))
    if control:
        head += bytes([USBPCAP_STAGE_SETUP if submission else USBPCAP_STAGE_COMPLETE])
    head += bytes(extra)
    whole = head + data
    # USBPcap's snapshot cuts the packet; its header still tells the whole.
    packet = whole[:snaplen]
    held = packet[header_len:]
    return packet, Written(submission, irp_id, urb.device.bus, urb.device.address, urb.endpoint,
                           urb.kind, status, len(data), len(data), len(held), len(packet),
                           len(whole), header_len, ts_us, zlib.crc32(held))


class _Ids:
    """Kernel addresses, as the tools show URBs and IRPs: one is free again once its transfer
    has completed, and the lowest free one is taken next."""

    def __init__(self, base: int):
        self.base = base
        self.free: List[int] = []
        self.next = 0

    def take(self) -> int:
        if self.free:
            self.free.sort()
            return self.free.pop(0)
        self.next += 1
        return self.base + 0x200 * (self.next - 1)

    def give(self, value: int):
        self.free.append(value)


def packets(urbs: Sequence[Urb], linktype: int, snaplen: int,
            usbpcap_header_extra: int = 0) -> List[Tuple[int, bytes, Written]]:
    """Each URB's submission and completion as packets of the link type, in time order:
    (microseconds, the packet's bytes, what it says)."""
    events = []
    for n, u in enumerate(urbs):
        events.append((u.submit_us, n, True, u))
        events.append((u.complete_us, n, False, u))
    events.sort(key=lambda e: (e[0], e[1], not e[2]))
    usbpcap = linktype == LINKTYPE_USBPCAP
    ids = _Ids(0xFFFFE001C3A4B010 if usbpcap else 0xFFFF9B41C2D08000)
    held: Dict[int, int] = {}
    out = []
    for ts, n, submission, u in events:
        if submission:
            held[n] = ids.take()
        urb_id = held[n]
        if usbpcap:
            packet, w = _usbpcap_packet(u, submission, urb_id, ts, usbpcap_header_extra, snaplen)
        else:
            packet, w = _usbmon_packet(u, submission, urb_id, ts,
                                       linktype == LINKTYPE_USB_LINUX_MMAPPED, snaplen)
        if not submission:
            ids.give(held.pop(n))
        out.append((ts, packet, w))
    return out


# ---- the files ----

def _pcap(linktype: int, snaplen: int, records) -> bytes:
    parts = [struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, snaplen, linktype)]
    for ts, packet, w in records:
        sec, usec = divmod(ts, 1000000)
        parts.append(struct.pack("<IIII", EPOCH + sec, usec, len(packet), w.origlen))
        parts.append(packet)
    return b"".join(parts)


def _option(code: int, value: bytes) -> bytes:
    return struct.pack("<HH", code, len(value)) + value + bytes(-len(value) % 4)


def _block(kind: int, body: bytes) -> bytes:
    total = 12 + len(body)
    return struct.pack("<II", kind, total) + body + struct.pack("<I", total)


def _pcapng(linktype: int, snaplen: int, records) -> bytes:
    end = _option(0, b"")
    shb = struct.pack("<IHHq", 0x1A2B3C4D, 1, 0, -1) + _option(4, b"scanfw capture writer") + end
    name = b"\\\\.\\USBPcap1" if linktype == LINKTYPE_USBPCAP else b"usbmon1"
    # Microseconds, the default resolution, said outright.
    idb = struct.pack("<HHI", linktype, 0, snaplen) + _option(2, name) + _option(9, b"\x06") + end
    parts = [_block(0x0A0D0D0A, shb), _block(1, idb)]
    for ts, packet, w in records:
        stamp = (EPOCH * 1000000) + ts
        body = struct.pack("<IIIII", 0, stamp >> 32, stamp & 0xFFFFFFFF, len(packet), w.origlen)
        parts.append(_block(6, body + packet + bytes(-len(packet) % 4)))
    return b"".join(parts)


def write_capture(out_path: str, events: List[device_log.LogEvent], image: bytes,
                  linktype: int = LINKTYPE_USB_LINUX_MMAPPED, fmt: str = "pcap",
                  snaplen: Optional[int] = None, urb_bytes: Optional[int] = None,
                  others: bool = False, usbpcap_header_extra: int = 0) -> List[Written]:
    """Writes the capture of a run (its device log's events and the image it sent) to
    OUT_PATH, through a temporary file that is renamed, so that a refusal leaves nothing.
    Returns every packet as written. Raises CaptureError for a log it cannot write."""
    if linktype not in LINKTYPES:
        raise CaptureError(f"link type {linktype} is none of {', '.join(map(str, LINKTYPES))}")
    if fmt not in ("pcap", "pcapng"):
        raise CaptureError(f"format {fmt} is neither pcap nor pcapng")
    if snaplen is None:
        snaplen = DEFAULT_SNAPLEN[linktype]
    least = 64 if linktype != LINKTYPE_USBPCAP else USBPCAP_BASE_HEADER + 1 + usbpcap_header_extra
    if snaplen < least:
        raise CaptureError(f"a snapshot length of {snaplen} does not hold the {least}-byte header")
    if snaplen > LIBPCAP_MAX_SNAPLEN[linktype]:
        raise CaptureError(f"a snapshot length of {snaplen}: libpcap reads at most "
                           f"{LIBPCAP_MAX_SNAPLEN[linktype]} bytes of a packet of link type "
                           f"{linktype}")
    if urb_bytes is not None and urb_bytes <= 0:
        raise CaptureError("URBs of no bytes")
    if usbpcap_header_extra and linktype != LINKTYPE_USBPCAP:
        raise CaptureError("a longer USBPcap header in a usbmon capture")
    if not 0 <= usbpcap_header_extra <= 0xFFFF - USBPCAP_BASE_HEADER - 1:
        raise CaptureError(f"a USBPcap header {usbpcap_header_extra} bytes longer")
    devices, transfers = read_log(events, image)
    records = packets(bus_urbs(devices, transfers, urb_bytes, others), linktype, snaplen,
                      usbpcap_header_extra)
    body = (_pcap if fmt == "pcap" else _pcapng)(linktype, snaplen, records)
    folder = os.path.dirname(os.path.abspath(out_path))
    fd, tmp = tempfile.mkstemp(dir=folder, prefix=".capture-")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(body)
        os.replace(tmp, out_path)
    except BaseException:
        os.unlink(tmp)
        raise
    return [w for _, _, w in records]


def main(argv: Optional[List[str]] = None) -> int:
    p = argparse.ArgumentParser(prog="scanfw_kit.capture",
                                description="Writes a USB capture of a world's run from its "
                                            "device log and the image the program sent.")
    p.add_argument("--log", required=True, help="the run's device log")
    p.add_argument("--image", required=True, help="the image the program sent")
    p.add_argument("--linktype", type=int, required=True, choices=LINKTYPES,
                   help="220 usbmon (64-byte header), 189 usbmon (48), 249 USBPcap")
    p.add_argument("--format", default="pcap", choices=("pcap", "pcapng"))
    p.add_argument("--snaplen", type=int, help="bytes kept of each packet (default: the tool's: "
                                               "245824 for usbmon, 65535 for USBPcap)")
    p.add_argument("--urb-bytes", type=int, help=f"bulk transfers as URBs of this many bytes "
                                                 f"(libusb's: {LIBUSB_URB_BYTES})")
    p.add_argument("--others", action="store_true", help="another device's traffic beside it")
    p.add_argument("--usbpcap-header-extra", type=int, default=0, metavar="N",
                   help="USBPcap headers N bytes longer than today's")
    p.add_argument("-o", required=True, dest="out", help="the capture file")
    a = p.parse_args(argv)
    try:
        with open(a.log, encoding="utf-8", errors="replace") as f:
            events = device_log.parse_log(f.read())
        with open(a.image, "rb") as f:
            image = f.read()
        written = write_capture(a.out, events, image, a.linktype, a.format, a.snaplen,
                                a.urb_bytes, a.others, a.usbpcap_header_extra)
    except (CaptureError, OSError) as e:
        print(f"scanfw_kit.capture: {e}", file=sys.stderr)
        return 1
    print(f"scanfw_kit.capture: {a.out}: {len(written)} packets, link type {a.linktype}, "
          f"{a.format}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
