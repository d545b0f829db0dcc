#!/usr/bin/env python3
"""The user's documents against the table of everything the program prints
(resources/messages.tsv, read by tools/messages.py), and the table against the program.

    documents_test.py --source DIR --linux-texts DIR [CASE ...]

--linux-texts is the folder whose sources (and those below it) hold the Linux program's lines
on standard error. CASE names a test class (Table, GeneratedParts, Guides, ManPages, Links).
The catalogue's own texts are held against the table by the unit tests
(MessageTable.*), which print them through the program itself.
"""
import argparse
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
# Each page with the languages it gives and the locales it must read clean in: the English one
# in a minimal root shell's C as well as in C.UTF-8, the Chinese one in the locale it is for
# (scripts/install-deps.sh generates it).
MAN_PAGES = {"scanfw.1": (("english",), ("C", "C.UTF-8")),
             os.path.join("zh_TW", "scanfw.1"): (("chinese", "english"), ("zh_TW.UTF-8",))}
# The width the guides are written at, in terminal columns (a Chinese character takes two).
GUIDE_WIDTH = 96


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


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    ap.add_argument("--linux-texts", required=True)
    ARGS, rest = ap.parse_known_args()
    ARGS.source = os.path.abspath(ARGS.source)
    ARGS.linux_texts = os.path.abspath(ARGS.linux_texts)
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
