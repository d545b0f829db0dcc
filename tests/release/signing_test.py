"""Authenticode signing as a build step, with a throwaway CA and code-signing certificate that
openssl makes here: the signed exe verifies against that CA, still carries the image byte for
byte and still runs under Wine with the exact bytes of the no-scanner case; a copy with one
image byte changed fails verification. The password is given only in the build's environment
and must be nowhere else: not in the tree, not in the build's output, not on any osslsigncode
command line (a recorder in osslsigncode's place keeps each one). A wrong or missing password,
an unreachable time-stamp server and a password given as a CMake setting all fail plainly.
"""
import os
import secrets
import shutil
import stat
import subprocess
import sys
import time
import zipfile

import release_support
from scanfw_kit.wine import wine

NO_SCANNER = b"0\r\nDevice not found!!\r\nEnd program...\r\n\r\n"

OPENSSL_CONFIG = """[req]
distinguished_name = dn
prompt = no
[dn]
CN = scanfw throwaway test CA
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[signer]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
"""


class Check:
    def __init__(self):
        self.failures = 0

    def __call__(self, ok, what, detail=""):
        print("%s: %s" % ("ok" if ok else "FAIL", what))
        if not ok:
            self.failures += 1
            if detail:
                print("    " + detail)
        return ok


def openssl(args, pki):
    subprocess.run(["openssl"] + args, cwd=pki, check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_pki(pki, password):
    """A CA, a code-signing certificate it issued, and the PKCS#12 of that certificate's key."""
    os.makedirs(pki)
    with open(os.path.join(pki, "openssl.cnf"), "w") as f:
        f.write(OPENSSL_CONFIG)
    openssl(["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out",
             "ca.pem", "-days", "2", "-config", "openssl.cnf", "-extensions", "ca"], pki)
    openssl(["req", "-newkey", "rsa:2048", "-nodes", "-keyout", "signer.key", "-out",
             "signer.csr", "-subj", "/CN=scanfw throwaway signer"], pki)
    openssl(["x509", "-req", "-in", "signer.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
             "-CAcreateserial", "-out", "signer.pem", "-days", "2", "-extfile", "openssl.cnf",
             "-extensions", "signer"], pki)
    return make_p12(pki, password), os.path.join(pki, "ca.pem")


def make_p12(pki, password):
    """The PKCS#12 of the signer's key under this password (text or bytes)."""
    # The password reaches openssl through its environment, like the build's.
    env = dict(os.environ, P12_PASSWORD=password)
    subprocess.run(["openssl", "pkcs12", "-export", "-out", "signer.p12", "-inkey", "signer.key",
                    "-in", "signer.pem", "-certfile", "ca.pem", "-passout", "env:P12_PASSWORD"],
                   cwd=pki, env=env, check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return os.path.join(pki, "signer.p12")


def make_recorder(work, real):
    """An osslsigncode that writes down its command line and runs the real one."""
    path = os.path.join(work, "osslsigncode-recorder")
    log = os.path.join(work, "osslsigncode-command-lines.log")
    with open(path, "w") as f:
        f.write('#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s"\nexec "%s" "$@"\n' % (log, real))
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
    return path, log


def verifies(exe, ca):
    return subprocess.run(["osslsigncode", "verify", "-CAfile", ca, "-in", exe],
                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def signed_files(signed):
    """What the folder of the signed exe holds: a half-made or unverified file is as bad as a
    signed exe left behind by a failed signing."""
    folder = os.path.dirname(signed)
    return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


def files_holding(folder, secret):
    found = []
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            with open(path, "rb") as f:
                if secret in f.read():
                    found.append(path)
    return found


def main():
    args = release_support.tree_arguments()
    shutil.rmtree(os.path.join(args.work, "pki"), ignore_errors=True)
    shutil.rmtree(os.path.join(args.work, "tree"), ignore_errors=True)
    os.makedirs(args.work, exist_ok=True)
    if os.path.exists(os.path.join(args.work, "osslsigncode-command-lines.log")):
        os.remove(os.path.join(args.work, "osslsigncode-command-lines.log"))
    check = Check()

    password = "scanfw-pw-" + secrets.token_hex(12)
    p12, ca = make_pki(os.path.join(args.work, "pki"), password)
    recorder, command_lines = make_recorder(args.work, shutil.which("osslsigncode"))
    image = os.path.join(args.work, "firmware.bin")
    with open(image, "wb") as f:
        f.write(secrets.token_bytes(300007))
    tree = os.path.join(args.work, "tree")
    settings = release_support.throwaway_settings({
        "SCANFW_TARGET_VENDOR_ID": "1A2B", "SCANFW_TARGET_PRODUCT_ID": "3C4D",
        "SCANFW_FIRMWARE_IMAGE": image, "SCANFW_SIGN_PKCS12": p12, "SCANFW_SIGN_CA_FILE": ca,
        "SCANFW_OSSLSIGNCODE": recorder}, args.toolchain, args.python)
    # The certificate is valid from now: sign at a time after that.
    epoch = str(int(time.time()) + 1)
    env = dict(os.environ, SCANFW_SIGN_PASSWORD=password, SOURCE_DATE_EPOCH=epoch)
    logs = os.path.join(args.work, "logs")
    # Configure sees the password in its environment too, and must not keep it.
    rc, configure_out = release_support.configure(args.source, tree, settings,
                                                  os.path.join(logs, "configure.log"), env=env,
                                                  generator=args.generator or None)
    if not check(rc == 0, "configure with signing", "see %s/configure.log" % logs):
        return 1
    rc, build_out = release_support.run_logged(["cmake", "--build", tree, "-v", "-j", "4"],
                                               os.path.join(logs, "build.log"), env=env)
    signed = os.path.join(tree, "signed", "scanfw.exe")
    if not check(rc == 0 and os.path.exists(signed), "build signs the exe",
                 "see %s/build.log" % logs):
        return 1

    check(signed_files(signed) == ["scanfw.exe"], "signed/ holds the signed exe and nothing else",
          repr(signed_files(signed)))
    check(verifies(signed, ca), "the signed exe verifies against the throwaway CA")
    check(release_support.embedded_image(signed) == open(image, "rb").read(),
          "the signed exe's embedded image is byte-identical to the image file")
    with open(command_lines) as f:
        lines = f.read()
    sign_lines = [line for line in lines.splitlines() if line.startswith("sign ")]
    check(len(sign_lines) == 1 and "-readpass /dev/stdin" in sign_lines[0]
          and "-h sha256" in sign_lines[0], "osslsigncode signs with SHA-256, the password on "
          "its standard input", lines)
    check(any(line.startswith("verify ") and ca in line for line in lines.splitlines()),
          "the build verifies against the given CA file", lines)
    leaks = files_holding(tree, password.encode()) + files_holding(logs, password.encode())
    leaks += [command_lines] if password in lines else []
    check(not leaks and password not in configure_out + build_out,
          "the password is in no file of the tree, no output and no command line",
          "found in %r" % leaks)

    # One byte of the image changed after signing: the signature no longer holds.
    tampered = os.path.join(args.work, "tampered.exe")
    data = bytearray(open(signed, "rb").read())
    offset = data.find(open(image, "rb").read())
    data[offset + 1234] ^= 0x01
    with open(tampered, "wb") as f:
        f.write(data)
    check(not verifies(tampered, ca), "a copy with one image byte changed fails verification")

    # The same input and signing time: the same signed bytes.
    with open(signed, "rb") as f:
        first = f.read()
    os.remove(signed)
    rc, _ = release_support.run_logged(["cmake", "--build", tree],
                                       os.path.join(logs, "resign.log"), env=env)
    check(rc == 0 and open(signed, "rb").read() == first,
          "signing again at the same SOURCE_DATE_EPOCH gives the same bytes")

    # The bundle carries the signed exe.
    rc, _ = release_support.run_logged(["cmake", "--build", tree, "--target", "release"],
                                       os.path.join(logs, "release.log"), env=env)
    bundle = os.path.join(tree, "scanfw-%s-1A2B_3C4D.zip" % args.version)
    ok = rc == 0 and os.path.exists(bundle)
    if ok:
        with zipfile.ZipFile(bundle) as z:
            ok = z.read("scanfw.exe") == first
    check(ok, "the release bundle holds the signed exe")

    # Under Wine, with no scanner: exactly the bytes of the unsigned exe's no-scanner run.
    prefix = wine.make_prefix(os.path.join(args.work, "prefix"))
    try:
        rc, stdout, stderr = wine.run(prefix, ["wine", signed],
                                      os.path.join(args.work, "runs", "signed"), timeout=300)
    finally:
        wine.remove_prefix(prefix)
    check(rc == 0 and stdout == NO_SCANNER and not stderr,
          "the signed exe under Wine: exit 0 and the exact no-scanner bytes",
          "exit %d, stdout %r, stderr %r" % (rc, stdout, stderr))

    # Passwords of every shape an owner's key may have: each signs, and none is written down.
    # (name, in the environment, the key's own; a newline at the end is not part of the password,
    # as osslsigncode reads it)
    shapes = [
        ("spaces", "pass word  with spaces", None),
        ("quotes and shell characters", "q\"u'o`$(te) \\ ;|&", None),
        ("non-ASCII UTF-8", "p\u00e4ssw\u00f6rd-\u6f22\u5b57", None),
        ("bytes that are not UTF-8", b"caf\xe9-" + password.encode(), None),
        ("a line break inside", "two\nlines-" + password, None),
        ("a newline at its end", password + "-end\n", password + "-end"),
        ("empty, for a key without one", "", ""),
    ]
    pki = os.path.join(args.work, "pki")
    for name, given, own in shapes:
        make_p12(pki, given if own is None else own)
        if os.path.exists(signed):
            os.remove(signed)
        log = os.path.join(logs, "shape.log")
        rc, out = release_support.run_logged(["cmake", "--build", tree, "-v"], log,
                                             env=dict(env, SCANFW_SIGN_PASSWORD=given))
        secret = given if isinstance(given, bytes) else given.encode("utf-8")
        with open(log, "rb") as f:
            written = f.read() + open(command_lines, "rb").read()
        check(rc == 0 and os.path.exists(signed) and verifies(signed, ca)
              and (len(secret) < 4 or secret.strip() not in written),
              "a password (%s) signs and is not written down" % name, out[-2000:])
    make_p12(pki, password)

    # What fails must fail plainly, and leave no signed exe behind.
    openssl(["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "stranger.key", "-out",
             "stranger-ca.pem", "-days", "2", "-config", "openssl.cnf", "-extensions", "ca"], pki)
    stranger_ca = os.path.join(pki, "stranger-ca.pem")
    cases = [
        ("a wrong password", dict(env, SCANFW_SIGN_PASSWORD="not-" + password), {},
         "osslsigncode sign exited"),
        ("no password", {k: v for k, v in env.items() if k != "SCANFW_SIGN_PASSWORD"}, {},
         "SCANFW_SIGN_PASSWORD is not set"),
        ("an unreachable time-stamp server", env,
         {"SCANFW_SIGN_TIMESTAMP_URL": "http://127.0.0.1:9/"}, "http://127.0.0.1:9/"),
        # With no CA file the system's bundle is the judge, and it does not know the throwaway CA:
        # the stop names the setting that would tell it.
        ("no CA file given", env, {"SCANFW_SIGN_CA_FILE": ""},
         ("does not verify against the system's CA bundle", "-DSCANFW_SIGN_CA_FILE=")),
        ("a CA file of another CA", env, {"SCANFW_SIGN_CA_FILE": stranger_ca},
         ("does not verify against %s (SCANFW_SIGN_CA_FILE)" % stranger_ca,)),
    ]
    for name, case_env, extra, says in cases:
        if extra:
            release_support.configure(args.source, tree, dict(settings, **extra),
                                      os.path.join(logs, "configure-case.log"),
                                      generator=args.generator or None)
        if os.path.exists(signed):
            os.remove(signed)
        rc, out = release_support.run_logged(["cmake", "--build", tree],
                                             os.path.join(logs, "case.log"), env=case_env)
        given = case_env.get("SCANFW_SIGN_PASSWORD")
        left = signed_files(signed)
        says = (says,) if isinstance(says, str) else says
        check(rc != 0 and not left and all(text in out for text in says) and password not in out
              and not (given and given in out),
              "signing with %s fails, says %r, leaves nothing in signed/" % (name, says),
              "left %r; %s" % (left, out[-2000:]))
        if extra:
            release_support.configure(args.source, tree,
                                      dict(settings, **{k: settings.get(k, "") for k in extra}),
                                      os.path.join(logs, "configure-case.log"),
                                      generator=args.generator or None)

    # A failed signing where an earlier one left its signed exe: none is left either, so that
    # nothing older passes for this build's and the next build signs again.
    shutil.copy(os.path.join(tree, "scanfw.exe"), signed)
    res = subprocess.run([args.python, os.path.join(args.source, "tools", "sign_exe.py"),
                          "--osslsigncode", shutil.which("osslsigncode"), "--pkcs12", p12,
                          "--ca-file", ca, "--in", os.path.join(tree, "scanfw.exe"),
                          "--out", signed],
                         env=dict(env, SCANFW_SIGN_PASSWORD="not-" + password),
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
    check(res.returncode != 0 and not signed_files(signed),
          "a failed signing over an earlier signed exe leaves nothing in signed/",
          "left %r; %s" % (signed_files(signed), res.stdout[-2000:]))
    # A password given as a CMake setting: refused, and not kept in the cache.
    rc, out = release_support.configure(args.source, tree,
                                        dict(settings, SCANFW_SIGN_PASSWORD=password),
                                        os.path.join(logs, "configure-password.log"))
    cache = open(os.path.join(tree, "CMakeCache.txt"), "rb").read()
    check(rc != 0 and "environment" in out and password.encode() not in cache,
          "a password given to CMake is refused and dropped from the cache")

    print("%s" % ("all signing checks passed" if not check.failures else
                  "%d signing checks failed" % check.failures))
    return 1 if check.failures else 0


if __name__ == "__main__":
    sys.exit(main())
