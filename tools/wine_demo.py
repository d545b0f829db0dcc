#!/usr/bin/python3
"""The shipped exe, for real: one whole update under Wine against the emulated scanner.

    tools/wine-demo.sh BUILD_DIR [--chinese] [--vendor-id 0xVVVV --product-id 0xPPPP]

BUILD_DIR is a windows-x86 build tree holding scanfw.exe. Runs `wine scanfw.exe` in a Wine prefix
in BUILD_DIR/wine-demo, a copy of the tree's first boot of 32-bit Windows (the one its tests copy,
booted once) removed after the run, with Wine's still-image service stisvc running and set to
start automatically, as on Windows, and one scanner behind \\\\.\\usbscan0 that is busy twice,
then ready, and burns in three steps. Prints the console session as the user sees it, what the
scanner received (each command, the image's length and CRC-32 against the image the exe embeds,
and whether the bytes are identical) and stisvc before, during and after the run.

Exit code 0 when the update went through as it should (exit code 0, the burn done, the image
identical, stisvc stopped and disabled during the run and running with automatic start after).
"""
import argparse
import os
import sys
import time
import zlib

sys.dont_write_bytecode = True
from scanfw_kit.wine import harness, wine
from scanfw_kit import scenario as sc
from scanfw_kit.build import read_build
from scanfw_kit.wine.console import expected_bytes
from scanfw_kit.device_log import command_name
from scanfw_kit.pe import embedded_image
from scanner_report import show_received

SCENARIO = """\
name a clean update with stisvc running
worlds wine
device 0 target
ready 7 7 6
progress 7 7 7 0
service running
service-start-type 2
"""

STATES = {1: "stopped", 2: "start pending", 3: "stop pending", 4: "running", 7: "paused"}
START_TYPES = {2: "automatic", 3: "manual", 4: "disabled"}


def service_text(st):
    if st is None:
        return "not read"
    return (f"{STATES.get(st['state'], st['state'])}, start type {st['start']} "
            f"({START_TYPES.get(st['start'], '?')})")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("build", help="the windows-x86 build tree (holding scanfw.exe)")
    ap.add_argument("--chinese", action="store_true", help="run with the user language Chinese (Taiwan)")
    ap.add_argument("--vendor-id", type=lambda s: int(s, 0))
    ap.add_argument("--product-id", type=lambda s: int(s, 0))
    a = ap.parse_args()

    # The session's Chinese text is shown in UTF-8 whatever the caller's locale.
    sys.stdout.reconfigure(encoding="utf-8", errors="replace")
    build = read_build(a.build)
    exe = build.exe
    if not os.path.exists(exe):
        raise SystemExit(f"{exe}: not built (cmake --build --preset windows-x86)")
    vid, pid = (a.vendor_id, a.product_id) if a.vendor_id is not None else (build.vendor_id, build.product_id)
    lang, image = embedded_image(exe)
    work = os.path.join(build.tree, "wine-demo")
    sc.use_tree(build.tree)
    scn = sc.parse_scenario(SCENARIO + ("language 0x0404\n" if a.chinese else ""), name="demo")

    print("scanfw under Wine: the real exe, an emulated scanner, Wine's own service manager")
    print(f"  exe      {exe} ({os.path.getsize(exe)} bytes)")
    print(f"  image    embedded in the exe as BINARY 119, language 0x{lang:04X}: {len(image)} bytes, "
          f"CRC-32 {zlib.crc32(image):08x}")
    print(f"  scanner  \\\\.\\usbscan0, vendor 0x{vid:04X}, product 0x{pid:04X}: busy twice, then ready; "
          "burns in three steps")
    print(f"  language {'Chinese (Taiwan), zh_TW' if a.chinese else 'English, en_US'}")
    first_boot = wine.first_boot_path(build.first_boot, 32)
    if not os.path.exists(os.path.join(first_boot, wine.READY_MARK)):
        print(f"  (first boot of Wine's 32-bit Windows into {os.path.relpath(first_boot)}, once for this "
              "tree and its tests: about half a minute)")
    sys.stdout.flush()
    t0 = time.monotonic()
    # The prefix this demo once booted of its own and kept.
    wine.remove_prefix(os.path.join(work, "prefixes", "p0"))
    prefix = harness.Prefix(os.path.join(work, "prefix"), build.driver, build.service_tool,
                            template=first_boot).ensure()
    print(f"  (Wine prefix ready in {time.monotonic() - t0:.0f} s)")
    during = {}

    def watch(ctl):
        # Read stisvc in the program's 6 s pause after the image: the take-over holds then.
        if ctl.wait_event("data", timeout=60):
            during["status"] = ctl.service_status()
            during["in pause"] = not any(e.kind == "cmd" and command_name(e.words[0]) == "ProgressQuery"
                                         for e in ctl.prefix.events())

    try:
        res = harness.run_case(prefix, scn, exe, os.path.join(work, "case"), vid, pid, during=watch, keep_data=True)
    finally:
        prefix.remove()
    for line in harness.retry_lines(res):
        print(line)
    if res.exit_code is None:
        print(f"\nthe run did not happen: {res.reason}")
        return 1

    print("\n$ wine scanfw.exe" + ("   (LANG=LC_ALL=zh_TW.UTF-8)" if a.chinese else ""))
    sys.stdout.write(res.stdout.decode("cp950", "replace").replace("\r\n", "\n"))
    print(f"(exit code {res.exit_code})")

    print("\nWhat the scanner received, in order")
    identical = show_received(res.events, image, res.data_path)

    print("\nWine's still-image service (stisvc)")
    print(f"  before the run                  {service_text(res.service_before)}")
    print(f"  in the pause after the image    {service_text(during.get('status'))}"
          + ("" if during.get("in pause", True) else "   (read late: the burn had begun)"))
    print(f"  after the run                   {service_text(res.service_after)}")

    done = expected_bytes("升級韌體完畢!!\n\n" if a.chinese else "Burning firmware done!!\n\n")
    ok = (res.exit_code == 0 and res.stdout.endswith(b"Burning firmware... (3)\r\n" + done)
          and identical and during.get("status") is not None
          and (during["status"]["state"], during["status"]["start"]) == (1, 4)
          and res.service_after is not None and (res.service_after["state"], res.service_after["start"]) == (4, 2))
    print("\n" + ("update done as it should be: image identical, stisvc out of the way during the run and "
                  "back after" if ok else f"NOT as it should be; the case's files are in {res.out_dir}"))
    return 0 if ok else 1


if __name__ == "__main__":
    try:
        sys.exit(main())
    except wine.WineError as e:  # a Wine command past its bound, or Wine failing, said in one line
        print(f"wine-demo: {e}", file=sys.stderr)
        sys.exit(1)
