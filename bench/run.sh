#!/usr/bin/env bash
# The benchmarks: builds what they need in build/bench-* and prints each figure beside its goal.
# Options: --runs N (default 5), --jobs N (default 4), --no-wine, --quick (every part once, no
# goal enforced: the test command's form).
set -euo pipefail
cd "$(dirname "$0")/.."
exec scripts/kit-python bench/bench.py "$@"
