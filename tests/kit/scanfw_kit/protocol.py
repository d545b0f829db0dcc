"""The scanner's protocol and the still-image driver's names, read from the equipment's one
header (tests/scanner/protocol.h) when this module is imported: the C side compiles the same
file, so the two cannot disagree, and nothing needs a build tree to read it.

Every `#define NAME VALUE` with a number or a string becomes a name of this module
(SCANNER_CODE_STATUS, STILL_IMAGE_IOCTL_GET_DEVICE_DESCRIPTOR, ...); the command blocks follow.
"""

import ast
import os
import re

HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scanner", "protocol.h")


def read_header(path: str) -> dict:
    """NAME -> int or str for each `#define NAME VALUE` of the header."""
    with open(path, encoding="ascii") as f:
        text = f.read()
    values = {}
    for name, value in re.findall(r"^#define[ \t]+(\w+)[ \t]+(\S.*?)[ \t]*$", text, re.M):
        if re.fullmatch(r"0[xX][0-9a-fA-F]+|[0-9]+", value):
            values[name] = int(value, 0)
        elif value.startswith('"'):
            values[name] = ast.literal_eval(value)
    return values


_h = read_header(HEADER)
globals().update(_h)


def command_block(code: int, selector: int, argument: int = 0, length: int = 0) -> bytes:
    """The block as scanner_command_block() in the header writes it."""
    b = bytearray(_h["SCANNER_COMMAND_LENGTH"])
    b[0], b[1] = _h["SCANNER_TAG_BYTE_0"], _h["SCANNER_TAG_BYTE_1"]
    b[_h["SCANNER_CODE_OFFSET"]] = code
    b[_h["SCANNER_SELECTOR_OFFSET"]] = selector
    at = _h["SCANNER_ARGUMENT_OFFSET"]
    b[at:at + 2] = argument.to_bytes(2, "little")
    at = _h["SCANNER_LENGTH_OFFSET"]
    b[at:at + 4] = length.to_bytes(4, "little")
    return bytes(b)


READY_QUERY = command_block(_h["SCANNER_CODE_STATUS"], _h["SCANNER_SELECTOR_READY"])
PROGRESS_QUERY = command_block(_h["SCANNER_CODE_STATUS"], _h["SCANNER_SELECTOR_PROGRESS"])
# FirmwareWrite up to its length, which is the image's.
FIRMWARE_WRITE_HEAD = command_block(_h["SCANNER_CODE_FIRMWARE_WRITE"], _h["SCANNER_SELECTOR_PROGRESS"],
                                    _h["SCANNER_FIRMWARE_WRITE_ARGUMENT"])[:_h["SCANNER_LENGTH_OFFSET"]]
