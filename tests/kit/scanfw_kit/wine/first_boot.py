"""The first boots of a windows-x86 tree, made before its tests need them:

    scripts/kit-python -m scanfw_kit.wine.first_boot BUILD_DIR

Boots 32-bit and 64-bit Windows at once into the folder the tree's wine/build.json names
(BUILD_DIR/test-work/wine-first-boot), each only if it is not there yet, and says how long each
took. Every Wine prefix of the tree's tests, its demo and the bench is a copy of one of them.
"""
import argparse
import concurrent.futures
import os
import sys
import time

from . import wine
from ..build import read_build


def boot(folder: str, bits: int) -> str:
    path = wine.first_boot_path(folder, bits)
    if os.path.exists(os.path.join(path, wine.READY_MARK)):
        return f"{bits}-bit Windows: already there"
    t0 = time.monotonic()
    wine.make_prefix(path, bits, template=path)
    return f"{bits}-bit Windows: booted in {time.monotonic() - t0:.0f} s"


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description="Makes a windows-x86 tree's Wine first boots.")
    ap.add_argument("build", help="the windows-x86 build tree")
    a = ap.parse_args(argv)
    folder = read_build(a.build).first_boot
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        for line in pool.map(lambda bits: boot(folder, bits), sorted(wine.BITS_BY_WINEARCH.values())):
            print(f"  {line}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
