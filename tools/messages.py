#!/usr/bin/env python3
"""Everything scanfw can print, from one table (resources/messages.tsv), and the user's
documents made from it or held against it.

    messages.py write [--source DIR]   writes the code's bounds and sizes into the documents'
                                       phrases that state them (tools/prose_numbers.py), then
                                       rewrites the parts of docs/messages.md and of the manual
                                       pages that the table makes (between their "begin
                                       messages.tsv" and "end messages.tsv" marks)
    messages.py check [--source DIR]   says which of those numbers or parts is not what the code
                                       and the table make

The docs tests (tests/docs) and the release bundle's test import it: the table with its rules,
the parts it makes, the check of a document against what its platform can print, and the
readers of the texts in the program's source.
"""
import argparse
import dataclasses
import os
import re
import sys
from typing import Dict, List, Optional, Sequence, Tuple

import prose_numbers

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TABLE = os.path.join("resources", "messages.tsv")
PLATFORMS = ("windows", "linux")
PLATFORM_NAMES = {"windows": "Windows", "linux": "Linux"}
COLUMNS = ["key", "stream", "platforms", "english", "chinese", "when", "do", "never", "when_zh",
           "do_zh"]
PLACEHOLDER = re.compile(r"\{([A-Z]+)\}")
# What a document shows where the program prints a line that is empty.
EMPTY_LINE = {"english": "an empty line", "chinese": "一個空行"}


class TableError(Exception):
    pass


@dataclasses.dataclass
class Row:
    key: str
    stream: str
    platforms: Tuple[str, ...]
    english: str
    chinese: str
    when: str
    do: str
    never: str
    when_zh: str
    do_zh: str

    @property
    def catalogue(self) -> Optional[int]:
        return int(self.key) if self.key.isdigit() else None

    def prints_on(self, platform: str) -> bool:
        return platform in self.platforms

    def text(self, language: str) -> str:
        return self.english if language == "english" else self.chinese

    def texts(self, languages: Sequence[str]) -> List[str]:
        """The row's texts in these languages, each once."""
        out = []
        for language in languages:
            if self.text(language) not in out:
                out.append(self.text(language))
        return out


def unescape(cell: str) -> str:
    out, i = [], 0
    while i < len(cell):
        if cell[i] != "\\":
            out.append(cell[i])
            i += 1
            continue
        pair = cell[i:i + 2]
        if pair not in ("\\n", "\\\\"):
            raise ValueError("%r: only \\n and \\\\ are escapes" % cell)
        out.append("\n" if pair == "\\n" else "\\")
        i += 2
    return "".join(out)


def parse(text: str) -> List[Row]:
    """The rows of a table's text; TableError lists every rule a row breaks."""
    problems, rows, header = [], [], None
    for number, line in enumerate(text.split("\n"), 1):
        if not line or line.startswith("#"):
            continue
        cells = line.split("\t")
        if header is None:
            header = cells
            if cells != COLUMNS:
                problems.append("line %d: the columns are %r, not %r" % (number, cells, COLUMNS))
            continue
        where = "line %d (%s)" % (number, cells[0])
        if len(cells) != len(COLUMNS):
            problems.append("%s: %d cells, not %d" % (where, len(cells), len(COLUMNS)))
            continue
        values = dict(zip(COLUMNS, cells))
        try:
            values["english"] = unescape(values["english"])
            values["chinese"] = unescape(values["chinese"])
        except ValueError as e:
            problems.append("%s: %s" % (where, e))
            continue
        values["platforms"] = tuple(values["platforms"].split())
        row = Row(**values)
        problems += ["%s: %s" % (where, p) for p in row_problems(row, rows)]
        rows.append(row)
    if header is None:
        problems.append("no header line")
    if problems:
        raise TableError("\n".join(problems))
    return rows


def row_problems(row: Row, earlier: List[Row]) -> List[str]:
    problems = []
    if any(r.key == row.key for r in earlier):
        problems.append("the key %s is there twice" % row.key)
    if row.stream not in ("stdout", "stderr"):
        problems.append("stream %r is neither stdout nor stderr" % row.stream)
    for p in row.platforms:
        if p not in PLATFORMS:
            problems.append("platform %r is none of %s" % (p, ", ".join(PLATFORMS)))
    for name in ("english", "chinese"):
        if re.search(r"[{}]", PLACEHOLDER.sub("", row.text(name))):
            problems.append("%s: a brace that is no {NAME}" % name)
    if sorted(PLACEHOLDER.findall(row.english)) != sorted(PLACEHOLDER.findall(row.chinese)):
        problems.append("the English and the Chinese text fill in different places")
    if row.platforms and not (row.when and row.do):
        problems.append("printed, but when or do is empty")
    if len(row.platforms) < len(PLATFORMS) and not row.never:
        problems.append("never says nothing, but a platform never prints it")
    if row.prints_on("linux") and not (row.when_zh and row.do_zh):
        problems.append("the Linux program prints it, but when_zh or do_zh is empty")
    return problems


def load(source: str = SOURCE) -> List[Row]:
    with open(os.path.join(source, TABLE), encoding="utf-8") as f:
        return parse(f.read())


# ---- Texts in documents -----------------------------------------------------------------

def shown_lines(text: str) -> List[str]:
    """The lines of a text as a document gives them: without the text's own line end,
    each line without blanks around it (the program's trailing blanks are invisible)."""
    if text.endswith("\n"):
        text = text[:-1]
    return [line.strip() for line in text.split("\n")]


def has_words(text: str) -> bool:
    """A text a document can be searched for: one with letters beyond what is filled in."""
    return re.search(r"[^\W\d_]", PLACEHOLDER.sub("", text)) is not None


def pattern(text: str) -> "re.Pattern":
    """A document holds the text where its lines follow each other (blanks around each line
    left out), whatever a document writes where the program fills something in. A line too
    long for the document's width may be wrapped where it has a blank."""
    parts = []
    for piece in re.split(r"(\{[A-Z]+\})", "\n".join(shown_lines(text))):
        parts.append(r"[^\n]+?" if PLACEHOLDER.fullmatch(piece)
                     else re.escape(piece).replace("\\ ", "[ \n]"))
    return re.compile("".join(parts))


def normal(document: str) -> str:
    document = document.lstrip("\ufeff").replace("\r\n", "\n")
    return "\n".join(line.strip() for line in document.split("\n"))


def document_problems(name: str, document: str, rows: List[Row], platform: str,
                      languages: Sequence[str], streams: Sequence[str] = ("stdout", "stderr")
                      ) -> List[str]:
    """What is wrong with a document for the users of one platform: a text the platform
    prints that it does not give, or one the platform never prints that it explains."""
    flat = normal(document)
    problems = []
    for row in rows:
        for text in row.texts(languages):
            if not has_words(text):
                continue
            found = pattern(text).search(flat) is not None
            if row.prints_on(platform) and row.stream in streams and not found:
                problems.append("%s lacks %r (%s)" % (name, "\n".join(shown_lines(text)), row.key))
            elif not row.prints_on(platform) and found:
                problems.append("%s explains %r (%s), which the %s program never prints"
                                % (name, "\n".join(shown_lines(text)), row.key,
                                   PLATFORM_NAMES[platform]))
    return problems


def repair_commands(guide: str) -> List[List[str]]:
    """The service commands a guide gives the user to type: each block of them (indented sc
    lines one after the other), in the guide's order."""
    blocks, last = [], None
    for number, line in enumerate(guide.replace("\r\n", "\n").split("\n")):
        m = re.fullmatch(r" {4,}(sc .+?)\s*", line)
        if not m:
            continue
        if last != number - 1:
            blocks.append([])
        blocks[-1].append(m.group(1))
        last = number
    return blocks


# ---- The message list (docs/messages.md) ------------------------------------------------

def md_text(text: str, language: str) -> str:
    lines = shown_lines(text)
    if lines == [""]:
        return EMPTY_LINE[language]
    return "<br>".join("`%s`" % PLACEHOLDER.sub(r"\1", line).replace("|", "\\|") for line in lines)


def md_cell(text: str) -> str:
    return text.replace("|", "\\|")


def never_list(rows: List[Row], platform: str) -> List[str]:
    """One item per reason: the texts a platform never prints; a whole stream by its name."""
    by_reason: Dict[str, List[str]] = {}
    silent = [s for s in STREAM_TITLES if not any(r.prints_on(platform) for r in rows
                                                  if r.stream == s)]
    for row in rows:
        if row.prints_on(platform):
            continue
        if row.stream in silent:
            what = "every line on %s" % STREAM_TITLES[row.stream].lower()
        elif row.catalogue is not None:
            what = "message %d, %s" % (row.catalogue, md_text(row.english, "english"))
        else:
            what = md_text(row.english, "english")
        if what not in by_reason.setdefault(row.never, []):
            by_reason[row.never].append(what)
    return ["- %s: %s" % ("; ".join(texts), reason) for reason, texts in by_reason.items()]


def md_table(rows: List[Row]) -> List[str]:
    out = ["| Message | In Chinese (Taiwan) | When | What to do |", "|---|---|---|---|"]
    for row in rows:
        chinese = "the same" if row.chinese == row.english else md_text(row.chinese, "chinese")
        out.append("| %s | %s | %s | %s |" % (md_text(row.english, "english"), chinese,
                                              md_cell(row.when), md_cell(row.do)))
    return out


STREAM_TITLES = {"stdout": "Standard output", "stderr": "Standard error"}
PLATFORM_NOTES = {
    "windows": "The Chinese texts go out as Big5 (code page 950) bytes, where the user's "
               "language is Chinese (Taiwan).",
    "linux": "The Chinese texts are converted to the terminal's character set, where the locale "
             "asks for Chinese (Taiwan) and the terminal can show it ([the console on Linux]"
             "(running.md#on-linux-what-differs-from-windows)).",
}


def list_part(rows: List[Row]) -> str:
    out = []
    for platform in PLATFORMS:
        name = PLATFORM_NAMES[platform]
        out += ["## On %s" % name, "", PLATFORM_NOTES[platform], ""]
        for stream in ("stdout", "stderr"):
            printed = [r for r in rows if r.prints_on(platform) and r.stream == stream]
            if printed:
                out += ["%s:" % STREAM_TITLES[stream], ""] + md_table(printed) + [""]
        out += ["Never printed on %s:" % name, ""] + never_list(rows, platform) + [""]
    return "\n".join(out)


# ---- The manual pages ---------------------------------------------------------------------

def roff(text: str) -> str:
    """Text for a roff text line: a backslash and a minus as themselves, no control line."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\\&" + text if text[:1] in (".", "'") else text


# groff 1.22 breaks a line only at a blank, which Chinese text has none of: a break point
# after each full-width mark keeps a long Chinese paragraph within the page.
CHINESE_BREAK = re.compile(r"([，。；：、）」])(?=.)")


def roff_prose(text: str, language: str) -> List[str]:
    """A paragraph as roff text lines: in English one sentence a line, as roff wants it (a
    line's end is a sentence's end); a sentence that a quoted text holds is not cut."""
    if language != "english":
        return [CHINESE_BREAK.sub(r"\1\\:", roff(text))]
    lines, start, quoted = [], 0, False
    for i, c in enumerate(text):
        if c == '"':
            quoted = not quoted
        elif c == " " and not quoted and text[i - 1] in ".!?" and text[i + 1:i + 2].isupper():
            lines.append(text[start:i])
            start = i + 1
    return [roff(line) for line in lines + [text[start:]]]


def roff_message(line: str) -> str:
    parts = re.split(r"(\{[A-Z]+\})", line)
    body = "".join("\\fI%s\\fB" % p[1:-1] if PLACEHOLDER.fullmatch(p) else roff(p) for p in parts)
    return "\\fB%s\\fP" % body


def roff_text(text: str, language: str) -> List[str]:
    lines = shown_lines(text)
    if lines == [""]:
        return ["\\fI%s\\fP" % EMPTY_LINE[language]]
    return [roff_message(line) for line in lines]


def joined(lines: List[str]) -> List[str]:
    out = []
    for i, line in enumerate(lines):
        if i:
            out.append(".br")
        out.append(line)
    return out


def man_entry(row: Row, language: str) -> List[str]:
    out = [".PP"]
    if language == "english":
        out += joined(roff_text(row.english, "english"))
        body = [row.when, row.do]
    else:
        out += joined(roff_text(row.chinese, "chinese"))
        if row.chinese != row.english:
            english = roff_text(row.english, "english")
            english[0] = "（英文：" + english[0]
            english[-1] += "）"
            out += [".br"] + joined(english)
        body = [row.when_zh, row.do_zh]
    return out + [".RS"] + [line for b in body for line in roff_prose(b, language)] + [".RE"]


def man_part(rows: List[Row], language: str, stream: str) -> str:
    out = []
    for row in rows:
        if row.prints_on("linux") and row.stream == stream:
            out += man_entry(row, language)
    return "\n".join(out) + "\n"


# ---- The generated parts of the documents ------------------------------------------------

# The documents with parts the table makes, each with its language.
DOCUMENTS = [
    (os.path.join("docs", "messages.md"), "english"),
    (os.path.join("resources", "man", "scanfw.1"), "english"),
    (os.path.join("resources", "man", "zh_TW", "scanfw.1"), "chinese"),
]
MARK = re.compile(r"^(?P<open>\S+) (?P<edge>begin|end) messages\.tsv (?P<part>\w+)\b.*$", re.M)


def part_text(rows: List[Row], part: str, language: str) -> str:
    if part == "list":
        return list_part(rows)
    if part in ("stdout", "stderr"):
        return man_part(rows, language, part)
    raise TableError("no part is called %r" % part)


def made(document: str, rows: List[Row], language: str) -> str:
    """The document with each marked part as the table makes it."""
    out, at, begun = [], 0, None
    for m in MARK.finditer(document):
        if m.group("edge") == "begin":
            if begun is not None:
                raise TableError("part %s begins inside part %s" % (m.group("part"), begun))
            out.append(document[at:m.end()] + "\n")
            begun = m.group("part")
            continue
        if begun != m.group("part"):
            raise TableError("part %s ends, but %s was begun" % (m.group("part"), begun))
        content = part_text(rows, begun, language)
        out.append(content + ("" if content.endswith("\n") else "\n"))
        at = m.start()
        begun = None
    if begun is not None:
        raise TableError("part %s never ends" % begun)
    out.append(document[at:])
    return "".join(out)


def parts_of(document: str) -> List[str]:
    return [m.group("part") for m in MARK.finditer(document) if m.group("edge") == "begin"]


def stale_documents(source: str, rows: List[Row]) -> List[str]:
    """What is wrong with the parts of the documents that the table makes."""
    stale = []
    for path, language in DOCUMENTS:
        with open(os.path.join(source, path), encoding="utf-8") as f:
            document = f.read()
        if not parts_of(document):
            stale.append("%s has no part marked for the table" % path)
        elif made(document, rows, language) != document:
            stale.append("%s is not what the table makes: run tools/messages.py write" % path)
    return stale


def write_documents(source: str, rows: List[Row]) -> List[str]:
    written = []
    for path, language in DOCUMENTS:
        full = os.path.join(source, path)
        with open(full, encoding="utf-8") as f:
            document = f.read()
        new = made(document, rows, language)
        if new != document:
            with open(full, "w", encoding="utf-8") as f:
                f.write(new)
            written.append(path)
    return written


# ---- The texts in the program's source ---------------------------------------------------

LITERAL = re.compile(r'"(?:\\.|[^"\\\n])*"|//[^\n]*|/\*.*?\*/', re.S)
CONVERSION = re.compile(rb"%[-+ #0]*\d*(?:\.\d+)?(?:hh|h|ll|l|z|j|t)?[diouxXcsp]")
HOLE = None  # where the program fills something in


def decode_c(literal: str) -> bytes:
    """The bytes of one C string literal (quotes included), escapes as a compiler reads them;
    the source's own characters as UTF-8."""
    out = bytearray()
    body = literal[1:-1]
    simple = {"n": 10, "t": 9, "r": 13, "\\": 92, '"': 34, "'": 39, "a": 7, "?": 63}
    i = 0
    while i < len(body):
        c = body[i]
        if c != "\\":
            out += c.encode("utf-8")
            i += 1
            continue
        e = body[i + 1]
        if e == "x":
            j = i + 2
            while j < len(body) and body[j] in "0123456789abcdefABCDEF":
                j += 1
            out.append(int(body[i + 2:j], 16) & 0xFF)
            i = j
        elif e in "01234567":
            j = i + 1
            while j < min(i + 4, len(body)) and body[j] in "01234567":
                j += 1
            out.append(int(body[i + 1:j], 8) & 0xFF)
            i = j
        else:
            out.append(simple[e])
            i += 2
    return bytes(out)


def blank_comments(code: str) -> str:
    """The code with its comments as blanks, literals kept: positions stay where they were."""
    return LITERAL.sub(lambda m: m.group(0) if m.group(0).startswith('"') else
                       " " * len(m.group(0)), code)


def literals(code: str) -> List[bytes]:
    """Every string literal of the code, adjacent ones joined, comments left out."""
    found, last_end = [], None
    for m in LITERAL.finditer(code):
        if not m.group(0).startswith('"'):
            last_end = None
            continue
        data = decode_c(m.group(0))
        if last_end is not None and code[last_end:m.start()].strip() == "":
            found[-1] += data
        else:
            found.append(data)
        last_end = m.end()
    return found


def sources(folder: str, skip: Sequence[str] = ()) -> List[str]:
    if os.path.isfile(folder):
        return [folder]
    found = []
    for root, dirs, files in os.walk(folder):
        dirs[:] = sorted(d for d in dirs if os.path.join(root, d) not in skip)
        found += [os.path.join(root, f) for f in sorted(files) if f.endswith((".cpp", ".h"))]
    return found


def read(path: str) -> str:
    with open(path, encoding="utf-8") as f:
        return f.read()


def collapse(pieces: List[Optional[bytes]]) -> Tuple[Optional[bytes], ...]:
    """Neighbouring literal pieces joined, neighbouring holes made one, empty pieces gone."""
    out: List[Optional[bytes]] = []
    for p in pieces:
        if p == b"":
            continue
        if out and p is not HOLE and out[-1] is not HOLE:
            out[-1] += p
        elif not (out and p is HOLE and out[-1] is HOLE):
            out.append(p)
    return tuple(out)


def format_pieces(data: bytes) -> List[Optional[bytes]]:
    pieces: List[Optional[bytes]] = []
    at = 0
    for m in CONVERSION.finditer(data):
        pieces += [data[at:m.start()], HOLE]
        at = m.end()
    return pieces + [data[at:]]


def table_pieces(text: str, encoding: str = "utf-8") -> Tuple[Optional[bytes], ...]:
    pieces: List[Optional[bytes]] = []
    for piece in re.split(r"(\{[A-Z]+\})", text):
        pieces.append(HOLE if PLACEHOLDER.fullmatch(piece) else piece.encode(encoding))
    return collapse(pieces)


def product_sources(source: str) -> List[str]:
    """The product's own code that prints on standard output: the core and the Windows
    platform's. The Linux platform's prints are its standard-error lines (problem_lines) and the
    catalogue's messages."""
    src = os.path.join(source, "src")
    return sources(src, skip=[os.path.join(src, "platform", "linux")])


def product_formats(source: str) -> Dict[Tuple[Optional[bytes], ...], str]:
    return print_formats(source, product_sources(source))


def print_formats(source: str, paths: Sequence[str]) -> Dict[Tuple[Optional[bytes], ...], str]:
    """The print formats of the code, as pieces, each with where it is; a format of nothing but
    %s prints texts held elsewhere and is left out."""
    found = {}
    for path in paths:
        code = blank_comments(read(path))
        for m in re.finditer(r'\bprintf\s*\(\s*("(?:\\.|[^"\\])*")', code):
            pieces = collapse(format_pieces(decode_c(m.group(1))))
            if all(p is HOLE or p.strip() == b"" for p in pieces) and \
                    b"%s" in decode_c(m.group(1)):
                continue
            found[pieces] = "%s:%d" % (os.path.relpath(path, source),
                                       code.count("\n", 0, m.start()) + 1)
    return found


def split_top(expression: str, separator: str) -> List[str]:
    """The expression cut at each separator outside brackets and literals."""
    parts, depth, start, i = [], 0, 0, 0
    while i < len(expression):
        c = expression[i]
        if c == '"':
            i = LITERAL.match(expression, i).end()
            continue
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == separator and depth == 0:
            parts.append(expression[start:i])
            start = i + 1
        i += 1
    return parts + [expression[start:]]


def expression_pieces(expression: str) -> Tuple[Optional[bytes], ...]:
    """A text put together with +: literals as they are; a call on a format literal
    (Place("bus %03u", ...)) as that format; anything else is filled in by the program."""
    pieces: List[Optional[bytes]] = []
    for operand in split_top(expression, "+"):
        operand = operand.strip()
        if re.fullmatch(r'(?:"(?:\\.|[^"\\])*"\s*)+', operand):
            pieces += [b"".join(literals(operand))]
            continue
        call = re.fullmatch(r'[\w:]+\s*\(\s*("(?:\\.|[^"\\])*")(?:\s*,.*)?\)', operand, re.S)
        pieces += format_pieces(decode_c(call.group(1))) if call else [HOLE]
    return collapse(pieces)


def closing(code: str, at: int) -> int:
    """The position after the bracket that closes the one at `at`."""
    pairs = {"(": ")", "{": "}", "[": "]"}
    stack, i = [], at
    while i < len(code):
        c = code[i]
        if c == '"':
            i = LITERAL.match(code, i).end()
            continue
        if c in pairs:
            stack.append(pairs[c])
        elif stack and c == stack[-1]:
            stack.pop()
            if not stack:
                return i + 1
        i += 1
    raise ValueError("no closing bracket for the one at %d" % at)


def problem_lines(folder: str) -> Dict[str, Tuple[Tuple[Optional[bytes], ...], ...]]:
    """The Linux program's lines on standard error, from their source: every line a function of
    the folder (and below it) that gives a ProblemLine returns, by the function's name (NAME#2
    for its second return, ...), as (English, Chinese) pieces."""
    found = {}
    for path in sources(folder):
        code = blank_comments(read(path))
        for m in re.finditer(r"\bProblemLine\s+(\w+)\s*\(", code):
            after = closing(code, m.end() - 1)
            body_at = re.match(r"\s*(?:const\s*)?\{", code[after:])
            if not body_at:
                continue  # a declaration
            body = code[after + body_at.end() - 1:closing(code, after + body_at.end() - 1)]
            # A function may give one line for each of its cases: every return is a line.
            returns = list(re.finditer(r"\breturn\s*\{", body))
            if not returns:
                raise ValueError("%s: %s gives no {English, Chinese}" % (path, m.group(1)))
            for number, ret in enumerate(returns, 1):
                name = m.group(1) if number == 1 else "%s#%d" % (m.group(1), number)
                pair = body[ret.end():closing(body, ret.end() - 1) - 1]
                texts = split_top(pair, ",")
                if len(texts) != 2:
                    raise ValueError("%s: %s gives %d texts, not 2" % (path, name, len(texts)))
                found[name] = tuple(expression_pieces(t) for t in texts)
    return found


def show_pieces(pieces: Tuple[Optional[bytes], ...]) -> str:
    return "".join("{...}" if p is HOLE else p.decode("utf-8", "replace") for p in pieces)


def source_problems(source: str, linux_texts: str, rows: List[Row]) -> List[str]:
    """Where the table and the program's source disagree about what is printed outside the
    catalogue: the print formats of the product's code, every piece of the table's other
    standard-output texts, the Linux program's standard-error lines."""
    problems = []
    direct = [r for r in rows if r.stream == "stdout" and r.catalogue is None]
    formats = product_formats(source)
    if len(formats) < 2:
        problems.append("read only %d print formats from %s/src" % (len(formats), source))
    for pieces, where in sorted(formats.items(), key=lambda f: f[1]):
        if not any(table_pieces(r.english) == pieces for r in direct):
            problems.append("%s prints %r, which has no row in the table"
                            % (where, show_pieces(pieces)))
    held = [data for path in product_sources(source) for data in literals(read(path))]
    for row in direct:
        for text, encoding in ((row.english, "ascii"), (row.chinese, "cp950")):
            for piece in table_pieces(text, encoding):
                if piece is not HOLE and not any(piece in data for data in held):
                    problems.append("row %s: %r is nowhere in the product's code"
                                    % (row.key, piece.decode(encoding)))

    lines = problem_lines(linux_texts)
    if not lines:
        problems.append("read no standard-error line from %s" % linux_texts)
    stderr = [r for r in rows if r.stream == "stderr"]
    matched = set()
    for name, (english, chinese) in sorted(lines.items()):
        rows_of = [r for r in stderr if table_pieces(r.english) == english]
        if not rows_of:
            problems.append("%s gives %r, which has no row in the table"
                            % (name, show_pieces(english)))
            continue
        matched.add(rows_of[0].key)
        if table_pieces(rows_of[0].chinese) != chinese:
            problems.append("row %s: its Chinese text is %r, %s gives %r" % (
                rows_of[0].key, rows_of[0].chinese, name, show_pieces(chinese)))
    for row in stderr:
        if row.key not in matched:
            problems.append("row %s: %r is no line of %s" % (row.key, row.english, linux_texts))
    return problems


def message_numbers(source: str) -> Dict[str, int]:
    """The catalogue's numbers by their names in the code (kMsgBusy, ...), from the header that
    declares them."""
    for root, dirs, files in os.walk(os.path.join(source, "src")):
        dirs.sort()
        if "catalogue.h" in files:
            code = blank_comments(read(os.path.join(root, "catalogue.h")))
            return {m.group(1): int(m.group(2))
                    for m in re.finditer(r"\b(kMsg\w+)\s*=\s*(\d+)", code)}
    raise ValueError("no catalogue.h under %s/src" % source)


def printed_by(source: str, paths: Sequence[str], rows: List[Row]) -> Dict[str, str]:
    """The rows that a program built from these sources (files, or folders and all below them)
    can print, each with a place that prints it: a catalogue message its code names, a print
    format or a text it holds, a line on standard error it gives."""
    files = [f for p in paths for f in sources(p)]
    numbers = message_numbers(source)
    found: Dict[str, str] = {}
    held = []
    for path in files:
        code = blank_comments(read(path))
        held += literals(code)
        for m in re.finditer(r"\bkMsg\w+\b", code):
            if m.group(0) in numbers:
                found.setdefault(str(numbers[m.group(0)]), "%s:%d" % (
                    os.path.relpath(path, source), code.count("\n", 0, m.start()) + 1))
    formats = print_formats(source, files)
    lines = {}
    for path in paths:
        lines.update(problem_lines(path))
    for row in rows:
        if row.catalogue is not None:
            continue
        pieces = table_pieces(row.english)
        if row.stream == "stderr":
            given = [name for name, (english, _) in lines.items() if english == pieces]
            if given:
                found[row.key] = given[0]
        elif pieces in formats:
            found[row.key] = formats[pieces]
        elif has_words(row.english) and all(p is HOLE or any(p in d for d in held)
                                            for p in pieces):
            found[row.key] = "a text of its code"
    return found


def platform_problems(source: str, programs: Dict[str, Sequence[str]], rows: List[Row],
                      unprinted: Sequence[str] = ()) -> List[str]:
    """Where a row's platforms and what each platform's program can print disagree; the keys
    in `unprinted` are named by the code but never printed."""
    problems = []
    for platform, paths in programs.items():
        name = PLATFORM_NAMES[platform]
        printed = printed_by(source, paths, rows)
        for row in rows:
            if row.prints_on(platform) and row.key not in printed:
                problems.append("row %s: marked as printed by the %s program, whose source never "
                                "prints it" % (row.key, name))
            elif not row.prints_on(platform) and row.key in printed and \
                    row.key not in unprinted:
                problems.append("row %s: the %s program prints it (%s), but its platforms are %r"
                                % (row.key, name, printed[row.key], " ".join(row.platforms)))
    return problems


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("action", choices=["write", "check"])
    ap.add_argument("--source", default=SOURCE, help="the checkout (default: this one)")
    args = ap.parse_args()
    if args.action == "write":
        # The numbers first: the table is one of the documents they are written into.
        written, left = prose_numbers.write(args.source)
        written += write_documents(args.source, load(args.source))
        for path in dict.fromkeys(written):
            print("messages.py: wrote %s" % path)
        for problem in left:
            print("messages.py: " + problem)
        return 1 if left else 0
    stale = prose_numbers.problems(args.source) + stale_documents(args.source, load(args.source))
    for problem in stale:
        print("messages.py: " + problem)
    return 1 if stale else 0


if __name__ == "__main__":
    sys.exit(main())
