"""The Windows exe as built, read back from its file: a PE32 console program whose resources hold
the firmware image as "BINARY" 119 in the one language 0x0404, byte for byte the image given to
the build, and the manifest; and whose imports name only the DLLs of a bare Windows.

A small PE reader of our own, from the file format alone, so the check needs nothing installed.
"""
import os
import struct
import sys
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import winetest  # noqa: E402

ARGS = None

RT_MANIFEST = 24
IMAGE_FILE_MACHINE_I386 = 0x14C
PE32_MAGIC = 0x10B
IMAGE_SUBSYSTEM_WINDOWS_CUI = 3


class PeFile:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("no MZ header")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        (self.machine, sections, _, _, _, optional_size,
         _) = struct.unpack_from("<HHIIIHH", data, pe + 4)
        opt = pe + 24
        self.magic = struct.unpack_from("<H", data, opt)[0]
        if self.magic != PE32_MAGIC:
            raise ValueError("not PE32: optional header magic 0x%X" % self.magic)
        self.subsystem = struct.unpack_from("<H", data, opt + 68)[0]
        count = struct.unpack_from("<I", data, opt + 92)[0]
        self.directories = [struct.unpack_from("<II", data, opt + 96 + 8 * i)
                            for i in range(count)]
        self.sections = []
        table = opt + optional_size
        for i in range(sections):
            (name, vsize, vaddr, raw_size,
             raw_ptr) = struct.unpack_from("<8sIIII", data, table + 40 * i)
            self.sections.append((name.rstrip(b"\0"), vaddr, max(vsize, raw_size), raw_ptr,
                                  raw_size))

    def offset(self, rva):
        for _, vaddr, size, raw_ptr, raw_size in self.sections:
            if vaddr <= rva < vaddr + size:
                if rva - vaddr >= raw_size:
                    raise ValueError("RVA 0x%X lies past its section's file data" % rva)
                return raw_ptr + rva - vaddr
        raise ValueError("RVA 0x%X is in no section" % rva)

    def read(self, rva, size):
        at = self.offset(rva)
        return self.data[at:at + size]

    def cstring(self, rva):
        at = self.offset(rva)
        return self.data[at:self.data.index(b"\0", at)].decode("ascii")

    # ---- resources: a tree of type, name, language; each key an integer id or a name ----

    def resources(self):
        rva, size = self.directories[2] if len(self.directories) > 2 else (0, 0)
        if rva == 0 or size == 0:
            return {}
        return self._directory(self.offset(rva), self.offset(rva), rva)

    def _directory(self, root, at, root_rva):
        named, ids = struct.unpack_from("<HH", self.data, at + 12)
        entries = {}
        for i in range(named + ids):
            name, target = struct.unpack_from("<II", self.data, at + 16 + 8 * i)
            if name & 0x80000000:
                length = struct.unpack_from("<H", self.data, root + (name & 0x7FFFFFFF))[0]
                start = root + (name & 0x7FFFFFFF) + 2
                key = self.data[start:start + 2 * length].decode("utf-16-le")
            else:
                key = name
            if key in entries:
                raise ValueError("resource key %r twice in one directory" % (key,))
            if target & 0x80000000:
                entries[key] = self._directory(root, root + (target & 0x7FFFFFFF), root_rva)
            else:
                data_rva, data_size, _, _ = struct.unpack_from("<IIII", self.data,
                                                                      root + target)
                entries[key] = self.read(data_rva, data_size)
        return entries

    # ---- imports ----

    def imported_dlls(self):
        rva, _ = self.directories[1]
        dlls = []
        at = self.offset(rva)
        while True:
            descriptor = struct.unpack_from("<IIIII", self.data, at)
            if descriptor == (0, 0, 0, 0, 0):
                return dlls
            dlls.append(self.cstring(descriptor[3]))
            at += 20


class ExeFileTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(ARGS.exe, "rb") as f:
            cls.pe = PeFile(f.read())
        with open(ARGS.image, "rb") as f:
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
            self.fail("the embedded image differs from %s from byte %d" % (ARGS.image, first))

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
    global ARGS
    ARGS, rest = winetest.parse_args()
    result = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2).result
    failed = len(result.failures) + len(result.errors)
    print("%d passed, %d failed" % (result.testsRun - failed, failed))
    sys.exit(1 if failed or result.testsRun == 0 else 0)


if __name__ == "__main__":
    main()
