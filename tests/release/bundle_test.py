"""The release bundle: its name, its files and their checksums, the guides as Notepad reads them
(UTF-8 with a byte-order mark, CR LF), in each guide every text the Windows program can print
and none that it never prints, the same bytes from the same inputs, and the test-pattern rule:
refused unless allowed, and then marked TEST in the name and in both guides.

What the program can print is the table of tools/messages.py, which the docs tests hold
against the program's source.
"""
import concurrent.futures
import glob
import hashlib
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import zipfile

import release_support

import messages

FILES = ["scanfw.exe", "README-en.txt", "README-zh-TW.txt", "SHA256SUMS"]
# Where the user language is not Chinese (Taiwan) the program speaks English: the Chinese guide
# gives both.
GUIDE_LANGUAGES = {"README-en.txt": ("english",), "README-zh-TW.txt": ("chinese", "english")}


def check_guide(name, data, rows, test_image, facts):
    problems = []
    if not data.startswith(b"\xef\xbb\xbf"):
        problems.append("%s has no UTF-8 byte-order mark" % name)
    if re.search(rb"(?<!\r)\n", data) or re.search(rb"\r(?!\n)", data):
        problems.append("%s has line ends other than CR LF" % name)
    try:
        text = data.decode("utf-8-sig")
    except UnicodeDecodeError as e:
        return problems + ["%s is not UTF-8: %s" % (name, e)]
    problems += messages.document_problems(name, text, rows, "windows", GUIDE_LANGUAGES[name])
    for fact in facts:
        if fact not in text:
            problems.append("%s does not say %r" % (name, fact))
    if test_image != ("TEST" in text):
        problems.append("%s %s TEST" % (name, "does not say" if test_image else "says"))
    # The title, then one empty line; the TEST notice, when there is one, then another.
    lines = text.split("\r\n")
    blanks = [1]
    if test_image:
        end = 2
        while end < len(lines) and lines[end].startswith("***"):
            end += 1
        blanks.append(end)
    for at in blanks:
        if lines[at] != "" or lines[at + 1] == "":
            problems.append("%s: line %d is not one empty line after %r" % (name, at + 1,
                                                                           lines[at - 1]))
    return problems


def check_bundle(zip_path, exe_path, image_path, rows, test_image, version, model):
    problems = []
    with zipfile.ZipFile(zip_path) as z:
        names = z.namelist()
        if names != FILES:
            return ["the bundle holds %r, expected %r" % (names, FILES)]
        files = {n: z.read(n) for n in names}
        stamps = {i.date_time for i in z.infolist()}
        modes = {(i.create_system, i.external_attr >> 16) for i in z.infolist()}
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
    # Plain files, readable by all and executable by none, whoever unpacks them.
    if modes != {(3, 0o100644)}:
        problems.append("the entries carry (system, mode) %s, not (3, 0o100644)"
                        % sorted((system, oct(mode)) for system, mode in modes))
    with open(image_path, "rb") as f:
        image = f.read()
    facts = [version, model, str(len(image)), hashlib.sha256(image).hexdigest()]
    for name in GUIDE_LANGUAGES:
        problems += check_guide(name, files[name], rows, test_image, facts)
    return problems


def run_tree(args, name, settings, rows):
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
    problems = check_bundle(zip_path, os.path.join(tree, "scanfw.exe"), image, rows,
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


def unknown_field(args):
    """A guide with a field that make_release does not fill is refused, and no bundle is left."""
    work = os.path.join(args.work, "unknown_field")
    shutil.rmtree(work, ignore_errors=True)
    guides = os.path.join(work, "guide")
    shutil.copytree(os.path.join(args.source, "resources", "guide"), guides)
    with open(os.path.join(guides, "en.txt"), "a", encoding="utf-8") as f:
        f.write("@NOT_A_FIELD@\n")
    some = os.path.join(work, "some.bin")
    with open(some, "wb") as f:
        f.write(b"MZ")
    out = os.path.join(work, "bundle.zip")
    res = subprocess.run([args.python, os.path.join(args.source, "tools", "make_release.py"),
                          "--exe", some, "--image", some, "--guides", guides, "--version", "1.0.0",
                          "--model", "1A2B:3C4D", "--out", out],
                         capture_output=True, text=True, timeout=120)
    problems = []
    if res.returncode == 0:
        problems.append("make_release passed a guide with an unknown field")
    if "unknown field @NOT_A_FIELD@ in the en guide" not in res.stderr:
        problems.append("make_release does not name the unknown field: %r" % res.stderr)
    if glob.glob(out + "*"):
        problems.append("a refused bundle left %r" % glob.glob(out + "*"))
    return problems


def cut_short(args):
    """A bundle whose writing fails (here a file-size limit below it, as a full disk) is never
    left under the bundle's name, where the release target would take it as made."""
    work = os.path.join(args.work, "cut_short")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    exe = os.path.join(work, "scanfw.exe")
    with open(exe, "wb") as f:
        f.write(os.urandom(131072))  # 128 KiB that deflate cannot shrink
    out = os.path.join(work, "bundle.zip")

    def limited():
        resource.setrlimit(resource.RLIMIT_FSIZE, (16384, 16384))
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)

    res = subprocess.run([args.python, os.path.join(args.source, "tools", "make_release.py"),
                          "--exe", exe, "--image", exe, "--guides",
                          os.path.join(args.source, "resources", "guide"), "--version", "1.0.0",
                          "--model", "1A2B:3C4D", "--out", out],
                         capture_output=True, text=True, timeout=120, preexec_fn=limited)
    problems = []
    if res.returncode == 0:
        problems.append("make_release passed a bundle it could not write whole")
    if os.path.exists(out):
        problems.append("a bundle cut short is left as %s" % out)
    return problems


def main():
    args = release_support.tree_arguments()
    os.makedirs(args.work, exist_ok=True)

    rows = messages.load(args.source)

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
        results = pool.map(lambda t: (t[0], run_tree(args, t[0], t[1], rows)), trees)
        for name, problems in results:
            print("%s: %s" % ("FAIL" if problems else "ok", name))
            for problem in problems:
                print("    " + problem)
            failed += bool(problems)
    for name, check in (("unknown_field", unknown_field), ("cut_short", cut_short)):
        problems = check(args)
        print("%s: %s" % ("FAIL" if problems else "ok", name))
        for problem in problems:
            print("    " + problem)
        failed += bool(problems)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
