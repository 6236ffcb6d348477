#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs the headless server
# echoplumed inside a private network namespace (loopback only), streaming
# until Ctrl+C. When no sound server is reachable, a private PulseAudio daemon
# stands in, with a null sink playing a 440 Hz tone, and is stopped afterwards.
# Arguments go to echoplumed: -l lists the inputs, -i N streams input N,
# -p PORT sets the stream port. With --window first, the desktop program
# EchoplumeServer runs instead, its window on the desktop's display (its
# arguments: -p PORT).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
program=echoplumed
if [ "${1:-}" = --window ]; then
  shift
  program=EchoplumeServer
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "No display (DISPLAY or WAYLAND_DISPLAY): the window needs a desktop session." >&2
    echo "scripts/run.sh without --window runs the headless server." >&2
    exit 1
  fi
fi
"$top/scripts/build.sh"
build=${ECHOPLUME_BUILD_DIR:-$top/build}
. "$top/scripts/netns.sh"

if ! pactl info >/dev/null 2>&1; then
  eval "$("$top/scripts/pulse-private.sh" start)"
  private=$PULSE_SERVER
  trap '"$top/scripts/pulse-private.sh" stop "$private"' EXIT
  echo "No sound server reachable: streaming a private PulseAudio daemon's 440 Hz tone"
fi
in_netns "$build/app/$program" "$@"
