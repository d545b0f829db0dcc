"""The exe's side of the platform split, as the build made it.

- No object of the exe was compiled with a file of the Linux folder (src/platform/linux), by
  the compiler's dependency files; each read the core's or the Windows folder's headers.
- No symbol of the Linux side (`lnx::`) or of libusb (`libusb_`) is in the exe as linked, before
  the strip (nm of the same link without it).

Prints one line per problem and exits 1 on any.
"""
import argparse
import os
import subprocess
import sys

from scanfw_kit.depfiles import dependencies


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--objects", required=True)
    p.add_argument("--unstripped", required=True)
    p.add_argument("--nm", required=True)
    p.add_argument("--source", required=True)
    a = p.parse_args()
    src = os.path.join(os.path.realpath(a.source), "src")
    linux_root = os.path.join(src, "platform", "linux") + os.sep
    windows_root = os.path.join(src, "platform", "windows") + os.sep
    problems = []

    with open(a.objects) as f:
        objects = sorted({line.strip() for line in f if line.strip()})
    windows_read = 0
    for obj in objects:
        deps = [os.path.realpath(d) for d in dependencies(obj)]
        if not deps:
            problems.append(f"{obj}: its dependency file names nothing")
        for d in deps:
            if d.startswith(linux_root):
                problems.append(f"{obj}: compiled with {d}, of the Linux folder")
        windows_read += any(d.startswith(windows_root) for d in deps)
    if len(objects) < 10 or windows_read == 0:
        problems.append(f"{len(objects)} objects, {windows_read} of them read the Windows folder: "
                        "the check saw too little")

    symbols = subprocess.run([a.nm, "-C", a.unstripped], capture_output=True, text=True,
                             check=True).stdout.splitlines()
    for line in symbols:
        if "lnx::" in line or "libusb_" in line:
            problems.append(f"{a.unstripped}: {line.strip()} (a symbol of the Linux side)")
    if not any(line.endswith(" FindTargetDevice(unsigned short)") for line in symbols):
        problems.append(f"{a.unstripped}: no FindTargetDevice among {len(symbols)} symbols: "
                        "not the program as linked")

    for pr in problems:
        print(pr)
    print(f"{len(objects)} objects, {len(symbols)} symbols: {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
