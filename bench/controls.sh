#!/usr/bin/env bash
# The level meter's figures: median paint and SetLevels times over
# repetitions, SetLevels' allocations, and the timer's drift over a run of
# SECONDS (default 60). Offscreen: no display needed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/build.sh" >/dev/null
build=${ECHOPLUME_BUILD_DIR:-$top/build}
echo "load: $(uptime)"
QT_QPA_PLATFORM=offscreen "$build/bench/controls_bench" \
  --benchmark_repetitions="${REPETITIONS:-10}" --benchmark_report_aggregates_only=true \
  --benchmark_counters_tabular=true
QT_QPA_PLATFORM=offscreen "$build/bench/meter_tick_drift" "${SECONDS_TO_RUN:-60}"
echo "load: $(uptime)"
