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

# The user language id Wine derives from the Unix locale name, for the languages cases use.
LANG_BY_ID = {
    0x0404: "zh_TW.UTF-8",
    0x0409: "en_US.UTF-8",
    0x0804: "zh_CN.UTF-8",
    0x0C04: "zh_HK.UTF-8",
}

READY_MARK = ".scanfw-ready"


class WineError(RuntimeError):
    """Wine itself misbehaved (prefix creation, driver start)."""


def wine_env(prefix: str, lang: Optional[str] = None) -> Dict[str, str]:
    env = dict(os.environ)
    for k in ("LANGUAGE", "LC_MESSAGES", "LC_CTYPE", "DISPLAY", "WAYLAND_DISPLAY"):
        env.pop(k, None)
    env.update(WINEPREFIX=prefix, WINEARCH="win32", WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=")
    # Wine takes the user's language from LANG only when that Unix locale is installed; from
    # LC_ALL it takes it either way, so the language holds on a machine with no locales generated.
    env["LANG"] = env["LC_ALL"] = lang or "en_US.UTF-8"
    return env


def run(prefix: str, args: List[str], out_base: str, lang: Optional[str] = None,
        timeout: float = 120) -> Tuple[int, bytes, bytes]:
    """Runs ARGS in the prefix, stdout and stderr to OUT_BASE.stdout and OUT_BASE.stderr;
    gives the exit code and both outputs."""
    os.makedirs(os.path.dirname(out_base), exist_ok=True)
    paths = out_base + ".stdout", out_base + ".stderr"
    with open(paths[0], "wb") as out, open(paths[1], "wb") as err:
        rc = subprocess.run(args, stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                            env=wine_env(prefix, lang), timeout=timeout).returncode
    with open(paths[0], "rb") as out, open(paths[1], "rb") as err:
        return rc, out.read(), err.read()


def restart_server(prefix: str, out_base: str) -> None:
    """A new wineserver: services and drivers start afresh (a driver on demand only), and a
    service that ran no longer shows the controls it accepted then."""
    for flag in ("-k", "-w", "-p"):
        run(prefix, ["wineserver", flag], f"{out_base}{flag}")


def make_prefix(path: str) -> str:
    """Makes a 32-bit prefix once (about 10 s) and reuses it later; one left half made by an
    interrupted first boot is made again. Safe to call from several processes at once."""
    path = os.path.abspath(path)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(os.path.join(path, READY_MARK)):
            if os.path.isdir(path):
                shutil.rmtree(path)
            # Let the first boot finish whole (-w waits for its last process): the service
            # manager refuses new services while the setup still runs.
            run(path, ["wineboot", "-i"], path + ".wineboot", timeout=240)
            run(path, ["wineserver", "-w"], path + ".wineserver", timeout=120)
            if not os.path.isdir(os.path.join(path, "drive_c", "windows", "system32")):
                raise WineError(f"{path}: wineboot made no windows folder (see {path}.wineboot.*)")
            open(os.path.join(path, READY_MARK), "w").close()
    return path
