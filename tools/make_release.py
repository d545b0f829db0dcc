#!/usr/bin/env python3
"""Writes the release bundle for the scanner's owners: the exe, the owner's guide in English and
in Traditional Chinese, and SHA256SUMS, in a zip that comes out byte for byte the same from the
same inputs (fixed order, time stamps and attributes).

The guides are kept as UTF-8 text with LF line ends in resources/guide; the bundle gets them
with a byte-order mark and CR LF, which is what Notepad on every Windows shows correctly.
"""
import argparse
import hashlib
import os
import re
import sys
import zipfile

# (file in the bundle, guide source); the order is the order in the zip.
GUIDES = [("README-en.txt", "en"), ("README-zh-TW.txt", "zh-TW")]
# 1980-01-01, the earliest time a zip entry can hold: no build's clock gets in.
FIXED_TIME = (1980, 1, 1, 0, 0, 0)


def guide(folder, language, fields, test_image):
    with open(os.path.join(folder, language + ".txt"), encoding="utf-8") as f:
        text = f.read()
    # An empty line after the title, and after the TEST notice when there is one.
    notice = "\n"
    if test_image:
        with open(os.path.join(folder, language + "-test.txt"), encoding="utf-8") as f:
            notice = "\n" + f.read() + "\n"
    text = text.replace("@TEST_NOTICE@\n", notice)
    for key, value in fields.items():
        text = text.replace("@%s@" % key, value)
    leftover = re.search(r"@[A-Z_0-9]+@", text)
    if leftover:
        sys.exit("make_release: unknown field %s in the %s guide" % (leftover.group(0), language))
    return ("\ufeff" + text.replace("\r\n", "\n").replace("\n", "\r\n")).encode("utf-8")


def entry(name):
    info = zipfile.ZipInfo(name, date_time=FIXED_TIME)
    info.create_system = 3  # Unix, whatever machine makes the bundle
    info.external_attr = 0o100644 << 16
    info.compress_type = zipfile.ZIP_DEFLATED
    return info


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--exe", required=True)
    p.add_argument("--image", required=True)
    p.add_argument("--guides", required=True, help="the folder of the guide sources")
    p.add_argument("--version", required=True)
    p.add_argument("--model", required=True, help="VVVV:PPPP")
    p.add_argument("--test-image", action="store_true")
    p.add_argument("--out", required=True)
    args = p.parse_args()

    with open(args.exe, "rb") as f:
        exe = f.read()
    with open(args.image, "rb") as f:
        image = f.read()
    fields = {"VERSION": args.version, "MODEL": args.model, "IMAGE_SIZE": str(len(image)),
              "IMAGE_SHA256": hashlib.sha256(image).hexdigest()}
    files = [("scanfw.exe", exe)]
    files += [(name, guide(args.guides, language, fields, args.test_image))
              for name, language in GUIDES]
    sums = "".join("%s  %s\n" % (hashlib.sha256(data).hexdigest(), name) for name, data in files)
    files.append(("SHA256SUMS", sums.encode("ascii")))

    partial = args.out + ".partial"
    with zipfile.ZipFile(partial, "w") as z:
        for name, data in files:
            z.writestr(entry(name), data, compresslevel=9)
    os.replace(partial, args.out)
    print("scanfw: wrote %s (%s)" % (args.out, ", ".join(name for name, _ in files)))


if __name__ == "__main__":
    main()
