#!/usr/bin/env python3
"""The Linux program, for real: one whole update through libusb against the emulated scanner.

    tools/linux-demo.sh BUILD_DIR [--chinese]

BUILD_DIR is a linux build tree holding scanfw and the umockdev emulator. Runs BUILD_DIR/scanfw,
unchanged, against emulated USB devices (umockdev): one scanner with the build's ids that is busy
twice, then ready, and burns in three steps. Prints the console session as the user sees it,
what the scanner received (each command with its reply, the image's length and CRC-32 against
the image the program embeds, and whether the bytes are identical) and whether the program gave
the scanner's interface back.

Exit code 0 when the update went through as it should (exit code 0, the burn done, the image
identical, the interface released).
"""
import argparse
import os
import struct
import subprocess
import sys

sys.dont_write_bytecode = True
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
from scanfw_kit.umockdev import world as uw
import zlib
from scanfw_kit.scenario import parse_scenario, use_tree
from scanner_report import show_received

SCENARIO = """\
name a clean update
device 0 target
ready 7 7 6
progress 7 7 7 0
"""


def embedded_image(program):
    """The bytes between the symbols scanfw_image_begin and scanfw_image_end of the ELF file."""
    symbols = {}
    for line in subprocess.run(["nm", program], capture_output=True, text=True,
                               check=True).stdout.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] in ("scanfw_image_begin", "scanfw_image_end"):
            symbols[parts[2]] = int(parts[0], 16)
    if len(symbols) != 2:
        raise SystemExit(f"{program}: no scanfw_image_begin/end symbols (a stripped program?)")
    with open(program, "rb") as f:
        elf = f.read()
    if elf[:4] != b"\x7fELF" or elf[4] != 2:
        raise SystemExit(f"{program}: not a 64-bit ELF file")
    shoff = struct.unpack_from("<Q", elf, 0x28)[0]
    shentsize, shnum = struct.unpack_from("<HH", elf, 0x3A)
    begin, end = symbols["scanfw_image_begin"], symbols["scanfw_image_end"]
    for i in range(shnum):
        _, kind, _, addr, offset, size = struct.unpack_from("<IIQQQQ", elf, shoff + i * shentsize)
        if kind != 8 and addr <= begin and end <= addr + size:  # 8: SHT_NOBITS, no file bytes
            return elf[offset + begin - addr:offset + end - addr]
    raise SystemExit(f"{program}: the image's symbols lie in no section with file bytes")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("build", help="the linux build tree (holding scanfw)")
    ap.add_argument("--chinese", action="store_true", help="run in the locale zh_TW.UTF-8")
    a = ap.parse_args()

    sys.stdout.reconfigure(encoding="utf-8", errors="replace")
    build = os.path.abspath(a.build)
    program = os.path.join(build, "scanfw")
    emulator = os.path.join(build, "tests", "worlds", "linux", "scanfw-umockdev")
    use_tree(build)
    for path in (program, emulator):
        if not os.path.exists(path):
            raise SystemExit(f"{path}: not built (cmake --build --preset linux)")
    image = embedded_image(program)
    locale = "zh_TW.UTF-8" if a.chinese else "en_US.UTF-8"
    scn = parse_scenario(SCENARIO, name="linux-demo")

    print("scanfw on Linux: the real program, the real libusb, an emulated scanner (umockdev)")
    print(f"  program  {program} ({os.path.getsize(program)} bytes)")
    print(f"  image    embedded in the program: {len(image)} bytes, CRC-32 {zlib.crc32(image):08x}")
    print("  scanner  the build's ids, on USB bus 1: busy twice, then ready; burns in three steps")
    print(f"  language {'Chinese (Taiwan)' if a.chinese else 'English'}, LANG={locale}")
    sys.stdout.flush()
    res = uw.run(emulator, [program], uw.emulator_args(scn), os.path.join(build, "linux-demo"),
                 locale, keep_data=True)

    print(f"\n$ scanfw   (LANG={locale})")
    sys.stdout.write(res.stdout.decode("utf-8", "replace"))
    print(f"(exit code {res.exit_code})")
    if res.stderr:
        print("standard error:")
        sys.stdout.write(res.stderr.decode("utf-8", "replace"))

    device = next((e for e in res.events if e.kind == "device" and e.fields.get("scanner") == "1"),
                  None)
    where = (f" (USB {device.num('vid'):04x}:{device.num('pid'):04x}, bus {device.fields['bus']}, "
             f"address {device.fields['addr']})" if device else "")
    print(f"\nWhat the scanner{where} received, in order")
    identical = show_received(res.events, image, res.data_path)
    released = bool(res.of("release"))
    print(f"  the scanner's interface at the end: {'released' if released else 'NOT released'}")
    print("  (Linux has no still-image service: there is nothing to take over or give back)")

    done = "升級韌體完畢!!\n\n" if a.chinese else "Burning firmware done!!\n\n"
    ok = (res.exit_code == 0 and identical and released
          and res.stdout.endswith(f"Burning firmware... (3)\n{done}".encode()))
    print("\n" + ("update done as it should be: image identical, the interface given back" if ok
                  else f"NOT as it should be; the run's files are in {res.out_dir}"))
    return 0 if ok else 1


if __name__ == "__main__":
    try:
        sys.exit(main())
    except uw.NoExit as e:  # the run past its bound, said in one line
        print(f"linux-demo: {e}", file=sys.stderr)
        sys.exit(1)
