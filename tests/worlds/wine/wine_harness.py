#!/usr/bin/python3
"""Runs scenario files against a Windows exe under Wine, each case in a prefix of its own with
the emulated still-image driver presenting the devices (scanfw_kit.wine.harness); --help lists the
options.
"""
import sys

from scanfw_kit.wine.harness import main

if __name__ == "__main__":
    sys.exit(main())
