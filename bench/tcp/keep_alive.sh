#!/usr/bin/env bash
# Held connections: Korvane reads with keep_alive true, beside a plain client that connects
# once and reads in a loop (floor-held), the same HTTP load against a do-nothing server
# (nothing) and Korvane with a new connection per read. ROUNDS alternations (default 2) so
# that a shared machine's load falls on every row alike; the load average is printed.
#
# Usage: bench/tcp/keep_alive.sh [build-dir]   (a Release build of korvane; default build-tcp)
set -euo pipefail

REQUESTS=${REQUESTS:-20000}
ROUNDS=${ROUNDS:-2}
source "$(dirname "$0")/common.sh" "${1:-}"
run() { echo "+ load: $(cut -d' ' -f1-3 /proc/loadavg) | $*"; "$@"; }

for conc in 1 32; do
  if [ "$conc" = 1 ]; then PIN=(taskset -c 0); else PIN=(); fi
  echo "=== concurrency $conc ${PIN[*]:-(all CPUs)} ==="
  start_sim_and_korvane "${PIN[@]}"
  held="{\"port\": $SIM, \"keep_alive\": true}"
  fresh="{\"port\": $SIM}"
  size=$(curl -s -X POST -H 'Content-Type: application/json' -d "$held" "http://127.0.0.1:$KV/api/read_holding" | wc -c)
  start nothing PORT "${PIN[@]}" "$BIN" nothing --body-size "$size"
  NOTHING_PID=$LAST_PID
  for round in $(seq "$ROUNDS"); do
    echo "--- round $round"
    run "${PIN[@]}" "$BIN" floor --keep 1 --port "$SIM" --count 1 --concurrency "$conc" --requests "$REQUESTS"
    run "${PIN[@]}" "$BIN" load --port "$KV" --path /api/read_holding --body "$held" --concurrency "$conc" --requests "$REQUESTS"
    run "${PIN[@]}" "$BIN" load --port "$(port_of nothing)" --path /api/read_holding --body "$held" --concurrency "$conc" --requests "$REQUESTS"
    run "${PIN[@]}" "$BIN" load --port "$KV" --path /api/read_holding --body "$fresh" --concurrency "$conc" --requests "$REQUESTS"
  done
  stop "$NOTHING_PID"; stop "$KV_PID"; stop "$SIM_PID"
done
