#!/usr/bin/env bash
# A recording fed at real-time pace for a while (default 600 s) and checked
# frame by frame: frames fed, frames in the file, how far short of the stop.
# Usage: bench/record_reliability.sh [seconds] [folder for the WAV file]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/build.sh" >/dev/null
. "$top/scripts/netns.sh"
in_netns "${ECHOPLUME_BUILD_DIR:-$top/build}/bench/record_reliability" "${1:-600}" "${2:-/tmp}"
