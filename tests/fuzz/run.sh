#!/usr/bin/env bash
# Builds the entry's fuzz target with clang (libFuzzer, address and undefined-behaviour
# sanitizers) in build/fuzz and runs it, seeded with the committed corpus in tests/fuzz/corpus.
# New inputs go to build/fuzz/corpus; a failing input is written to build/fuzz as crash-*.
#
#   tests/fuzz/run.sh                      # 60 seconds
#   FUZZ_SECONDS=600 tests/fuzz/run.sh     # longer
#   tests/fuzz/run.sh -runs=1000           # extra libFuzzer flags go through
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/fuzz
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSCANFW_TESTS=OFF -DSCANFW_FUZZ=ON \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build "$build" -j4 --target scanfw_entry_fuzz
mkdir -p "$build/corpus"
cd "$build"
exec ./tests/fuzz/scanfw_entry_fuzz corpus ../../tests/fuzz/corpus -max_len=512 \
  -max_total_time="${FUZZ_SECONDS:-60}" "$@"
