#!/usr/bin/python3
"""Self-test of the emulated driver and the harness, with probe.exe standing in
for the updater.  Usage: selftest.py --build TREE --work DIR (TREE a windows-x86
build tree, which holds the equipment in TREE/wine; its prefixes, copies of the
tree's first boot in DIR/prefixes, are removed after the cases).

The harness's pure parts are tested directly; the Wine cases are all run at
once in setUpClass, concurrently over a few prefixes, and each test then checks
one case's console output, exit code and device log.
"""

import os
import signal
import subprocess
import sys
import tempfile
import unittest
import zlib

from scanfw_kit import capture, capture_check, device_log
from scanfw_kit.wine import bitness, console, driver, harness, stisvc, wine
from scanfw_kit.pe import PeFile
from scanfw_kit import scenario as sc
from scanfw_kit.build import test_args
from scanfw_kit.spawn import DEFAULT_SIGNALS

HERE = os.path.dirname(os.path.abspath(__file__))
SCENARIOS = os.path.join(HERE, "selftest")
TARGET_VID, TARGET_PID = 0x1111, 0x2222
BUILD = None
WORK = None

READY = "ReadyQuery"
PROGRESS = "ProgressQuery"
FW = "FirmwareWrite"


def probe_data(n):
    """The bytes probe.exe sends as its image."""
    return bytes((i * 31 + 7) & 0xFF for i in range(n))


# ----------------------------------------------------------- pure parts


class ScenarioParsing(unittest.TestCase):
    def test_full_scenario(self):
        scn = sc.parse_scenario(
            "name burn with retries   # comment\n"
            "worlds sim wine\n"
            "args /quiet 3\n"
            "language 0x0404\n"
            "device 4 ids 0x04A9 1234\n"
            "device 7 target\n"
            "device 9 descriptor-fails\n"
            "ready 6 0x6 0\n"
            "write-reply 2\n"
            "progress 7 0\n"
            "fault write 3 short 8\n"
            "fault read 1 zero\n"
            "service running\n"
            "service-start-type 2\n"
            "service-stop after 3\n"
            "expect\n"
            "# not a comment here\n"
            "\n"
            "  spaced  \n"
            "end\n")
        self.assertEqual(scn.name, "burn with retries")
        self.assertEqual(scn.worlds, ["sim", "wine"])
        self.assertEqual(scn.args, ["/quiet", "3"])
        self.assertEqual(scn.language, 0x0404)
        self.assertEqual(scn.devices, [sc.Device(4, "ids", 0x04A9, 1234), sc.Device(7, "target"),
                                       sc.Device(9, "descriptor-fails")])
        self.assertEqual(scn.target.number, 7)
        self.assertEqual((scn.ready, scn.write_reply, scn.progress), ([6, 6, 0], 2, [7, 0]))
        self.assertEqual(scn.faults, [sc.Fault("write", 3, "short", 8), sc.Fault("read", 1, "zero")])
        self.assertEqual((scn.service, scn.service_start_type, scn.service_stop, scn.service_stop_after),
                         ("running", 2, "after", 3))
        self.assertEqual(scn.expect, "# not a comment here\n\n  spaced  \n")

    def test_defaults(self):
        scn = sc.parse_scenario("", name="file-name")
        self.assertEqual((scn.name, scn.worlds, scn.language, scn.ready, scn.write_reply, scn.progress),
                         ("file-name", ["sim"], 0x0409, [6], 0, [0]))
        self.assertIsNone(scn.expect)
        self.assertEqual(scn.service, "missing")

    def test_errors(self):
        cases = {
            "unknown directive": "devices 1 target\n",
            "repeated directive": "ready 6\nready 0\n",
            "bad number": "ready 6 x7\n",
            "octal-looking is not decimal": "ready 0o7\n",
            "device out of range": "device 256 target\n",
            "device twice": "device 1 target\ndevice 1 ids 1 2\n",
            "ids without pid": "device 1 ids 0x1\n",
            "fill without K": "device 1 ids 1 2 fill\n",
            "fill beyond the record": "device 1 ids 1 2 fill 9\n",
            "unknown device kind": "device 1 scanner\n",
            "unknown world": "worlds sim mac\n",
            "fault from zero": "fault write 0 zero\n",
            "short without N": "fault read 1 short\n",
            "unknown fault mode": "fault read 1 slow\n",
            "two faults on one transfer": "fault read 1 zero\nfault read 1 short 3\n",
            "expect without end": "expect\nhello\n",
            "bad service state": "service started\n",
            "bad start type": "service-start-type 5\n",
        }
        for what, text in cases.items():
            with self.subTest(what), self.assertRaises(sc.ScenarioError):
                sc.parse_scenario(text)

    def test_what_a_named_world_cannot_present_is_refused_when_read(self):
        with self.assertRaises(sc.ScenarioError) as refused:
            sc.parse_scenario("worlds sim wine\nservice stopped\ndevice 1 unopenable\n")
        self.assertEqual(refused.exception.code, "unopenable")

    def test_error_names_the_line(self):
        with self.assertRaisesRegex(sc.ScenarioError, r"x\.scn:3"):
            sc.parse_scenario("ready 6\n\nbogus\n", source="x.scn")

    def test_what_wine_cannot_present(self):
        cases = {
            "device 1 unopenable\n": "unopenable",
            "fault wait 1 timeout\n": "fault wait",
            "fault overlapped 2 zero\n": "fault overlapped",
            "fault read 2 long 3\n": "fault read 2 long 3",
            "duration 50\n": "duration",
            "language 0x0411\n": "language",
            "device 1 ids 1 2 fill 4\n": "fill",
        }
        for text, word in cases.items():
            with self.subTest(text):
                self.assertTrue(any(word in o for o in driver.wine_obstacles(sc.parse_scenario(text))))
        self.assertEqual(driver.wine_obstacles(sc.parse_scenario("device 1 target\nfault read 2 short 3\n")), [])

    def test_shipped_scenarios_parse(self):
        for folder in (os.path.join(HERE, "..", "..", "scenarios"), SCENARIOS):
            for name in sorted(os.listdir(folder)):
                if name.endswith(".scn"):
                    with self.subTest(name):
                        sc.load_scenario(os.path.join(folder, name))


class DriverSettings(unittest.TestCase):
    def test_translation(self):
        scn = sc.parse_scenario("device 9 target\ndevice 2 ids 0x3333 0x4444\ndevice 4 descriptor-fails\n"
                                "ready 6 0\nwrite-reply 3\nprogress 7 0\n"
                                "fault write 2 zero\nfault read 5 short 4\n")
        v = driver.driver_values(scn, 0x1111, 0x2222, hold_from=2)
        # Sorted by number, four numbers a device: number flags vid pid.
        self.assertEqual(v["Devices"], "2 0 0x3333 0x4444 4 2 0 0 9 1 0x1111 0x2222")
        # The scanner's part as the model's plan text.
        self.assertEqual(v["Scanner"], "ready 6 0; write-reply 3; progress 7 0; hold-from 2; "
                                       "fault write 2 zero; fault read 5 short 4")
        self.assertEqual(v["KeepData"], 0)
        self.assertEqual(driver.driver_values(sc.parse_scenario("device 0 target\n"), 1, 2)["Scanner"],
                         "ready 6; write-reply 0; progress 0")

    def test_reg_file_replaces_the_whole_key(self):
        text = driver.reg_file({"Ready": "6 0", "HoldFrom": 0x1A})
        lines = text.split("\r\n")
        key = r"HKEY_LOCAL_MACHINE\System\CurrentControlSet\Services\usbscanemu\Parameters"
        self.assertEqual(lines[:5], ["REGEDIT4", "", f"[-{key}]", "", f"[{key}]"])
        self.assertIn('"Ready"="6 0"', lines)
        self.assertIn('"HoldFrom"=dword:0000001a', lines)


LOG_FIXTURE = """\
0 start ready=6,0 write-reply=0 progress=7,0 hold-from=0 faults=1
0 device 5 vid=0x1111 pid=0x2222 target
1 up
80 open 5
80 descriptor 5 vid=0x1111 pid=0x2222
81 cmd 5 20020000120002000000000000000000
81 reply 5 state=6 ready
81 read 5 len=32 state=6
82 fault write 2 short 8
82 partial-cmd 5 2002000012000200
83 read 5 len=32 state=6 stale
84 cmd 5 200200002a0008000400000000008000
84 reply 5 state=0 firmware-write
84 read 5 len=32 state=0
90 data 5 len=8388608 crc=0x02a21a16 first=0x07 last=0xe8 announced=8388608
91 cmd 5 20020000120008000000000000000000
91 reply 5 state=7 progress
91 read 5 len=32 state=7
92 cmd 5 20020000990000000000000000000000
partial line without time
"""


class DeviceLog(unittest.TestCase):
    def setUp(self):
        self.events = device_log.parse_log(LOG_FIXTURE)

    def test_fields(self):
        d = next(e for e in self.events if e.kind == "descriptor")
        self.assertEqual((d.ms, d.dev, d.num("vid"), d.num("pid")), (80, 5, 0x1111, 0x2222))
        f = next(e for e in self.events if e.kind == "fault")
        self.assertEqual((f.dev, f.words), (None, ["write", "2", "short", "8"]))
        self.assertEqual(self.events[-1].kind, "cmd")  # the line without a time is dropped

    def test_commands_are_named_from_their_bytes(self):
        self.assertEqual(device_log.commands(self.events), [READY, FW, PROGRESS, "unknown:20020000990000000000000000000000"])
        self.assertEqual(device_log.firmware_write_length("200200002a0008000400000000008000"), 8388608)
        # A FirmwareWrite with a wrong argument is not a FirmwareWrite.
        self.assertTrue(device_log.command_name("200200002a0008000500000000008000").startswith("unknown"))

    def test_transcript_and_data(self):
        self.assertEqual(device_log.transcript(self.events),
                         [READY, "reply:6", "fault:write:2:short:8", "partial", "reply:6", FW, "reply:0",
                          "data:8388608", PROGRESS, "reply:7", "unknown:20020000990000000000000000000000"])
        self.assertEqual(device_log.data_writes(self.events),
                         [dict(len=8388608, crc=0x02A21A16, first=7, last=0xE8, announced=8388608)])


class WhichWindows(unittest.TestCase):
    """The parts that tell a 64-bit Windows from a 32-bit one, on made-up processes and logs."""

    START = "0 start ready=6 write-reply=0 progress=0 hold-from=0 keep-data=0 faults=0 bits={}\n"

    def test_device_log_names_the_driver_and_its_callers(self):
        cases = [
            # (log, driver bits wanted, problems expected)
            (self.START.format(64) + "5 open 0 caller-bits=32\n", 64, 0),
            (self.START.format(32) + "5 open 0 caller-bits=32\n", 32, 0),
            (self.START.format(32) + "5 open 0 caller-bits=32\n", 64, 1),  # the i686 driver served
            (self.START.format(64) + "5 open 0 caller-bits=64\n", 64, 1),  # a 64-bit program opened
            (self.START.format(64) + "5 open 0\n", 64, 1),  # an opener of no stated width
            ("0 up\n", 64, 1),  # no start line: a driver that said nothing of itself
            (self.START.format(64).replace(" bits=64", ""), 64, 1),
        ]
        for log, bits, count in cases:
            with self.subTest(log=log, bits=bits):
                got = bitness.log_problems(device_log.parse_log(log), driver_bits=bits, caller_bits=32)
                self.assertEqual(len(got), count, got)

    @staticmethod
    def process(name, bits, *more):
        tail = bitness.NTDLL_BY_BITS[bits]
        return bitness.WineProcess(1, name, name, bits, [f"/usr/lib/x{tail}", *more])

    def view(self, syswow64=True, bits=64, **replace):
        view = {"syswow64": syswow64, "services": self.process("services.exe", bits),
                "driver host": self.process("winedevice.exe", bits, "/p/drive_c/windows/system32/drivers/usbscan_emu.sys"),
                "stisvc host": self.process("svchost.exe", bits, "/usr/lib/x/wiaservc.dll")}
        view.update(replace)
        return view

    def test_a_prefix_shows_its_windows(self):
        every = ["services", "driver host", "stisvc host"]
        mixed = bitness.WineProcess(1, "winedevice.exe", "", 64, ["/a/i386-windows/ntdll.dll"])
        cases = [
            ("64-bit, all there", self.view(), 64, every, 0),
            ("32-bit, all there", self.view(False, 32), 32, every, 0),
            ("64-bit without syswow64", self.view(False), 64, every, 1),
            ("32-bit services in a 64-bit prefix", self.view(services=self.process("services.exe", 32)), 64,
             every, 1),
            ("no driver host (the driver failed to load)", self.view(**{"driver host": None}), 64, every, 1),
            ("stisvc's host not asked for", self.view(**{"stisvc host": None}), 64, ["services"], 0),
            ("a 64-bit loader with a 32-bit ntdll", self.view(**{"driver host": mixed}), 64, every, 1),
            ("a 64-bit prefix taken for a 32-bit one", self.view(), 32, every, 4),
        ]
        for name, view, bits, want, count in cases:
            with self.subTest(name):
                got = bitness.view_problems(view, bits, want)
                self.assertEqual(len(got), count, got)

    def test_prefixes_at_once_follow_the_cores(self):
        from unittest import mock
        cases = [
            # (usable cores, cases, prefixes at once)
            (1, 30, 2), (2, 30, 4), (3, 30, 6), (4, 30, 8), (16, 30, 8),  # at most 8
            (2, 3, 3), (16, 1, 1), (2, 0, 1),  # never more than the cases, never none
        ]
        for cores, count, want in cases:
            with self.subTest(cores=cores, cases=count), mock.patch.object(wine, "usable_cores", return_value=cores):
                self.assertEqual(want, wine.parallel_prefixes(count))
        with mock.patch("os.sched_getaffinity", return_value={0, 1}):  # taskset -c 0,1
            self.assertEqual(2, wine.usable_cores())

    def test_loaders_by_their_elf_class(self):
        self.assertEqual(bitness.elf_bits("/usr/lib/wine/wine"), 32)
        self.assertEqual(bitness.elf_bits(wine.LOADER_64), 64)
        self.assertIsNone(bitness.elf_bits(os.path.abspath(__file__)))
        self.assertIsNone(bitness.elf_bits("/nonexistent"))

    def test_prefix_bits_from_its_registry(self):
        with tempfile.TemporaryDirectory() as d:
            self.assertEqual(wine.prefix_bits(d), 32)  # not made yet
            for arch, bits in (("win64", 64), ("win32", 32)):
                with open(os.path.join(d, "system.reg"), "w") as f:
                    f.write(f"WINE REGISTRY Version 2\n;; All keys relative to REGISTRY\\\\Machine\n\n#arch={arch}\n")
                self.assertEqual(wine.prefix_bits(d), bits)
                self.assertEqual(wine.wine_env(d)["WINEARCH"], arch)


class Encoding(unittest.TestCase):
    def test_expected_bytes(self):
        self.assertEqual(console.expected_bytes("ok\n\n"), b"ok\r\n\r\n")
        # 韌體 (firmware) and a full-width comma, as the C++ side writes them in code page 950.
        self.assertEqual(console.expected_bytes("韌體，\n"), bytes.fromhex("b6b4c5e9a141") + b"\r\n")

    def test_codecs_agree_where_both_encode(self):
        chars = []
        for cp in range(0x80, 0x10000):
            if 0xD800 <= cp < 0xE000:
                continue
            try:
                chars.append((chr(cp), chr(cp).encode("cp950")))
            except UnicodeEncodeError:
                pass
        text = "\n".join(c for c, _ in chars) + "\n"
        out = subprocess.run(["iconv", "-c", "-f", "UTF-8", "-t", "CP950"], input=text.encode(),
                             capture_output=True).stdout.split(b"\n")
        differ = [f"U+{ord(c):04X}" for (c, b), o in zip(chars, out) if o and o != b]
        self.assertEqual(differ, [])

    def test_disagreement_is_found(self):
        self.assertEqual(console.cp950_disagreements("韌體更新完畢（成功）\n"), [])
        # glibc's CP950 has no bullet; Python's cp950 maps it.
        self.assertEqual(console.cp950_disagreements("• 韌體\n"), ["U+2022 •"])

    def test_diff_shows_line_ends(self):
        diff = console.readable_diff(b"a\r\nb\r\n", b"a\r\nb\n")
        self.assertIn("-b\\r", diff)
        self.assertIn("+b", diff)


class CasesWineDoesNotRun(unittest.TestCase):
    """These end before any Wine process, so no prefix is needed."""

    def run_text(self, text):
        return harness.run_case(None, sc.parse_scenario(text), "x.exe", "/nonexistent", 1, 2)

    def test_outcomes(self):
        cases = [
            ("worlds sim\n", "skip", "not a wine case"),
            ("worlds sim wine\ndevice 1 target\nservice paused\n", "skip", "service paused"),
            ("worlds wine\nservice no-rights\n", "skip", "service no-rights"),
            ("worlds wine\nservice running\nservice-stop never\n", "skip", "service-stop never"),
            ("worlds sim wine\nservice stopped\ndevice 1 target\ndevice 2 target\n", "fail",
             "more than one target"),
            ("worlds wine\nservice stopped\nexpect\n• x\nend\n", "fail", "U+2022"),
        ]
        for text, status, reason in cases:
            with self.subTest(text):
                res = self.run_text(text)
                self.assertEqual(res.status, status)
                self.assertIn(reason, res.reason)


# ------------------------------------------------------------ under Wine

HOLD_SCENARIO = """\
name hold until released
worlds wine
service running
args 0x1111 0x2222 1 -1 1024
device 3 target
ready 0
progress 7 5 0
"""


class ScriptedPrefix(harness.Prefix):
    """A prefix whose restart batches are scripted, no Wine run: each attempt prints its text
    and leaves the driver's log its lines (None: the driver never ran, no log at all)."""

    def __init__(self, folder, attempts):
        super().__init__(os.path.join(folder, "p"), os.path.join(folder, "usbscan_emu.sys"))
        os.makedirs(self.drive_c)
        self.attempts = list(attempts)
        self.batches = 0

    def _run(self, args, name, lang=None, timeout=120):
        printed, log = self.attempts.pop(0) if name == "restart" else ("", None)
        self.batches += name == "restart"
        for stream, text in (("stdout", printed), ("stderr", "")):
            with open(os.path.join(self.path, f"harness-{name}.{stream}"), "w") as f:
                f.write(text)
        if log is not None:
            with open(self.log_path, "w") as f:
                f.write(log)
        return 0


class SetupRetries(unittest.TestCase):
    """The driver's restart is taken again once, and only when Wine did not start a program of
    it (the texts as Wine printed them in the suites under load)."""

    UP = ("", "0 start bits=32\n1 up\n")
    # Wine could not start the batch's cmd: nothing of the batch ran.
    NO_CMD = ("Application could not be started, or no application associated with the "
              "specified file.\nShellExecuteEx failed: Internal error.\n", None)
    # Wine could not start its net stop: the old driver ran on, its log already removed.
    NO_NET_STOP = ("The usbscanemu service is starting.\nService already running.\nCan't recognize "
                   "'net stop usbscanemu' as an internal or external command, or batch script.\n", None)
    # Wine could not start regedit: the driver came up with the last case's settings.
    NO_REGEDIT = ("Can't recognize 'regedit /S C:\\usbscan_emu.reg' as an internal or external "
                  "command, or batch script.\n", UP[1])
    DRIVER_FAILED = ("", "0 start bits=32\n1 start-failed status=0xc0000001\n")
    DRIVER_NOT_LOADED = ("The usbscanemu service is starting.\nThe usbscanemu service failed to start.\n",
                         None)

    def configure(self, attempts):
        with tempfile.TemporaryDirectory() as folder:
            p = ScriptedPrefix(folder, attempts)
            try:
                p.configure({})
                return p, None
            except wine.WineError as e:
                return p, str(e)

    def test_when_it_is_taken_again(self):
        cases = [  # attempts, batches run, retried, error
            ([self.UP], 1, False, None),
            ([self.NO_CMD, self.UP], 2, True, None),
            ([self.NO_NET_STOP, self.UP], 2, True, None),
            ([self.NO_REGEDIT, self.UP], 2, True, None),
            ([self.NO_CMD, self.NO_REGEDIT], 2, True, "first attempt"),
            ([self.NO_CMD, self.DRIVER_FAILED], 2, True, "first attempt"),
            # A driver that ran and failed, or did not load, is the equipment's fault, seen at once.
            ([self.DRIVER_FAILED], 1, False, "start-failed"),
            ([self.DRIVER_NOT_LOADED], 1, False, "failed to start"),
        ]
        for attempts, batches, retried, error in cases:
            with self.subTest(attempts=attempts):
                p, got = self.configure(attempts)
                self.assertEqual(p.batches, batches)
                self.assertEqual(bool(p.setup_retries), retried)
                if error is None:
                    self.assertIsNone(got)
                else:
                    self.assertIn(error, got or "")
                if retried:
                    self.assertEqual(p.setup_retries[0].first_output, attempts[0][0])

    def test_the_retry_is_kept_and_said(self):
        p, _ = self.configure([self.NO_CMD, self.UP])
        with tempfile.TemporaryDirectory() as out_dir:
            res = harness.CaseResult("case", "pass", out_dir=out_dir,
                                     setup_retries=harness.keep_retries(p.setup_retries, out_dir))
            with open(os.path.join(out_dir, "setup-retry-1.txt")) as f:
                self.assertIn("ShellExecuteEx failed: Internal error.", f.read())
            lines = harness.report(res).splitlines()
        self.assertEqual(len(lines), 2)
        self.assertTrue(lines[1].startswith("RETRY case: the driver's restart taken again: Wine did not "
                                            "start a program of the first attempt: 'ShellExecuteEx failed"),
                        lines[1])
        self.assertIn("setup-retry-1.txt", lines[1])


class ServiceParsing(unittest.TestCase):
    def test_status_lines(self):
        text = "state=4 controls=7 wait-hint=0 start=3\r\nnoise\r\nstate=1 controls=0 wait-hint=0 start=2\r\n"
        self.assertEqual(stisvc.parse_service_status(text),
                         [dict(state=4, controls=7, **{"wait-hint": 0}, start=3),
                          dict(state=1, controls=0, **{"wait-hint": 0}, start=2)])

    def test_missing_is_shown_as_stopped(self):
        scn = sc.parse_scenario("device 1 target\n")
        self.assertEqual(stisvc.service_gaps(scn), [])
        self.assertEqual(stisvc.service_setting(scn), (3, "stopped"))
        self.assertEqual(stisvc.service_setting(sc.parse_scenario("service running\nservice-start-type 2\n")),
                         (2, "running"))


class ChildSignals(unittest.TestCase):
    """Every Wine command starts with the signals that end a run and SIGPIPE at their defaults and
    none blocked, whatever the test command was started with (`nohup ... &` ignores INT and
    QUIT): a command in a prefix as the harness runs it, with a Linux program in Wine's place that
    shows the state it was given."""

    def test_a_command_in_a_prefix_starts_with_default_signals(self):
        before = {sig: signal.getsignal(sig) for sig in DEFAULT_SIGNALS}
        blocked = signal.pthread_sigmask(signal.SIG_BLOCK, DEFAULT_SIGNALS)
        try:
            for sig in DEFAULT_SIGNALS:
                signal.signal(sig, signal.SIG_IGN)
            rc, out, err = wine.run(os.path.join(WORK, "no-prefix"), ["grep", "^Sig", "/proc/self/status"],
                                    os.path.join(WORK, "child-signals", "grep"))
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, blocked)
            for sig, handler in before.items():
                signal.signal(sig, handler)
        self.assertEqual(rc, 0, err)
        masks = dict(line.split(":\t") for line in out.decode().splitlines())
        for field in ("SigIgn", "SigBlk"):
            held = [sig.name for sig in DEFAULT_SIGNALS if int(masks[field], 16) >> (sig - 1) & 1]
            self.assertEqual(held, [], f"{field} of the child: {masks[field]}")


DURING = {}


def hold_then_release(ctl):
    """While held, the probe keeps polling and gets 7; only the release ends it."""
    assert ctl.wait_event("hold", timeout=20), "the device never held"
    def held_replies(evs):
        start = next(i for i, e in enumerate(evs) if e.kind == "hold")
        return len([e for e in evs[start:] if e.kind == "read" and e.fields["state"] == "7"]) >= 5

    held = ctl.wait_until(held_replies)
    assert held, "fewer than five held replies"
    assert ctl.running(), "the probe stopped while held"
    DURING["hold"] = ctl.service_status()
    ctl.release()
    assert ctl.wait_event("released", timeout=10), "the release was not seen"


class PeReading(unittest.TestCase):
    """The header readings the release checks rely on, against copies of the built exe with one
    header field spoilt: each spoilt copy must read as spoilt."""

    @classmethod
    def setUpClass(cls):
        if BUILD is None:
            raise unittest.SkipTest("no build tree given")

    def spoilt(self, change):
        import pefile
        pe = pefile.PE(BUILD.exe)
        change(pe)
        path = os.path.join(WORK, "pe-reading", "spoilt.exe")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        pe.write(filename=path)
        pe.close()
        return PeFile(path)

    def test_the_exe_as_built(self):
        pe = PeFile(BUILD.exe)
        self.assertTrue(pe.console_program())
        self.assertTrue({"DYNAMIC_BASE", "NX_COMPAT", "TERMINAL_SERVER_AWARE"} <= set(pe.dll_characteristics()))
        self.assertGreater(pe.relocation_blocks(), 0)
        self.assertEqual([], pe.writable_and_executable_sections())
        self.assertEqual(0, pe.time_stamp())

    def test_spoilt_headers_read_as_spoilt(self):
        def no_flags(pe):
            pe.OPTIONAL_HEADER.DllCharacteristics = 0

        def gui(pe):
            pe.OPTIONAL_HEADER.Subsystem = 2

        def stripped(pe):
            pe.FILE_HEADER.Characteristics |= 0x0001

        def writable_text(pe):
            pe.sections[0].Characteristics |= 0x80000000

        def stamped(pe):
            pe.FILE_HEADER.TimeDateStamp = 0x5F000000

        self.assertEqual([], self.spoilt(no_flags).dll_characteristics())
        self.assertFalse(self.spoilt(gui).console_program())
        self.assertEqual(0, self.spoilt(stripped).relocation_blocks())
        self.assertEqual([".text"], self.spoilt(writable_text).writable_and_executable_sections())
        self.assertEqual(0x5F000000, self.spoilt(stamped).time_stamp())

    def test_each_driver_build_is_for_its_windows(self):
        # A 64-bit Windows loads only an x86-64 driver: the two builds must not be swapped.
        self.assertEqual((0x14C, 0x10B), (PeFile(BUILD.driver).machine, PeFile(BUILD.driver).magic))
        self.assertEqual((0x8664, 0x20B), (PeFile(BUILD.driver_for(64)).machine, PeFile(BUILD.driver_for(64)).magic))
        self.assertEqual(BUILD.driver, BUILD.driver_for(32))


def shared_samples(prefix):
    """A file of each folder a copy of PREFIX shares with it, relative to the prefix."""
    samples = []
    for folder in wine.SHARED_FOLDERS:
        for top, _, names in os.walk(os.path.join(prefix, folder)):
            if names:
                samples.append(os.path.relpath(os.path.join(top, sorted(names)[0]), prefix))
                break
    return samples


class WineCases(unittest.TestCase):
    results = {}

    @classmethod
    def setUpClass(cls):
        if BUILD is None:
            raise unittest.SkipTest("no build tree given")
        exe = BUILD.probe
        jobs = {}
        for name in sorted(os.listdir(SCENARIOS)):
            if name.endswith(".scn"):
                jobs[name[:-4]] = dict(scn=sc.load_scenario(os.path.join(SCENARIOS, name)))
        jobs["busy_ready_progress"]["keep_data"] = True
        jobs["hold"] = dict(scn=sc.parse_scenario(HOLD_SCENARIO), hold_from=2, during=hold_then_release)
        wrong = sc.load_scenario(os.path.join(SCENARIOS, "no_device.scn"))
        wrong.expect = wrong.expect.replace("absent 256", "absent 255")
        jobs["wrong_expect"] = dict(scn=wrong)
        for key, job in jobs.items():
            job.update(exe=exe, out_dir=os.path.join(WORK, "cases", key), target_vid=TARGET_VID,
                       target_pid=TARGET_PID, timeout=60)
        cls.prefixes = harness.make_prefixes(os.path.join(WORK, "prefixes"), 3, BUILD.driver, BUILD.service_tool)
        try:
            for key, res in zip(jobs, harness.run_cases(cls.prefixes, list(jobs.values()))):
                cls.results[key] = res
            # Which of Wine's own files each prefix shares with the tree's first boot, looked at
            # while the prefixes are there.
            first_boot = wine.first_boot_path(BUILD.first_boot, 32)
            cls.samples = shared_samples(first_boot)
            cls.shared = [[os.path.samefile(os.path.join(p.path, f), os.path.join(first_boot, f)) for f in cls.samples]
                          for p in cls.prefixes]
        finally:
            for p in cls.prefixes:
                p.remove()
        cls.timings = [p.timings for p in cls.prefixes]

    def test_prefixes_are_copies_of_the_first_boot(self):
        # A prefix booted of its own would take 589 MB where a copy takes a few.
        self.assertEqual(len(self.samples), 2, self.samples)  # system32 and winsxs: a 32-bit Windows
        self.assertEqual(self.shared, [[True] * len(self.samples)] * len(self.prefixes))
        self.assertEqual([p.path for p in self.prefixes if os.path.exists(p.path)], [],
                         "prefixes left after their cases")

    def case(self, key, status="pass"):
        res = self.results[key]
        self.assertEqual(res.status, status, harness.report(res))
        return res

    def test_busy_ready_progress(self):
        res = self.case("busy_ready_progress")
        self.assertEqual(res.exit_code, 0)
        self.assertEqual(device_log.transcript(res.events),
                         [READY, "reply:6", READY, "reply:6", READY, "reply:0", FW, "reply:0", "data:8388608",
                          PROGRESS, "reply:7", PROGRESS, "reply:7", PROGRESS, "reply:3", PROGRESS, "reply:0"])
        fw = next(e for e in res.events if e.kind == "cmd" and device_log.command_name(e.words[0]) == FW)
        self.assertEqual(device_log.firmware_write_length(fw.words[0]), 8388608)
        image = probe_data(8388608)
        self.assertEqual(device_log.data_writes(res.events),
                         [dict(len=8388608, crc=zlib.crc32(image), first=image[0], last=image[-1],
                               announced=8388608)])
        self.assertTrue(all(e.dev == 5 for e in res.events if e.kind in ("cmd", "read", "data")))
        # With KeepData the bytes themselves come back, not only their hash.
        self.assertIn("kept", next(e for e in res.events if e.kind == "data").words)
        with open(res.data_path, "rb") as f:
            self.assertTrue(f.read() == image, "the kept data differs from what the probe sent")
        self.assertIsNone(self.results["data_short"].data_path)

    def test_captures_of_the_runs(self):
        # The capture writer from this world's logs: every link type, a USBPcap capture of the
        # image in 16 KiB URBs beside another device's traffic, its headers longer than today's,
        # each read back by tshark and libpcap as written.
        image = probe_data(8388608)
        kinds = [(lt, "pcap", {}) for lt in capture.LINKTYPES] + [
            (capture.LINKTYPE_USBPCAP, "pcapng", {"urb_bytes": 16384, "others": True}),
            (capture.LINKTYPE_USBPCAP, "pcap", {"usbpcap_header_extra": 4})]
        for key in ("busy_ready_progress", "write_fails", "read_short"):
            with self.subTest(key):
                res = self.case(key)
                self.assertEqual(capture_check.log_capture_problems(res.events, image, res.out_dir,
                                                                    kinds), [])

    def test_failed_and_short_writes(self):
        res = self.case("write_fails")
        # Write 2 never reached the device; write 3 left half a command, which is not obeyed,
        # so the 4 KiB that follow count as data nobody announced.
        self.assertEqual(device_log.transcript(res.events),
                         [READY, "reply:0", "fault:write:2:zero", "reply:0", "fault:write:3:short:8", "partial",
                          "reply:0", "data:4096", PROGRESS, "reply:0"])
        stale = [e for e in res.events if e.kind == "read" and "stale" in e.words]
        self.assertEqual(len(stale), 2)
        self.assertIsNone(device_log.data_writes(res.events)[0]["announced"])

    def test_a_stall_and_a_gone_device_reach_the_caller_as_windows_errors(self):
        # STATUS_UNSUCCESSFUL is ERROR_GEN_FAILURE (31), STATUS_DEVICE_NOT_CONNECTED is
        # ERROR_DEVICE_NOT_CONNECTED (1167): the errors the probe's expected output names.
        res = self.case("stall_and_nodev")
        self.assertEqual(device_log.transcript(res.events),
                         [READY, "reply:6", "fault:write:2:stall", "reply:6", FW, "fault:read:3:nodev",
                          "data:16", PROGRESS, "reply:0"])

    def test_short_data_write(self):
        res = self.case("data_short")
        part = probe_data(1000)
        self.assertEqual(device_log.data_writes(res.events),
                         [dict(len=1000, crc=zlib.crc32(part), first=part[0], last=part[-1], announced=1048576)])

    def test_short_and_failed_reads(self):
        res = self.case("read_short")
        reads = [(e.num("len"), e.fields["state"]) for e in res.events if e.kind == "read"]
        self.assertEqual(reads, [(4, "6"), (32, "0"), (32, "0")])
        self.assertEqual([e.words for e in res.events if e.kind == "fault"],
                         [["read", "1", "short", "4"], ["read", "2", "zero"]])

    def test_other_model_is_only_asked_its_descriptor(self):
        res = self.case("other_device_first")
        self.assertEqual([(e.kind, e.dev) for e in res.events if e.dev == 2 and e.kind != "device"],
                         [("open", 2), ("descriptor", 2), ("close", 2)])
        self.assertEqual(device_log.commands(res.events), [READY, FW, PROGRESS])

    def test_failing_descriptor_query(self):
        res = self.case("descriptor_fails")
        self.assertEqual([(e.dev, e.words) for e in res.events if e.kind == "descriptor"],
                         [(1, ["fail"]), (3, [])])

    def test_no_device(self):
        res = self.case("no_device")
        self.assertEqual(res.exit_code, 1)
        self.assertEqual([e.kind for e in res.events if e.kind not in ("start",)], ["up"])

    def test_languages_reach_the_program(self):
        got = {k: self.results[k].stdout.split(b"\r\n")[0] for k in
               ("busy_ready_progress", "other_device_first", "descriptor_fails", "read_short")}
        self.assertEqual(got, {"busy_ready_progress": b"lang 0x0409 acp 1252",
                               "other_device_first": b"lang 0x0404 acp 950",
                               "descriptor_fails": b"lang 0x0804 acp 936",
                               "read_short": b"lang 0x0c04 acp 950"})

    def test_hold_and_release(self):
        res = self.case("hold")
        states = [e.fields["state"] for e in res.events if e.kind == "read"][2:]  # after ready, fwwrite
        # The first ProgressQuery is answered from the list; then 7 while held, and after the
        # release the list goes on where it stopped (5), not past the held queries.
        self.assertEqual(states[0], "7")
        self.assertGreaterEqual(len(states), 7)
        self.assertEqual(set(states[1:-1]), {"7"})
        self.assertEqual(states[-1], "5")
        kinds = [e.kind for e in res.events]
        self.assertLess(kinds.index("hold"), kinds.index("released"))
        last = [ln for ln in res.stdout.split(b"\r\n") if ln.startswith(b"progress")][-1]
        self.assertIn(b"read ok n=32 state=5 ", last)
        # The probe leaves stisvc alone: running before, while held and after.
        self.assertEqual([(s["state"], s["controls"]) for s in (res.service_before, DURING["hold"], res.service_after)],
                         [(4, 7)] * 3)

    def test_stopped_means_no_controls_accepted(self):
        # Wine reports a stisvc that has run as accepting controls though stopped; the
        # harness must have shown every stopped case a fresh one.
        stopped = {k: r.service_before for k, r in self.results.items() if k != "hold"}
        self.assertEqual({k: (s["state"], s["controls"], s["start"]) for k, s in stopped.items()},
                         {k: (1, 0, 3) for k in stopped})
        self.assertTrue(all(r.service_after["start"] == 3 for r in self.results.values()))

    def test_a_wrong_expectation_fails_with_a_diff(self):
        res = self.case("wrong_expect", "fail")
        self.assertIn("stdout differs", res.reason)
        self.assertIn("-absent 255\\r", res.diff)
        self.assertIn("+absent 256\\r", res.diff)


def main():
    global BUILD, WORK
    BUILD, WORK, _ = test_args()
    suite = unittest.defaultTestLoader.loadTestsFromModule(sys.modules[__name__])
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    failed = len(result.failures) + len(result.errors)
    passed = result.testsRun - failed - len(result.skipped)
    if WineCases.results:
        for t in getattr(WineCases, "timings", []):
            print("prefix timings (s): " + ", ".join(f"{k} {v:.1f}" for k, v in t.items()))
        print("case times (s): " + ", ".join(f"{k} {r.seconds:.1f}" for k, r in WineCases.results.items()))
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 and passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
