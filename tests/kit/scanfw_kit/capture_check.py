"""A capture as others read it back: Wireshark's own dissector (tshark, Debian's `tshark`) and
libpcap (the library the converter reads captures with), each packet against what the capture
writer (scanfw_kit.capture) says it wrote. Every function returns what disagrees; empty: all
of it agrees.
"""

import ctypes
import ctypes.util
import subprocess
import zlib
from typing import Dict, List, Sequence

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
    record's lengths, the data bytes it holds (their CRC-32; USBPcap's data as this tshark takes
    it, from the end of the header it knows), and that nothing is malformed. DESCRIPTORS, device
    address -> vendor id, are the device descriptors the capture must show on endpoint 0."""
    usbpcap = linktype == LINKTYPE_USBPCAP
    checks = FRAME_FIELDS + (USBPCAP_FIELDS if usbpcap else USBMON_FIELDS)
    names = [n for n, _ in checks] + ["usb.capdata", "usb.idVendor"] + TROUBLE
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
                seen[w.address] = int(row["usb.idVendor"], 16)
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
        out.append(f"device descriptors (address: vendor id) {seen}, expected {descriptors}")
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
