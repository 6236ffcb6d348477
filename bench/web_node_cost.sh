#!/usr/bin/env bash
# What the listening page's source nodes cost its thread in Chromium: each
# packet plays through an AudioBufferSourceNode, and the finished ones are
# freed on the page's thread, all in one task after the full garbage
# collection that finds them. For each count of nodes (made 100 at a time,
# as packets leave them), the collection's own time and the longest stop of
# the thread in the second after it, with the nodes left connected and with
# each disconnected first (see web_node_cost.py).
#
#   bench/web_node_cost.sh     NODES="1000 4000 8000" (nodes per collection)
set -euo pipefail
. "$(dirname "$0")/bench_env.sh"
bench_enter "$0" "$@"

bench_setup
pactl load-module module-null-sink sink_name=played >/dev/null
/usr/bin/python3 "$top/bench/web_node_cost.py" "$build" ${NODES:-1000 4000 8000}
