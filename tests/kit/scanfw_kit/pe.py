"""Reading a built PE file (the exe, the equipment) with Debian's python3-pefile."""

from typing import Dict, List, Optional, Tuple, Union

import pefile

IMAGE_FILE_LOCAL_SYMS_STRIPPED = 0x0008
_DIRECTORIES = [pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"],
                pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]]

Key = Union[int, str]


class PeFile:
    """One PE file: its headers, sections, imported DLLs and resource tree."""

    def __init__(self, path: str):
        self.pe = pefile.PE(path, fast_load=True)
        self.pe.parse_data_directories(directories=_DIRECTORIES)
        self.machine = self.pe.FILE_HEADER.Machine
        self.magic = self.pe.OPTIONAL_HEADER.Magic
        self.subsystem = self.pe.OPTIONAL_HEADER.Subsystem

    def sections(self) -> Dict[str, int]:
        """Each section's name and unpadded (virtual) size, in file order."""
        return {s.Name.rstrip(b"\0").decode("ascii"): s.Misc_VirtualSize for s in self.pe.sections}

    def stripped(self) -> bool:
        symbols_gone = bool(self.pe.FILE_HEADER.Characteristics & IMAGE_FILE_LOCAL_SYMS_STRIPPED)
        return symbols_gone and not any(name.startswith(".debug") for name in self.sections())

    def imported_dlls(self) -> List[str]:
        return [entry.dll.decode("ascii") for entry in getattr(self.pe, "DIRECTORY_ENTRY_IMPORT", [])]

    def time_stamp(self) -> int:
        return self.pe.FILE_HEADER.TimeDateStamp

    def console_program(self) -> bool:
        return self.subsystem == pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_CUI"]

    def dll_characteristics(self) -> List[str]:
        """The DllCharacteristics flags set, by the names Windows gives them without the
        IMAGE_DLLCHARACTERISTICS_ prefix: DYNAMIC_BASE, NX_COMPAT, ..."""
        value = self.pe.OPTIONAL_HEADER.DllCharacteristics
        prefix = "IMAGE_DLLCHARACTERISTICS_"
        return sorted(name[len(prefix):] for name, flag in pefile.DLL_CHARACTERISTICS.items()
                      if isinstance(name, str) and name.startswith(prefix) and value & flag)

    def relocation_blocks(self) -> int:
        """How many base relocation blocks the file has; 0 when its relocations were stripped
        (then the loader cannot move it, whatever DYNAMIC_BASE says)."""
        if self.pe.FILE_HEADER.Characteristics & pefile.IMAGE_CHARACTERISTICS["IMAGE_FILE_RELOCS_STRIPPED"]:
            return 0
        index = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]
        if self.pe.OPTIONAL_HEADER.DATA_DIRECTORY[index].Size == 0:
            return 0
        self.pe.parse_data_directories(directories=[index])
        return len(getattr(self.pe, "DIRECTORY_ENTRY_BASERELOC", None) or [])

    def writable_and_executable_sections(self) -> List[str]:
        write = pefile.SECTION_CHARACTERISTICS["IMAGE_SCN_MEM_WRITE"]
        execute = pefile.SECTION_CHARACTERISTICS["IMAGE_SCN_MEM_EXECUTE"]
        return [s.Name.rstrip(b"\0").decode("ascii") for s in self.pe.sections
                if s.Characteristics & write and s.Characteristics & execute]

    def version_info(self) -> Tuple[Dict[str, str], Optional[object]]:
        """The version resource: its StringFileInfo entries as text, and its fixed file info."""
        strings = {}
        for info in getattr(self.pe, "FileInfo", None) or []:
            for block in info:
                if block.Key == b"StringFileInfo":
                    for table in block.StringTable:
                        for key, value in table.entries.items():
                            strings[key.decode("utf-8")] = value.decode("utf-8")
        fixed = self.pe.VS_FIXEDFILEINFO[0] if getattr(self.pe, "VS_FIXEDFILEINFO", None) else None
        return strings, fixed

    def manifests(self) -> List[bytes]:
        """Every manifest resource (RT_MANIFEST), each language's bytes."""
        by_name = self.resources().get(pefile.RESOURCE_TYPE["RT_MANIFEST"], {})
        return [data for languages in by_name.values() for data in languages.values()]

    def resources(self) -> Dict[Key, Dict[Key, Dict[int, bytes]]]:
        """type -> name -> language -> data; each type and name an integer id or a string."""
        root = getattr(self.pe, "DIRECTORY_ENTRY_RESOURCE", None)
        return self._directory(root) if root is not None else {}

    def _directory(self, directory):
        out = {}
        for entry in directory.entries:
            key = str(entry.name) if entry.name is not None else entry.id
            if key in out:
                raise ValueError(f"resource key {key!r} twice in one directory")
            if hasattr(entry, "directory"):
                out[key] = self._directory(entry.directory)
            else:
                data = entry.data.struct
                out[key] = self.pe.get_data(data.OffsetToData, data.Size)
        return out


def embedded_image(path: str) -> Tuple[int, bytes]:
    """The exe's firmware resource BINARY / 119 (its first language): the language and the bytes."""
    return next(iter(PeFile(path).resources()["BINARY"][119].items()))
