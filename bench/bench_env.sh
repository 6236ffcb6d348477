# Sourced by the end-to-end benchmark scripts, which run in two steps:
# outside the private network namespace bench_enter installs what is missing,
# builds, and runs the calling script again inside it; there the script starts
# a private PulseAudio daemon and the programs it measures, all of which end
# with it (bench_spawn, bench_stop), and its temporary files go with it.
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${ECHOPLUME_BUILD_DIR:-$top/build}
. "$top/scripts/netns.sh"

# bench_enter SCRIPT ARGS... [-- PACKAGE...]: returns inside the namespace;
# outside, prepares, runs SCRIPT ARGS there and exits with its status. With
# CPUS set (a taskset list such as 0,1) everything inside runs on those CPUs.
bench_enter() {
  [ "${ECHOPLUME_IN_NETNS:-}" = 1 ] && return 0
  local script=$1
  shift
  local args=() packages=()
  while [ "$#" -gt 0 ] && [ "$1" != -- ]; do
    args+=("$1")
    shift
  done
  [ "$#" -gt 0 ] && shift && packages=("$@")
  "$top/scripts/deps.sh" "${packages[@]}"
  "$top/scripts/build.sh" >/dev/null
  echo "load before the run: $(uptime)"
  set +e
  local pin=()
  [ -n "${CPUS:-}" ] && pin=(taskset -c "$CPUS")
  in_netns "${pin[@]}" bash "$script" "${args[@]}"
  exit $?
}

bench_dir=""
bench_pids=()

bench_cleanup() {
  local pid lost=""
  bench_sound_server_alive || lost=1
  for pid in "${bench_pids[@]}"; do bench_stop "$pid"; done
  if [ -n "${PULSE_SERVER:-}" ]; then "$top/scripts/pulse-private.sh" stop "$PULSE_SERVER" || true; fi
  [ -n "$bench_dir" ] || return 0
  if [ -n "$lost" ]; then
    echo "the private sound server went away during the run; its log and the run's files" \
      "are kept in $bench_dir (pulse.log)" >&2
    return 0
  fi
  rm -rf "$bench_dir"
}

# True while the private daemon started last runs (or none was started).
bench_sound_server_alive() {
  [ -z "${pulse_pid:-}" ] || kill -0 "$pulse_pid" 2>/dev/null
}

# Starts the private daemon (PULSE_SERVER points at it; SOUND_SERVER=pipewire
# for PipeWire) and the temporary directory $bench_dir; both are removed on
# exit, unless the daemon went away during the run: its log, pulse.log (that
# of every daemon the run started), stays in $bench_dir then.
bench_setup() {
  bench_dir=$(mktemp -d "${TMPDIR:-/tmp}/echoplume-bench-XXXXXX")
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
  export PULSE_PRIVATE_LOG=$bench_dir/pulse.log
  eval "$("$top/scripts/pulse-private.sh" start "${SOUND_SERVER:-}")"
  pulse_pid=$(cat "$(dirname "${PULSE_SERVER#unix:}")/pid")
}

# bench_spawn NAME COMMAND...: runs COMMAND in the background with its output
# in $bench_dir/NAME.log; its process id in $spawned.
bench_spawn() {
  local name=$1
  shift
  "$@" >"$bench_dir/$name.log" 2>&1 &
  spawned=$!
  bench_pids+=("$spawned")
}

# Ends one process this script started: SIGTERM, then SIGKILL after 5 s.
bench_stop() {
  local pid=$1 kept=() p
  for p in "${bench_pids[@]}"; do [ "$p" = "$pid" ] || kept+=("$p"); done
  bench_pids=("${kept[@]}")
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# bench_wait_for FILE TEXT [SECONDS]: until FILE contains TEXT; fails after the time-out.
bench_wait_for() {
  for _ in $(seq $((${3:-10} * 10))); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "no '$2' in $1 after ${3:-10} s:" >&2
  cat "$1" >&2
  return 1
}

# The end-to-end latency benchmarks' two float null sinks at 48000 Hz:
# "captured", the default, which echoplumed streams, and "played", where the
# receiving side plays; nothing else plays into them.
bench_click_sinks() {
  pactl unload-module module-sine
  local sink
  for sink in captured played; do
    pactl load-module module-null-sink sink_name=$sink format=float32le rate=48000 \
      sink_properties=device.description=$sink >/dev/null
  done
  pactl set-default-sink captured
}

# bench_start_desktop PORT [PROGRAM]: EchoplumeServer (or PROGRAM) on the
# display, streaming on PORT with settings and a runtime folder of its own;
# returns once its capture has opened and its window shows. Its process id in
# $spawned.
bench_start_desktop() {
  local port=$1 program=${2:-$build/app/EchoplumeServer}
  mkdir -p "$bench_dir/desktop-config" "$bench_dir/runtime"
  chmod 700 "$bench_dir/runtime"
  bench_spawn desktop env ECHOPLUME_SERVER_PORT="$port" \
    XDG_CONFIG_HOME="$bench_dir/desktop-config" XDG_RUNTIME_DIR="$bench_dir/runtime" "$program"
  bench_wait_for "$bench_dir/desktop.log" "Mix format:" 30
  [ -n "$(desktop_window "$spawned")" ] || { echo "no window" >&2; return 1; }
}

# echoplumed on port 59010 with settings of its own, streaming the default
# sink; returns once its capture has opened. Its process id in $spawned.
# ECHOPLUMED names another build of the program (for before and after figures).
# ECHOPLUMED_WRAPPER is a command that runs it (such as "heaptrack -o FILE");
# $spawned is then echoplumed's own process, not the wrapper's.
bench_start_echoplumed() {
  mkdir -p "$bench_dir/config"
  local program=${ECHOPLUMED:-$build/app/echoplumed} wrapper=()
  read -ra wrapper <<<"${ECHOPLUMED_WRAPPER:-}"
  bench_spawn echoplumed env ECHOPLUME_SERVER_PORT=59010 XDG_CONFIG_HOME="$bench_dir/config" \
    "${wrapper[@]}" "$program" "$@"
  bench_wait_for "$bench_dir/echoplumed.log" "Mix format:" 30
  [ "${#wrapper[@]}" -eq 0 ] || spawned=$(descendant_running "$spawned" "$program")
}

# descendant_running PID PROGRAM: the process under PID that runs PROGRAM.
descendant_running() {
  local child
  for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
    if [ "$(readlink -f "/proc/$child/exe")" = "$(readlink -f "$2")" ]; then
      echo "$child"
      return 0
    fi
    descendant_running "$child" "$2" && return 0
  done
  return 1
}

# configured_latency sinks|sources NAME: the latency the daemon runs NAME at
# (its block size), in ms.
configured_latency() {
  pactl list "$1" | awk -v name="$2" '$1 == "Name:" { on = ($2 == name) }
    on && $1 == "Latency:" { print $5 / 1000 " ms"; exit }'
}

# User plus system CPU time of a process (all its threads), in clock ticks.
cpu_ticks() {
  sed 's/^.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'
}

# Context switches of every thread of PID: "TID NAME COUNT" lines.
thread_switches() {
  local task
  for task in /proc/"$1"/task/*; do
    awk -v tid="${task##*/}" -v name="$(tr ' ' _ <"$task/comm")" \
      '/ctxt_switches/ { n += $2 } END { print tid, name, n }' "$task/status" 2>/dev/null || true
  done
}

# cpu_percent TICKS_BEFORE TICKS_AFTER SECONDS: % of one core.
cpu_percent() {
  awk -v a="$1" -v b="$2" -v s="$3" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%.2f", (b - a) / hz / s * 100 }'
}

# A private X server (Xvfb at 96 dpi) with the openbox window manager for the
# desktop program; DISPLAY names it.
bench_start_display() {
  bench_spawn xvfb Xvfb -displayfd 1 -screen 0 1280x1024x24 -dpi 96 -nolisten tcp -noreset
  local number=""
  for _ in $(seq 100); do
    number=$(grep -m1 -xE '[0-9]+' "$bench_dir/xvfb.log" || true)
    [ -n "$number" ] && break
    sleep 0.1
  done
  [ -n "$number" ] || { echo "Xvfb did not start" >&2; return 1; }
  export DISPLAY=":$number" DBUS_SESSION_BUS_ADDRESS=disabled:
  bench_spawn openbox openbox
  for _ in $(seq 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && return 0
    sleep 0.1
  done
  echo "openbox did not start" >&2
  return 1
}

# The visible main window of the desktop program with process id $1, or nothing.
desktop_window() {
  xdotool search --all --onlyvisible --pid "$1" --name '^Echoplume Server' 2>/dev/null | head -1
}
