#!/usr/bin/env python3
"""Signs the exe with Authenticode (SHA-256) and verifies the result, as a step of the build.

The key's password comes from the environment variable SCANFW_SIGN_PASSWORD, read here when the
build runs, and goes to osslsigncode on its standard input: it is never an argument of any
command, so it is in no build file, no log and no process list. The signed file appears only
once it has verified; a failed signing leaves none behind, so the next build tries again.

SOURCE_DATE_EPOCH, when set, is the signing time: with it (and no time-stamp server, whose
answer carries its own time) the same input gives the same signed bytes.
"""
import argparse
import os
import subprocess
import sys


def fail(message):
    print("scanfw: signing failed: " + message, file=sys.stderr)
    sys.exit(1)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--osslsigncode", required=True)
    p.add_argument("--pkcs12", required=True)
    p.add_argument("--in", dest="input", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--timestamp-url", default="")
    p.add_argument("--ca-file", default="", help="default: osslsigncode's, the system's bundle")
    args = p.parse_args()

    # As bytes: a password that is not valid text in the build's locale is still the key's.
    password = os.environb.get(b"SCANFW_SIGN_PASSWORD")
    if password is None:
        fail("SCANFW_SIGN_PASSWORD is not set: give the password of %s in the environment of "
             "the build (an empty one, if the key has none)" % args.pkcs12)

    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    unverified = args.out + ".unverified"
    if os.path.exists(args.out):
        os.remove(args.out)
    if os.path.exists(unverified):
        os.remove(unverified)

    sign = [args.osslsigncode, "sign", "-pkcs12", args.pkcs12, "-readpass", "/dev/stdin",
            "-h", "sha256", "-n", "scanfw"]
    if args.timestamp_url:
        sign += ["-ts", args.timestamp_url]
    epoch = os.environ.get("SOURCE_DATE_EPOCH", "")
    if epoch:
        if not epoch.isdigit():
            fail("SOURCE_DATE_EPOCH must be a number of seconds, got %r" % epoch)
        sign += ["-time", epoch]
    sign += ["-in", args.input, "-out", unverified]
    # osslsigncode takes the password as a line: it refuses an empty input (a key without a
    # password), and drops a line end of its own, so one is always given.
    result = subprocess.run(sign, input=password + b"\n", stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    if result.returncode != 0 or not os.path.exists(unverified):
        sys.stderr.write(result.stdout.decode("utf-8", "replace"))
        if os.path.exists(unverified):
            os.remove(unverified)
        fail("osslsigncode sign exited with %d%s" % (
            result.returncode,
            " (time-stamp server %s)" % args.timestamp_url if args.timestamp_url else ""))

    verify = [args.osslsigncode, "verify", "-in", unverified]
    if args.ca_file:
        verify += ["-CAfile", args.ca_file]
    result = subprocess.run(verify, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    if result.returncode != 0:
        sys.stderr.write(result.stdout.decode("utf-8", "replace"))
        os.remove(unverified)
        # The usual cause is a CA the judge does not know (a company's own, a throwaway one for
        # a trial): the setting that names the right one is said either way.
        if args.ca_file:
            fail("the signed exe does not verify against %s (SCANFW_SIGN_CA_FILE): it must hold "
                 "the CA certificates of the signing certificate's chain" % args.ca_file)
        fail("the signed exe does not verify against the system's CA bundle (no "
             "SCANFW_SIGN_CA_FILE given): for a certificate from a CA that bundle lacks (your "
             "own, or a throwaway one for a trial), configure with "
             "-DSCANFW_SIGN_CA_FILE=/path/to/ca.pem, that CA's certificates")
    os.replace(unverified, args.out)
    print("scanfw: signed %s (Authenticode, SHA-256%s), verified against %s" % (
        args.out, ", time-stamped by " + args.timestamp_url if args.timestamp_url else "",
        args.ca_file or "the system's CA bundle"))


if __name__ == "__main__":
    main()
