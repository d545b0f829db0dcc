"""The round trip's own rules, without a world: what a converted file must mean to pass for its
original (scanfw_kit.round_trip.meaning), what is carried over from the original, how a log's
transcript reads in a scenario's words, which replies a capture shows, and the agreement of the
converter's table with the worlds table. Needs the reader's dump tool (SCANFW_SCENARIO_DUMP).
"""
import os
import shutil
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
from scanfw_kit import round_trip as rt
from scanfw_kit import scenario as sc
from scanfw_kit.device_log import parse_log

HEAD = "worlds sim\n"  # the world that presents every line
EXPECT = "expect\n0\nDevice found!!\n\nend\n"

def table():
    return rt.capturable_codes()


def dump(text):
    return sc.dump(sc.parse_scenario(text, name="case"))


def means_the_same(original, converted, seen):
    return not rt.meaning_problems(dump(HEAD + original), dump(HEAD + converted), table(), seen)


class Meaning(unittest.TestCase):
    def test_cases(self):
        T = "device 0 target\n"
        cases = [
            # (why, original, converted, seen, the same?)
            ("states past the last reply seen are in no capture",
             T + "progress 7 7 0\nfault read 4 zero\n" + EXPECT, T + "progress 7\nfault read 4 zero\n" + EXPECT,
             rt.Seen(ready=1, write_reply=1, progress=1), True),
            ("a state that was seen must agree",
             T + "progress 7 7 0\n" + EXPECT, T + "progress 7 0\n" + EXPECT,
             rt.Seen(ready=1, write_reply=1, progress=3), False),
            ("the last state repeats, written out or not",
             T + "ready 7 6\n" + EXPECT, T + "ready 7 6 6 6\n" + EXPECT, rt.Seen(ready=4), True),
            ("no reply seen: the list is not compared",
             T + "ready 7 6\nfault write 1 zero\n" + EXPECT, T + "fault write 1 zero\n" + EXPECT, rt.Seen(), True),
            ("a write reply never seen",
             T + "write-reply 0xBEEF\nfault read 2 zero\n" + EXPECT, T + "fault read 2 zero\n" + EXPECT,
             rt.Seen(ready=1), True),
            ("a write reply seen",
             T + "write-reply 0xBEEF\n" + EXPECT, T + EXPECT, rt.Seen(ready=1, write_reply=1), False),
            ("the target's number and the devices passed over are the world's",
             "device 1 descriptor-fails\ndevice 0 ids 0x1234 0x5678\ndevice 4 target\n" + EXPECT, T + EXPECT,
             rt.Seen(), True),
            ("two targets, one talked to: the scanner all the same",
             "device 2 target\ndevice 3 target\n" + EXPECT, T + EXPECT, rt.Seen(), True),
            ("a target, and none", T + EXPECT, EXPECT, rt.Seen(), False),
            ("every language but Taiwan's is English on the console",
             T + "language 0x0804\n" + EXPECT, T + "language 0x0409\n" + EXPECT, rt.Seen(), True),
            ("Taiwan's is not", T + "language 0x0404\n" + EXPECT, T + EXPECT, rt.Seen(), False),
            ("a fault of another transfer",
             T + "fault read 4 zero\n" + EXPECT, T + "fault read 3 zero\n" + EXPECT, rt.Seen(), False),
            ("a fault of another mode",
             T + "fault write 3 short 4096\n" + EXPECT, T + "fault write 3 short 4095\n" + EXPECT, rt.Seen(), False),
            ("what a capture cannot carry is not compared",
             T + "args -b 7\nservice running\nfault overlapped 2 zero\nduration 100\n" + EXPECT, T + EXPECT,
             rt.Seen(), True),
            ("the console", T + EXPECT, T + EXPECT.replace("found", "lost"), rt.Seen(), False),
            ("an original without a transcript leaves it open",
             T + EXPECT, T + EXPECT + "expect-device\nReadyQuery reply:6\nend\n", rt.Seen(ready=1), True),
            ("an original's transcript must be the converted one's",
             T + EXPECT + "expect-device\nReadyQuery reply:6\nend\n",
             T + EXPECT + "expect-device\nReadyQuery reply:7\nend\n", rt.Seen(ready=1), False),
        ]
        for why, original, converted, seen, same in cases:
            with self.subTest(why):
                self.assertEqual(same, means_the_same(original, converted, seen))


ORIGINAL = """name the scanner further on, the service running
worlds sim
args -b 7
device 1 descriptor-fails
device 4 target
ready 7 6
service running
service-stop after 2
fault overlapped 2 zero
expect-service running 2
expect
7
Get device descriptor error!!

end
expect-stderr
a line
end
"""

CONVERTED = """name the scanner further on, the service running
worlds sim
device 0 target
ready 7 6
fault write 3 zero
expect
7
Get device descriptor error!!

end
expect-device
ReadyQuery reply:7 ReadyQuery reply:6 FirmwareWrite reply:0 fault:write:3:zero
end
"""


class CarriedOver(unittest.TestCase):
    def test_what_a_capture_cannot_give_back_comes_from_the_original(self):
        original = sc.parse_scenario(ORIGINAL, source="original.scn")
        got = sc.parse_scenario(rt.carried_over(original, ORIGINAL, CONVERTED, table()), name="got")
        self.assertEqual([("descriptor-fails", 1), ("target", 4)], [(d.kind, d.number) for d in got.devices])
        self.assertEqual(["-b", "7"], got.args)
        self.assertEqual(("running", "after", 2), (got.service, got.service_stop, got.service_stop_after))
        self.assertEqual(("running", 2), got.expect_service)
        self.assertEqual("a line\n", got.expect_stderr)
        # The converter's faults and the original's that leave no trace, side by side.
        self.assertEqual({("write", 3, "zero"), ("overlapped", 2, "zero")}, {(f.op, f.k, f.mode) for f in got.faults})
        # What the capture gave stays as the converter wrote it.
        self.assertEqual([7, 6], got.ready)
        self.assertEqual("7\nGet device descriptor error!!\n\n", got.expect)
        self.assertEqual(["ReadyQuery", "reply:7", "ReadyQuery", "reply:6", "FirmwareWrite", "reply:0",
                          "fault:write:3:zero"], got.expect_device)

    def test_what_this_capture_could_not_show_comes_from_the_original(self):
        # USBPcap: a short write shows as a whole one, in the converter's transcript too.
        original = HEAD + "device 0 target\nfault write 3 short 4096\n" + EXPECT + \
            "expect-device\nReadyQuery reply:6 FirmwareWrite reply:0 fault:write:3:short:4096 data:4096\nend\n"
        converted = HEAD + "device 0 target\n" + EXPECT + \
            "expect-device\nReadyQuery reply:6 FirmwareWrite reply:0 data:image\nend\n"
        got = sc.parse_scenario(rt.carried_over(sc.parse_scenario(original, source="short.scn"), original,
                                                converted, table(), {"write-short", "expect-device"}), name="got")
        self.assertEqual([("write", 3, "short", 4096)], [(f.op, f.k, f.mode, f.n) for f in got.faults])
        self.assertEqual(sc.parse_scenario(original, name="o").expect_device, got.expect_device)

    def test_nothing_to_carry_leaves_the_file_as_written(self):
        plain = HEAD + "device 0 target\n" + EXPECT
        converted = HEAD + "device 0 target\n" + EXPECT
        out = rt.carried_over(sc.parse_scenario(plain, source="plain.scn"), plain, converted, table())
        self.assertEqual(dump(converted), dump(out))


class Words(unittest.TestCase):
    def test_the_image_in_a_scenarios_words(self):
        cases = [
            ("one write", ["FirmwareWrite", "reply:0", "data:8", "ProgressQuery"], 8,
             ["FirmwareWrite", "reply:0", "data:image", "ProgressQuery"]),
            ("its pieces", ["reply:0", "data:4", "data:3", "data:1", "ProgressQuery"], 8,
             ["reply:0", "data:image", "ProgressQuery"]),
            ("a piece short is no image", ["reply:0", "fault:write:3:short:4", "data:4"], 8,
             ["reply:0", "fault:write:3:short:4", "data:4"]),
            ("pieces that stop early", ["data:4", "data:2", "fault:write:5:zero"], 8,
             ["data:4", "data:2", "fault:write:5:zero"]),
        ]
        for why, words, length, want in cases:
            with self.subTest(why):
                self.assertEqual(want, rt.as_scenario_words(words, length))

    def test_replies_seen_are_those_that_hold_their_state(self):
        log = parse_log("""1 cmd 0 20020000120002000000000000000000
2 read 0 len=32 state=7
3 cmd 0 20020000120002000000000000000000
4 fault read 2 short 4
4 read 0 len=4 state=6
5 cmd 0 200200002a0008000400000000008000
6 read 0 len=6 state=0
7 cmd 0 20020000120008000000000000000000
8 fault read 4 zero
""")
        self.assertEqual(rt.Seen(ready=1, write_reply=1, progress=0), rt.seen_in(log))


class Tables(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp()
        os.makedirs(os.path.join(self.root, "tests", "scenarios"))
        os.makedirs(os.path.join(self.root, "tools", "capture"))
        with open(os.path.join(self.root, rt.WORLDS_TABLE), "w") as f:
            f.write("# worlds\ndirective\tmode\tcode\tsim\nname\t-\tname\tyes\nfault\twrite zero\twrite-zero\tyes\n")

    def tearDown(self):
        shutil.rmtree(self.root)

    def capture_table(self, text):
        with open(os.path.join(self.root, rt.CAPTURE_TABLE), "w") as f:
            f.write(text)
        return rt.capturable_codes(self.root)

    def test_each_row_of_the_worlds_table_is_decided(self):
        self.assertEqual({"name": False, "write-zero": True},
                         self.capture_table("directive\tmode\tcapture\tnote\nname\t-\tno\tgiven\n"
                                            "fault\twrite zero\tyes\ta failed write\n"))
        for why, text in (("a row missing", "name\t-\tno\tgiven\n"),
                          ("a row of no directive", "name\t-\tno\t\nfault\twrite zero\tyes\t\nnamed\t-\tno\t\n"),
                          ("neither yes nor no", "name\t-\tmaybe\t\nfault\twrite zero\tyes\t\n")):
            with self.subTest(why), self.assertRaises(rt.RoundTripError):
                self.capture_table(text)


if __name__ == "__main__":
    unittest.main()
