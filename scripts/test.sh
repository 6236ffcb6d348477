#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test inside a private
# network namespace (loopback only). Extra arguments go to ctest.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/build.sh"
build=${ECHOPLUME_BUILD_DIR:-$top/build}
. "$top/scripts/netns.sh"
# Every test has a time-out: its own where it sets one, else ten minutes.
in_netns ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 600 "$@"
