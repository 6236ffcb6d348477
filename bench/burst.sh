#!/usr/bin/env bash
# The service step and the capture thread's call per buffer while one peer
# sends 2000 small reliable packets at once, on loopback inside the private
# network namespace (burst_bench.cpp says what is measured). Goal: both under
# 5 ms in every burst, so that a 16 ms engine buffer never overruns, with the
# headless window and with the desktop program's (--window).
#
#   bench/burst.sh [--window] [BURSTS [GAP_SECONDS [PACKETS]]]    defaults 5, 3, 2000
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
"$top/scripts/build.sh" >/dev/null
. "$top/scripts/netns.sh"
echo "load before the run: $(uptime)"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
in_netns "${ECHOPLUME_BUILD_DIR:-$top/build}/bench/burst_bench" "$@" >"$log"
echo "server log: $(wc -l <"$log") lines, $(wc -c <"$log") bytes"
