#!/usr/bin/env python3
"""What a Linux user installs: the install tree, the udev rule and the .deb, read back as files.

    package_test.py --build TREE --source DIR --work DIR --vendor-id ID --product-id ID
                    --version V [--test-image] [CASE ...]

Nothing is installed on this machine: the install goes to a DESTDIR under --work and the package
is read with dpkg-deb. The ids are given as the build was given them; the test works out their
sysfs form on its own. CASE names a test class (InstallTree, DebPackage, RealImageBuild).
"""
import argparse
import gzip
import io
import os
import re
import shutil
import subprocess
import sys
import tarfile
import unittest

ARGS = None
RULE_NAME = "70-scanfw.rules"
# Each manual page as installed under the manual's folder, with its source in resources/man.
MAN_PAGES = {"man1/scanfw.1.gz": "scanfw.1", "zh_TW/man1/scanfw.1.gz": "zh_TW/scanfw.1"}


def installed_files():
    """What an install puts under its prefix (/usr in the package)."""
    return sorted(["bin/scanfw", f"lib/udev/rules.d/{RULE_NAME}"] +
                  [f"share/man/{page}" for page in MAN_PAGES])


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


def deb_fields(deb):
    text = run(["dpkg-deb", "-f", deb])
    fields, key = {}, None
    for line in text.splitlines():
        if line.startswith(" ") and key:
            fields[key] += "\n" + line[1:]
        else:
            key, _, value = line.partition(": ")
            fields[key] = value
    return fields


def deb_members(deb):
    """{path: (mode, owner, bytes or None)} of the package's data, read by dpkg-deb."""
    tar = subprocess.run(["dpkg-deb", "--fsys-tarfile", deb], capture_output=True, check=True).stdout
    members = {}
    with tarfile.open(fileobj=io.BytesIO(tar)) as t:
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


class PackageChecks(ManPageChecks):
    """Checks shared by the test-pattern package of the build under test and the real-image one."""

    def check_package(self, deb, binary, vendor, product, test_image):
        fields = deb_fields(deb)
        self.assertEqual(fields["Package"], "scanfw-test-image" if test_image else "scanfw")
        self.assertEqual(fields["Version"], ARGS.version)
        self.assertEqual(fields["Architecture"], run(["dpkg", "--print-architecture"]).strip())
        self.assertIn("Maintainer", fields)

        description = fields["Description"]
        self.assertIn(f"vendor id {vendor}", description)
        self.assertIn(f"product id {product}", description)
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
        self.assertEqual(sorted(files), [f"usr/{f}" for f in installed_files()])
        for page in MAN_PAGES:
            self.assertEqual(files[f"usr/share/man/{page}"][:2], (0o644, "root/root"), page)
        self.check_man_pages(lambda page: files[f"usr/share/man/{page}"][2])
        mode, owner, _ = files["usr/bin/scanfw"]
        self.assertEqual((mode, owner), (0o755, "root/root"))
        mode, owner, rule = files[f"usr/lib/udev/rules.d/{RULE_NAME}"]
        self.assertEqual((mode, owner), (0o644, "root/root"))
        self.assertEqual(rule_lines(rule.decode()), [rule_line(vendor, product)])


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

    def test_program_and_rule_under_the_default_prefix(self):
        root, files, out = self.install("install-default")
        self.assertEqual(files, installed_files())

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

    def test_a_prefix_udev_does_not_read_is_pointed_out(self):
        cases = [("/usr", False), ("/usr/local", False), ("/opt/scanfw", True), ("/home/u/.local", True)]
        for prefix, noted in cases:
            with self.subTest(prefix=prefix):
                _, files, out = self.install("install-prefix", prefix)
                self.assertEqual(files, installed_files())
                if noted:
                    self.assertIn(f"udev reads no rules under {prefix}", out)
                    self.assertIn("/etc/udev/rules.d", out)
                else:
                    self.assertNotIn("udev reads no rules", out)


class DebPackage(PackageChecks, unittest.TestCase):
    """The .deb CPack makes from the build under test."""

    def test_package(self):
        deb = make_deb(ARGS.build, "deb")
        self.check_package(deb, os.path.join(ARGS.build, "scanfw"), sysfs_id(ARGS.vendor_id),
                           sysfs_id(ARGS.product_id), ARGS.test_image)


class RealImageBuild(PackageChecks, unittest.TestCase):
    """A build given an image and ids in the forms a user may write them: its rule and package."""

    def test_ids_in_other_forms_and_a_real_image(self):
        work = fresh_dir("real-image")
        image = os.path.join(work, "firmware.bin")
        with open(image, "wb") as f:
            f.write(b"\x5a")
        tree = os.path.join(work, "tree")
        run(["cmake", "--preset", ARGS.preset, "-B", tree, "-DSCANFW_TESTS=OFF",
             f"-DSCANFW_FIRMWARE_IMAGE={image}", "-DSCANFW_TARGET_VENDOR_ID=0x4B8",
             "-DSCANFW_TARGET_PRODUCT_ID=12C", f"-DPython3_EXECUTABLE={sys.executable}"],
            cwd=ARGS.source)
        run(["cmake", "--build", tree, "-j", "4", "--target", "scanfw"])
        with open(os.path.join(tree, RULE_NAME)) as f:
            self.assertEqual(rule_lines(f.read()), [rule_line("04b8", "012c")])
        self.check_package(make_deb(tree, "real-image-deb"), os.path.join(tree, "scanfw"), "04b8",
                           "012c", test_image=False)


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    for name in ("--build", "--source", "--work", "--vendor-id", "--product-id", "--version"):
        ap.add_argument(name, required=True)
    ap.add_argument("--preset", default="linux")
    ap.add_argument("--test-image", action="store_true")
    ARGS, rest = ap.parse_known_args()
    for name in ("build", "source", "work"):
        setattr(ARGS, name, os.path.abspath(getattr(ARGS, name)))
    os.makedirs(ARGS.work, exist_ok=True)
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
