"""The README's dry run of signing, run as the README writes it: the block under "A dry run with a
throwaway CA", taken from README.md and run by bash from the top of a copy of the checkout (its
files linked, a build/ of its own). The block must run through, sign the test-pattern exe with
the placeholder ids, verified against the CA it made, with a certificate for code signing, and
leave nothing outside build/signing-trial/. The copy is removed when every check passes.

    signing_recipe_test.py --source DIR --work DIR
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

import release_support

HEADING = "#### A dry run with a throwaway CA"
TRIAL = os.path.join("build", "signing-trial")


def recipe(readme):
    """The first sh block after the heading."""
    with open(readme, encoding="utf-8") as f:
        text = f.read()
    at = text.find("\n" + HEADING + "\n")
    if at < 0:
        raise SystemExit("README.md has no heading %r" % HEADING)
    block = re.search(r"^```sh\n(.*?)^```$", text[at:], re.M | re.S)
    if not block:
        raise SystemExit("README.md has no sh block under %r" % HEADING)
    return block.group(1)


def checkout_copy(source, folder):
    """The checkout's files as links, without its build trees or its git folder."""
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for name in os.listdir(source):
        if name not in ("build", ".git"):
            os.symlink(os.path.join(source, name), os.path.join(folder, name))
    return sorted(os.listdir(folder))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--source", required=True)
    p.add_argument("--work", required=True)
    args = p.parse_args()
    checkout = os.path.join(os.path.abspath(args.work), "checkout")
    before = checkout_copy(os.path.abspath(args.source), checkout)
    script = os.path.join(args.work, "recipe.sh")
    with open(script, "w") as f:
        f.write(recipe(os.path.join(args.source, "README.md")))

    # A shell as a vendor opens one: no signing time and no password given beforehand.
    env = {k: v for k, v in os.environ.items()
           if k not in ("SOURCE_DATE_EPOCH", "SCANFW_SIGN_PASSWORD")}
    log = os.path.join(args.work, "recipe.log")
    rc, out = release_support.run_logged(["bash", "-e", "-o", "pipefail", script], log,
                                         env=env, cwd=checkout)
    failures = []

    def check(ok, what):
        print("%s: %s" % ("ok" if ok else "FAIL", what))
        if not ok:
            failures.append(what)

    check(rc == 0, "the recipe runs through (log: %s)" % log)
    trial = os.path.join(checkout, TRIAL)
    signed = os.path.join(trial, "signed", "scanfw.exe")
    ca = os.path.join(trial, "pki", "ca.pem")
    if not os.path.exists(signed):
        check(False, "the recipe makes %s" % signed)
        return 1
    check("verified against %s" % ca in out, "the build says it verified against the trial's CA")
    verify = subprocess.run(["osslsigncode", "verify", "-CAfile", ca, "-in", signed],
                            stdin=subprocess.DEVNULL, capture_output=True, text=True)
    check(verify.returncode == 0, "the signed exe verifies against the CA the recipe made")
    usage = subprocess.run(["openssl", "x509", "-in", os.path.join(trial, "pki", "signer.pem"),
                            "-noout", "-ext", "extendedKeyUsage"], capture_output=True, text=True)
    check("Code Signing" in usage.stdout, "the signer's certificate is for code signing")
    # The trial must never give a signed exe that a real scanner would take.
    strings, _ = release_support.version_strings(signed)
    description = strings.get("FileDescription", "")
    check("(TEST IMAGE)" in description and description.endswith("USB FFFE:0119"),
          "the trial signs the test pattern with the placeholder ids (%r)" % description)
    check(sorted(os.listdir(checkout)) == sorted(before + ["build"])
          and os.listdir(os.path.join(checkout, "build")) == ["signing-trial"],
          "the recipe leaves nothing outside %s" % TRIAL)
    if failures:
        print("%d checks of the signing recipe failed; its files stay in %s"
              % (len(failures), checkout))
        return 1
    # The trial's tree is a whole build: kept only when it has something to show.
    shutil.rmtree(checkout)
    print("all checks of the signing recipe passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
