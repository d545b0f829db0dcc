"""The Linux program's seam, as the build made it.

- No object of the program was compiled with windows_api.h (the compiler's dependency files),
  and none defines or references a function that header declares (nm).
- No compile command of the program has windows_api.h on its include path, nor any folder of
  src but the core's (src/core) and the Linux platform's (src/platform/linux).
- The Linux side (src/platform/linux) includes of the core only the catalogue's header, the
  command blocks that the transport's functions take, and the headers of the functions it
  implements; never the entry or the update sequence.
- No two of the program's libraries link each other, directly or round a longer loop.

Prints one line per problem and exits 1 on any.
"""
import argparse
import json
import os
import re
import shlex
import subprocess
import sys

from scanfw_kit.depfiles import dependencies


# What the Linux side may read of the core, below src/core: the catalogue it prints, the command
# blocks the transport takes, and the declarations of the functions it implements.
LINUX_MAY_INCLUDE = {
    "messages/catalogue.h",
    "device/commands.h",
    "device/discovery.h",
    "device/transport.h",
    "firmware/firmware_image.h",
    "service/takeover.h",
    "service/interrupt_guard.h",
}


def read_targets(path):
    targets = {}
    name = None
    with open(path) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition(" ")
            if key == "target":
                name = value
                targets[name] = {"objects": [], "links": []}
            elif name is not None:
                targets[name][key] = [v for v in value.split(";") if v]
    return targets


def windows_functions(header):
    with open(header) as f:
        return sorted(set(re.findall(r"WINAPI\s+(\w+)\s*\(", f.read())))


def include_dirs(command):
    args = shlex.split(command)
    dirs = []
    for i, a in enumerate(args):
        for flag in ("-I", "-isystem", "-iquote"):
            if a == flag and i + 1 < len(args):
                dirs.append(args[i + 1])
            elif a.startswith(flag) and len(a) > len(flag):
                dirs.append(a[len(flag):])
    return dirs


def cycles(links):
    """Each library that can reach itself through the link graph."""
    def reach(start):
        seen, todo = set(), list(links.get(start, []))
        while todo:
            t = todo.pop()
            if t not in seen:
                seen.add(t)
                todo += links.get(t, [])
        return seen
    return sorted(t for t in links if t in reach(t))


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--targets", required=True)
    p.add_argument("--compile-commands", required=True)
    p.add_argument("--windows-api", required=True)
    p.add_argument("--source", required=True)
    a = p.parse_args()
    targets = read_targets(a.targets)
    names = windows_functions(a.windows_api)
    problems = []
    if len(names) < 20:
        problems.append(f"only {len(names)} functions read from {a.windows_api}")

    objects = sorted({o for t in targets.values() for o in t["objects"]})
    src = os.path.join(os.path.realpath(a.source), "src")
    core_root = os.path.join(src, "core") + os.sep
    linux_root = os.path.join(src, "platform", "linux") + os.sep
    core_read = 0
    word = re.compile(r"\b(" + "|".join(map(re.escape, names)) + r")\b")
    for obj in objects:
        deps = dependencies(obj)
        if any(os.path.basename(d) == "windows_api.h" for d in deps):
            problems.append(f"{obj}: compiled with windows_api.h")
        source = os.path.realpath(deps[0]) if deps else ""
        for d in map(os.path.realpath, deps):
            if d.startswith(core_root):
                core_read += 1
                if source.startswith(linux_root) and \
                        d[len(core_root):] not in LINUX_MAY_INCLUDE:
                    problems.append(f"{source}: includes the core's {d}")
            elif d.startswith(src + os.sep) and not d.startswith(linux_root):
                problems.append(f"{source}: includes {d}, of neither the core nor Linux")
        symbols = subprocess.run(["nm", "-C", obj], capture_output=True, text=True, check=True).stdout
        for line in symbols.splitlines():
            m = word.search(line.split()[-1] if line.split() else "")
            if m:
                problems.append(f"{obj}: {line.strip()} (a Windows API function)")

    with open(a.compile_commands) as f:
        commands = json.load(f)
    wanted = {os.path.realpath(o) for o in objects}
    checked = 0
    for c in commands:
        args = shlex.split(c["command"])
        output = c.get("output") or (args[args.index("-o") + 1] if "-o" in args else "")
        if os.path.realpath(os.path.join(c["directory"], output)) not in wanted:
            continue
        checked += 1
        for d in include_dirs(c["command"]):
            if os.path.exists(os.path.join(d, "platform", "windows_api.h")) or \
                    os.path.exists(os.path.join(d, "windows_api.h")):
                problems.append(f"{c['file']}: windows_api.h is on its include path through {d}")
        roots = [os.path.realpath(d) for d in include_dirs(c["command"])]
        for d in roots:
            if (d == src or d.startswith(src + os.sep)) and \
                    d not in (core_root.rstrip(os.sep), linux_root.rstrip(os.sep)):
                problems.append(f"{c['file']}: {d} is on its include path, a folder of src "
                                "that is neither the core's nor the Linux platform's")
    if checked != len(objects):
        problems.append(f"{checked} compile commands found for {len(objects)} objects")
    if core_read == 0:
        problems.append(f"no object read a header of {core_root}: the check saw nothing")

    ours = {name: [l for l in t["links"] if l in targets] for name, t in targets.items()}
    for t in cycles(ours):
        problems.append(f"{t} links itself through {ours[t]}: two libraries link each other")

    for pr in problems:
        print(pr)
    print(f"{len(objects)} objects, {len(names)} Windows API names, {len(ours)} targets: "
          f"{len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
