#!/usr/bin/env bash
# The volume area's figures against a private PulseAudio daemon:
#  - a drag of the output slider across its range in 100 steps: how many reach
#    the server, and the longest event on the window's thread (goal: every
#    step, none over 16 ms), REPEAT times (default 3), offscreen;
#  - a global hotkey press to the sink's new volume at the server, with
#    EchoplumeServer on a private Xvfb display and another program focused,
#    RUNS presses (default 20). Goal: median under 50 ms.
#
#   bench/desktop_mixer.sh
set -euo pipefail
. "$(dirname "$0")/bench_env.sh"
bench_enter "$0" "$@" -- libxcb-xtest0-dev

bench_setup
pactl set-sink-volume speakers 100%
for run in $(seq "${REPEAT:-3}"); do
  echo "drag $run:"
  QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME="$bench_dir/config" "$build/bench/slider_drag" |
    grep -v -e '^GetD' -e '^  Mixer' -e '^GetC' -e '^Mixer' -e '^DPI' -e '^Unable'
  pactl set-sink-volume speakers 100%
done

bench_start_display
mkdir -p "$bench_dir/config" "$bench_dir/runtime"
chmod 700 "$bench_dir/runtime"
pactl set-sink-volume speakers 50%
bench_spawn desktop env XDG_CONFIG_HOME="$bench_dir/config" XDG_RUNTIME_DIR="$bench_dir/runtime" \
  "$build/app/EchoplumeServer"
program=$spawned
for _ in $(seq 100); do
  [ -n "$(desktop_window "$program")" ] && break
  sleep 0.1
done
[ -n "$(desktop_window "$program")" ] || { cat "$bench_dir/desktop.log"; exit 1; }
bench_spawn other xmessage -geometry +700+500 "another program"
other=""
for _ in $(seq 100); do
  other=$(xdotool search --onlyvisible --class '^Xmessage$' 2>/dev/null | head -1 || true)
  [ -n "$other" ] && break
  sleep 0.1
done
xdotool windowactivate --sync "$other"
echo "hotkeys, load $(uptime | sed 's/.*average: //'):"
"$build/bench/hotkey_latency" "${RUNS:-20}" |
  grep -v -e '^GetD' -e '^  Mixer' -e '^GetC' -e '^Mixer'
echo "load: $(uptime)"
