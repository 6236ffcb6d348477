#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour
# sanitizers) and runs the client-events fuzzer for $1 seconds (default 60).
# On demand only; not part of the test command.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh" clang libclang-rt-dev
build=$top/build-fuzz
CC=clang CXX=clang++ cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DECHOPLUME_FUZZ=ON -DECHOPLUME_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target client_events_fuzzer
corpus=$build/corpus/client_events
mkdir -p "$corpus"
"$build/tests/fuzz/client_events_fuzzer" -max_total_time="${1:-60}" -max_len=4096 \
  -print_final_stats=1 "$corpus"
