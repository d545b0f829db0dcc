#!/usr/bin/env python3
"""The user's documents against the table of everything the program prints
(resources/messages.tsv, read by tools/messages.py), and the table against the program.

    documents_test.py --source DIR --linux-texts DIR --windows-program PATH:... \
                      --linux-program PATH:... [CASE ...]

--linux-texts is the folder whose sources (and those below it) hold the Linux program's lines
on standard error. --windows-program and --linux-program are the sources each program is built
from, as its build lists them: files, or folders and all below them, relative ones from DIR,
parted by ":".
CASE names a test class (Table, GeneratedParts, Guides, ManPages, Links, Numbers).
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
import prose_numbers

HERE = os.path.dirname(os.path.abspath(__file__))

ARGS = None
GUIDES = {"en": ("english",), "zh-TW": ("chinese", "english")}
# Each page with the languages it gives and the locales it must read clean in: the English one
# in a minimal root shell's C as well as in C.UTF-8, the Chinese one in the locale it is for
# (scripts/install-deps.sh generates it).
MAN_PAGES = {"scanfw.1": (("english",), ("C", "C.UTF-8")),
             os.path.join("zh_TW", "scanfw.1"): (("chinese", "english"), ("zh_TW.UTF-8",))}
# The width the guides are written at, in terminal columns (a Chinese character takes two).
GUIDE_WIDTH = 96
# Named by the code of both programs, but never printed: the configure refuses an empty image.
NAMED_BUT_NEVER_PRINTED = ("8",)


def source_path(*parts):
    return os.path.join(ARGS.source, *parts)


def read(*parts):
    with open(source_path(*parts), encoding="utf-8") as f:
        return f.read()


def columns(line):
    return sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in line)


def installed_locales():
    res = subprocess.run(["locale", "-a"], capture_output=True, text=True, timeout=60)
    return {name.lower().replace("utf-8", "utf8") for name in res.stdout.split()}


def man(page, locale, width, *options):
    """(stdout, stderr) of man-db reading a page of resources/man as `man scanfw` finds it
    installed (a Chinese page under zh_TW), at a fixed width, in the locale."""
    if locale.lower().replace("utf-8", "utf8") not in installed_locales():
        raise AssertionError("the locale %s is not installed: run scripts/install-deps.sh"
                             % locale)
    tree = tempfile.mkdtemp(prefix="scanfw-man-")
    try:
        language = os.path.dirname(page)
        folder = os.path.join(tree, language, "man1")
        os.makedirs(folder)
        shutil.copy(source_path("resources", "man", page), folder)
        env = dict(os.environ, LC_ALL=locale, MANWIDTH=str(width), MANPAGER="cat",
                   PAGER="cat", MANPATH=tree)
        env.pop("MANOPT", None)
        command = ["man", *options] + (["-L", language] if language else [])
        res = subprocess.run(command + ["1", "scanfw"], capture_output=True, env=env, timeout=60)
    finally:
        shutil.rmtree(tree)
    if res.returncode != 0:
        raise AssertionError("man %s in %s failed (%d): %s" % (
            page, locale, res.returncode, res.stderr.decode("utf-8", "replace")))
    return res.stdout.decode("utf-8"), res.stderr.decode("utf-8", "replace")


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

        # A new print, a changed one (in the core and in the Windows platform's folder), a new
        # standard-error line in a file of its own folder, and a line gone.
        core = os.path.join(work, "src", "core")
        edit(os.path.join(core, "run", "entry.cpp"), 'printf("%d\\n"',
             'printf("Update number %d\\n"')
        edit(os.path.join(core, "run", "update_sequence.cpp"), '"Burning firmware... (%d)\\n"',
             '"Burning firmware (%d)\\n"')
        edit(os.path.join(work, "src", "platform", "windows", "service", "wia_control.cpp"),
             '"QueryServiceConfig failed (%d)"', '"QueryServiceConfig refused (%d)"')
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
                         "row progress: 'Burning firmware... (' is nowhere",
                         "prints 'QueryServiceConfig refused ({...})', which has no row"):
            self.assertIn(expected, found)


class GeneratedParts(unittest.TestCase):
    """The message list (docs/messages.md) and the manual pages' message sections are what the
    table makes."""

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
                                document) if path.endswith(".md") else \
                    document.replace("Send FW data error!!", "Send data!!")
                self.assertNotEqual(spoilt, document)
                self.assertEqual(messages.made(spoilt, rows, language), document)

    def test_the_message_lists_cells(self):
        # Each line of message 3 its own code span, both in English and in Chinese, on both
        # platforms' lists; a Chinese text that is the English one said so.
        lists = [path for path, _ in messages.DOCUMENTS if path.endswith(".md")]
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
    """The manual pages as man-db reads them, each in the locales it is read in."""

    def assert_reads_clean(self, name):
        for locale in MAN_PAGES[name][1]:
            with self.subTest(locale=locale):
                _, warnings = man(name, locale, 80, "--warnings")
                self.assertEqual(warnings, "")

    def test_the_english_page_reads_without_a_warning(self):
        self.assert_reads_clean("scanfw.1")

    def test_the_chinese_page_reads_without_a_warning(self):
        # groff 1.22 breaks Chinese text only where the page allows it (\: after punctuation).
        self.assert_reads_clean(os.path.join("zh_TW", "scanfw.1"))

    def test_the_english_page_is_ascii(self):
        # In the C locale groff has no glyph for anything else: it warns and shows a gap.
        text = read("resources", "man", "scanfw.1")
        self.assertEqual([n for n, line in enumerate(text.split("\n"), 1)
                          if not line.isascii()], [])

    def test_each_page_fits_80_columns(self):
        # groff breaks Chinese text only where the page gives it a break point (\:); a line
        # that has none runs past the terminal's width.
        for name, (_, locales) in MAN_PAGES.items():
            with self.subTest(name):
                text, _ = man(name, locales[-1], 80)
                wide = [line for line in text.split("\n") if columns(line) > 80]
                self.assertEqual(wide, [])

    def test_each_page_gives_every_linux_text_and_no_other(self):
        rows = messages.load(ARGS.source)
        for name, (languages, locales) in MAN_PAGES.items():
            for locale in locales:
                with self.subTest(page=name, locale=locale):
                    # Wide, unhyphenated and unjustified, so that no text of the program is cut.
                    text, _ = man(name, locale, 400, "--nh", "--nj")
                    self.assertIn("EXIT STATUS" if languages == ("english",) else "結束狀態",
                                  text)
                    self.assertEqual(messages.document_problems(name, text, rows, "linux",
                                                                languages), [])



# ---- Links between the project's Markdown files -------------------------------------------

FENCE = re.compile(r"^(```|~~~).*?^\1[ \t]*$", re.M | re.S)
CODE_SPAN = re.compile(r"(`+).+?\1", re.S)
LINK = re.compile(r"\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)")
HEADING = re.compile(r"^#{1,6}[ \t]+(.*?)[ \t#]*$", re.M)


def markdown_files(root):
    """The project's Markdown files, relative to its root: build trees and hidden folders left
    out."""
    found = []
    for top, dirs, names in os.walk(root):
        dirs[:] = sorted(d for d in dirs if not d.startswith(".") and d != "build"
                         and not d.startswith("build-"))
        found += [os.path.relpath(os.path.join(top, n), root) for n in sorted(names)
                  if n.endswith(".md")]
    return found


def prose(text):
    """The text without its fenced blocks and code spans, whose brackets are no links."""
    text = FENCE.sub(lambda m: "\n" * m.group(0).count("\n"), text)
    return CODE_SPAN.sub("", text)


def anchor(heading):
    """The anchor a heading gets on the repository's web pages: links as their text, lower
    case, every character but letters, digits, blanks, - and _ dropped, blanks as -."""
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", heading).lower()
    text = "".join(c for c in text if c.isalnum() or c in " -_")
    return text.replace(" ", "-")


def anchors(text):
    seen, found = {}, set()
    for m in HEADING.finditer(FENCE.sub("", text)):
        name = anchor(m.group(1))
        count = seen.get(name, 0)
        seen[name] = count + 1
        found.add(name if count == 0 else "%s-%d" % (name, count))
    return found


def link_problems(root):
    """Every relative link of the Markdown files under root that leads nowhere: a file or
    folder that is not there, or an #anchor that no heading of its Markdown file gives."""
    problems, headings = [], {}
    for name in markdown_files(root):
        with open(os.path.join(root, name), encoding="utf-8") as f:
            text = f.read()
        for m in LINK.finditer(prose(text)):
            target = m.group(1)
            if not target or re.match(r"[a-z][a-z0-9+.-]*:", target, re.I):
                continue
            path, _, fragment = target.partition("#")
            full = os.path.normpath(os.path.join(root, os.path.dirname(name), path)) if path \
                else os.path.join(root, name)
            if not os.path.exists(full):
                problems.append("%s: %s: no such file" % (name, target))
                continue
            if not fragment:
                continue
            if not full.endswith(".md"):
                problems.append("%s: %s: an anchor in a file that is not Markdown"
                                % (name, target))
                continue
            if full not in headings:
                with open(full, encoding="utf-8") as f:
                    headings[full] = anchors(f.read())
            if fragment not in headings[full]:
                problems.append("%s: %s: no heading gives #%s" % (name, target, fragment))
    return problems


class Links(unittest.TestCase):
    """Every relative link and #anchor between the project's Markdown files leads somewhere."""

    def test_every_link_resolves(self):
        self.assertIn("README.md", markdown_files(ARGS.source))
        self.assertEqual(link_problems(ARGS.source), [])

    def test_a_broken_link_or_anchor_is_found(self):
        work = tempfile.mkdtemp(prefix="scanfw-links-")
        self.addCleanup(shutil.rmtree, work)
        os.makedirs(os.path.join(work, "docs"))
        with open(os.path.join(work, "README.md"), "w", encoding="utf-8") as f:
            f.write("# Top\n\n## Running it on Linux\n\n## The `build/` folder, and more\n\n"
                    "## Top\n\n```\n# not a heading\n[not](a-link.md)\n```\n"
                    "[ok](docs/a.md#what-it-says) [ok](#the-build-folder-and-more) [ok](#top-1)"
                    " [ok](https://example.invalid/x.md) `[code](none.md)` [ok](docs)\n")
        with open(os.path.join(work, "docs", "a.md"), "w", encoding="utf-8") as f:
            f.write("# A\n\n## What it says\n\n[up](../README.md#running-it-on-linux) "
                    "[gone](../GONE.md) [moved](../README.md#running-it-on-windows) "
                    "[here](#not-here) [ok](#a) [no](#not-a-heading) "
                    "[file](../LICENSE#x)\n")
        with open(os.path.join(work, "LICENSE"), "w") as f:
            f.write("MIT\n")
        self.assertEqual(sorted(link_problems(work)), sorted([
            "docs/a.md: ../GONE.md: no such file",
            "docs/a.md: ../README.md#running-it-on-windows: no heading gives "
            "#running-it-on-windows",
            "docs/a.md: #not-here: no heading gives #not-here",
            "docs/a.md: #not-a-heading: no heading gives #not-a-heading",
            "docs/a.md: ../LICENSE#x: an anchor in a file that is not Markdown",
        ]))


def clone(work):
    """A copy of the checkout to change, without its build trees."""
    copy = os.path.join(work, "checkout")
    shutil.copytree(ARGS.source, copy, symlinks=True,
                    ignore=lambda folder, names: [n for n in names if n.startswith(".") or (
                        os.path.samefile(folder, ARGS.source) and n == "build")])
    return copy


def edit(path, old, new):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    if old not in text:
        raise AssertionError("%s holds no %r" % (path, old))
    with open(path, "w", encoding="utf-8") as f:
        f.write(text.replace(old, new, 1))


def everything(source):
    """Every document the numbers are looked for in, as one text per path."""
    out = {}
    for path in prose_numbers.documents(source):
        with open(os.path.join(source, path), encoding="utf-8") as f:
            out[path] = f.read()
    return out


def defined(source, constant):
    """The file under src/ that defines the constant."""
    (path, _), = prose_numbers.definitions(source, constant)
    return path


def fill(phrase, value, unit):
    """A phrase of the table as a document gives it for this value (None where a hole cannot
    write it)."""
    shown = [prose_numbers.shown(value, m.group(1), m.group(2), unit)
             for m in prose_numbers.HOLE.finditer(phrase)]
    if None in shown:
        return None
    return prose_numbers.HOLE.sub(lambda m: shown.pop(0), phrase)


class Numbers(unittest.TestCase):
    """The bounds and sizes the documents state are the code's (resources/numbers.tsv)."""

    maxDiff = None  # every place a number differs, not the first few

    def test_every_number_stated_is_the_codes(self):
        self.assertEqual(prose_numbers.problems(ARGS.source), [])
        numbers = prose_numbers.load(ARGS.source)
        known, _ = prose_numbers.values(ARGS.source, numbers)
        self.assertEqual(sorted(known), sorted(n.name for n in numbers))

    def test_a_changed_constant_is_noticed_everywhere_and_written_again(self):
        work = tempfile.mkdtemp(prefix="scanfw-numbers-")
        self.addCleanup(shutil.rmtree, work)
        # (case, the constant, its new value from the old one, the rows that change with it,
        #  how the user's documents write it); each new value one that every form of its
        #  phrases can write
        cases = [
            ("the burn poll's bound", "kProgressPollMs", lambda old: old + 300000, [],
             ["{min} minutes", "{min} 分鐘"]),
            ("the ready wait", "kReadyWaitMs", lambda old: old + 420000, [],
             ["{min} minutes", "{min} 分鐘"]),
            ("the pause after the image, in words", "kSettlePauseMs", lambda old: old + 1000,
             [], ["{s:en} seconds", "{s:zh}秒"]),
            ("the Linux piece, and the image's bound with it", "kImagePieceBytes",
             lambda old: old // 2, ["image-bound"], ["{MiB} MiB"]),
        ]
        for number, (name, constant, change, along, said) in enumerate(cases):
            with self.subTest(name):
                source = clone(os.path.join(work, str(number)))
                numbers = prose_numbers.load(source)
                rows = [constant] + along
                # Where the constants and the documents live is no part of the check: the
                # constant's folder moves, and a document that names it (one with no part the
                # message table makes, whose place messages.py knows).
                _, found = prose_numbers.matches(source, numbers)
                movable = sorted(m.path for m in found if m.number.name in rows and
                                 m.path.endswith(".md") and m.path not in dict(messages.DOCUMENTS))
                if movable:
                    os.renames(os.path.join(source, movable[0]),
                               os.path.join(source, "doc", "moved.md"))
                (path, expression), = prose_numbers.definitions(source, constant)
                folder = os.path.dirname(path)
                moved = os.path.join(source, "src", "moved", os.path.basename(folder))
                os.renames(folder, moved)
                path = os.path.join(moved, os.path.basename(path))
                self.assertEqual(prose_numbers.problems(source), [])
                before, _ = prose_numbers.values(source, numbers)
                _, found = prose_numbers.matches(source, numbers)
                naming = {m.path for m in found if m.number.name in rows
                          and m.phrase.fixed is None}
                if movable:
                    self.assertIn(os.path.join("doc", "moved.md"), naming)
                unit = next(n.unit for n in numbers if n.name == constant)
                users = [p for p in everything(source) if p.startswith("resources")]

                # A text that another row's number makes too ("10 minutes") says nothing.
                others = {fill(t, before[n.name], unit) for t in said for n in numbers
                          if n.unit == unit and n.name not in rows}

                def holding(value):
                    texts = {fill(t, value[constant], unit) for t in said} - others
                    documents = everything(source)
                    return {p for p in users for t in texts if t in documents[p]}

                used = holding(before)
                edit(path, "%s = %s;" % (constant, expression),
                     "%s = %d;" % (constant, change(before[constant])))
                after, _ = prose_numbers.values(source, numbers)
                plain = all({fill(t, value[constant], unit) for t in said} - others
                            for value in (before, after))
                if plain:
                    self.assertTrue(used)
                self.assertEqual([r for r in rows if after[r] == before[r]], [])

                problems = prose_numbers.problems(source)
                self.assertTrue(problems)
                self.assertEqual({p.split(":")[0] for p in problems}, naming, "\n".join(problems))
                self.assertTrue(all("run tools/messages.py write" in p for p in problems),
                                "\n".join(problems))

                written, left = prose_numbers.write(source)
                self.assertEqual(left, [])
                self.assertEqual(set(written), naming)
                messages.write_documents(source, messages.load(source))
                self.assertEqual(prose_numbers.problems(source), [])
                self.assertEqual(messages.stale_documents(source, messages.load(source)), [])
                # The old number stands in none of the phrases now, the new one in all.
                documents = everything(source)
                for m in found:
                    if m.number.name not in rows or m.phrase.fixed is not None:
                        continue
                    for value, present in ((before, False), (after, True)):
                        text = fill(m.phrase.text, value[m.number.name], m.number.unit)
                        self.assertEqual(prose_numbers.phrase_pattern(text).search(
                            documents[m.path]) is not None, present, (m.path, text))
                # The users' documents hold the old number nowhere, by their plain text.
                if plain:
                    self.assertEqual(holding(before), set())
                    self.assertEqual(holding(after), used)

    def test_a_number_stated_in_words_of_no_hole_is_left_to_a_hand(self):
        work = tempfile.mkdtemp(prefix="scanfw-numbers-")
        self.addCleanup(shutil.rmtree, work)
        source = clone(work)
        numbers = prose_numbers.load(source)
        # The busy pause: "asks again every second", and "1000 ms" elsewhere.
        row = next(n for n in numbers if n.name == "kBusyPauseMs")
        fixed = next(p for p in row.phrases if p.fixed is not None)
        (path, expression), = prose_numbers.definitions(source, row.name)
        edit(path, "%s = %s;" % (row.name, expression), "%s = %d;" % (row.name, fixed.fixed * 2))
        found = "\n".join(prose_numbers.problems(source))
        self.assertIn("%r gives kBusyPauseMs (the pause after a busy reply) as %d ms, the code "
                      "%d ms: reword it by hand" % (fixed.text, fixed.fixed, fixed.fixed * 2),
                      found)
        # The phrases with digits are written all the same.
        self.assertIn("gives kBusyPauseMs (the pause after a busy reply) as %d, the code %d ms: "
                      "run tools/messages.py write" % (fixed.fixed, fixed.fixed * 2), found)
        written, left = prose_numbers.write(source)
        self.assertIn("%r states %d ms, the code %d: reword it by hand"
                      % (fixed.text, fixed.fixed, fixed.fixed * 2), "\n".join(left))
        self.assertTrue(written)
        self.assertEqual([p for p in prose_numbers.problems(source) if "by hand" not in p], [])

    def test_a_sentence_reworded_or_a_constant_lost_is_noticed(self):
        work = tempfile.mkdtemp(prefix="scanfw-numbers-")
        self.addCleanup(shutil.rmtree, work)
        source = clone(work)
        edit(os.path.join(source, "resources", "guide", "en.txt"), "(scanfw waits up\nto",
             "(scanfw waits for up\nto")
        edit(defined(source, "kTransferWaitMs"), "kTransferWaitMs =", "kTransferWaitTicks =")
        with open(defined(source, "kProgressPollMs"), "a", encoding="utf-8") as f:
            f.write("const DWORD kServiceStopWaitMs = 30000;\n")
        found = "\n".join(prose_numbers.problems(source))
        for expected in ("no document says '(scanfw waits up to {min} minutes)' any more",
                         "kTransferWaitMs: no definition of it under src/",
                         "kServiceStopWaitMs: defined 2 times"):
            self.assertIn(expected, found)

    def test_broken_rows_are_refused_with_their_line(self):
        good = read(prose_numbers.TABLE)
        row = "kCancelWaitMs\tusb_rules.h\tms\tthe wait for a cancelled Linux transfer's end\n"
        phrase = "\t(`kCancelWaitMs`, {ms})\n"
        self.assertIn(row + phrase, good)
        cases = [
            ("a cell too few", row.replace("\tms\t", "\t"), row, "cells, not 4"),
            ("an unknown unit", row.replace("\tms\t", "\tticks\t"), row, "the unit 'ticks'"),
            ("a name twice", row + phrase + row, row, "there twice"),
            ("a hole of another unit", "\t(`kCancelWaitMs`, {MiB})\n", phrase,
             "{MiB} is no form of ms"),
            ("words of no language", "\tend awaited (a {s:fr} at most)\n", phrase,
             "words 'fr'"),
            ("a brace of no hole", "\t(`kCancelWaitMs`, {ms)\n", phrase, "a brace"),
            ("no hole and no number", "\tend awaited (a second at most)\n", phrase,
             "gives the number it states"),
            ("a hole and a number", "\t(`kCancelWaitMs`, {ms})\t1000\n", phrase,
             "gives no number of its own"),
            ("a number of no digits", "\ta second at most\tone\n", phrase, "no whole number"),
            ("a row without a phrase", row,
             row + phrase + "\tend awaited (a second at most)\t1000\n", "no phrase states it"),
        ]
        prose_numbers.parse(good)
        for name, new, old, expected in cases:
            with self.subTest(name):
                self.assertIn(old, good)
                with self.assertRaises(prose_numbers.TableError) as caught:
                    prose_numbers.parse(good.replace(old, new, 1))
                self.assertIn(expected, str(caught.exception))
                self.assertRegex(str(caught.exception), r"line \d+")

    def test_values_are_read_as_the_compiler_reads_them(self):
        cases = [("600000", 600000), ("1024 * 1024", 1048576), ("5000u", 5000),
                 ("(8 + 3 - 1) / 3", 3), ("kA * 2", 14)]
        for expression, value in cases:
            with self.subTest(expression):
                self.assertEqual(prose_numbers.evaluate(expression, {"kA": 7}), value)
        for expression in ("sizeof(int)", "kB + 1", "1.5", "Pieces(8)"):
            with self.subTest(expression):
                with self.assertRaises(ValueError):
                    prose_numbers.evaluate(expression, {"kA": 7})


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
