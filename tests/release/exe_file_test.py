"""The exe as a release, read back from its file with pefile: the version resource names the
model and the image it carries (and says TEST IMAGE for the test pattern), the exe is hardened
as a modern Windows expects, and its manifest declares the Windows versions it was made for.
"""
import argparse
import hashlib
import re
import sys
import unittest
import xml.etree.ElementTree as ET

import release_support
from scanfw_kit.pe import PeFile

ARGS = None

# The manifest's supportedOS ids, as Windows publishes them.
SUPPORTED_OS = {
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}": "Windows 7",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}": "Windows 8",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}": "Windows 8.1",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}": "Windows 10 and 11",
}


def model(vendor, product):
    return "%04X:%04X" % (int(vendor, 16), int(product, 16))


class VersionResourceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.strings, cls.fixed = release_support.version_strings(ARGS.exe)
        with open(ARGS.image, "rb") as f:
            cls.image = f.read()
        # The setting, not the build's own conclusion: no image given means the test pattern.
        cls.test_image = ARGS.firmware_setting == ""

    def test_names_the_product_and_its_file(self):
        self.assertEqual("scanfw", self.strings.get("ProductName"))
        self.assertEqual("scanfw.exe", self.strings.get("OriginalFilename"))

    def test_versions_come_from_the_project(self):
        self.assertEqual(ARGS.version, self.strings.get("FileVersion"))
        self.assertEqual(ARGS.version, self.strings.get("ProductVersion"))
        parts = [int(p) for p in ARGS.version.split(".")] + [0, 0, 0]
        for ms, ls in ((self.fixed.FileVersionMS, self.fixed.FileVersionLS),
                       (self.fixed.ProductVersionMS, self.fixed.ProductVersionLS)):
            self.assertEqual(parts[:4], [ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF])

    def test_description_names_the_model(self):
        description = self.strings.get("FileDescription", "")
        expected = model(ARGS.vendor_id, ARGS.product_id)
        self.assertTrue(description.endswith(" for USB " + expected), description)

    def test_comments_carry_the_image_size_and_digest(self):
        comments = self.strings.get("Comments", "")
        digest = hashlib.sha256(self.image).hexdigest()
        self.assertIn("%d bytes" % len(self.image), comments)
        self.assertIn("SHA-256 " + digest, comments)

    def test_test_pattern_says_so_and_a_real_image_does_not(self):
        fields = ("FileDescription", "Comments", "SpecialBuild")
        marked = [f for f in fields if "TEST IMAGE" in self.strings.get(f, "")]
        special = bool(self.fixed.FileFlags & self.fixed.FileFlagsMask & 0x20)
        if self.test_image:
            # Explorer's Properties show the description; PowerShell lists the rest.
            self.assertEqual(list(fields), marked)
            self.assertTrue(special, "VS_FF_SPECIALBUILD not set")
        else:
            self.assertEqual([], marked)
            self.assertNotIn("SpecialBuild", self.strings)
            self.assertFalse(special, "VS_FF_SPECIALBUILD set for a real image")


class HardeningTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pe = PeFile(ARGS.exe)

    def test_console_program_with_aslr_dep_and_terminal_server_awareness(self):
        self.assertTrue(self.pe.console_program())
        flags = self.pe.dll_characteristics()
        for flag in ("DYNAMIC_BASE", "NX_COMPAT", "TERMINAL_SERVER_AWARE"):
            self.assertIn(flag, flags)

    def test_relocations_present_so_aslr_can_move_it(self):
        self.assertGreater(self.pe.relocation_blocks(), 0)

    def test_no_section_is_both_writable_and_executable(self):
        self.assertEqual([], self.pe.writable_and_executable_sections())

    def test_no_time_stamp_in_the_header(self):
        self.assertEqual(0, self.pe.time_stamp())


class ManifestTest(unittest.TestCase):
    def test_declares_windows_7_to_11(self):
        manifests = PeFile(ARGS.exe).manifests()
        self.assertEqual(1, len(manifests))
        (data,) = manifests
        root = ET.fromstring(data)
        ns = "{urn:schemas-microsoft-com:compatibility.v1}"
        sections = root.findall(ns + "compatibility")
        self.assertEqual(1, len(sections))
        ids = [e.get("Id", "").lower() for e in sections[0].iter(ns + "supportedOS")]
        self.assertEqual(sorted(SUPPORTED_OS), sorted(ids))
        # The rest stays as it was: still asInvoker, still DPI aware.
        self.assertIsNotNone(re.search(rb'level="asInvoker"\s+uiAccess="false"', data))
        self.assertIn(b">true</dpiAware>", data)


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--exe", required=True)
    p.add_argument("--image", required=True)
    p.add_argument("--firmware-setting", default="")
    p.add_argument("--vendor-id", required=True)
    p.add_argument("--product-id", required=True)
    p.add_argument("--version", required=True)
    ARGS, rest = p.parse_known_args()
    result = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2).result
    sys.exit(0 if result.wasSuccessful() and result.testsRun else 1)


if __name__ == "__main__":
    main()
