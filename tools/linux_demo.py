#!/usr/bin/env python3
"""The Linux program, for real: one whole update through libusb against the emulated scanner.

    tools/linux-demo.sh BUILD_DIR [--chinese] [--emulator PATH]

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
import re
import struct
import subprocess
import sys
import zlib

BUSY, READY, BURNING, DONE = 7, 6, 7, 0
READY_STATES = [BUSY, BUSY, READY]
PROGRESS_STATES = [BURNING, BURNING, BURNING, DONE]
REPLY_MEANING = {
    "ReadyQuery": lambda s: "ready" if s in (0, 6) else "busy",
    "ProgressQuery": lambda s: "burning" if s == 7 else ("done" if s in (0, 6) else "failed"),
    "FirmwareWrite": lambda s: "not examined",
}
LINE = re.compile(r"^(\d+) (\S+) ?(.*)$")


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


def target_ids(build):
    """The ids the build was given, in the settings' 4-digit form, from its cache."""
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        cache = f.read()
    ids = []
    for kind in ("VENDOR", "PRODUCT"):
        m = re.search(rf"^SCANFW_TARGET_{kind}_ID:\w+=(?:0[xX])?([0-9A-Fa-f]*)$", cache, re.M)
        ids.append(int(m.group(1), 16) if m and m.group(1) else None)
    # Without ids the build uses its placeholders.
    return ids[0] if ids[0] is not None else 0xFFFE, ids[1] if ids[1] is not None else 0x0119


def find_emulator(build):
    for root, _, files in os.walk(os.path.join(build, "tests")):
        if "scanfw-umockdev" in files:
            return os.path.join(root, "scanfw-umockdev")
    raise SystemExit(f"no scanfw-umockdev in {build}/tests: build it (cmake --build --preset linux)")


def read_log(path):
    events = []
    with open(path, errors="replace") as f:
        for line in f:
            m = LINE.match(line.rstrip("\n"))
            if m:
                events.append((int(m.group(1)), m.group(2), m.group(3)))
    return events


def fields(text):
    return dict(w.split("=", 1) for w in text.split() if "=" in w)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("build", help="the linux build tree (holding scanfw)")
    ap.add_argument("--chinese", action="store_true", help="run in the locale zh_TW.UTF-8")
    ap.add_argument("--emulator", help="the umockdev emulator (default: the build's own)")
    a = ap.parse_args()

    sys.stdout.reconfigure(encoding="utf-8", errors="replace")
    build = os.path.abspath(a.build)
    program = os.path.join(build, "scanfw")
    if not os.path.exists(program):
        raise SystemExit(f"{program}: not built (cmake --build --preset linux)")
    emulator = a.emulator or find_emulator(build)
    vid, pid = target_ids(build)
    image = embedded_image(program)
    work = os.path.join(build, "linux-demo")
    os.makedirs(work, exist_ok=True)
    paths = {k: os.path.join(work, k) for k in ("stdout", "stderr", "devices.log", "data.bin")}
    for p in paths.values():
        if os.path.exists(p):
            os.remove(p)
    locale = "zh_TW.UTF-8" if a.chinese else "en_US.UTF-8"

    print("scanfw on Linux: the real program, libusb, an emulated scanner (umockdev)")
    print(f"  program  {program} ({os.path.getsize(program)} bytes)")
    print(f"  image    embedded in the program: {len(image)} bytes, CRC-32 {zlib.crc32(image):08x}")
    print(f"  scanner  USB {vid:04x}:{pid:04x} on bus 1: busy twice, then ready; burns in three "
          "steps")
    print(f"  language {'Chinese (Taiwan)' if a.chinese else 'English'}, LANG=LC_ALL={locale}")
    sys.stdout.flush()

    env = dict(os.environ, LANG=locale, LC_ALL=locale)
    cmd = [emulator, "--device", "target", "--target", f"{vid:04x}:{pid:04x}",
           "--ready", ",".join(map(str, READY_STATES)),
           "--progress", ",".join(map(str, PROGRESS_STATES)),
           "--log", paths["devices.log"], "--keep-data", paths["data.bin"], "--", program]
    with open(paths["stdout"], "wb") as out, open(paths["stderr"], "wb") as err:
        rc = subprocess.run(cmd, stdout=out, stderr=err, stdin=subprocess.DEVNULL, env=env,
                            timeout=300).returncode
    with open(paths["stdout"], "rb") as f:
        stdout = f.read()
    with open(paths["stderr"], "rb") as f:
        stderr = f.read()

    print(f"\n$ scanfw   (LANG=LC_ALL={locale})")
    sys.stdout.write(stdout.decode("utf-8", "replace"))
    print(f"(exit code {rc})")
    if stderr:
        print("standard error:")
        sys.stdout.write(stderr.decode("utf-8", "replace"))

    events = read_log(paths["devices.log"]) if os.path.exists(paths["devices.log"]) else []
    rows, data, released = [], None, False
    for _, kind, rest in events:
        f = fields(rest)
        if kind == "cmd":
            rows.append({"bytes": rest.split()[1], "name": "?", "state": None})
        elif kind == "reply" and rows:
            rows[-1]["name"] = f.get("name", "?")
        elif kind == "read" and rows:
            rows[-1]["state"] = int(f.get("state", -1))
        elif kind == "data":
            data = f
            rows.append({"data": f})
        elif kind == "release":
            released = True

    print("\nWhat the scanner received, in order")
    n = 0
    for row in rows:
        if "data" in row:
            print(f"       image data     {row['data']['len']} bytes in one write, CRC-32 "
                  f"{int(row['data']['crc'], 16):08x}")
            continue
        n += 1
        hexes = row["bytes"]
        spaced = " ".join(hexes[i:i + 2] for i in range(0, len(hexes), 2))
        extra = ""
        if row["name"] == "FirmwareWrite" and data and "announced" in data:
            extra = f"  announces {data['announced']} bytes"
        reply = "  -> no reply read"
        if row["state"] is not None:
            meaning = REPLY_MEANING.get(row["name"], lambda s: "?")(row["state"])
            reply = f"  -> reply state {row['state']} ({meaning})"
        print(f"  {n:3}  {row['name']:14} {spaced}{extra}{reply}")
    kept = b""
    if os.path.exists(paths["data.bin"]):
        with open(paths["data.bin"], "rb") as f:
            kept = f.read()
    identical = data is not None and kept == image
    if data:
        print(f"  received vs embedded: length {data['len']} / {len(image)}, CRC-32 "
              f"{int(data['crc'], 16):08x} / {zlib.crc32(image):08x}, byte-identical: "
              f"{'yes' if identical else 'NO'}")
    else:
        print("  no image data arrived")
    print(f"  the scanner's interface at the end: {'released' if released else 'NOT released'}")
    print("  (no still-image service on Linux: nothing to take over or give back)")

    done = "升級韌體完畢!!\n\n" if a.chinese else "Burning firmware done!!\n\n"
    ok = (rc == 0 and stdout.endswith(f"Burning firmware... (3)\n{done}".encode()) and identical
          and released)
    print("\n" + ("update done as it should be: image identical, the interface given back" if ok
                  else f"NOT as it should be; the run's files are in {work}"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
