"""The release bundle: its name, its files and their checksums, the guides as Notepad reads them
(UTF-8 with a byte-order mark, CR LF), every message the program can print in the guide of its
language, the same bytes from the same inputs, and the test-pattern rule: refused unless
allowed, and then marked TEST in the name and in both guides.

The messages are taken from the program's own source: the catalogue's texts, and the lines it
prints directly.
"""
import concurrent.futures
import glob
import hashlib
import os
import re
import shutil
import sys
import zipfile

import release_support

FILES = ["scanfw.exe", "README-en.txt", "README-zh-TW.txt", "SHA256SUMS"]
STRING = re.compile(r'"(?:\\.|[^"\\])*"|//[^\n]*|/\*.*?\*/', re.S)


def decode_c(literal):
    """The bytes of one C string literal (quotes included), escapes as a compiler reads them."""
    out = bytearray()
    body = literal[1:-1]
    i = 0
    simple = {"n": 10, "t": 9, "r": 13, "\\": 92, '"': 34, "'": 39, "a": 7}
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


def literals(path):
    """Every string literal of a source file, adjacent ones joined, comments left out."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    found, last_end = [], None
    for m in STRING.finditer(text):
        if not m.group(0).startswith('"'):
            last_end = None
            continue
        data = decode_c(m.group(0))
        if last_end is not None and text[last_end:m.start()].strip() == "":
            found[-1] += data
        else:
            found.append(data)
        last_end = m.end()
    return found


def catalogue(source):
    """(English texts, Chinese texts) of the catalogue, as text, each line without trailing
    blanks; the empty line and the print formats are left out."""
    english, chinese = set(), set()
    for data in literals(os.path.join(source, "src", "messages", "catalogue.cpp")):
        if not data.endswith(b"\n") or len(data) < 2 or b"%" in data:
            continue
        if all(b < 0x80 for b in data):
            english.add(normal(data.decode("ascii")))
        else:
            chinese.add(normal(data.decode("cp950")))
    return english, chinese


def direct_prints(source):
    """The lines the program prints itself, outside the catalogue: their text up to the number
    they carry."""
    found = set()
    for path in glob.glob(os.path.join(source, "src", "**", "*.cpp"), recursive=True):
        if os.sep + "platform" + os.sep in path:
            continue
        with open(path, encoding="utf-8") as f:
            text = f.read()
        for m in re.finditer(r'printf\(\s*("(?:\\.|[^"\\])*")', text):
            line = decode_c(m.group(1)).decode("ascii").split("%", 1)[0]
            if re.search("[A-Za-z]", line):
                found.add(normal(line))
    return found


def normal(text):
    return "\n".join(line.strip() for line in text.strip("\n").split("\n"))


def check_guide(name, data, must_hold, test_image, facts):
    problems = []
    if not data.startswith(b"\xef\xbb\xbf"):
        problems.append("%s has no UTF-8 byte-order mark" % name)
    if re.search(rb"(?<!\r)\n", data) or re.search(rb"\r(?!\n)", data):
        problems.append("%s has line ends other than CR LF" % name)
    try:
        text = data.decode("utf-8-sig")
    except UnicodeDecodeError as e:
        return problems + ["%s is not UTF-8: %s" % (name, e)]
    flat = normal(text.replace("\r\n", "\n"))
    for message in sorted(must_hold):
        if message not in flat:
            problems.append("%s lacks the message %r" % (name, message))
    for fact in facts:
        if fact not in text:
            problems.append("%s does not say %r" % (name, fact))
    if test_image != ("TEST" in text):
        problems.append("%s %s TEST" % (name, "does not say" if test_image else "says"))
    return problems


def check_bundle(zip_path, exe_path, image_path, messages, test_image, version, model):
    problems = []
    with zipfile.ZipFile(zip_path) as z:
        names = z.namelist()
        if names != FILES:
            return ["the bundle holds %r, expected %r" % (names, FILES)]
        files = {n: z.read(n) for n in names}
        stamps = {i.date_time for i in z.infolist()}
    with open(exe_path, "rb") as f:
        if files["scanfw.exe"] != f.read():
            problems.append("the bundle's scanfw.exe is not %s" % exe_path)
    sums = {}
    for line in files["SHA256SUMS"].decode("ascii").splitlines():
        digest, name = line.split("  ", 1)
        sums[name] = digest
    expected = {n: hashlib.sha256(files[n]).hexdigest() for n in FILES if n != "SHA256SUMS"}
    if sums != expected:
        problems.append("SHA256SUMS says %r, the files are %r" % (sums, expected))
    # The earliest time a zip entry can hold, the same for every build.
    if stamps != {(1980, 1, 1, 0, 0, 0)}:
        problems.append("the entries carry %r, not the fixed 1980-01-01 00:00:00" % stamps)
    with open(image_path, "rb") as f:
        image = f.read()
    facts = [version, model, str(len(image)), hashlib.sha256(image).hexdigest()]
    english, chinese, direct = messages
    problems += check_guide("README-en.txt", files["README-en.txt"], english | direct, test_image,
                            facts)
    # Where the user language is not Chinese (Taiwan) the program speaks English: the Chinese
    # guide gives both.
    problems += check_guide("README-zh-TW.txt", files["README-zh-TW.txt"],
                            chinese | english | direct, test_image, facts)
    return problems


def run_tree(args, name, settings, messages):
    tree = os.path.join(args.work, name)
    shutil.rmtree(tree, ignore_errors=True)
    settings = release_support.throwaway_settings(settings, args.toolchain, args.python)
    rc, _ = release_support.configure(args.source, tree, settings, tree + ".configure.log",
                                      generator=args.generator or None)
    if rc != 0:
        return ["configure failed (%s.configure.log)" % tree]
    rc, output = release_support.build(tree, ["release"], tree + ".build.log")
    zips = sorted(glob.glob(os.path.join(tree, "*.zip")))
    test_image = "SCANFW_FIRMWARE_IMAGE" not in settings
    if test_image and settings.get("SCANFW_ALLOW_TEST_IMAGE") != "ON":
        problems = []
        if rc == 0:
            problems.append("the release target built a bundle of the test pattern")
        flat = " ".join(output.split())
        for text in ("TEST IMAGE", "SCANFW_ALLOW_TEST_IMAGE=ON", "SCANFW_FIRMWARE_IMAGE"):
            if text not in flat:
                problems.append("the refusal does not say %r" % text)
        if zips:
            problems.append("a refused release left %r" % zips)
        return problems
    if rc != 0:
        return ["the release target failed (%s.build.log)" % tree]
    model = "%04X_%04X" % (int(settings["SCANFW_TARGET_VENDOR_ID"], 16),
                           int(settings["SCANFW_TARGET_PRODUCT_ID"], 16))
    expected = "scanfw-%s-%s%s.zip" % (args.version, model, "-TEST" if test_image else "")
    if [os.path.basename(z) for z in zips] != [expected]:
        return ["the release target wrote %r, expected %s" % (zips, expected)]
    zip_path = zips[0]
    image = settings.get("SCANFW_FIRMWARE_IMAGE") or os.path.join(tree, "test-image.bin")
    problems = check_bundle(zip_path, os.path.join(tree, "scanfw.exe"), image, messages,
                            test_image, args.version, model.replace("_", ":"))
    # The same inputs again: the same bytes.
    with open(zip_path, "rb") as f:
        first = f.read()
    os.remove(zip_path)
    rc, _ = release_support.build(tree, ["release"], tree + ".rebuild.log")
    if rc != 0 or not os.path.exists(zip_path):
        problems.append("the second release build failed (%s.rebuild.log)" % tree)
    else:
        with open(zip_path, "rb") as f:
            if f.read() != first:
                problems.append("the same inputs gave a bundle with other bytes")
    return problems


def main():
    args = release_support.tree_arguments()
    os.makedirs(args.work, exist_ok=True)

    english, chinese = catalogue(args.source)
    direct = direct_prints(args.source)
    # A parse that found nothing would pass every guide: the catalogue holds 26 messages.
    if len(english) < 20 or len(chinese) < 20 or len(direct) < 2:
        print("FAIL: read only %d English, %d Chinese texts and %d direct lines from the source"
              % (len(english), len(chinese), len(direct)))
        return 1

    # An odd size, nothing like the test pattern.
    image = os.path.join(args.work, "firmware.bin")
    with open(image, "wb") as f:
        f.write(bytes((i * 131 + 7) & 0xFF for i in range(100003)))
    trees = [
        ("model", {"SCANFW_TARGET_VENDOR_ID": "0x04b8", "SCANFW_TARGET_PRODUCT_ID": "142",
                   "SCANFW_FIRMWARE_IMAGE": image}),
        ("test_pattern_allowed", {"SCANFW_TARGET_VENDOR_ID": "1A2B",
                                  "SCANFW_TARGET_PRODUCT_ID": "3C4D",
                                  "SCANFW_ALLOW_TEST_IMAGE": "ON"}),
        ("test_pattern_refused", {}),
    ]
    failed = 0
    with concurrent.futures.ThreadPoolExecutor(len(trees)) as pool:
        results = pool.map(lambda t: (t[0], run_tree(args, t[0], t[1], (english, chinese, direct))),
                           trees)
        for name, problems in results:
            print("%s: %s" % ("FAIL" if problems else "ok", name))
            for problem in problems:
                print("    " + problem)
            failed += bool(problems)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
