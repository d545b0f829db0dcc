"""What the scanner received, as the demos show it: each command with its reply in order, the
image data, and that image against the one the program embeds. Takes the events of either
device log (the Wine driver's or the umockdev emulator's), which name the same things alike.
"""
import os
import zlib

from scanfw_kit import protocol
from scanfw_kit.device_log import command_name, firmware_write_length

READY_STATES = (protocol.SCANNER_STATE_READY, protocol.SCANNER_STATE_READY_TOO)
REPLY_MEANING = {
    "ReadyQuery": lambda s: "ready" if s in READY_STATES else "busy",
    "ProgressQuery": lambda s: ("burning" if s == protocol.SCANNER_STATE_BUSY
                                else ("done" if s in READY_STATES else "failed")),
    "FirmwareWrite": lambda s: "not examined",
}


def show_received(events, image, data_path):
    """Prints the report; true when the image's bytes, kept by the device in DATA_PATH (one
    write, or the Linux program's pieces one after the other), are IMAGE's."""
    n, pending, data = 0, None, []
    for e in events:
        if e.kind == "cmd":
            n += 1
            pending = command_name(e.words[0])
            spaced = " ".join(e.words[0][i:i + 2] for i in range(0, 2 * protocol.SCANNER_COMMAND_LENGTH, 2))
            extra = ""
            if pending == "FirmwareWrite":
                extra = f"  announces {firmware_write_length(e.words[0])} bytes"
            print(f"  {n:3}  {pending:14} {spaced}{extra}", end="")
        elif e.kind == "read" and pending:
            s = e.num("state")
            print(f"  -> reply state {s} ({REPLY_MEANING.get(pending, lambda s: '?')(s)})")
            pending = None
        elif e.kind == "data":
            data.append(e)
            if "offset" in e.fields:
                print(f"       image piece    {e.num('len')} bytes at {e.num('offset')}, CRC-32 "
                      f"{e.num('crc'):08x}")
            else:
                print(f"       image data     {e.num('len')} bytes in one write, CRC-32 {e.num('crc'):08x}")
    kept = None
    if data_path and os.path.exists(data_path):
        with open(data_path, "rb") as f:
            kept = f.read()
    identical = bool(data) and kept == image
    if data:
        received = sum(e.num("len") for e in data)
        crc = zlib.crc32(kept) if kept is not None else data[0].num("crc")
        print(f"  received vs embedded: length {received} / {len(image)}, CRC-32 "
              f"{crc:08x} / {zlib.crc32(image):08x}, byte-identical: "
              f"{'yes' if identical else ('NO' if kept is not None else 'not kept by the device')}")
    else:
        print("  no image data arrived")
    return identical
