#!/usr/bin/env python3
"""The Linux program through a real Linux kernel: one whole update in a QEMU guest.

    tools/kernel-demo.sh BUILD_DIR [--chinese]

BUILD_DIR is a linux build tree holding scanfw and scanfw-gadget. Boots Debian's own kernel
(downloaded once into BUILD_DIR/kernel) with the unchanged BUILD_DIR/scanfw and the scanner
model served as a USB device (FunctionFS on dummy_hcd), the same scanner as the umockdev demo:
busy twice, then ready, three burn steps. Prints the console session, what the scanner received
(each command with its reply, each piece of the image with its CRC-32 against the embedded
image's bytes there) and what the kernel shows of the interface at the end.

Exit code 0 when the update went through as it should (exit code 0, the burn done, every piece's
CRC-32 the image's, the interface released by the kernel's usbfs).
"""
import argparse
import os
import sys
import zlib

sys.dont_write_bytecode = True
from scanfw_kit.kernel import guest, world
from scanfw_kit.scenario import parse_scenario, use_tree
from scanner_report import show_received
from linux_demo import SCENARIO, embedded_image


def pieces_are_the_image(events, image):
    data = [e for e in events if e.kind == "data"]
    whole = sum(e.num("len") for e in data) == len(image)
    return whole and all(zlib.crc32(image[e.num("offset"):e.num("offset") + e.num("len")]) == e.num("crc")
                         for e in data)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("build", help="the linux build tree (holding scanfw and scanfw-gadget)")
    ap.add_argument("--chinese", action="store_true", help="run in the locale zh_TW.UTF-8")
    a = ap.parse_args()

    sys.stdout.reconfigure(encoding="utf-8", errors="replace")
    build = os.path.abspath(a.build)
    program = os.path.join(build, "scanfw")
    gadget = os.path.join(build, "tests", "worlds", "kernel", "scanfw-gadget")
    use_tree(build)
    for path in (program, gadget):
        if not os.path.exists(path):
            raise SystemExit(f"{path}: not built (cmake --build --preset linux)")
    image = embedded_image(program)
    locale = "zh_TW.UTF-8" if a.chinese else "en_US.UTF-8"
    scn = parse_scenario(SCENARIO, name="kernel-demo")
    try:
        equipment = guest.prepare(build, program, gadget)
    except guest.GuestError as e:
        raise SystemExit(str(e))

    print("scanfw through a real Linux kernel: the real program, the real libusb, the kernel's usbfs")
    print(f"  kernel   {equipment.kernel.package} in QEMU (TCG), dummy_hcd's host and device sides")
    print(f"  program  {program} ({os.path.getsize(program)} bytes)")
    print(f"  image    embedded in the program: {len(image)} bytes, CRC-32 {zlib.crc32(image):08x}")
    print("  scanner  a FunctionFS gadget with the build's ids: busy twice, then ready; three burn steps")
    print(f"  language {'Chinese (Taiwan)' if a.chinese else 'English'}, LANG={locale}")
    sys.stdout.flush()
    try:
        res = world.run(equipment, world.gadget_args(scn), os.path.join(build, "kernel-demo"), locale)
    except guest.GuestError as e:
        raise SystemExit(str(e))

    print(f"\n$ scanfw   (LANG={locale}; the guest took {res.seconds:.0f} s from boot to power-off)")
    sys.stdout.write(res.stdout.decode("utf-8", "replace"))
    print(f"(exit code {res.exit_code})")
    if res.stderr:
        print("standard error:")
        sys.stdout.write(res.stderr.decode("utf-8", "replace"))

    device = next((e for e in res.events if e.kind == "device"), None)
    where = (f" (USB {device.num('vid'):04x}:{device.num('pid'):04x}, bus {device.fields['bus']}, "
             f"address {device.fields['addr']}, endpoints {device.fields['out']} and {device.fields['in']})"
             if device else "")
    print(f"\nWhat the scanner{where} received, in order")
    show_received(res.events, image, None)
    same = pieces_are_the_image(res.events, image)
    print(f"  every piece's CRC-32 that of the embedded image's bytes at its offset: {'yes' if same else 'NO'}")
    kernel = [e.kind for e in res.events if e.kind in ("open", "claim", "release", "close")]
    print(f"  the kernel's usbfs, as its function tracer saw the program: {', '.join(kernel)}")
    released = "release" in kernel

    done = "升級韌體完畢!!\n\n" if a.chinese else "Burning firmware done!!\n\n"
    ok = (res.exit_code == 0 and same and released
          and res.stdout.endswith(f"Burning firmware... (3)\n{done}".encode()))
    print("\n" + ("update done as it should be: the image whole, the interface given back" if ok
                  else f"NOT as it should be; the run's files are in {res.out_dir}"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
