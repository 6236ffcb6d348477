#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test inside a private
# network namespace (loopback only). Extra arguments go to ctest.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/build.sh"
build=${ECHOPLUME_BUILD_DIR:-$top/build}
. "$top/scripts/netns.sh"
# The tests' servers take ports below 63000: the namespace's own outgoing
# sockets take theirs above, so that none takes a port a server is about to bind.
# Every test has a time-out: its own where it sets one, else ten minutes.
in_netns sh -c 'echo 63000 65535 2>/dev/null >/proc/sys/net/ipv4/ip_local_port_range; exec "$@"' \
  tests ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 600 "$@"
