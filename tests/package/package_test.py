#!/usr/bin/env python3
"""What a Linux user installs: the install tree, the udev rule and the .deb, read back as files.

    package_test.py --build TREE --source DIR --work DIR --vendor-id ID --product-id ID
                    --version V [--test-image] [CASE ...]

Nothing is installed on this machine: the install goes to a DESTDIR under --work and the package
is read with dpkg-deb. The ids are given as the build was given them; the test works out their
sysfs form on its own. CASE names a test class (InstallTree, DebPackage, RealImageBuild,
Reproducible, Hardening).

Debian's own tools are the judges where they exist: lintian for the package as a whole,
dpkg-parsechangelog for the changelog, hardening-check for the program, git for the date.
"""
import argparse
import concurrent.futures
import email.utils
import gzip
import hashlib
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest

ARGS = None
RULE_NAME = "70-scanfw.rules"
# Each manual page as installed under the manual's folder, with its source in resources/man.
MAN_PAGES = {"man1/scanfw.1.gz": "scanfw.1", "zh_TW/man1/scanfw.1.gz": "zh_TW/scanfw.1"}

# Lintian tags a package of ours may still raise, each with its reason; every other error or
# warning fails the test. Drop a tag here once its cause is gone.
TOLERATED_LINTIAN_TAGS = set()

# What a vendor gives a real-image build for its package (RealImageBuild).
VENDOR = {
    "SCANFW_PACKAGE_MAINTAINER": "Example Vendor Firmware Team <firmware@vendor.example>",
    "SCANFW_PACKAGE_HOMEPAGE": "https://vendor.example/scanner/firmware",
    "SCANFW_IMAGE_COPYRIGHT": "2019-2024 Example Vendor Ltd.",
}
IMAGE_TERMS = "You may pass this image on unchanged.\n\nAny other use needs our written leave.\n"
# The zlib version text, as a firmware image may happen to hold it: lintian takes it for a
# statically linked zlib.
ZLIB_VERSION_TEXT = b"deflate 1.2.13 Copyright 1995-2022 Jean-loup Gailly and Mark Adler"


def sysfs_id(raw):
    return f"{int(raw, 16):04x}"


def rule_line(vendor, product):
    return (f'SUBSYSTEM=="usb", ENV{{DEVTYPE}}=="usb_device", ATTR{{idVendor}}=="{vendor}", '
            f'ATTR{{idProduct}}=="{product}", TAG+="uaccess"')


def rule_lines(text):
    """The rule's statements: what udev reads, comments and blank lines left out."""
    return [line for line in text.splitlines() if line.strip() and not line.startswith("#")]


def run(cmd, env=None, cwd=None):
    res = subprocess.run(cmd, capture_output=True, text=True, env=env, cwd=cwd)
    if res.returncode != 0:
        raise AssertionError(f"{' '.join(cmd)} failed ({res.returncode}):\n{res.stdout}{res.stderr}")
    return res.stdout


def fresh_dir(name):
    path = os.path.join(ARGS.work, name)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def write(path, data):
    """Writes DATA, bytes or text, to PATH; gives PATH."""
    with open(path, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)
    return path


def cache_value(tree, name):
    with open(os.path.join(tree, "CMakeCache.txt")) as f:
        m = re.search(rf"^{name}:\w+=(.*)$", f.read(), re.M)
    return m.group(1) if m else None


def make_deb(tree, name):
    """Runs CPack in TREE with its output in a folder of the test's own; the one .deb made."""
    out = fresh_dir(name)
    run(["cpack", "-G", "DEB", "-B", out], cwd=tree)
    debs = [f for f in os.listdir(out) if f.endswith(".deb")]
    if len(debs) != 1:
        raise AssertionError(f"cpack made {debs} in {out}")
    return os.path.join(out, debs[0])


def deb822_fields(text):
    fields, key = {}, None
    for line in text.splitlines():
        if line.startswith(" ") and key:
            fields[key] += "\n" + line[1:]
        else:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def deb_fields(deb):
    return deb822_fields(run(["dpkg-deb", "-f", deb]))


def deb_data(deb):
    """The package's data archive, uncompressed, as dpkg-deb gives it."""
    return subprocess.run(["dpkg-deb", "--fsys-tarfile", deb], capture_output=True,
                          check=True).stdout


def deb_tar_members(deb):
    with tarfile.open(fileobj=io.BytesIO(deb_data(deb))) as t:
        return t.getmembers()


def deb_members(deb):
    """{path: (mode, owner, bytes or None)} of the package's data, read by dpkg-deb."""
    members = {}
    with tarfile.open(fileobj=io.BytesIO(deb_data(deb))) as t:
        for m in t.getmembers():
            data = t.extractfile(m).read() if m.isfile() else None
            members[os.path.normpath(m.name)] = (m.mode, f"{m.uname}/{m.gname}", data)
    return members


def library_package(lib):
    """The package that holds LIB for this machine's own architecture: the other architectures'
    copies (i386 for Wine, lib32) and files that merely contain the name are not it."""
    multiarch = run(["dpkg-architecture", "-qDEB_HOST_MULTIARCH"]).strip()
    arch = run(["dpkg", "--print-architecture"]).strip()
    for line in run(["dpkg-query", "-S", lib]).splitlines():
        owner, _, path = line.rpartition(": ")
        if path.endswith(f"/{multiarch}/{lib}"):
            return owner.split(",")[0].strip().removesuffix(f":{arch}")
    raise AssertionError(f"no package of this machine's architecture holds {lib}")


def package_epoch():
    """The time the package must carry: SOURCE_DATE_EPOCH when given, else git's time of the
    checkout's last commit."""
    if os.environ.get("SOURCE_DATE_EPOCH"):
        return int(os.environ["SOURCE_DATE_EPOCH"])
    return int(run(["git", "-C", ARGS.source, "log", "-1", "--format=%ct"]).strip())


class ManPageChecks:
    def check_man_pages(self, read):
        """Each page is its source, compressed with gzip -9n: the header holds no file name and
        no time, so the same page gives the same bytes."""
        for page, source in MAN_PAGES.items():
            with self.subTest(page=page):
                data = read(page)
                self.assertEqual(data[:3], b"\x1f\x8b\x08", "not gzip")
                flags, mtime, xfl = data[3], int.from_bytes(data[4:8], "little"), data[8]
                self.assertEqual(flags, 0, "the header carries a name, comment or extra field")
                self.assertEqual(mtime, 0, "the header carries a time")
                self.assertEqual(xfl, 2, "not compressed with -9")
                with open(os.path.join(ARGS.source, "resources", "man", source), "rb") as f:
                    self.assertTrue(gzip.decompress(data) == f.read(), f"{page} is not {source}")


def lintian(deb):
    """(errors and warnings, overridden tags) as lintian reports them: [(severity, tag, rest)]."""
    res = subprocess.run(["lintian", "--no-cfg", "--fail-on", "none", "--show-overrides", deb],
                         capture_output=True, text=True)
    if res.returncode != 0:
        raise AssertionError(f"lintian failed ({res.returncode}):\n{res.stdout}{res.stderr}")
    found = [m.groups() for m in
             re.finditer(r"^([EWO]): [^:\s]+(?: \w+)?: (\S+) ?(.*)$", res.stdout, re.M)]
    return ([f for f in found if f[0] != "O" and f[1] not in TOLERATED_LINTIAN_TAGS],
            [f for f in found if f[0] == "O"])


def paragraphs(text):
    """The paragraphs of a deb822 file, such as the copyright file."""
    return [deb822_fields(block) for block in re.split(r"\n\s*\n", text.strip("\n"))]


def license_text(text):
    """A licence text as a copyright file's field holds it: a lone "." for each empty line."""
    return "\n".join(line.rstrip() or "." for line in text.strip("\n").split("\n"))


def project_license():
    """(the holder of the project's copyright, its licence text), from LICENSE."""
    with open(os.path.join(ARGS.source, "LICENSE")) as f:
        text = f.read()
    holder = re.search(r"^Copyright \(c\) (.+)$", text, re.M).group(1)
    return holder, license_text(text[text.index("Permission is hereby granted"):])


def gzip_header_is_bare(data):
    """gzip -n: no file name (FLG bit 3) and no time (MTIME 0) in the header."""
    return data[:2] == b"\x1f\x8b" and not data[3] & 0x08 and data[4:8] == b"\0\0\0\0"


class PackageChecks(ManPageChecks):
    """Checks shared by the test-pattern package of the build under test and the real-image one.

    `image` is the file embedded; `vendor` the vendor's settings of a real-image build, with
    "terms" its licence text and "files" the copyright file's pattern for the image."""

    def check_package(self, deb, binary, ids, image, test_image, vendor=None, overrides=None):
        vendor_id, product_id = ids
        name = "scanfw-test-image" if test_image else "scanfw"
        fields = deb_fields(deb)
        self.assertEqual(fields["Package"], name)
        self.assertEqual(fields["Version"], ARGS.version)
        self.assertEqual(fields["Architecture"], run(["dpkg", "--print-architecture"]).strip())
        # Only one of the two is ever installed.
        self.assertEqual(fields.get("Conflicts"), "scanfw" if test_image else "scanfw-test-image")
        if vendor:
            self.assertEqual(fields["Maintainer"], vendor["SCANFW_PACKAGE_MAINTAINER"])
            self.assertEqual(fields.get("Homepage"), vendor["SCANFW_PACKAGE_HOMEPAGE"] or None)
        else:
            self.assertIn("Maintainer", fields)

        description = fields["Description"]
        self.assertIn(f"vendor id {vendor_id}", description)
        self.assertIn(f"product id {product_id}", description)
        synopsis = description.splitlines()[0]
        if test_image:
            self.assertTrue(synopsis.startswith("TEST PACKAGE"), synopsis)
            self.assertIn("never run it on a real scanner", description.replace("\n", " "))
        else:
            self.assertNotIn("TEST", description)
            self.assertNotIn("test pattern", description)

        # dpkg-shlibdeps found the dependencies: each shared library the program needs belongs to
        # a package named in Depends, as this machine's package database says (our own oracle).
        depends = {d.strip().split(" ")[0] for d in fields.get("Depends", "").split(",") if d.strip()}
        needed = re.findall(r"NEEDED\s+(\S+)", run(["objdump", "-p", binary]))
        self.assertTrue(needed)
        for lib in needed:
            owner = library_package(lib)
            self.assertIn(owner, depends, f"{lib} (package {owner}) not in Depends: {depends}")
        self.assertTrue(any(re.match(r"libc6 \(>= [0-9.]+\)", d.strip())
                            for d in fields["Depends"].split(",")), fields["Depends"])

        members = deb_members(deb)
        files = {p: v for p, v in members.items() if v[2] is not None}
        docs = f"usr/share/doc/{name}"
        expected = ["usr/bin/scanfw", f"usr/lib/udev/rules.d/{RULE_NAME}", f"{docs}/changelog.gz",
                    f"{docs}/copyright"]
        expected += [f"usr/share/man/{page}" for page in MAN_PAGES]
        if overrides:
            expected.append(f"usr/share/lintian/overrides/{name}")
        self.assertEqual(sorted(files), sorted(expected))
        self.check_man_pages(lambda page: files[f"usr/share/man/{page}"][2])
        mode, owner, _ = files["usr/bin/scanfw"]
        self.assertEqual((mode, owner), (0o755, "root/root"))
        for path in expected[1:]:
            self.assertEqual(files[path][:2], (0o644, "root/root"), path)
        self.assertEqual(rule_lines(files[f"usr/lib/udev/rules.d/{RULE_NAME}"][2].decode()),
                         [rule_line(vendor_id, product_id)])
        if overrides:
            self.assertEqual(files[f"usr/share/lintian/overrides/{name}"][2], overrides)

        epoch = package_epoch()
        with open(image, "rb") as f:
            image_bytes = f.read()
        self.check_changelog(files[f"{docs}/changelog.gz"][2], name, fields["Maintainer"], epoch,
                             image_bytes, test_image)
        self.check_copyright(files[f"{docs}/copyright"][2].decode(), test_image, vendor)
        mtimes = {m.mtime for m in deb_tar_members(deb)}
        self.assertEqual(mtimes, {epoch}, "the package's files carry other times than its own")
        return fields

    def check_changelog(self, data, name, maintainer, epoch, image, test_image):
        self.assertTrue(gzip_header_is_bare(data), data[:10])
        entry = changelog_entry(data, name)
        self.assertEqual((entry["Source"], entry["Version"], entry["Maintainer"]),
                         (name, ARGS.version, maintainer))
        self.assertEqual(int(entry["Timestamp"]), epoch)
        changes = " ".join(entry["Changes"].split())
        self.assertIn(f"{len(image)} bytes, SHA-256 {hashlib.sha256(image).hexdigest()}", changes)
        self.assertEqual("TEST PATTERN" in changes, test_image, changes)

    def check_copyright(self, text, test_image, vendor):
        header, *stanzas = paragraphs(text)
        self.assertEqual(header["Format"],
                         "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
        holder, expat = project_license()
        files = {p["Files"]: p for p in stanzas if "Files" in p}
        licenses = {p["License"].split("\n")[0]: p["License"] for p in stanzas if "Files" not in p}
        self.assertEqual(list(files)[0], "*")
        self.assertEqual((files["*"]["Copyright"], files["*"]["License"]), (holder, "Expat"))
        self.assertEqual(licenses["Expat"], "Expat\n" + expat)
        self.assertEqual(len(files), 2, files)
        image = files[list(files)[1]]
        self.assertIn("usr/bin/scanfw", image["Comment"])
        if test_image:
            self.assertEqual((list(files)[1], image["Copyright"], image["License"]),
                             ("test-image.bin", holder, "Expat"))
            self.assertIn("TEST PATTERN", image["Comment"])
        else:
            self.assertEqual(list(files)[1], vendor["files"])
            self.assertEqual(image["Copyright"], vendor["SCANFW_IMAGE_COPYRIGHT"])
            self.assertEqual(image["License"], vendor.get("SCANFW_IMAGE_LICENSE_NAME", "proprietary")
                             + "\n" + license_text(vendor["terms"]))

    def assert_documents_name(self, deb, test_image):
        """The documents' commands name the .deb as CPack makes it for a tree of this kind."""
        names = document_deb_names(test_image)
        self.assertTrue(names, "no document names a .deb of this kind")
        self.assertEqual(set(names), {os.path.basename(deb)},
                         "the documents' .deb names are not the one cpack makes")

    def assert_lintian_clean(self, deb):
        problems, overridden = lintian(deb)
        self.assertEqual(problems, [], "lintian: " + "; ".join(" ".join(p) for p in problems))
        return overridden


# The documents whose commands name a .deb: the user's page, the vendor's and the tester's.
DEB_DOCUMENTS = ("README.md", os.path.join("docs", "vendor.md"), os.path.join("docs", "testing.md"))
# A .deb the documents name, with the folder it shows it in when it shows one: build/linux is the
# project's own tree (the test pattern), build/linux-release-... a model's. The version begins
# with a digit, so the form of a name (scanfw_VERSION_ARCH.deb) is not one.
DOCUMENT_DEB = re.compile(r"(?:\bbuild/([\w.-]+)/)?\b(scanfw[\w.+-]*_[0-9][\w.+~-]*_[\w-]+\.deb)\b")


def document_deb_names(test_image):
    """Every .deb name the documents give for a tree of this kind, with the machine's
    architecture in place of their amd64: the names they show in such a tree's folder, and the
    bare names of this kind's package."""
    text = ""
    for document in DEB_DOCUMENTS:
        with open(os.path.join(ARGS.source, document), encoding="utf-8") as f:
            text += f.read()
    arch = run(["dpkg", "--print-architecture"]).strip()
    names = []
    for folder, name in DOCUMENT_DEB.findall(text):
        if folder:
            kind_test_image = folder == "linux"
            if not kind_test_image and not folder.startswith("linux-release-"):
                raise AssertionError(f"a document shows a .deb in build/{folder}/, a tree of no "
                                     "known kind")
        else:
            kind_test_image = name.startswith("scanfw-test-image_")
        if kind_test_image == test_image:
            names.append(re.sub(r"_amd64\.deb$", f"_{arch}.deb", name))
    return names


def package_name(test_image):
    return "scanfw-test-image" if test_image else "scanfw"


def image_pattern(image):
    """The copyright file's pattern for the image: its file name, blanks as "?"."""
    return re.sub(r"[ \t*?]", "?", os.path.basename(image))


def vendor_of(tree):
    """The vendor's settings of a real-image tree, as PackageChecks takes them."""
    vendor = {k: cache_value(tree, k) or "" for k in
              list(VENDOR) + ["SCANFW_IMAGE_LICENSE_NAME", "SCANFW_IMAGE_LICENSE_FILE"]}
    with open(vendor["SCANFW_IMAGE_LICENSE_FILE"]) as f:
        vendor["terms"] = f.read()
    vendor["files"] = image_pattern(ARGS.image)
    return vendor


def overrides_of(tree):
    path = cache_value(tree, "SCANFW_LINTIAN_OVERRIDES")
    if not path:
        return None
    with open(path, "rb") as f:
        return f.read()


class InstallTree(ManPageChecks, unittest.TestCase):
    """cmake --install of the build under test, into a DESTDIR."""

    def install(self, name, prefix=None):
        dest = fresh_dir(name)
        cmd = ["cmake", "--install", ARGS.build]
        if prefix:
            cmd += ["--prefix", prefix]
        out = run(cmd, env=dict(os.environ, DESTDIR=dest))
        installed = re.findall(r"^-- (?:Installing|Up-to-date): (.*)$", out, re.M)
        self.assertTrue(installed, out)
        for path in installed:
            self.assertTrue(path.startswith(dest + "/"), f"installed outside DESTDIR: {path}")
        prefix = prefix or cache_value(ARGS.build, "CMAKE_INSTALL_PREFIX")
        root = dest + prefix
        files = sorted(os.path.relpath(os.path.join(d, f), root)
                       for d, _, fs in os.walk(dest) for f in fs)
        return root, files, out

    def expected_files(self):
        docs = f"share/doc/{package_name(ARGS.test_image)}"
        files = ["bin/scanfw", f"lib/udev/rules.d/{RULE_NAME}", f"{docs}/changelog.gz",
                 f"{docs}/copyright"] + [f"share/man/{page}" for page in MAN_PAGES]
        if overrides_of(ARGS.build) is not None:
            files.append(f"share/lintian/overrides/{package_name(ARGS.test_image)}")
        return sorted(files)

    def test_program_and_rule_under_the_default_prefix(self):
        root, files, out = self.install("install-default")
        self.assertEqual(files, self.expected_files())

        def read(page):
            with open(os.path.join(root, "share", "man", page), "rb") as f:
                return f.read()
        self.check_man_pages(read)
        program = os.path.join(root, "bin", "scanfw")
        self.assertTrue(os.access(program, os.X_OK))
        with open(program, "rb") as a, open(os.path.join(ARGS.build, "scanfw"), "rb") as b:
            self.assertTrue(a.read() == b.read(), "installed program differs from the built one")
        with open(os.path.join(root, "lib", "udev", "rules.d", RULE_NAME)) as f:
            rule = f.read()
        self.assertEqual(rule_lines(rule),
                         [rule_line(sysfs_id(ARGS.vendor_id), sysfs_id(ARGS.product_id))])
        # udev acts on uaccess in 73-seat-late.rules: the tag must be set before that file runs.
        self.assertLess(RULE_NAME, "73-seat-late.rules")
        self.assertNotIn("udev reads no rules", out)

    def test_installs_at_once_from_one_tree_each_get_the_whole_changelog(self):
        # cpack of the tree beside a cmake --install of it, as the package tests themselves run:
        # each install writes its changelog.gz anew, and must not install another's half-made one.
        name = package_name(ARGS.test_image)
        for round_ in range(4):
            with concurrent.futures.ThreadPoolExecutor(6) as pool:
                roots = list(pool.map(lambda i: self.install(f"install-at-once-{i}")[0], range(6)))
            texts = set()
            for root in roots:
                with open(os.path.join(root, "share", "doc", name, "changelog.gz"), "rb") as f:
                    texts.add(gzip.decompress(f.read()))
            self.assertEqual(len(texts), 1, f"round {round_}: {len(texts)} different changelogs")
            self.assertIn(b" -- ", texts.pop())

    def test_a_prefix_udev_does_not_read_is_pointed_out(self):
        cases = [("/usr", False), ("/usr/local", False), ("/opt/scanfw", True), ("/home/u/.local", True)]
        for prefix, noted in cases:
            with self.subTest(prefix=prefix):
                _, files, out = self.install("install-prefix", prefix)
                self.assertEqual(files, self.expected_files())
                if noted:
                    self.assertIn(f"udev reads no rules under {prefix}", out)
                    self.assertIn("/etc/udev/rules.d", out)
                else:
                    self.assertNotIn("udev reads no rules", out)


class DebPackage(PackageChecks, unittest.TestCase):
    """The .deb CPack makes from the build under test, lintian's verdict on it included, and
    the name the documents' commands give it."""

    def test_package(self):
        deb = make_deb(ARGS.build, "deb")
        self.check_package(deb, os.path.join(ARGS.build, "scanfw"),
                           (sysfs_id(ARGS.vendor_id), sysfs_id(ARGS.product_id)), ARGS.image,
                           ARGS.test_image, None if ARGS.test_image else vendor_of(ARGS.build),
                           overrides_of(ARGS.build))
        self.assert_documents_name(deb, ARGS.test_image)
        self.assert_lintian_clean(deb)


def configure_tree(tree, settings):
    """Configures TREE from the package tests' preset, without tests; (exit code, output)."""
    cmd = ["cmake", "--preset", ARGS.preset, "-B", tree, "-DSCANFW_TESTS=OFF",
           f"-DPython3_EXECUTABLE={sys.executable}"]
    cmd += [f"-D{k}={v}" for k, v in settings.items()]
    res = subprocess.run(cmd, capture_output=True, text=True, cwd=ARGS.source)
    return res.returncode, res.stdout + res.stderr


class RealImageBuild(PackageChecks, unittest.TestCase):
    """A vendor's build: an image of its own, ids in the forms a user may write them, the
    vendor's settings for the package. Its rule and package, lintian's verdict on it, and the
    name the documents' commands give it."""

    def test_ids_in_other_forms_and_a_real_image(self):
        work = fresh_dir("real-image")
        # A blank in the image's name: the copyright file still names it as one pattern.
        image = write(os.path.join(work, "scanner firmware.bin"), b"\x5a")
        terms = write(os.path.join(work, "terms.txt"), IMAGE_TERMS)
        vendor = dict(VENDOR, SCANFW_IMAGE_LICENSE_FILE=terms)
        tree = os.path.join(work, "tree")
        rc, out = configure_tree(tree, dict(vendor, SCANFW_FIRMWARE_IMAGE=image,
                                            SCANFW_TARGET_VENDOR_ID="0x4B8",
                                            SCANFW_TARGET_PRODUCT_ID="12C"))
        self.assertEqual(rc, 0, out)
        run(["cmake", "--build", tree, "-j", "4", "--target", "scanfw"])
        with open(os.path.join(tree, RULE_NAME)) as f:
            self.assertEqual(rule_lines(f.read()), [rule_line("04b8", "012c")])
        vendor.update(terms=IMAGE_TERMS, files="scanner?firmware.bin")
        deb = make_deb(tree, "real-image-deb")
        self.check_package(deb, os.path.join(tree, "scanfw"), ("04b8", "012c"), image,
                           test_image=False, vendor=vendor)
        self.assert_documents_name(deb, test_image=False)
        self.assertEqual(self.assert_lintian_clean(deb), [])

        # Bytes of the image that lintian misreads (a library's version text): the vendor's
        # overrides file goes into the package, and lintian takes it.
        write(image, bytes(range(256)) + b"\0" + ZLIB_VERSION_TEXT + b"\0" + bytes(range(256)))
        overrides = write(os.path.join(work, "lintian-overrides"),
                          b"# The firmware image holds zlib's version text; the program has no zlib.\n"
                          b"embedded-library zlib [usr/bin/scanfw]\n")
        rc, out = configure_tree(tree, {"SCANFW_LINTIAN_OVERRIDES": overrides})
        self.assertEqual(rc, 0, out)
        run(["cmake", "--build", tree, "-j", "4", "--target", "scanfw"])
        deb = make_deb(tree, "real-image-overridden-deb")
        with open(overrides, "rb") as f:
            self.check_package(deb, os.path.join(tree, "scanfw"), ("04b8", "012c"), image,
                               test_image=False, vendor=vendor, overrides=f.read())
        overridden = self.assert_lintian_clean(deb)
        self.assertEqual([tag for _, tag, _ in overridden], ["embedded-library"])

    def test_a_real_image_needs_its_maintainer_and_terms(self):
        work = fresh_dir("real-image-settings")
        image = write(os.path.join(work, "firmware.bin"), b"\x01\x02")
        terms = write(os.path.join(work, "terms.txt"), IMAGE_TERMS)
        every = dict(VENDOR, SCANFW_IMAGE_LICENSE_FILE=terms)
        named = ["SCANFW_PACKAGE_MAINTAINER", "SCANFW_IMAGE_COPYRIGHT", "SCANFW_IMAGE_LICENSE_FILE"]
        # (case, settings given besides the image and the ids, settings the stop must name)
        cases = [
            ("none", {}, named),
            ("no maintainer", {k: v for k, v in every.items() if k != named[0]}, named[:1]),
            ("no terms", {k: v for k, v in every.items() if k != named[2]}, named[2:]),
            ("every one", every, []),
        ]
        for i, (case, given, missing) in enumerate(cases):
            with self.subTest(case=case):
                rc, out = configure_tree(os.path.join(work, f"tree-{i}"), dict(
                    given, SCANFW_FIRMWARE_IMAGE=image, SCANFW_TARGET_VENDOR_ID="1A2B",
                    SCANFW_TARGET_PRODUCT_ID="3C4D"))
                self.assertEqual(rc != 0, bool(missing), out)
                flat = " ".join(out.split())
                for setting in named:
                    self.assertEqual(f"-D{setting}=" in flat, setting in missing, flat)


def changelog_entry(data, name):
    """The changelog's top entry as dpkg-parsechangelog reads it (it warns on stderr about
    anything out of Debian's form)."""
    path = write(os.path.join(ARGS.work, f"{name}.changelog"), gzip.decompress(data))
    res = subprocess.run(["dpkg-parsechangelog", "-l", path], capture_output=True, text=True)
    if res.returncode != 0 or res.stderr:
        raise AssertionError(f"dpkg-parsechangelog on {path}:\n{res.stdout}{res.stderr}")
    return deb822_fields(res.stdout)


class Reproducible(unittest.TestCase):
    """Two trees of one commit, in two folders: the same .deb, byte for byte, dated from the last
    commit. And the date's other sources, the environment and a fixed time outside a checkout."""

    def test_two_trees_give_the_same_package(self):
        work = fresh_dir("reproducible")
        trees = [os.path.join(work, "one"), os.path.join(work, "the-second", "tree", "elsewhere")]
        # The default, with nothing given: the last commit's time.
        env = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}

        def build(i):
            rc, out = configure_tree(trees[i], {})
            self.assertEqual(rc, 0, out)
            run(["cmake", "--build", trees[i], "-j", "4", "--target", "scanfw"])
            out = fresh_dir(f"reproducible-deb-{i}")
            run(["cpack", "-G", "DEB", "-B", out], cwd=trees[i], env=env)
            return [os.path.join(out, f) for f in os.listdir(out) if f.endswith(".deb")]

        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            debs = list(pool.map(build, range(2)))
        self.assertEqual([len(d) for d in debs], [1, 1], debs)
        first, second = (open(d[0], "rb").read() for d in debs)
        self.assertTrue(first == second, f"{debs[0][0]} and {debs[1][0]} differ")
        data = deb_data(debs[0][0])
        for tree in trees + [ARGS.source]:
            self.assertNotIn(tree.encode(), data)

        commit = int(run(["git", "-C", ARGS.source, "log", "-1", "--format=%ct"]).strip())
        self.assertEqual({m.mtime for m in deb_tar_members(debs[0][0])}, {commit})
        members = deb_members(debs[0][0])
        changelog = members["usr/share/doc/scanfw-test-image/changelog.gz"][2]
        self.assertEqual(int(changelog_entry(changelog, "reproducible")["Timestamp"]), commit)

    def test_the_date_from_the_environment_the_checkout_or_a_fixed_time(self):
        work = fresh_dir("source-date")
        script = os.path.join(work, "date.cmake")
        write(script, f'include("{ARGS.source}/cmake/SourceDateEpoch.cmake")\n'
                      'scanfw_source_date_epoch(epoch "${DIR}")\n'
                      'scanfw_changelog_date(date "${epoch}")\n'
                      'message("${epoch}|${date}")\n')
        outside = tempfile.mkdtemp(prefix="scanfw-not-a-checkout-")
        self.addCleanup(shutil.rmtree, outside, ignore_errors=True)
        plain = [os.path.join(outside, name) for name in ("a", "b")]
        for folder in plain:
            os.makedirs(folder)

        def date_of(folder, epoch_env):
            env = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
            env["GIT_CEILING_DIRECTORIES"] = outside
            if epoch_env is not None:
                env["SOURCE_DATE_EPOCH"] = epoch_env
            res = subprocess.run(["cmake", f"-DDIR={folder}", "-P", script], capture_output=True,
                                 text=True, env=env)
            if res.returncode != 0:
                return None
            epoch, date = res.stderr.strip().split("|")
            return int(epoch), date

        def rfc(epoch):
            return email.utils.formatdate(epoch, usegmt=True).replace(" GMT", " +0000")

        commit = int(run(["git", "-C", ARGS.source, "log", "-1", "--format=%ct"]).strip())
        self.assertEqual(date_of(ARGS.source, None), (commit, rfc(commit)))
        for given in (0, 951782400, 1797636053):  # the first second, a leap day, a Friday
            self.assertEqual(date_of(ARGS.source, str(given)), (given, rfc(given)))
            self.assertEqual(date_of(plain[0], str(given)), (given, rfc(given)))
        self.assertIsNone(date_of(ARGS.source, "yesterday"))
        fixed = [date_of(folder, None) for folder in plain]
        self.assertEqual(fixed[0], fixed[1])
        self.assertNotEqual(fixed[0][0], commit)
        self.assertLessEqual(fixed[0][0], time.time())


class Hardening(unittest.TestCase):
    """The program built as Debian builds a hardened package: hardening-check's verdict on it,
    and the two protections it cannot see read from the compile commands and the code."""

    def test_hardening_check(self):
        binary = os.path.join(ARGS.build, "scanfw")
        # Control-flow marks can never read yes: bookworm's start files carry none.
        out = run(["hardening-check", "--nocfprotection", binary])
        for check in ("Position Independent Executable", "Stack protected",
                      "Fortify Source functions", "Read-only relocations", "Immediate binding"):
            self.assertRegex(out, rf"(?m)^ {check}: yes", out)
        # No frame of the program is large enough to need a probe.
        self.assertRegex(out, r"(?m)^ Stack clash protection: (yes|unknown)", out)

    def test_every_compile_has_the_extra_flags(self):
        with open(os.path.join(ARGS.build, "compile_commands.json")) as f:
            commands = json.load(f)
        sources = {os.path.relpath(c["file"], ARGS.source) for c in commands}
        # The product library, made before the Linux build's files are read, and the program.
        self.assertTrue({"src/run/entry.cpp", "src/run/main.cpp"} <= sources, sources)
        for c in commands:
            flags = c.get("command") or " ".join(c["arguments"])
            for flag in ("-fstack-clash-protection", "-fcf-protection", "-fstack-protector-strong"):
                self.assertIn(flag, flags.split(), c["file"])

    def test_functions_begin_with_a_branch_target_mark(self):
        binary = os.path.join(ARGS.build, "scanfw")
        symbols = run(["nm", "--defined-only", binary]).split()
        entry = next(s for s in symbols if "ScanfwMain" in s)
        for symbol in ("main", entry):
            code = run(["objdump", "-d", "--no-show-raw-insn", f"--disassemble={symbol}", binary])
            first = re.search(rf"<{re.escape(symbol)}>:\n\s*[0-9a-f]+:\s*(\S+)", code)
            self.assertIsNotNone(first, code)
            self.assertEqual(first.group(1), "endbr64", symbol)


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    for name in ("--build", "--source", "--work", "--vendor-id", "--product-id", "--version"):
        ap.add_argument(name, required=True)
    ap.add_argument("--image", required=True, help="the image the build under test embeds")
    ap.add_argument("--preset", default="linux")
    ap.add_argument("--test-image", action="store_true")
    ARGS, rest = ap.parse_known_args()
    for name in ("build", "source", "work", "image"):
        setattr(ARGS, name, os.path.abspath(getattr(ARGS, name)))
    os.makedirs(ARGS.work, exist_ok=True)
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
