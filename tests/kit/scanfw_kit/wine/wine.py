"""Wine itself: the environment every Wine command runs in, running a command in a prefix, and
making a prefix.

Every Wine command's output goes to files, never into a pipe: Wine's background processes
(services, winedevice) inherit a pipe, hold it open, and the reader would hang.
"""

import fcntl
import os
import shutil
import subprocess
from typing import Dict, List, Optional, Tuple

from ..spawn import default_signals


READY_MARK = ".scanfw-ready"

# The Windows a prefix is, by its pointer width: 32-bit Windows, or 64-bit Windows with WoW64.
WINEARCH_BY_BITS = {32: "win32", 64: "win64"}
BITS_BY_WINEARCH = {arch: bits for bits, arch in WINEARCH_BY_BITS.items()}
# Debian's `wine` runs the 32-bit loader whenever wine32 is installed. A 64-bit prefix must be
# made, and its own programs (wineboot, cmd, net, sc, regedit) run, by the 64-bit loader, or
# its services end up 32-bit and cannot load a 64-bit driver. The 32-bit programs of ours run
# with `wine` in either.
LOADER_64 = "/usr/lib/wine/wine64"


class WineError(RuntimeError):
    """Wine itself misbehaved (prefix creation, driver start)."""


def prefix_bits(prefix: str) -> int:
    """64 for a prefix Wine made as 64-bit Windows, else 32 (also for one not made yet)."""
    try:
        with open(os.path.join(prefix, "system.reg"), errors="replace") as f:
            head = f.read(4096)
    except OSError:
        return 32
    return 64 if "\n#arch=win64" in head else 32


def wine_env(prefix: str, lang: Optional[str] = None, bits: Optional[int] = None) -> Dict[str, str]:
    """The environment of a Wine command in PREFIX; BITS only where the prefix is being made
    (Wine refuses a WINEARCH that differs from an existing prefix's)."""
    env = dict(os.environ)
    for k in ("LANGUAGE", "LC_MESSAGES", "LC_CTYPE", "DISPLAY", "WAYLAND_DISPLAY"):
        env.pop(k, None)
    env.update(WINEPREFIX=prefix, WINEARCH=WINEARCH_BY_BITS[bits or prefix_bits(prefix)], WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=")
    # Wine takes the user's language from LANG only when that Unix locale is installed; from
    # LC_ALL it takes it either way, so the language holds on a machine with no locales generated.
    env["LANG"] = env["LC_ALL"] = lang or "en_US.UTF-8"
    return env


# Debian's Wine has no preloader to keep Windows' fixed addresses free before the loader runs.
# With the kernel's address randomization the 64-bit loader's heap (brk) starts anywhere in about
# 1 GB above the loader, and now and then over the shared user data page at 0x7ffe0000, which
# every Windows process maps there: "failed to map the shared user data: c0000018", and the
# program does not start (seen as "ShellExecuteEx failed: Internal error." for a batch's cmd,
# "Can't recognize ..." for a command of it, and a service manager that does not answer). The
# prefix's programs run with the randomization off, which what they start inherits: the heap
# then starts right above the loader, far below that page.
NO_RANDOMIZE = ["setarch", "-R"]


def run(prefix: str, args: List[str], out_base: str, lang: Optional[str] = None,
        timeout: float = 120, bits: Optional[int] = None) -> Tuple[int, bytes, bytes]:
    """Runs ARGS in the prefix (without address randomization, NO_RANDOMIZE), stdout and stderr
    to OUT_BASE.stdout and OUT_BASE.stderr; gives the exit code and both outputs."""
    os.makedirs(os.path.dirname(out_base), exist_ok=True)
    args = NO_RANDOMIZE + list(args)
    paths = out_base + ".stdout", out_base + ".stderr"
    with open(paths[0], "wb") as out, open(paths[1], "wb") as err:
        try:
            rc = subprocess.run(args, stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                                env=wine_env(prefix, lang, bits), timeout=timeout,
                                preexec_fn=default_signals).returncode
        except subprocess.TimeoutExpired:
            # Ended (subprocess.run kills it); a failure of Wine's, which callers report as such.
            raise WineError(f"{' '.join(args[:2])}: no exit within its bound of {timeout:g} s "
                            f"(output in {out_base}.stdout, .stderr)") from None
    with open(paths[0], "rb") as out, open(paths[1], "rb") as err:
        return rc, out.read(), err.read()


def usable_cores() -> int:
    """The cores this process may run on (taskset and cgroups' cpusets count)."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:
        return os.cpu_count() or 1


def parallel_prefixes(cases: int) -> int:
    """How many prefixes to run CASES in at once. A case mostly waits (the program's own pauses,
    the burn), so two per core; at most 8, where the longest case already sets the wall time
    and a shared machine keeps its memory; never more than there are cases."""
    return max(1, min(cases, 8, 2 * usable_cores()))


def system_loader(prefix: str) -> str:
    """The loader for the prefix's own programs (wineboot, cmd, net, sc, regedit)."""
    return LOADER_64 if prefix_bits(prefix) == 64 else "wine"


def restart_server(prefix: str, out_base: str) -> None:
    """A new wineserver: services and drivers start afresh (a driver on demand only), and a
    service that ran no longer shows the controls it accepted then."""
    for flag in ("-k", "-w", "-p"):
        run(prefix, ["wineserver", flag], f"{out_base}{flag}")


# Folders of a prefix that hold only Wine's own DLLs, programs and assemblies, the bulk of a
# prefix (1.3 GB of a 64-bit one; winsxs is most of what is left, 78 MB): a copy of a prefix
# shares them with its original by hard links. Wine only maps and reads them; the harness puts
# its driver in by rename, never by writing into a file.
SHARED_FOLDERS = tuple(os.path.join("drive_c", "windows", d) for d in ("system32", "syswow64", "winsxs"))


def _copy_prefix(template: str, path: str) -> None:
    """A prefix at PATH like TEMPLATE, made whole under another name and then renamed, so an
    interrupted copy is never taken for a prefix. A prefix does not know its own folder (the
    registry holds none, dosdevices links are relative or to /), so the copy works as made."""
    shared = [os.path.join(template, d) + os.sep for d in SHARED_FOLDERS]

    def link_or_copy(src, dst):
        if any(src.startswith(d) for d in shared):
            os.link(src, dst)
        else:
            shutil.copy2(src, dst)

    partial = path + ".partial"
    shutil.rmtree(partial, ignore_errors=True)
    shutil.copytree(template, partial, symlinks=True, copy_function=link_or_copy)
    os.rename(partial, path)


# The folder of the first boots every prefix of a test tree is copied from (FIRST_BOOT/win32,
# FIRST_BOOT/win64): CTest gives it to each test, the tree's wine/build.json names it for the rest.
FIRST_BOOT_ENV = "SCANFW_WINE_FIRST_BOOT"


def first_boot_path(folder: str, bits: int) -> str:
    """Where FOLDER keeps the first boot of a BITS-bit Windows."""
    return os.path.join(folder, WINEARCH_BY_BITS[bits])


def make_prefix(path: str, bits: int = 32, template: Optional[str] = None) -> str:
    """Makes a prefix of a BITS-bit Windows once and reuses it later; one left half made by an
    interrupted first boot is made again. The prefix is a copy of TEMPLATE (made first if need
    be, then never run), which takes a second where a first boot takes 10 s to 30 s and shares
    Wine's own files with it; without TEMPLATE, of the first boot in the folder that
    SCANFW_WINE_FIRST_BOOT names, and only without either is it booted itself. Safe to call from
    several processes at once."""
    path = os.path.abspath(path)
    if template is None and os.environ.get(FIRST_BOOT_ENV):
        template = first_boot_path(os.environ[FIRST_BOOT_ENV], bits)
    if template is not None and os.path.abspath(template) == path:
        template = None
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(os.path.join(path, READY_MARK)):
            if prefix_bits(path) != bits:
                raise WineError(f"{path}: a {prefix_bits(path)}-bit prefix where a {bits}-bit one was asked for")
            return path
        if os.path.isdir(path):
            shutil.rmtree(path)
        if template is not None:
            _copy_prefix(make_prefix(template, bits, template), path)
            return path
        # Let the first boot finish whole (-w waits for its last process): the service
        # manager refuses new services while the setup still runs.
        loader = LOADER_64 if bits == 64 else "wine"
        run(path, [loader, "wineboot", "-i"], path + ".wineboot", timeout=240, bits=bits)
        run(path, ["wineserver", "-w"], path + ".wineserver", timeout=120, bits=bits)
        if not os.path.isdir(os.path.join(path, "drive_c", "windows", "system32")):
            raise WineError(f"{path}: wineboot made no windows folder (see {path}.wineboot.*)")
        if prefix_bits(path) != bits:
            raise WineError(f"{path}: wineboot made a {prefix_bits(path)}-bit prefix, not {bits}-bit")
        open(os.path.join(path, READY_MARK), "w").close()
    return path


def remove_prefix(path: str) -> None:
    """Removes a prefix that is no longer needed, its wineserver ended first (a server that
    ends saves the registry into the folder), with the files made beside it."""
    path = os.path.abspath(path)
    if os.path.isdir(path):
        for flag in ("-k", "-w"):
            try:
                subprocess.run(["wineserver", flag], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               stdin=subprocess.DEVNULL, env=wine_env(path), timeout=60,
                               preexec_fn=default_signals)
            except subprocess.TimeoutExpired:
                raise WineError(f"{path}: wineserver {flag} did not end within its bound of 60 s") from None
        shutil.rmtree(path)
    folder, name = os.path.split(path)
    for entry in os.listdir(folder) if os.path.isdir(folder) else ():
        if entry.startswith(name + ".") and os.path.isfile(os.path.join(folder, entry)):
            os.remove(os.path.join(folder, entry))
