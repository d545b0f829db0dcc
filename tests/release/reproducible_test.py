"""The same source, settings and image give the same exe, whichever folder it is built in: a
second tree, in a folder of another name and depth, builds only the exe, and the two files must
be byte-identical, with neither folder's path inside. Then the image changes in place, and a
rebuild without a new configure embeds the new bytes and gives the version resource the new
digest.
"""
import argparse
import hashlib
import os
import shutil
import sys

import release_support


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--exe", required=True)
    p.add_argument("--image", required=True, help="the image file the first tree embeds")
    p.add_argument("--source", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--generator", default="")
    p.add_argument("--setting", action="append", default=[],
                   help="NAME=VALUE of the first tree's cache, repeated")
    args = p.parse_args()
    settings = dict(s.split("=", 1) for s in args.setting)
    first_tree = os.path.dirname(os.path.abspath(args.exe))
    tree = os.path.join(args.work, "a-second-tree", "in", "another-folder")
    shutil.rmtree(os.path.join(args.work, "a-second-tree"), ignore_errors=True)
    settings["SCANFW_TESTS"] = "OFF"
    os.makedirs(args.work, exist_ok=True)

    # A copy of a real image, at another path, is still the same image; it is this test's to
    # change. The test pattern is made again by the second tree, as the first made its own.
    if settings.get("SCANFW_FIRMWARE_IMAGE"):
        image = os.path.join(args.work, "image-copy.bin")
        shutil.copyfile(args.image, image)
        settings["SCANFW_FIRMWARE_IMAGE"] = image
    else:
        image = os.path.join(tree, "test-image.bin")

    log = os.path.join(args.work, "second-tree")
    rc, _ = release_support.configure(args.source, tree, settings, log + ".configure.log",
                                      generator=args.generator or None)
    if rc != 0:
        print("FAIL: the second tree does not configure (%s.configure.log)" % log)
        return 1
    rc, _ = release_support.build(tree, ["scanfw"], log + ".build.log")
    if rc != 0:
        print("FAIL: the second tree does not build (%s.build.log)" % log)
        return 1

    second = os.path.join(tree, "scanfw.exe")
    with open(args.exe, "rb") as f:
        a = f.read()
    with open(second, "rb") as f:
        b = f.read()
    failures = []
    if a != b:
        offsets = [i for i in range(min(len(a), len(b))) if a[i] != b[i]]
        failures.append("the exes differ: sizes %d and %d, %d bytes differ, the first at 0x%X"
                        % (len(a), len(b), len(offsets), offsets[0] if offsets else min(len(a), len(b))))
    for exe, content in ((args.exe, a), (second, b)):
        for folder in (first_tree, tree, os.path.abspath(args.source)):
            for form in (folder.encode(), folder.encode("utf-16-le")):
                if form in content:
                    failures.append("%s holds the path %s" % (exe, folder))
    print("%s: two trees, byte-identical exes (%d bytes)" % ("FAIL" if a != b else "ok", len(a)))

    # The image changes in place: one byte near the middle, the size unchanged.
    with open(image, "r+b") as f:
        data = bytearray(f.read())
        data[len(data) // 2] ^= 0xFF
        f.seek(0)
        f.write(data)
    rc, _ = release_support.build(tree, ["scanfw"], log + ".rebuild.log")
    if rc != 0:
        failures.append("the rebuild after the image change fails (%s.rebuild.log)" % log)
    else:
        strings, _ = release_support.version_strings(second)
        digest = hashlib.sha256(data).hexdigest()
        ok = digest in strings.get("Comments", "") and release_support.embedded_image(second) == bytes(data)
        if not ok:
            failures.append("after the image changed in place, the rebuilt exe has Comments %r "
                            "and %s embedded image; expected the digest %s"
                            % (strings.get("Comments"), "the new" if release_support.embedded_image(second) ==
                               bytes(data) else "an old", digest))
        print("%s: image changed in place, rebuilt without configure: new digest %s"
              % ("ok" if ok else "FAIL", digest))
    for failure in failures:
        print("    " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
