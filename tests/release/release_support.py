"""Shared pieces of the release checks: the exe's version resource and image (read by
scanfw_kit.pe), and configuring and building throwaway trees of the project.

Every CMake run's output goes to a log file in the test's work folder, so a failure can be read
there after the run.
"""
import argparse
import sys

from scanfw_kit.build import run_logged  # noqa: F401 (the release checks run it from here)
from scanfw_kit.pe import PeFile, embedded_image as _language_and_image


def embedded_image(path):
    """The bytes of the exe's firmware resource."""
    return _language_and_image(path)[1]


def version_strings(path):
    """The exe's StringFileInfo entries as text, and its fixed file info."""
    return PeFile(path).version_info()


def configure(source, tree, settings, log_path, env=None, generator=None, cwd=None):
    """Configures a fresh tree; settings is a dict of cache entries."""
    command = ["cmake", "-S", source, "-B", tree]
    if generator:
        command += ["-G", generator]
    command += ["-D%s=%s" % (k, v) for k, v in settings.items()]
    return run_logged(command, log_path, env=env, cwd=cwd)


def build(tree, targets, log_path, env=None):
    command = ["cmake", "--build", tree, "-j", "4"]
    for target in targets:
        command += ["--target", target]
    return run_logged(command, log_path, env=env)


def throwaway_settings(extra, toolchain, python):
    """The settings every throwaway tree shares: the cross build, no tests of its own."""
    settings = {"CMAKE_TOOLCHAIN_FILE": toolchain, "CMAKE_BUILD_TYPE": "Release",
                "SCANFW_TESTS": "OFF", "Python3_EXECUTABLE": python}
    settings.update(extra)
    return settings


def tree_arguments():
    """The command line of a check that builds throwaway trees of its own."""
    p = argparse.ArgumentParser()
    p.add_argument("--source", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--toolchain", required=True)
    p.add_argument("--generator", default="")
    p.add_argument("--python", default=sys.executable)
    p.add_argument("--version", required=True)
    return p.parse_args()
