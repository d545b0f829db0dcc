"""The console bytes a case expects and how a difference is shown: code page 950, CR LF."""

import difflib
import subprocess
from typing import List, Optional


def expected_bytes(text: str) -> bytes:
    """The console bytes the program must write: CR LF line ends, code page 950."""
    return text.replace("\n", "\r\n").encode("cp950")


def iconv_cp950(text: str) -> Optional[bytes]:
    """glibc iconv's CP950 bytes for text, or None when iconv refuses some character."""
    r = subprocess.run(["iconv", "-f", "UTF-8", "-t", "CP950"], input=text.encode("utf-8"),
                       capture_output=True)
    return r.stdout if r.returncode == 0 else None


def cp950_disagreements(text: str) -> List[str]:
    """Characters where Python's cp950 and glibc's CP950 (the C++ side's) differ."""
    def py(c):
        try:
            return c.encode("cp950")
        except UnicodeEncodeError:
            return None

    if all(ord(c) < 0x80 for c in text):
        return []
    whole = iconv_cp950(text)
    try:
        if whole is not None and whole == text.encode("cp950"):
            return []
    except UnicodeEncodeError:
        pass
    return [f"U+{ord(c):04X} {c}" for c in sorted(set(text)) if ord(c) >= 0x80 and py(c) != iconv_cp950(c)]


def readable_diff(expected: bytes, actual: bytes) -> str:
    """A unified diff over code-page-950 text with line ends shown, so a lost CR shows too."""
    def lines(b):
        text = b.decode("cp950", errors="backslashreplace")
        return [ln.replace("\r", "\\r") for ln in text.split("\n")]

    diff = difflib.unified_diff(lines(expected), lines(actual), "expected", "actual", lineterm="", n=2)
    return "\n".join(diff)
