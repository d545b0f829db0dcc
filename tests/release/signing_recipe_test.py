"""The vendor's guide's dry run of signing, run as the guide writes it: the block under "A dry run
with a throwaway CA", taken from docs/vendor.md and run by bash from the top of a copy of the
checkout (its files linked, a build/ of its own). The block must run through, sign the
test-pattern exe with the placeholder ids, verified against the CA it made, with a certificate
for code signing, and leave nothing outside build/signing-trial/. The copy is removed when
every check passes.

And the real signing's password line, run by bash as written, with a password on its standard
input: it must stand alone in its block (a block pasted with it would give it the next line as
the password) and keep the password as typed, blanks at either end and backslashes included.

    signing_recipe_test.py --source DIR --work DIR
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

import release_support

# The vendor's guide, which holds the recipe.
GUIDE = os.path.join("docs", "vendor.md")
HEADING = "#### A dry run with a throwaway CA"
TRIAL = os.path.join("build", "signing-trial")


def sh_blocks(guide, heading):
    """The sh blocks of the section under the heading, up to the next heading of its level."""
    with open(guide, encoding="utf-8") as f:
        text = f.read()
    at = text.find("\n" + heading + "\n")
    if at < 0:
        raise SystemExit("%s has no heading %r" % (GUIDE, heading))
    level = heading.split(" ")[0]
    section = re.split(r"^%s " % level, text[at + len(heading) + 2:], maxsplit=1, flags=re.M)[0]
    return re.findall(r"^```sh\n(.*?)^```$", section, re.M | re.S)


def recipe(guide):
    """The first sh block under the dry run's heading."""
    blocks = sh_blocks(guide, HEADING)
    if not blocks:
        raise SystemExit("%s has no sh block under %r" % (GUIDE, HEADING))
    return blocks[0]


def check_password_line(guide, work, check):
    blocks = [b for b in sh_blocks(guide, "### Signing") if "SCANFW_SIGN_PASSWORD" in b
              and re.search(r"\bread\b", b)]
    if not check(len(blocks) == 1, "the signing section has one block that reads the password"):
        return
    check(len(blocks[0].strip().splitlines()) == 1,
          "the password's read is alone in its block: %r" % blocks[0])
    password = "  pass \\word\\ \t "
    out = os.path.join(work, "password-line.out")
    # What the shell has after the line, as a command it starts sees it: set and exported.
    script = blocks[0] + 'sh -c \'printf "%s" "${SCANFW_SIGN_PASSWORD-unset}"\' > "$1"\n'
    result = subprocess.run(["bash", "-c", script, "bash", out],
                            input=password + "\ncmake --build build/release-1A2B_3C4D\n",
                            capture_output=True, text=True)
    given = open(out).read() if os.path.exists(out) else None
    check(result.returncode == 0 and given == password,
          "the password line exports the password as typed (%r, got %r)" % (password, given))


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
    failures = []

    def check(ok, what):
        print("%s: %s" % ("ok" if ok else "FAIL", what))
        if not ok:
            failures.append(what)
        return ok

    guide = os.path.join(args.source, GUIDE)
    os.makedirs(args.work, exist_ok=True)
    check_password_line(guide, args.work, check)

    checkout = os.path.join(os.path.abspath(args.work), "checkout")
    before = checkout_copy(os.path.abspath(args.source), checkout)
    script = os.path.join(args.work, "recipe.sh")
    with open(script, "w") as f:
        f.write(recipe(guide))

    # A shell as a vendor opens one: no signing time and no password given beforehand.
    env = {k: v for k, v in os.environ.items()
           if k not in ("SOURCE_DATE_EPOCH", "SCANFW_SIGN_PASSWORD")}
    log = os.path.join(args.work, "recipe.log")
    rc, out = release_support.run_logged(["bash", "-e", "-o", "pipefail", script], log,
                                         env=env, cwd=checkout)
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
