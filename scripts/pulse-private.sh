#!/usr/bin/env bash
# A private PulseAudio daemon for demos: its own socket in a temporary
# directory, no D-Bus, no user session, so it never touches the user's sound
# server. Two float sinks (44100 Hz with a 440 Hz tone playing, and 48000 Hz)
# and a sine source that reads as a microphone.
#
#   eval "$(scripts/pulse-private.sh start)"   # prints and sets PULSE_SERVER
#   eval "$(scripts/pulse-private.sh start pipewire)"
#                                              # PipeWire, WirePlumber and pipewire-pulse on a
#                                              # private session bus, the two sinks only
#   scripts/pulse-private.sh stop [SERVER]     # SERVER defaults to $PULSE_SERVER
#
# The daemon's log goes to its directory, or with PULSE_PRIVATE_LOG set to
# that file (appended to, so that it outlives the daemon).
set -euo pipefail

# PipeWire in $1: the session bus, the graph, its session manager and its
# PulseAudio server, whose process id goes into pid (all of them into pids).
start_pipewire() {
  local dir=$1 log=$2 pid
  local env=(env -i PATH=/usr/bin:/bin LANG=C HOME="$dir" XDG_RUNTIME_DIR="$dir"
    XDG_CONFIG_HOME="$dir/config" XDG_STATE_HOME="$dir/state" PULSE_RUNTIME_PATH="$dir"
    DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/bus")
  "${env[@]}" setsid dbus-daemon --session --address="unix:path=$dir/bus" --nofork --nopidfile \
    </dev/null >>"$log" 2>&1 &
  echo $! >>"$dir/pids"
  for _ in $(seq 50); do [ -S "$dir/bus" ] && break; sleep 0.1; done
  "${env[@]}" setsid pipewire </dev/null >>"$log" 2>&1 &
  echo $! >>"$dir/pids"
  for _ in $(seq 50); do [ -S "$dir/pipewire-0" ] && break; sleep 0.1; done
  "${env[@]}" setsid wireplumber </dev/null >>"$log" 2>&1 &
  echo $! >>"$dir/pids"
  "${env[@]}" setsid pipewire-pulse </dev/null >>"$log" 2>&1 &
  pid=$!
  echo "$pid" >>"$dir/pids"
  echo "$pid" >"$dir/pid"
  for _ in $(seq 100); do
    pactl --server="unix:$dir/native" info >/dev/null 2>&1 && break
    sleep 0.1
  done
  local server=(--server="unix:$dir/native")
  pactl "${server[@]}" load-module module-null-sink sink_name=speakers format=float32le rate=44100 \
    sink_properties=device.description=Speakers >/dev/null
  pactl "${server[@]}" load-module module-null-sink sink_name=studio format=float32le rate=48000 \
    sink_properties=device.description=Studio >/dev/null
  pactl "${server[@]}" set-default-sink speakers
}

start() {
  local dir
  dir=$(mktemp -d "${TMPDIR:-/tmp}/echoplume-pulse-XXXXXX")
  local log=${PULSE_PRIVATE_LOG:-$dir/log}
  if [ "${1:-}" = pipewire ]; then
    start_pipewire "$dir" "$log"
    echo "export PULSE_SERVER=unix:$dir/native"
    return 0
  fi
  cat >"$dir/daemon.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/native
load-module module-null-sink sink_name=speakers format=float32le rate=44100 sink_properties=device.description=Speakers
load-module module-null-sink sink_name=studio format=float32le rate=48000 sink_properties=device.description=Studio
load-module module-sine-source source_name=mic rate=48000 frequency=440 source_properties="device.description=Microphone device.form_factor=microphone"
load-module module-sine sink=speakers frequency=440
set-default-sink speakers
set-default-source mic
PA
  env -i PATH=/usr/bin:/bin LANG=C HOME="$dir" XDG_RUNTIME_DIR="$dir" \
    XDG_CONFIG_HOME="$dir/config" PULSE_RUNTIME_PATH="$dir" PULSE_STATE_PATH="$dir/state" \
    setsid pulseaudio -n --file="$dir/daemon.pa" --daemonize=no --system=no --use-pid-file=no \
    --exit-idle-time=-1 --realtime=no --high-priority=no --log-target=stderr --log-time=yes \
    </dev/null >>"$log" 2>&1 &
  echo $! >"$dir/pid"
  for _ in $(seq 100); do
    if pactl --server="unix:$dir/native" info >/dev/null 2>&1; then
      echo "export PULSE_SERVER=unix:$dir/native"
      return 0
    fi
    kill -0 "$(cat "$dir/pid")" 2>/dev/null || break
    sleep 0.1
  done
  echo "pulseaudio did not start; its log: $log" >&2
  return 1
}

stop() {
  local server=${1:-${PULSE_SERVER:-}}
  local dir=${server#unix:}
  dir=${dir%/native}
  case "$(basename "$dir")" in
    echoplume-pulse-*) ;;
    *) echo "not a private daemon: '$server'" >&2; return 1 ;;
  esac
  local pid
  for pid in $(cat "$dir/pids" 2>/dev/null || cat "$dir/pid" 2>/dev/null || true); do
    if kill "$pid" 2>/dev/null; then
      for _ in $(seq 50); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
    fi
  done
  rm -rf "$dir"
}

case "${1:-}" in
  start) start "${2:-}" ;;
  stop) stop "${2:-}" ;;
  *) echo "usage: $0 start [pipewire] | stop [SERVER]" >&2; exit 2 ;;
esac
