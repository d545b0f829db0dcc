"""Shared pieces of the Windows exe's tests: their command line, and Wine prefixes.

Every `wine` command's output goes to files, never into a pipe: Wine's background processes
inherit a pipe, hold it open, and the reader would hang.
"""
import argparse
import fcntl
import os
import subprocess

WINE_ENV = {"WINEARCH": "win32", "WINEDEBUG": "-all"}


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--exe", required=True)
    p.add_argument("--image", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--source", required=True)
    p.add_argument("--vendor-id", required=True)
    p.add_argument("--product-id", required=True)
    p.add_argument("--equipment", required=True,
                   help="folder of the built Wine equipment (usbscan_emu.sys, stisvc_ctl.exe, probe.exe)")
    args, rest = p.parse_known_args()
    os.makedirs(args.work, exist_ok=True)
    return args, rest


def wine_env(prefix, lang="en_US.UTF-8", **extra):
    env = dict(os.environ)
    env.update(WINE_ENV)
    env["WINEPREFIX"] = prefix
    env["LANG"] = lang
    # Wine takes the user's language from LANG only when that Unix locale is installed; from
    # LC_ALL it takes it either way, so the language holds on a machine with no locales generated.
    env["LC_ALL"] = lang
    env.update(extra)
    return env


def make_prefix(prefix):
    """Makes a 32-bit prefix once (about 10 s) and reuses it on later runs."""
    os.makedirs(os.path.dirname(prefix), exist_ok=True)
    with open(prefix + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(os.path.join(prefix, ".scanfw-ready")):
            log = open(prefix + ".wineboot.log", "w")
            subprocess.run(["wineboot", "-i"], env=wine_env(prefix), stdout=log,
                           stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, check=True)
            subprocess.run(["wineserver", "-w"], env=wine_env(prefix), stdout=log,
                           stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            open(os.path.join(prefix, ".scanfw-ready"), "w").close()
    return prefix


def run_exe(prefix, exe, args, out_dir, lang="en_US.UTF-8", timeout=600, name="run"):
    """Runs a Windows console program; returns (exit code, stdout bytes, stderr bytes)."""
    os.makedirs(out_dir, exist_ok=True)
    out_path = os.path.join(out_dir, name + ".stdout")
    err_path = os.path.join(out_dir, name + ".stderr")
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        rc = subprocess.run(["wine", exe] + list(args), env=wine_env(prefix, lang), stdout=out,
                            stderr=err, stdin=subprocess.DEVNULL, timeout=timeout).returncode
    with open(out_path, "rb") as f:
        stdout = f.read()
    with open(err_path, "rb") as f:
        stderr = f.read()
    return rc, stdout, stderr
