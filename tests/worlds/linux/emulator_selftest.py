"""The umockdev equipment itself, with the bare libusb program (bench/linux/bare_update.c) in the
updater's place: what the emulated scanner answers, what it refuses, and what its log shows.
Ends with `N passed, M failed`; exit code 1 on any failure.
"""
import argparse
import os
import sys

sys.dont_write_bytecode = True
from scanfw_kit.umockdev import world

READY, FW, PROGRESS = world.READY, world.FW, world.PROGRESS


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--emulator", required=True)
    p.add_argument("--bare", required=True)
    p.add_argument("--work", required=True)
    a = p.parse_args(argv)
    os.makedirs(a.work, exist_ok=True)
    image_path = os.path.join(a.work, "image.bin")
    # Not a multiple of the packet size, first and last bytes unlike the rest.
    image = bytes([0xA5]) + bytes((i * 7 + 3) & 0xFF for i in range(1 << 20)) + bytes([0x5A])
    with open(image_path, "wb") as f:
        f.write(image)
    ids = "1a2b:3c4d"
    full = [READY, "reply:7", READY, "reply:6", FW, "reply:0", f"data:{len(image)}",
            PROGRESS, "reply:7", PROGRESS, "reply:0"]
    # name, emulator options, the bare program's exit code, the transcript, more checks
    cases = [
        ("update", ["--device", "target", "--scanner", "ready 7 6; progress 7 0"], 0, full,
         lambda r: [] if open(r.data_path, "rb").read() == image else ["kept data is not the image"]),
        ("other_model_first", ["--device", "ids=1a2b:0001", "--device", "target,num=1", "--scanner",
                               "ready 7 6; progress 7 0"], 0, full,
         lambda r: [] if all(e.dev == 1 for e in r.of("cmd")) else ["commands to the other model"]),
        ("interface_1", ["--device", "target,iface=1", "--scanner", "ready 7 6; progress 7 0"], 0, full,
         lambda r: [] if [e.fields["iface"] for e in r.of("claim")] == ["1"] else ["interface 1 not claimed"]),
        ("stall", ["--device", "target", "--scanner", "fault write 2 stall"], 1,
         [READY, "reply:6", "fault:write:2:stall"], None),
        ("short_reply", ["--device", "target", "--scanner", "fault read 1 short 5"], 1,
         [READY, "fault:read:1:short:5", "reply:6"], None),
        # A reply the device babbled past: the URB ends with -EOVERFLOW and the whole buffer moved,
        # as a real kernel ends it (32 bytes for a reply of 32), no reply given by the model.
        ("overflow_reply", ["--device", "target", "--scanner", "fault read 1 overflow"], 1,
         [READY, "fault:read:1:overflow"],
         lambda r: ([] if not r.of("read") else [f"a reply given: {[e.raw for e in r.of('read')]}"])
         + ([] if [(e.fields.get("status"), e.fields.get("actual")) for e in r.of("urb")] == [("-75", "32")]
            else [f"the babbled URB's end: {[e.raw for e in r.of('urb')]}"])),
        ("cut_command", ["--device", "target", "--scanner", "fault write 1 short 3"], 1,
         ["fault:write:1:short:3", "partial"], None),
        ("held_elsewhere", ["--device", "target,held"], 1, [],
         lambda r: [] if [e.fields.get("refused") for e in r.of("claim")] == ["EBUSY"] else ["claim not refused"]),
        ("kernel_driver", ["--device", "target,driver=usbscanner", "--scanner", "ready 6; progress 0"], 0,
         [READY, "reply:6", FW, "reply:0", f"data:{len(image)}", PROGRESS, "reply:0"],
         lambda r: [] if [e.kind for e in r.events if e.kind in ("detach", "claim", "release", "attach")]
         == ["detach", "claim", "release", "attach"] and r.of("final")[0].fields["driver"] == "usbscanner"
         else [f"driver events {[e.raw for e in r.events if e.kind in ('detach', 'attach')]}"]),
        ("no_device", [], 1, [], None),
        # The usbfs budget: a URB within it goes, one past it is refused whole with ENOMEM.
        ("budget_enough", ["--device", "target", "--budget", str(len(image)), "--scanner", "ready 6; progress 0"],
         0, [READY, "reply:6", FW, "reply:0", f"data:{len(image)}", PROGRESS, "reply:0"], None),
        ("budget_short", ["--device", "target", "--budget", str(len(image) - 1)], 1,
         [READY, "reply:6", FW, "reply:0"],
         lambda r: [] if [(e.fields.get("refused"), e.fields.get("len")) for e in r.of("urb")]
         == [("ENOMEM", str(len(image)))] else [f"URBs {[e.raw for e in r.of('urb')]}"]),
        # The bulk pair on alternate setting 1: setting 0 has no endpoints, so the bare program,
        # which looks at the first setting only, finds no scanner there.
        ("alternate_1", ["--device", "target,alt=1"], 1, [],
         lambda r: [] if r.of("device")[0].fields["alt"] == "1" and b"no scanner" in r.stderr
         else [f"device {r.of('device')[0].raw}, stderr {r.stderr!r}"]),
        ("slow", ["--device", "target", "--delay", "200"], 0,
         [READY, "reply:6", FW, "reply:0", f"data:{len(image)}", PROGRESS, "reply:0"],
         lambda r: [] if r.of("exit")[0].ms - r.of("open")[0].ms >= 5 * 200 else ["transfers not delayed"]),
    ]
    failed = 0
    for name, args, code, transcript, more in cases:
        res = world.run(a.emulator, [a.bare, ids, image_path], ["--target", ids] + args,
                        os.path.join(a.work, name), "C", keep_data=name == "update")
        problems = []
        if res.exit_code != code:
            problems.append(f"exit code {res.exit_code}, expected {code}: {res.stderr[-300:]!r}")
        got = world.transcript(res.events)
        if got != transcript:
            problems.append(f"transcript {got}\n      expected {transcript}")
        if more:
            problems += more(res)
        if any(e.fields.get("claimed") != "0" for e in res.of("final")):
            problems.append("the interface is still claimed at the end")
        failed += bool(problems)
        print(("FAIL " if problems else "PASS ") + name)
        for pr in problems:
            print("    " + pr)
    passed = len(cases) - failed
    for name, problems in (("signals_at_their_defaults", signals_at_their_defaults(a)),):
        failed += bool(problems)
        passed += not problems
        print(("FAIL " if problems else "PASS ") + name)
        for pr in problems:
            print("    " + pr)
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


# SigIgn and SigBlk in /proc/PID/status are masks with bit N-1 for signal N.
ENDING_SIGNALS = {"INT": 2, "QUIT": 3, "TERM": 15, "HUP": 1, "PIPE": 13}


def signals_at_their_defaults(a):
    """The emulator started with every ending signal and SIGPIPE ignored (as `nohup ... &` and its
    own libraries leave them) and blocked: the program it starts must find none ignored or
    blocked."""
    names = ",".join(ENDING_SIGNALS)
    out_dir = os.path.join(a.work, "signals_at_their_defaults")
    res = world.run(a.emulator, ["grep", "^Sig", "/proc/self/status"], ["--device", "target"], out_dir, "C",
                    under=["env", f"--ignore-signal={names}", f"--block-signal={names}"])
    masks = dict(line.split(":\t") for line in res.stdout.decode().splitlines())
    problems = [] if res.exit_code == 0 else [f"exit code {res.exit_code}: {res.stderr!r}"]
    for field in ("SigIgn", "SigBlk"):
        held = [n for n, sig in ENDING_SIGNALS.items() if int(masks.get(field, "0"), 16) >> (sig - 1) & 1]
        if field not in masks or held:
            problems.append(f"{field} of the program: {masks.get(field)}, holding {held}")
    return problems


if __name__ == "__main__":
    sys.exit(main())
