#!/usr/bin/env python3
"""Applies each mutant of mutants.py for one tree in a copy of the source, builds the tree, runs
its narrow tests and, when they pass, the tree's whole ctest; restores the file (and the
documents that tools/messages.py write made) and appends one line per mutant to
build/mutation/results-COPY.tsv. README.md here says more.

    run.py COPY PRESET [ID...]

COPY is a folder under build/mutation/: made from `git archive HEAD` and built with PRESET when it
is not there yet. Copies let mutants of different trees run at once without touching the
checkout.
"""
import os
import signal
import subprocess
import sys
import time

import mutants

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HERE = os.path.join(SOURCE, "build", "mutation")
# Each build and each ctest run ends within this; a mutant that hangs a test is ended with it.
BOUND_S = 1200


def sh(cmd, cwd, log):
    """Runs CMD in a process group of its own, so that at its bound the whole of it is ended."""
    with open(log, "a") as f:
        f.write("\n$ %s\n" % " ".join(cmd))
        f.flush()
        p = subprocess.Popen(cmd, cwd=cwd, stdout=f, stderr=subprocess.STDOUT,
                             start_new_session=True)
        try:
            return p.wait(timeout=BOUND_S)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
            f.write("mutation: %s not done within its bound of %d s, ended\n" % (cmd[0], BOUND_S))
            return 124


def failed_tests(log):
    names, seen = [], False
    with open(log, errors="replace") as f:
        lines = f.read().split("\n")
    start = max((i for i, l in enumerate(lines) if l.startswith("$ ")), default=0)
    for line in lines[start:]:
        if line.startswith("The following tests FAILED"):
            seen = True
        elif seen and " - " in line:
            names.append(line.split(" - ")[1].split(" (")[0].strip())
    return names


def main():
    copy, preset = sys.argv[1], sys.argv[2]
    wanted = set(sys.argv[3:])
    root = os.path.join(HERE, copy)
    if not os.path.isdir(root):
        os.makedirs(root)
        archive = subprocess.run(["git", "-C", SOURCE, "archive", "HEAD"], check=True,
                                 stdout=subprocess.PIPE).stdout
        subprocess.run(["tar", "-x", "-C", root], input=archive, check=True)
        log = os.path.join(HERE, "logs", "setup-%s.log" % copy)
        os.makedirs(os.path.dirname(log), exist_ok=True)
        if sh(["cmake", "--preset", preset], root, log) or \
                sh(["cmake", "--build", "--preset", preset, "-j", "6"], root, log):
            sys.exit("mutation: the copy %s does not build as it is (%s)" % (copy, log))
    results = os.path.join(HERE, "results-%s.tsv" % copy)
    # What tools/messages.py write may change, put back after each mutant.
    docs = [os.path.join(root, p) for p in mutants.DOCUMENTS if os.path.exists(os.path.join(root, p))]
    for m in mutants.MUTANTS:
        mid, tree, path, old, new, narrow = m
        if tree != preset or (wanted and mid not in wanted):
            continue
        log = os.path.join(HERE, "logs", "%s.log" % mid)
        os.makedirs(os.path.dirname(log), exist_ok=True)
        open(log, "w").close()
        full = os.path.join(root, path)
        with open(full, encoding="utf-8") as f:
            original = f.read()
        saved_docs = {d: open(d, encoding="utf-8").read() for d in docs}
        started = time.time()
        line = original[:original.find(old)].count("\n") + 1 if old in original else 0
        if original.count(old) != 1:
            result, caught_by = "not applied", "%d matches" % original.count(old)
        else:
            with open(full, "w", encoding="utf-8") as f:
                f.write(original.replace(old, new))
            try:
                if mutants.is_docs(path) and sh(["/usr/bin/python3", "tools/messages.py", "write"],
                                                root, log) != 0:
                    result, caught_by = "caught", "tools/messages.py write"
                elif sh(["cmake", "--build", "--preset", preset, "-j", "6"], root, log) != 0:
                    result, caught_by = "did not build", ""
                elif sh(["ctest", "--preset", preset, "-j", "6", "-R", narrow], root, log) != 0:
                    result, caught_by = "caught", ", ".join(failed_tests(log)) or "narrow"
                elif sh(["ctest", "--preset", preset, "-j", "6"], root, log) != 0:
                    result, caught_by = "caught (whole)", ", ".join(failed_tests(log)) or "whole"
                else:
                    result, caught_by = "survived", ""
            finally:
                with open(full, "w", encoding="utf-8") as f:
                    f.write(original)
                os.utime(full)
                for d, text in saved_docs.items():
                    with open(d, "w", encoding="utf-8") as f:
                        f.write(text)
        with open(results, "a") as f:
            f.write("\t".join([mid, "%s:%d" % (path, line), result, caught_by,
                               "%.0f s" % (time.time() - started)]) + "\n")
        print(mid, result, caught_by, flush=True)
    # The tree back to the source as it is.
    sh(["cmake", "--build", "--preset", preset, "-j", "6"], root, os.path.join(HERE, "logs",
                                                                               "rebuild-%s.log" % copy))


if __name__ == "__main__":
    main()
