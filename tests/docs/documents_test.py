#!/usr/bin/env python3
"""The user's documents against the table of everything the program prints
(resources/messages.tsv, read by tools/messages.py), and the table against the program.

    documents_test.py --source DIR --linux-texts DIR --windows-program PATH:... \
                      --linux-program PATH:... [CASE ...]

--linux-texts is the folder whose sources (and those below it) hold the Linux program's lines
on standard error. --windows-program and --linux-program are the sources each program is built
from, as its build lists them: files, or folders and all below them, relative ones from DIR,
parted by ":".
CASE names a test class (Table, GeneratedParts, Guides, ManPages).
The catalogue's own texts are held against the table by the unit tests
(MessageTable.*), which print them through the program itself.
"""
import argparse
import dataclasses
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unicodedata
import unittest

import messages

HERE = os.path.dirname(os.path.abspath(__file__))

ARGS = None
GUIDES = {"en": ("english",), "zh-TW": ("chinese", "english")}
MAN_PAGES = {"scanfw.1": ("english",), os.path.join("zh_TW", "scanfw.1"): ("chinese", "english")}
# The width the guides are written at, in terminal columns (a Chinese character takes two).
GUIDE_WIDTH = 96
# groff 1.22 cannot break or spread Chinese text; lintian lets these two pass for Chinese pages.
CHINESE_GROFF_WARNINGS = ("can't break line", "cannot adjust line")
# Named by the code of both programs, but never printed: the configure refuses an empty image.
NAMED_BUT_NEVER_PRINTED = ("8",)


def source_path(*parts):
    return os.path.join(ARGS.source, *parts)


def read(*parts):
    with open(source_path(*parts), encoding="utf-8") as f:
        return f.read()


def columns(line):
    return sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in line)


def man(page, width, *options):
    """(stdout, stderr) of man-db reading a page of resources/man as `man scanfw` finds it
    installed (a Chinese page under zh_TW), at a fixed width, in a UTF-8 locale."""
    tree = tempfile.mkdtemp(prefix="scanfw-man-")
    try:
        language = os.path.dirname(page)
        folder = os.path.join(tree, language, "man1")
        os.makedirs(folder)
        shutil.copy(source_path("resources", "man", page), folder)
        env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH=str(width), MANPAGER="cat",
                   PAGER="cat", MANPATH=tree)
        env.pop("MANOPT", None)
        command = ["man", *options] + (["-L", language] if language else [])
        res = subprocess.run(command + ["1", "scanfw"], capture_output=True, env=env, timeout=60)
    finally:
        shutil.rmtree(tree)
    if res.returncode != 0:
        raise AssertionError("man %s failed (%d): %s" % (page, res.returncode,
                                                          res.stderr.decode("utf-8", "replace")))
    return res.stdout.decode("utf-8"), res.stderr.decode("utf-8")


class Table(unittest.TestCase):
    """The table's own rules, and the texts outside the catalogue against the program's source."""

    def test_the_table_keeps_its_rules(self):
        rows = messages.load(ARGS.source)
        keys = [r.key for r in rows]
        self.assertEqual([k for k in keys if k.isdigit()], [str(n) for n in range(len(
            [k for k in keys if k.isdigit()]))], "catalogue rows out of order or missing")
        for platform in messages.PLATFORMS:
            self.assertTrue(any(r.prints_on(platform) for r in rows), platform)

    def test_broken_rows_are_refused_with_their_line(self):
        good = read(messages.TABLE)
        row2 = next(line for line in good.split("\n") if line.startswith("2\t"))
        cells = row2.split("\t")

        def with_cells(**changes):
            changed = list(cells)
            for column, value in changes.items():
                changed[messages.COLUMNS.index(column)] = value
            return good.replace(row2, "\t".join(changed))

        cases = [
            ("a cell too few", good.replace(row2, "\t".join(cells[:-1])), "cells, not"),
            ("a key twice", good + row2 + "\n", "there twice"),
            ("an unknown stream", with_cells(stream="stdlog"), "neither stdout nor stderr"),
            ("an unknown platform", with_cells(platforms="windows macos"), "'macos'"),
            ("no when", with_cells(when=""), "when or do is empty"),
            ("a platform missing, no reason", with_cells(platforms="windows"), "never says"),
            ("Linux, no Chinese when", with_cells(when_zh=""), "when_zh or do_zh"),
            ("Linux, no Chinese do", with_cells(do_zh=""), "when_zh or do_zh"),
            ("a placeholder in one language", with_cells(english="Device {N} found!!\\n"),
             "fill in different places"),
            ("a brace of no placeholder", with_cells(english="Device {found!!\\n",
                                                     chinese="設備{發現!!\\n"), "a brace"),
            ("an unknown escape", with_cells(english="Device\\tfound!!\\n"), "escapes"),
        ]
        messages.parse(good)
        for name, text, expected in cases:
            with self.subTest(name):
                with self.assertRaises(messages.TableError) as caught:
                    messages.parse(text)
                self.assertIn(expected, str(caught.exception))
                self.assertRegex(str(caught.exception), r"line \d+")

    def test_texts_outside_the_catalogue_are_the_programs(self):
        rows = messages.load(ARGS.source)
        self.assertEqual(messages.source_problems(ARGS.source, ARGS.linux_texts, rows), [])
        self.assertGreaterEqual(len(messages.problem_lines(ARGS.linux_texts)), 6)

    def test_each_platform_is_what_its_program_can_print(self):
        rows = messages.load(ARGS.source)
        programs = {"windows": ARGS.windows_program, "linux": ARGS.linux_program}
        self.assertEqual(messages.platform_problems(ARGS.source, programs, rows,
                                                    NAMED_BUT_NEVER_PRINTED), [])

        # A platform gained or lost, in a message, a direct text and a line on standard error.
        def with_platforms(key, platforms):
            return [dataclasses.replace(r, platforms=platforms) if r.key == key else r
                    for r in rows]

        cases = [
            ("1", ("windows", "linux"), "row 1: marked as printed by the Linux program, whose"),
            ("22", ("windows", "linux"), "row 22: marked as printed by the Linux program"),
            ("give-back", ("windows", "linux"), "row give-back: marked as printed by the Linux"),
            ("busy", ("windows", "linux"), "row busy: marked as printed by the Windows"),
            ("23", ("windows",), "row 23: the Linux program prints it (src/platform/linux/"),
            ("progress", ("linux",), "row progress: the Windows program prints it (src/"),
            ("query-config", (), "row query-config: the Windows program prints it"),
            ("permission", (), "row permission: the Linux program prints it"),
            ("18", ("windows",), "row 18: marked as printed by the Windows program"),
        ]
        for key, platforms, expected in cases:
            with self.subTest(key):
                found = messages.platform_problems(ARGS.source, programs,
                                                   with_platforms(key, platforms),
                                                   NAMED_BUT_NEVER_PRINTED)
                self.assertEqual(len(found), 1, found)
                self.assertIn(expected, found[0])

    def test_a_text_gained_or_lost_by_the_program_is_noticed(self):
        rows = messages.load(ARGS.source)
        work = tempfile.mkdtemp(prefix="scanfw-docs-")
        self.addCleanup(shutil.rmtree, work)
        shutil.copytree(source_path("src"), os.path.join(work, "src"))
        texts = os.path.join(work, "src", "platform", "linux")

        def edit(path, old, new):
            with open(path, encoding="utf-8") as f:
                code = f.read()
            self.assertIn(old, code)
            with open(path, "w", encoding="utf-8") as f:
                f.write(code.replace(old, new, 1))

        # A new print, a changed one, a new standard-error line in a file of its own folder,
        # and a line gone.
        edit(os.path.join(work, "src", "run", "entry.cpp"), 'printf("%d\\n"',
             'printf("Update number %d\\n"')
        edit(os.path.join(work, "src", "run", "update_sequence.cpp"), '"Burning firmware... (%d)\\n"',
             '"Burning firmware (%d)\\n"')
        os.makedirs(os.path.join(texts, "lines"))
        with open(os.path.join(texts, "lines", "more.cpp"), "w", encoding="utf-8") as f:
            f.write('// {"not", "this"}\nProblemLine GoneLine(const std::string& error) {\n'
                    '  return {"scanfw: the scanner went away: " + error,\n'
                    '          std::string("scanfw：掃描器不見了：") + error};\n}\n')
        edit(os.path.join(texts, "stderr_lines.cpp"), "ProblemLine NoInterfaceLine() {",
             "ProblemLine NoLongerALine() {\n  return {std::string(), std::string()};\n}\n"
             "ProblemLine UnusedLine() {")
        edit(os.path.join(texts, "stderr_lines.cpp"),
             '"scanfw: the scanner has no interface with a bulk OUT and a bulk IN endpoint"',
             '"scanfw: no interface"')
        found = "\n".join(messages.source_problems(work, texts, rows))
        for expected in ("prints 'Update number {...}\\n', which has no row",
                         "prints 'Burning firmware ({...})\\n', which has no row",
                         "GoneLine gives 'scanfw: the scanner went away: {...}', which has no row",
                         "UnusedLine gives 'scanfw: no interface', which has no row",
                         "row no-interface:",
                         "row progress: 'Burning firmware... (' is nowhere"):
            self.assertIn(expected, found)


class GeneratedParts(unittest.TestCase):
    """The README's list and the manual pages' message sections are what the table makes."""

    def test_every_part_is_up_to_date(self):
        rows = messages.load(ARGS.source)
        self.assertEqual(messages.stale_documents(ARGS.source, rows), [])
        for path, _ in messages.DOCUMENTS:
            self.assertTrue(messages.parts_of(read(path)), path)

    def test_a_stale_part_is_noticed_and_written_again(self):
        rows = messages.load(ARGS.source)
        for path, language in messages.DOCUMENTS:
            with self.subTest(path):
                document = read(path)
                spoilt = re.sub(r"(?<=\|) `Send FW data error!!` (?=\|)", " `Send data!!` ",
                                document) if path == "README.md" else \
                    document.replace("Send FW data error!!", "Send data!!")
                self.assertNotEqual(spoilt, document)
                self.assertEqual(messages.made(spoilt, rows, language), document)


    def test_the_message_lists_cells(self):
        # Each line of message 3 its own code span, both in English and in Chinese, on both
        # platforms' lists; a Chinese text that is the English one said so.
        lists = [path for path, _ in messages.DOCUMENTS if "readme" in messages.parts_of(read(path))]
        self.assertTrue(lists)
        for path in lists:
            with self.subTest(path):
                document = read(path)
                self.assertEqual(document.count(
                    "\n| `Device not found!!`<br>`End program...` | `設備未找到!!`<br>`結束 程序...` |"),
                    len(messages.PLATFORMS))
                self.assertEqual(document.count("\n| `Checking firmware...` | the same |"),
                                 len(messages.PLATFORMS))
            # A stream a platform never prints on gets no table, not an empty one.
            self.assertNotRegex(document, r"\|---\|---\|---\|---\|\n(?!\| )")
        # A | of a text or of a column is the cell's own, not the table's.
        row = messages.Row("x", "stdout", ("windows",), "a | b\n", "a | b\n", "when | not",
                           "do | this", "", "", "")
        self.assertEqual(messages.md_table([row])[2],
                         "| `a \\| b` | the same | when \\| not | do \\| this |")

    def test_the_chinese_page_says_which_text_is_english(self):
        # Each Linux text whose Chinese differs is followed by its English one in （英文：...）.
        rows = messages.load(ARGS.source)
        page = read("resources", "man", "zh_TW", "scanfw.1")
        differing = [r for r in rows if r.prints_on("linux") and r.chinese != r.english]
        self.assertTrue(differing)
        for row in differing:
            with self.subTest(row.key):
                english = messages.roff_text(row.english, "english")
                self.assertIn("\n.br\n（英文：%s" % english[0], page)

    def test_a_stale_document_is_named(self):
        # A part changed by hand, by as little as a letter, is named with the command that mends
        # it.
        rows = messages.load(ARGS.source)
        work = tempfile.mkdtemp(prefix="scanfw-docs-")
        self.addCleanup(shutil.rmtree, work)
        for path, _ in messages.DOCUMENTS:
            os.makedirs(os.path.dirname(os.path.join(work, path)), exist_ok=True)
            shutil.copy(source_path(path), os.path.join(work, path))
        self.assertEqual(messages.stale_documents(work, rows), [])
        for path, _ in messages.DOCUMENTS:
            with self.subTest(path):
                document = read(path)
                spoilt = document.replace("Send FW data error!!", "Send FW DATA error!!")
                self.assertNotEqual(spoilt, document)
                with open(os.path.join(work, path), "w", encoding="utf-8") as f:
                    f.write(spoilt)
                self.assertEqual(messages.stale_documents(work, rows), [
                    "%s is not what the table makes: run tools/messages.py write" % path])
                shutil.copy(source_path(path), os.path.join(work, path))

    def test_every_minus_of_the_manual_pages_parts_is_a_minus(self):
        # A roff "-" is a hyphen, which a terminal may show as another character: an option
        # (-b) or a message typed from the page must be "\-".
        pages = [(path, language) for path, language in messages.DOCUMENTS if path.endswith(".1")]
        self.assertEqual(len(pages), 2)
        for path, _ in pages:
            with self.subTest(path):
                document = read(path)
                marks = list(messages.MARK.finditer(document))
                parts = [document[begin.end():end.start()]
                         for begin, end in zip(marks[::2], marks[1::2])]
                self.assertEqual(len(parts), 2)
                for part in parts:
                    self.assertEqual(re.findall(r"[^\n]*(?<!\\)-[^\n]*", part), [])
                self.assertIn("\\-b N", parts[0])
                self.assertIn("\\-", parts[0].split("\n.PP\n")[2])  # message 0, its text


class Guides(unittest.TestCase):
    """The release guides' sources: what the Windows program prints and nothing else, in one
    layout, at one width; the repair commands the Wine service test runs."""

    def test_each_guide_gives_every_windows_text_and_no_other(self):
        rows = messages.load(ARGS.source)
        for language, languages in GUIDES.items():
            with self.subTest(language):
                text = read("resources", "guide", language + ".txt")
                self.assertEqual(
                    messages.document_problems(language, text, rows, "windows", languages), [])

    def test_a_guide_that_drifts_from_the_table_fails(self):
        rows = messages.load(ARGS.source)
        guide = read("resources", "guide", "en.txt")
        cases = [
            ("explains a message never printed",
             guide + "\nPlease reboot Scanner...\n    Switch it off.\n",
             "explains 'Please reboot Scanner...' (18)"),
            ("explains a Linux line", guide + "\nscanfw: the scanner's interface cannot be "
             "claimed: LIBUSB_ERROR_IO\n", "(claim-failed), which the Windows program never"),
            ("lacks a message", guide.replace("Send FW data error!!\n", ""),
             "lacks 'Send FW data error!!' (16)"),
            ("lacks a line of a message", guide.replace("End program...\n", ""),
             "lacks 'Device not found!!\\nEnd program...' (3)"),
            ("lacks the progress line", guide.replace("Burning firmware... (", "Burning ("),
             "lacks 'Burning firmware... ({N})' (progress)"),
        ]
        for name, text, expected in cases:
            with self.subTest(name):
                found = messages.document_problems("en", text, rows, "windows", ("english",))
                self.assertIn(expected, "\n".join(found))

    def test_lines_stay_within_the_width(self):
        for language in GUIDES:
            for name in (language, language + "-test"):
                for number, line in enumerate(read("resources", "guide", name + ".txt")
                                              .split("\n"), 1):
                    self.assertLessEqual(columns(line), GUIDE_WIDTH, "%s.txt:%d" % (name, number))

    def test_the_english_blocks_of_the_chinese_guide_have_one_layout(self):
        # （英文：first line, the others under it, the bracket closing the last.
        lines = read("resources", "guide", "zh-TW.txt").split("\n")
        blocks = 0
        for number, line in enumerate(lines):
            if "英文：" not in line or not line.startswith("（"):
                continue
            blocks += 1
            self.assertNotEqual(line, "（英文：", "zh-TW.txt:%d" % (number + 1))
            end = number
            while not lines[end].endswith("）"):
                end += 1
                self.assertTrue(lines[end].startswith(" " * 8) and lines[end][8] != " ",
                                "zh-TW.txt:%d" % (end + 1))
        self.assertGreater(blocks, 15)

    def test_both_guides_give_the_same_repair_commands(self):
        commands = {language: messages.repair_commands(read("resources", "guide",
                                                            language + ".txt"))
                    for language in GUIDES}
        self.assertEqual(commands["en"], commands["zh-TW"])
        # After Ctrl+C the service is set to start but stopped; after a killed run, disabled.
        self.assertIn(["sc start stisvc"], commands["en"])
        self.assertIn(["sc config stisvc start= auto", "sc start stisvc"], commands["en"])


class ManPages(unittest.TestCase):
    """The manual pages as man-db reads them."""

    def test_the_english_page_reads_without_a_warning(self):
        _, warnings = man("scanfw.1", 80, "--warnings")
        self.assertEqual(warnings, "")

    def test_the_chinese_page_gives_only_groffs_chinese_warnings(self):
        _, warnings = man(os.path.join("zh_TW", "scanfw.1"), 80, "--warnings")
        others = [w for w in warnings.splitlines()
                  if not any(w.endswith(": " + known) for known in CHINESE_GROFF_WARNINGS)]
        self.assertEqual(others, [])

    def test_each_page_fits_80_columns(self):
        # groff breaks Chinese text only where the page gives it a break point (\:); a line
        # that has none runs past the terminal's width.
        for name in MAN_PAGES:
            with self.subTest(name):
                text, _ = man(name, 80)
                wide = [line for line in text.split("\n") if columns(line) > 80]
                self.assertEqual(wide, [])

    def test_each_page_gives_every_linux_text_and_no_other(self):
        rows = messages.load(ARGS.source)
        for name, languages in MAN_PAGES.items():
            with self.subTest(name):
                # Wide, unhyphenated and unjustified, so that no text of the program is cut.
                text, _ = man(name, 400, "--nh", "--nj")
                self.assertIn("EXIT STATUS" if languages == ("english",) else "結束狀態", text)
                self.assertEqual(messages.document_problems(name, text, rows, "linux",
                                                            languages), [])


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    ap.add_argument("--linux-texts", required=True)
    ap.add_argument("--windows-program", required=True)
    ap.add_argument("--linux-program", required=True)
    ARGS, rest = ap.parse_known_args()
    ARGS.source = os.path.abspath(ARGS.source)
    ARGS.linux_texts = os.path.abspath(ARGS.linux_texts)
    for name in ("windows_program", "linux_program"):
        setattr(ARGS, name, [os.path.join(ARGS.source, p) for p in getattr(ARGS, name).split(":")])
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
