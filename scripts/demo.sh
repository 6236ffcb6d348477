#!/usr/bin/env bash
# The demo: installs what is missing, builds, and inside a private network
# namespace (loopback only) streams from echoplumed to echoplume-listen for a
# few seconds, then shows what arrived, measured by sox. When no sound server
# is reachable, a private PulseAudio daemon plays a 440 Hz tone into a null
# sink and that is streamed; on a desktop, what the desktop plays is.
# Arguments go to echoplume-listen (for example -r 0 for PCM, -b for
# best-effort delivery); ECHOPLUME_DEMO_SECONDS sets the length (default 4).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ECHOPLUME_BUILD_DIR:-$top/build}

if [ "${1:-}" != --in-netns ]; then
  "$top/scripts/build.sh"
  . "$top/scripts/netns.sh"
  in_netns "$0" --in-netns "$@"
  exit
fi
shift

work=$(mktemp -d "${TMPDIR:-/tmp}/echoplume-demo-XXXXXX")
server=
private=
cleanup() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  [ -z "$private" ] || "$top/scripts/pulse-private.sh" stop "$private"
  rm -rf "$work"
}
trap cleanup EXIT

if pactl info >/dev/null 2>&1; then
  echo "== Streaming what the sound server plays: $(pactl get-default-sink 2>/dev/null || echo default output)"
else
  eval "$("$top/scripts/pulse-private.sh" start)"
  private=$PULSE_SERVER
  echo "== No sound server reachable: a private PulseAudio daemon plays a 440 Hz tone into a null sink"
fi

"$build/app/echoplumed" >"$work/server.log" 2>&1 &
server=$!
for _ in $(seq 100); do
  grep -q "Mix format:" "$work/server.log" && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q "Mix format:" "$work/server.log"; then
  echo "echoplumed did not start capturing; its output:"
  cat "$work/server.log"
  exit 1
fi
echo "== echoplumed: $(grep -m1 "^Input " "$work/server.log" || true)"
grep -m1 "Mix format:" "$work/server.log"

seconds=${ECHOPLUME_DEMO_SECONDS:-4}
echo "== echoplume-listen, $seconds s, finding the server by multicast, into a WAV file"
"$build/listen/echoplume-listen" -n demo -t "$seconds" -o "$work/received.wav" "$@"

echo "== What arrived, measured by sox"
sox --i -r "$work/received.wav" | sed 's/^/Sample rate: /;s/$/ Hz/'
sox --i -d "$work/received.wav" | sed 's/^/Duration:    /'
stats=$(sox "$work/received.wav" -n remix 1 stat 2>&1)
echo "$stats" | sed -n 's/^Maximum amplitude: *\(.*\)/Peak:        \1 of full scale/p'
echo "$stats" | sed -n 's/^Rough *frequency: *\(.*\)/Tone:        \1 Hz/p'
