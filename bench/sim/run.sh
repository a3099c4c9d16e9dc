#!/usr/bin/env bash
# A simulated Modbus TCP device served by Korvane against Debian's pymodbus server, each read by
# the same plain client (`tcpbench floor --keep 1`: connections held, 10 holding registers a
# read) at concurrency 1 and 32. One line per run: requests, errors, seconds, requests/s,
# p50/p90/p99 in microseconds, then the server's CPU time per request.
#
# Usage: bench/sim/run.sh [build-dir]   (a build holding korvane; default build-tcp)
set -euo pipefail

REQUESTS=${REQUESTS:-20000}
source "$(dirname "$0")/../tcp/common.sh" "${1:-}"
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# measure NAME PID PORT CONCURRENCY: one run of the client, and the server's CPU per request
measure() {
  local before after line
  before=$(cpu_ticks "$2")
  line=$("$BIN" floor --port "$3" --count 10 --concurrency "$4" --requests "$REQUESTS" --keep 1)
  after=$(cpu_ticks "$2")
  awk -v name="$1" -v c="$4" -v line="$line" -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" \
      -v n="$REQUESTS" 'BEGIN { printf "%-8s c=%-3s %s  cpu/request %.0f us\n", name, c, line, ticks / hz / n * 1e6 }'
}

start korvane "listening on" "$KORVANE" --port 0 --no-browser --data-dir "$WORK/data"
KV_PID=$LAST_PID; KV=$(korvane_port korvane)
SIM=$(curl -s -X POST -H 'Content-Type: application/json' -d '{"listen": "127.0.0.1:0"}' \
        "http://127.0.0.1:$KV/api/sim/devices" | python3 -c 'import json,sys; print(json.load(sys.stdin)["device"]["listen"].rsplit(":",1)[1])')
start pymodbus PORT /usr/bin/python3 "$ROOT/tests/support/pymodbus_tcp_server.py"
PY_PID=$LAST_PID; PY=$(port_of pymodbus)

echo "requests errors seconds rps p50_us p90_us p99_us (10 registers a read, connections held)"
for c in 1 32; do
  measure korvane "$KV_PID" "$SIM" "$c"
  measure pymodbus "$PY_PID" "$PY" "$c"
done
