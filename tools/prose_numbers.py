"""The bounds and sizes that the documents state, held against the code's constants.

resources/numbers.tsv names each constant, the file that defines it and its unit, and lists the
phrases of the documents that state it, with a hole where the number stands. The constant is
found by its name anywhere under src/, so a file that moves keeps its rows true; the documents
are every *.md of the checkout, the manual pages, the guides and the two tables that documents
are made from (messages.tsv, worlds.tsv).

`tools/messages.py check` says where a document states another number than the code (and what
the table holds wrong), `tools/messages.py write` writes the code's numbers into those phrases;
the docs tests (docs.numbers) import this module.
"""
import ast
import dataclasses
import os
import re
from typing import Dict, List, Optional, Tuple

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TABLE = os.path.join("resources", "numbers.tsv")

# Each unit's forms, as a phrase's hole names them, with the factor from the unit's base.
UNITS = {
    "ms": {"ms": 1, "s": 1000, "min": 60000},
    "bytes": {"bytes": 1, "KiB": 1024, "MiB": 1024 * 1024},
}
WORDS = {
    "en": ["zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten",
           "eleven", "twelve"],
    "zh": ["零", "一", "二", "三", "四", "五", "六", "七", "八", "九", "十"],
}
# The words a hole {FORM:WORDS} writes its number in; a hole without them writes digits.
HOLE = re.compile(r"\{(\w+)(?::(\w+))?\}")
# A number in digits, not the end of a longer one ("15" is no "5").
DIGITS = r"(?<![\d.])\d+(?:\.\d+)?"
# After a full-width mark the manual pages' roff text may hold a break point (\:).
FULL_WIDTH_MARKS = "，。；：、）」（「"


class TableError(Exception):
    pass


@dataclasses.dataclass
class Phrase:
    text: str
    fixed: Optional[int]  # what it states with no hole ("every second"), in the row's unit
    line: int


@dataclasses.dataclass
class Number:
    name: str
    defined_in: str  # a file name, or "= EXPRESSION" over other rows' names
    unit: str
    what: str
    line: int
    phrases: List[Phrase] = dataclasses.field(default_factory=list)


def parse(text: str) -> List[Number]:
    """The rows of the table; TableError lists every rule a row breaks, with its line."""
    numbers: List[Number] = []
    problems = []
    for number, line in enumerate(text.split("\n"), 1):
        if not line.strip() or line.startswith("#"):
            continue
        cells = line.split("\t")
        if cells[0] == "":
            if not numbers:
                problems.append("line %d: a phrase before any constant" % number)
                continue
            phrase = phrase_of(cells[1:], number, numbers[-1], problems)
            if phrase:
                numbers[-1].phrases.append(phrase)
            continue
        if len(cells) != 4:
            problems.append("line %d (%s): %d cells, not 4" % (number, cells[0], len(cells)))
            continue
        name, defined_in, unit, what = cells
        if unit not in UNITS:
            problems.append("line %d (%s): the unit %r is none of %s"
                            % (number, name, unit, ", ".join(UNITS)))
        if any(n.name == name for n in numbers):
            problems.append("line %d (%s): the name is there twice" % (number, name))
        numbers.append(Number(name, defined_in, unit, what, number))
    for n in numbers:
        if not n.phrases:
            problems.append("line %d (%s): no phrase states it" % (n.line, n.name))
    if problems:
        raise TableError("\n".join(problems))
    return numbers


def phrase_of(cells: List[str], number: int, owner: Number, problems: List[str]
              ) -> Optional[Phrase]:
    where = "line %d (%s)" % (number, owner.name)
    if len(cells) not in (1, 2) or not cells[0]:
        problems.append("%s: a phrase line is a tab, the phrase and optionally its number" % where)
        return None
    text, fixed = cells[0], None
    forms = UNITS.get(owner.unit, {})
    for m in HOLE.finditer(text):
        if m.group(1) not in forms:
            problems.append("%s: the hole {%s} is no form of %s (%s)"
                            % (where, m.group(1), owner.unit, ", ".join(forms)))
        if m.group(2) and m.group(2) not in WORDS:
            problems.append("%s: the hole's words %r are none of %s"
                            % (where, m.group(2), ", ".join(WORDS)))
    if re.search(r"[{}]", HOLE.sub("", text)):
        problems.append("%s: a brace that is no {FORM} or {FORM:WORDS}" % where)
    holes = HOLE.findall(text)
    if len(cells) == 2:
        if holes:
            problems.append("%s: a phrase with a hole gives no number of its own" % where)
        try:
            fixed = int(cells[1])
        except ValueError:
            problems.append("%s: %r is no whole number of %s" % (where, cells[1], owner.unit))
    elif not holes:
        problems.append("%s: a phrase without a hole gives the number it states" % where)
    return Phrase(text, fixed, number)


def load(source: str = SOURCE) -> List[Number]:
    with open(os.path.join(source, TABLE), encoding="utf-8") as f:
        return parse(f.read())


# ---- The constants in the code ----------------------------------------------------------

def definition(name: str) -> "re.Pattern":
    return re.compile(r"^[ \t]*(?:static\s+)?(?:const|constexpr)\b[^;=(){}]*?\b%s\s*=\s*([^;]+);"
                      % re.escape(name), re.M)


def evaluate(expression: str, known: Dict[str, int]) -> int:
    """A constant's integer expression: numbers (C's suffixes left out), + - * / ( ) and the
    names of values already known; / is C's, a whole division."""
    code = re.sub(r"\b(0[xX][0-9a-fA-F]+|\d+)[uUlL]+\b", r"\1", expression.strip())

    def value(node: ast.AST) -> int:
        if isinstance(node, ast.Constant) and isinstance(node.value, int):
            return node.value
        if isinstance(node, ast.Name) and node.id in known:
            return known[node.id]
        if isinstance(node, ast.BinOp):
            a, b = value(node.left), value(node.right)
            ops = {ast.Add: lambda: a + b, ast.Sub: lambda: a - b, ast.Mult: lambda: a * b,
                   ast.Div: lambda: a // b, ast.FloorDiv: lambda: a // b}
            if type(node.op) in ops:
                return ops[type(node.op)]()
        raise ValueError("%r is not a whole number the table can read" % expression)

    try:
        tree = ast.parse(code, mode="eval")
    except SyntaxError:
        raise ValueError("%r is not a whole number the table can read" % expression)
    return value(tree.body)


def code_files(source: str) -> List[str]:
    found = []
    for root, dirs, files in os.walk(os.path.join(source, "src")):
        dirs.sort()
        found += [os.path.join(root, f) for f in sorted(files)
                  if f.endswith((".h", ".hpp", ".cpp", ".c"))]
    return found


def definitions(source: str, name: str, texts: Optional[Dict[str, str]] = None
                ) -> List[Tuple[str, str]]:
    """Where under src/ the constant is defined, and as what: (path, expression) each."""
    if texts is None:
        texts = {}
        for path in code_files(source):
            with open(path, encoding="utf-8") as f:
                texts[path] = f.read()
    return [(path, m.group(1)) for path, text in texts.items()
            for m in definition(name).finditer(text)]


def values(source: str, numbers: List[Number]) -> Tuple[Dict[str, int], List[str]]:
    """Each row's value, from the code; and what kept a row from one."""
    texts = {}
    for path in code_files(source):
        with open(path, encoding="utf-8") as f:
            texts[path] = f.read()
    known: Dict[str, int] = {}
    problems = []
    for n in numbers:
        try:
            if n.defined_in.startswith("="):
                known[n.name] = evaluate(n.defined_in[1:], known)
                continue
            found = definitions(source, n.name, texts)
            if not found:
                problems.append("%s: no definition of it under src/" % n.name)
                continue
            if len(found) > 1:
                problems.append("%s: defined %d times (%s)" % (n.name, len(found), ", ".join(
                    os.path.relpath(p, source) for p, _ in found)))
                continue
            path, expression = found[0]
            if os.path.basename(path) != n.defined_in:
                problems.append("%s: defined in %s, where the table says %s"
                                % (n.name, os.path.relpath(path, source), n.defined_in))
            known[n.name] = evaluate(expression, known)
        except ValueError as e:
            problems.append("%s: %s" % (n.name, e))
    return known, problems


# ---- The documents ------------------------------------------------------------------------

SKIPPED_FOLDERS = ("build",)


def documents(source: str) -> List[str]:
    """Every document of the checkout that can state a number, relative to it."""
    found = []
    for root, dirs, files in os.walk(source):
        rel = os.path.relpath(root, source)
        dirs[:] = sorted(d for d in dirs if not d.startswith(".") and
                         not (rel == "." and d in SKIPPED_FOLDERS))
        for f in sorted(files):
            path = os.path.normpath(os.path.join(rel, f))
            parts = path.split(os.sep)
            if f.endswith(".md") or f in ("messages.tsv", "worlds.tsv") or \
                    (parts[:2] == ["resources", "man"] and f.endswith(".1")) or \
                    (parts[:2] == ["resources", "guide"] and f.endswith(".txt")):
                found.append(path)
    return found


def phrase_pattern(phrase: str) -> "re.Pattern":
    """The phrase as it stands in a document: any run of blanks or a line end where it has a
    blank, a roff break point after a full-width mark, each hole a group."""
    parts = []
    for piece in re.split(r"(\{\w+(?::\w+)?\})", phrase):
        hole = HOLE.fullmatch(piece)
        if hole:
            words = hole.group(2)
            if not words:
                parts.append("(%s)" % DIGITS)
            elif words == "en":
                parts.append(r"\b(%s)\b" % "|".join(WORDS[words]))
            else:  # a Chinese number stands between other characters, with no blank
                parts.append("(%s)" % "|".join(WORDS[words]))
            continue
        for c in piece:
            if c.isspace():
                parts.append(r"\s+")
            else:
                parts.append(re.escape(c) + (r"(?:\\:)?" if c in FULL_WIDTH_MARKS else ""))
    text = "".join(parts)
    text = re.sub(r"(\\s\+)+", r"\\s+", text)
    return re.compile(text)


def stated(found: str, form: str, words: Optional[str], unit: str) -> float:
    number = WORDS[words].index(found) if words else float(found)
    return number * UNITS[unit][form]


def shown(value: int, form: str, words: Optional[str], unit: str) -> Optional[str]:
    """The value as a hole of this form writes it; None where the form cannot."""
    factor = UNITS[unit][form]
    if words:
        if value % factor or value // factor >= len(WORDS[words]):
            return None
        return WORDS[words][value // factor]
    if value % factor == 0:
        return str(value // factor)
    text = ("%.3f" % (value / factor)).rstrip("0").rstrip(".")
    return text if abs(float(text) * factor - value) < 0.5 else None


@dataclasses.dataclass
class Match:
    path: str
    line: int
    number: Number
    phrase: Phrase
    spans: List[Tuple[int, int, str, Optional[str], str]]  # start, end, form, words, found
    said: str  # the document's words, on one line


def matches(source: str, numbers: List[Number]) -> Tuple[Dict[str, str], List[Match]]:
    texts, found = {}, []
    for path in documents(source):
        with open(os.path.join(source, path), encoding="utf-8") as f:
            texts[path] = f.read()
    for n in numbers:
        for phrase in n.phrases:
            pattern = phrase_pattern(phrase.text)
            holes = HOLE.findall(phrase.text)
            for path, text in texts.items():
                for m in pattern.finditer(text):
                    spans = [(m.start(i + 1), m.end(i + 1), form, words or None, m.group(i + 1))
                             for i, (form, words) in enumerate(holes)]
                    found.append(Match(path, text.count("\n", 0, m.start()) + 1, n, phrase,
                                       spans, " ".join(m.group(0).split())))
    return texts, found


def problems(source: str = SOURCE) -> List[str]:
    """Every place where a document and the code disagree, and every phrase of the table that
    no document holds any more; empty when they agree."""
    numbers = load(source)
    known, out = values(source, numbers)
    _, found = matches(source, numbers)
    for n in numbers:
        for phrase in n.phrases:
            if not any(m.phrase is phrase for m in found):
                out.append("%s:%d: no document says %r any more: mend the phrase to the "
                           "sentence's new words" % (TABLE, phrase.line, phrase.text))
    holes: Dict[Tuple[str, int], Match] = {}
    for m in sorted(found, key=lambda m: (m.path, m.line)):
        for start, _, _, _, _ in m.spans:
            other = holes.setdefault((m.path, start), m)
            if other.number is not m.number and other.phrase.text != m.phrase.text:
                out.append("%s:%d: the number is %s's (%r) and %s's (%r): lengthen a phrase"
                           % (m.path, m.line, other.number.name, other.phrase.text,
                              m.number.name, m.phrase.text))
        if m.number.name not in known:
            continue
        value = known[m.number.name]
        if m.phrase.fixed is not None:
            if m.phrase.fixed != value:
                out.append("%s:%d: %r gives %s (%s) as %d %s, the code %d %s: reword it by hand"
                           % (m.path, m.line, m.said, m.number.name, m.number.what,
                              m.phrase.fixed, m.number.unit, value, m.number.unit))
            continue
        wrong = [text for _, _, form, words, text in m.spans
                 if stated(text, form, words, m.number.unit) != value]
        if wrong:
            out.append("%s:%d: %r gives %s (%s) as %s, the code %d %s: run tools/messages.py "
                       "write" % (m.path, m.line, m.said, m.number.name, m.number.what,
                                  " and ".join(wrong), value, m.number.unit))
    return out


def write(source: str = SOURCE) -> Tuple[List[str], List[str]]:
    """The documents written with the code's numbers in their phrases: the paths written, and
    what could not be written (a phrase that states its number in words it has no hole for, or
    a value its form cannot show)."""
    numbers = load(source)
    known, left = values(source, numbers)
    texts, found = matches(source, numbers)
    edits: Dict[str, Dict[int, Tuple[int, str]]] = {}
    for m in found:
        value = known.get(m.number.name)
        if value is None:
            continue
        if m.phrase.fixed is not None:
            if m.phrase.fixed != value:
                left.append("%s:%d: %r states %d %s, the code %d: reword it by hand"
                            % (m.path, m.line, m.phrase.text, m.phrase.fixed, m.number.unit,
                               value))
            continue
        for start, end, form, words, text in m.spans:
            new = shown(value, form, words, m.number.unit)
            if new is None:
                left.append("%s:%d: %d %s cannot be written as {%s%s}: reword it by hand"
                            % (m.path, m.line, value, m.number.unit, form,
                               ":" + words if words else ""))
            elif new != text:
                edits.setdefault(m.path, {})[start] = (end, new)
    written = []
    for path, spans in sorted(edits.items()):
        text = texts[path]
        for start in sorted(spans, reverse=True):
            end, new = spans[start]
            text = text[:start] + new + text[end:]
        with open(os.path.join(source, path), "w", encoding="utf-8") as f:
            f.write(text)
        written.append(path)
    return written, left

