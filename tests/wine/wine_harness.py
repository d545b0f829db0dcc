#!/usr/bin/python3
"""Runs scenario files against a Windows exe under Wine, each case in a prefix of its own with
the emulated still-image driver presenting the devices (scanfw_wine.harness); --help lists the
options.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scanfw_wine.harness import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
