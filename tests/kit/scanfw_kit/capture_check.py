"""A capture as others read it back: Wireshark's own dissector (tshark, Debian's `tshark`) and
libpcap (the library the converter reads captures with), each packet against what the capture
writer (scanfw_kit.capture) says it wrote. Every function returns what disagrees; empty: all
of it agrees.
"""

import concurrent.futures
import ctypes
import ctypes.util
import os
import subprocess
import zlib
from typing import Dict, List, Sequence, Tuple

from . import capture
from .capture import CONTROL, EPOCH, LINKTYPE_USBPCAP, USBPCAP_BASE_HEADER, Written

# What tshark names each header field of a packet, and the Written field it must equal.
USBMON_FIELDS = [
    ("usb.urb_type", lambda w: "'S'" if w.submission else "'C'"),
    ("usb.urb_id", lambda w: f"0x{w.urb_id:016x}"),
    ("usb.bus_id", lambda w: str(w.bus)),
    ("usb.device_address", lambda w: str(w.address)),
    ("usb.endpoint_address", lambda w: f"0x{w.endpoint:02x}"),
    ("usb.transfer_type", lambda w: f"0x{w.kind:02x}"),
    ("usb.urb_status", lambda w: str(w.status)),
    ("usb.urb_len", lambda w: str(w.length)),
    ("usb.data_len", lambda w: str(w.data_len)),
]
USBPCAP_FIELDS = [
    ("usb.usbpcap_header_len", lambda w: str(w.header_len)),
    ("usb.irp_id", lambda w: f"0x{w.urb_id:016x}"),
    ("usb.irp_info.direction", lambda w: "0x00" if w.submission else "0x01"),
    ("usb.bus_id", lambda w: str(w.bus)),
    ("usb.device_address", lambda w: str(w.address)),
    ("usb.endpoint_address", lambda w: f"0x{w.endpoint:02x}"),
    ("usb.transfer_type", lambda w: f"0x{w.kind:02x}"),
    ("usb.usbd_status", lambda w: f"0x{w.status:08x}"),
    ("usb.data_len", lambda w: str(w.data_len)),
]
FRAME_FIELDS = [
    ("frame.cap_len", lambda w: str(w.caplen)),
    ("frame.len", lambda w: str(w.origlen)),
]
# A packet tshark could not dissect whole.
TROUBLE = ["_ws.malformed", "_ws.expert.severity"]


def tshark_fields(path: str, fields: Sequence[str]) -> List[Dict[str, str]]:
    """Each packet's fields as tshark prints them (first occurrence). The other device's storage
    commands are left undissected, so that their bytes show as data like everyone else's."""
    cmd = ["tshark", "-n", "-r", path, "--disable-protocol", "usbms", "-T", "fields",
           "-E", "separator=\t", "-E", "occurrence=f"]
    for f in fields:
        cmd += ["-e", f]
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    rows = []
    for line in out.splitlines():
        values = line.split("\t")
        rows.append(dict(zip(fields, values + [""] * (len(fields) - len(values)))))
    return rows


def tshark_disagreements(path: str, linktype: int, written: List[Written],
                         descriptors: Dict[int, int] = None) -> List[str]:
    """Every packet as tshark dissects it against what was written: the header's fields, the
    record's lengths, the data bytes it holds (their CRC-32; USBPcap's data as this tshark, 4.0,
    takes it: from the end of the header it knows, a longer header's bytes first), and that
    nothing is malformed. DESCRIPTORS, device
    address -> (vendor id, product id), are the device descriptors the capture must show on
    endpoint 0."""
    usbpcap = linktype == LINKTYPE_USBPCAP
    checks = FRAME_FIELDS + (USBPCAP_FIELDS if usbpcap else USBMON_FIELDS)
    names = [n for n, _ in checks] + ["usb.capdata", "usb.idVendor", "usb.idProduct"] + TROUBLE
    rows = tshark_fields(path, names)
    out = []
    if len(rows) != len(written):
        out.append(f"tshark reads {len(rows)} packets, {len(written)} were written")
    seen = {}
    for n, (row, w) in enumerate(zip(rows, written), 1):
        for name, want in checks:
            if row[name] != want(w):
                out.append(f"packet {n}: {name} is {row[name]!r}, written {want(w)!r}")
        if row["_ws.malformed"] or row["_ws.expert.severity"] in ("error",):
            out.append(f"packet {n}: tshark finds it malformed")
        if w.kind == CONTROL:
            if row["usb.idVendor"]:
                seen[w.address] = (int(row["usb.idVendor"], 16), int(row["usb.idProduct"], 16))
            continue
        got = bytes.fromhex(row["usb.capdata"])
        if usbpcap:
            # This tshark takes what lies past the 27 bytes it knows as data, a longer header's
            # own bytes (zero, as written) first.
            extra = w.header_len - USBPCAP_BASE_HEADER
            if got[:extra] != bytes(extra):
                out.append(f"packet {n}: tshark's data does not begin with the header's "
                           f"{extra} bytes past its 27")
            got = got[extra:]
        if len(got) != w.held or zlib.crc32(got) != w.held_crc:
            out.append(f"packet {n}: tshark's data is {len(got)} bytes, CRC-32 "
                       f"{zlib.crc32(got):08x}; written {w.held} bytes, {w.held_crc:08x}")
    if descriptors is not None and seen != descriptors:
        out.append(f"device descriptors (address: ids) {seen}, expected {descriptors}")
    return out


class _Header(ctypes.Structure):
    _fields_ = [("sec", ctypes.c_long), ("usec", ctypes.c_long), ("caplen", ctypes.c_uint32),
                ("len", ctypes.c_uint32)]


def libpcap_disagreements(path: str, linktype: int, written: List[Written]) -> List[str]:
    """The file read through libpcap, as the converter reads it: its link type, and each
    record's captured length, length and time against what was written."""
    lib = ctypes.CDLL(ctypes.util.find_library("pcap") or "libpcap.so.0.8")
    lib.pcap_open_offline.restype = ctypes.c_void_p
    lib.pcap_geterr.restype = ctypes.c_char_p
    err = ctypes.create_string_buffer(512)
    handle = lib.pcap_open_offline(path.encode(), err)
    if not handle:
        return [f"libpcap cannot open it: {err.value.decode()}"]
    p = ctypes.c_void_p(handle)
    out = []
    try:
        if lib.pcap_datalink(p) != linktype:
            out.append(f"libpcap reads link type {lib.pcap_datalink(p)}, written {linktype}")
        h = ctypes.POINTER(_Header)()
        data = ctypes.POINTER(ctypes.c_ubyte)()
        n = 0
        while True:
            r = lib.pcap_next_ex(p, ctypes.byref(h), ctypes.byref(data))
            if r != 1:
                if r != -2:
                    out.append(f"libpcap stops after {n} packets: {lib.pcap_geterr(p).decode()}")
                break
            if n < len(written):
                w = written[n]
                got = (h.contents.caplen, h.contents.len, h.contents.sec, h.contents.usec)
                want = (w.caplen, w.origlen, EPOCH + w.ts_us // 1000000, w.ts_us % 1000000)
                if got != want:
                    out.append(f"packet {n + 1}: libpcap reads (captured, length, s, us) "
                               f"{got}, written {want}")
            n += 1
        if n != len(written):
            out.append(f"libpcap reads {n} packets, {len(written)} were written")
    finally:
        lib.pcap_close(p)
    return out


def disagreements(path: str, linktype: int, written: List[Written],
                  descriptors: Dict[int, Tuple[int, int]] = None) -> List[str]:
    """What tshark and libpcap both read otherwise than written."""
    return (tshark_disagreements(path, linktype, written, descriptors) +
            libpcap_disagreements(path, linktype, written))


def expected_descriptors(written: List[Written], scanners: Dict[int, Tuple[int, int]],
                         options: dict) -> Dict[int, Tuple[int, int]]:
    """The descriptors tshark must show in a capture written with OPTIONS: the scanners' (address
    -> ids), and the other device's beside them. This tshark reads a USBPcap control packet's
    setup from the end of the header it knows, so it finds none behind a longer header."""
    if options.get("usbpcap_header_extra"):
        return {}
    want = dict(scanners)
    if options.get("others"):
        (other,) = {w.address for w in written} - set(scanners)
        want[other] = capture.OTHER_IDS
    return want


def parallel(jobs):
    """Runs (function, args) jobs two to a core: each tshark is a process of its own."""
    with concurrent.futures.ThreadPoolExecutor(2 * (os.cpu_count() or 1)) as pool:
        return list(pool.map(lambda job: job[0](*job[1]), jobs))


def log_capture_problems(events, image: bytes, folder: str, kinds) -> List[str]:
    """A world's run as captures: each (link type, format, write_capture's options) of KINDS
    written from the log's events into FOLDER, and what tshark and libpcap read otherwise than
    written, each problem after its file's name. Also: every transfer line of the log is one URB
    of the scanner's (unless cut in URBs), and the scanner's descriptor shows its ids."""
    out = []
    lines = [e for e in events if e.kind == "transfer"]
    if not lines:
        return ["the log has no transfer lines"]
    devices = {e.dev: e for e in events if e.kind == "device"}
    scanners = {int(devices[n].fields["addr"]): (int(devices[n].fields["vid"], 0),
                                                 int(devices[n].fields["pid"], 0))
                for n in {e.dev for e in lines}}
    jobs, names = [], []
    for n, (linktype, fmt, options) in enumerate(kinds):
        path = os.path.join(folder, f"capture-{n}-{linktype}.{fmt}")
        written = capture.write_capture(path, events, image, linktype, fmt, **options)
        bulk = [w for w in written if w.kind == capture.BULK and w.address in scanners]
        if not options.get("urb_bytes") and len(bulk) != 2 * len(lines):
            out.append(f"{path}: {len(bulk)} bulk packets of the scanner's for "
                       f"{len(lines)} transfer lines")
        jobs.append((disagreements, (path, linktype, written,
                                     expected_descriptors(written, scanners, options))))
        names.append(path)
    for path, problems in zip(names, parallel(jobs)):
        out += [f"{path}: {p}" for p in problems]
    return out
