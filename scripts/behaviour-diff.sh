#!/usr/bin/env bash
# What two commits do differently, as the program's worlds see it: the simulated machine's call
# log of every scenario file, the fault matrix's figures, the exe's imports and size, the Wine
# and umockdev devices' logs with the times taken out. Each commit is checked out and built in
# build/behaviour-diff/ (kept between runs).
#   bash scripts/behaviour-diff.sh BASE HEAD [--only sim|'fault matrix'|exe|wine|linux ...]
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 2 ]; then
  echo "usage: bash scripts/behaviour-diff.sh BASE HEAD [--work DIR] [--jobs N] [--only SECTION...]" >&2
  exit 2
fi
exec /usr/bin/python3 -B tools/behaviour-diff/behaviour_diff.py "$@"
