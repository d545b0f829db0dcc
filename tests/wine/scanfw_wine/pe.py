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
