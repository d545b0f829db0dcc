"""The Windows exe as built, read back from its file: a PE32 console program whose resources hold
the firmware image as "BINARY" 119 in the one language 0x0404, byte for byte the image given to
the build, and the manifest; and whose imports name only the DLLs of a bare Windows.

Read with python3-pefile, a reader that is not our own.
"""
import sys
import unittest
import xml.etree.ElementTree as ET

from scanfw_kit.build import test_args
from scanfw_kit.pe import PeFile

BUILD = None

RT_MANIFEST = 24
IMAGE_FILE_MACHINE_I386 = 0x14C
PE32_MAGIC = 0x10B
IMAGE_SUBSYSTEM_WINDOWS_CUI = 3


class ExeFileTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pe = PeFile(BUILD.exe)
        with open(BUILD.image, "rb") as f:
            cls.image = f.read()
        cls.tree = cls.pe.resources()

    def test_is_a_32_bit_console_program(self):
        self.assertEqual(IMAGE_FILE_MACHINE_I386, self.pe.machine)
        self.assertEqual(PE32_MAGIC, self.pe.magic)
        self.assertEqual(IMAGE_SUBSYSTEM_WINDOWS_CUI, self.pe.subsystem)

    def test_firmware_resource_is_binary_119_in_one_language(self):
        self.assertIn("BINARY", self.tree, "types: %r" % list(self.tree))
        names = self.tree["BINARY"]
        # The integer id 119 and nothing else: not a name spelt "119".
        self.assertEqual([119], list(names))
        languages = names[119]
        self.assertEqual([0x0404], list(languages))

    def test_firmware_resource_is_the_build_image_byte_for_byte(self):
        data = self.tree["BINARY"][119][0x0404]
        self.assertEqual(len(self.image), len(data))
        # Compared whole, but a mismatch names where it starts rather than dumping 8 MiB.
        if data != self.image:
            first = next(i for i in range(len(data)) if data[i] != self.image[i])
            self.fail("the embedded image differs from %s from byte %d" % (BUILD.image, first))

    def test_manifest_runs_as_invoker_and_is_dpi_aware(self):
        manifests = self.tree[RT_MANIFEST]
        self.assertEqual(1, len(manifests))
        (languages,) = manifests.values()
        self.assertEqual(1, len(languages))
        (xml,) = languages.values()
        root = ET.fromstring(xml)

        def local(tag):
            return tag.rsplit("}", 1)[-1]

        levels = [e for e in root.iter() if local(e.tag) == "requestedExecutionLevel"]
        self.assertEqual(1, len(levels))
        self.assertEqual("asInvoker", levels[0].get("level"))
        self.assertEqual("false", levels[0].get("uiAccess"))
        dpi = [e for e in root.iter() if local(e.tag) == "dpiAware"]
        self.assertEqual(1, len(dpi))
        self.assertEqual("true", (dpi[0].text or "").strip())

    def test_imports_only_the_dlls_of_a_bare_windows(self):
        dlls = [d.lower() for d in self.pe.imported_dlls()]
        self.assertEqual(len(dlls), len(set(dlls)), dlls)
        self.assertEqual({"kernel32.dll", "advapi32.dll", "msvcrt.dll"}, set(dlls))


def main():
    global BUILD
    BUILD, _, rest = test_args()
    result = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2).result
    failed = len(result.failures) + len(result.errors)
    print("%d passed, %d failed" % (result.testsRun - failed, failed))
    sys.exit(1 if failed or result.testsRun == 0 else 0)


if __name__ == "__main__":
    main()
