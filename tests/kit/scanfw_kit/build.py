"""What a windows-x86 build tree holds for the Wine side, as its configure wrote it to
BUILD/wine/build.json: the exe, the image it embeds, the target ids it was built for, the
Wine equipment built beside it and the folder of the first boots its prefixes are copied from;
and running a build step with its output in a log.
"""

import argparse
import dataclasses
import json
import os
import subprocess
from typing import List, Tuple

FACTS = os.path.join("wine", "build.json")


@dataclasses.dataclass
class Build:
    tree: str
    source: str
    exe: str
    image: str
    vendor_id: int
    product_id: int
    driver: str  # the i686 build, for a 32-bit Windows
    driver_x64: str  # the x86-64 build, for a 64-bit Windows
    service_tool: str
    probe: str
    first_boot: str  # the folder of the first boots this tree's Wine prefixes are copied from

    def driver_for(self, bits: int) -> str:
        """The emulated driver a BITS-bit Windows loads."""
        return self.driver_x64 if bits == 64 else self.driver


def read_build(tree: str) -> Build:
    """The facts of the build tree TREE (e.g. build/windows-x86)."""
    tree = os.path.abspath(tree)
    path = os.path.join(tree, FACTS)
    try:
        with open(path) as f:
            facts = json.load(f)
    except OSError:
        raise SystemExit(f"{path}: missing; configure and build the tree first "
                         "(cmake --preset windows-x86 && cmake --build --preset windows-x86)") from None
    for key in ("vendor_id", "product_id"):
        facts[key] = int(facts[key], 16)
    return Build(tree=tree, **facts)


def test_args() -> Tuple[Build, str, List[str]]:
    """The command line every test of the built exe takes: --build TREE --work DIR, the rest
    left for the test. Gives the build, the test's own work folder (made) and the rest."""
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True, help="the windows-x86 build tree")
    p.add_argument("--work", required=True, help="this test's own folder; Wine prefixes are kept there")
    args, rest = p.parse_known_args()
    os.makedirs(args.work, exist_ok=True)
    return read_build(args.build), os.path.abspath(args.work), rest


def run_logged(command: List[str], log_path: str, env=None, cwd=None) -> Tuple[int, str]:
    """Runs a command with its output in log_path; returns (exit code, output text)."""
    os.makedirs(os.path.dirname(log_path) or ".", exist_ok=True)
    with open(log_path, "wb") as log:
        rc = subprocess.run(command, stdout=log, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL, env=env, cwd=cwd).returncode
    with open(log_path, "rb") as log:
        return rc, log.read().decode("utf-8", "replace")
