"""The real exe under Wine with no scanner attached: the exact console bytes, the exit code,
nothing on standard error, the Chinese (Taiwan) row as Big5 bytes, and the echoed option.

Wine's prefix has no still-image device, so every run ends with message 3. The prefix, a copy of
the tree's first boot in this test's work folder, is removed at the end.
"""
import os
import sys

from scanfw_kit.wine import wine
from scanfw_kit.build import test_args

NOT_FOUND_EN = b"Device not found!!\r\nEnd program...\r\n\r\n"
# Python's own code page 950 codec: a second oracle, independent of the program's table.
NOT_FOUND_ZH = "設備未找到!!\n結束 程序...\n\n".encode("cp950").replace(b"\n", b"\r\n")

CASES = [
    # name, arguments, LANG (Wine derives the user's language id from it), expected stdout
    ("english", [], "en_US.UTF-8", b"0\r\n" + NOT_FOUND_EN),
    ("zh_tw", [], "zh_TW.UTF-8", b"0\r\n" + NOT_FOUND_ZH),
    ("zh_hk", [], "zh_HK.UTF-8", b"0\r\n" + NOT_FOUND_EN),  # 0x0C04 reads the English row
    ("echo_25", ["-b", "25"], "en_US.UTF-8", b"25\r\n" + NOT_FOUND_EN),
]


def main():
    build, work, _ = test_args()
    prefix = wine.make_prefix(os.path.join(work, "prefix"))
    failures = []
    try:
        for name, exe_args, lang, expected in CASES:
            rc, stdout, stderr = wine.run(prefix, ["wine", build.exe, *exe_args],
                                          os.path.join(work, "runs", name), lang=lang, timeout=300)
            failures += check(name, exe_args, lang, expected, rc, stdout, stderr)
    finally:
        wine.remove_prefix(prefix)
    if failures:
        print("failed: " + ", ".join(failures))
        return 1
    return 0


def check(name, exe_args, lang, expected, rc, stdout, stderr):
    """Prints one run's verdict; gives its name when it failed."""
    problems = []
    if rc != 0:
        problems.append("exit code %d, expected 0" % rc)
    if stdout != expected:
        problems.append("stdout %r, expected %r" % (stdout, expected))
    if stderr:
        problems.append("stderr %r, expected nothing" % stderr)
    status = "FAIL" if problems else "ok"
    print("%s: %s %s (LANG=%s)" % (status, name, " ".join(exe_args), lang))
    for p in problems:
        print("    " + p)
    return [name] if problems else []


if __name__ == "__main__":
    sys.exit(main())
