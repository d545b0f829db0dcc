"""Shared pieces of the release checks: reading the exe's version resource with pefile, and
configuring and building throwaway trees of the project.

Every CMake run's output goes to a log file in the test's work folder, so a failure can be read
there after the run.
"""
import os
import subprocess

import pefile


def version_strings(path):
    """The exe's StringFileInfo entries as text, and its fixed file info."""
    pe = pefile.PE(path, fast_load=True)
    pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    strings = {}
    for info in getattr(pe, "FileInfo", None) or []:
        for block in info:
            if block.Key == b"StringFileInfo":
                for table in block.StringTable:
                    for key, value in table.entries.items():
                        strings[key.decode("utf-8")] = value.decode("utf-8")
    fixed = pe.VS_FIXEDFILEINFO[0] if getattr(pe, "VS_FIXEDFILEINFO", None) else None
    return strings, fixed


def run_logged(command, log_path, env=None, cwd=None):
    """Runs a command with its output in log_path; returns (exit code, output text)."""
    os.makedirs(os.path.dirname(log_path), exist_ok=True)
    with open(log_path, "wb") as log:
        rc = subprocess.run(command, stdout=log, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL, env=env, cwd=cwd).returncode
    with open(log_path, "rb") as log:
        return rc, log.read().decode("utf-8", "replace")


def configure(source, tree, settings, log_path, env=None, generator=None):
    """Configures a fresh tree; settings is a dict of cache entries."""
    command = ["cmake", "-S", source, "-B", tree]
    if generator:
        command += ["-G", generator]
    command += ["-D%s=%s" % (k, v) for k, v in settings.items()]
    return run_logged(command, log_path, env=env)


def build(tree, targets, log_path, env=None):
    command = ["cmake", "--build", tree, "-j", "4"]
    for target in targets:
        command += ["--target", target]
    return run_logged(command, log_path, env=env)
