#!/usr/bin/env bash
# What recording the traffic costs: TCP read throughput at concurrency 32 through two korvane
# processes of the same build, one recording (A) and one with KORVANE_TRAFFIC_RECORDING=off
# (B), against one simulator. Runs alternate A, B, A, B... so that load from elsewhere on a
# shared machine falls on both alike; the load average is printed with every run.
#
# Usage: bench/tcp/traffic_cost.sh [build-dir]   (a Release build; default build-tcp)
#        ROUNDS=3 REQUESTS=20000 COUNT=125 to change the rounds, requests per run, registers per read.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$ROOT/build-tcp}" && pwd)
KORVANE=$BUILD/korvane
BIN=$BUILD/bench/tcpbench
ROUNDS=${ROUNDS:-3}
REQUESTS=${REQUESTS:-20000}
COUNT=${COUNT:-125}
WORK=$(mktemp -d)
PIDS=()

cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

[ -x "$KORVANE" ] || { echo "no korvane executable in $BUILD" >&2; exit 1; }
if [ ! -x "$BIN" ] || [ "$ROOT/bench/tcp/tcpbench.cpp" -nt "$BIN" ]; then
  mkdir -p "$BUILD/bench"
  echo "building tcpbench..."
  g++ -std=c++20 -O2 -DNDEBUG -DBOOST_ASIO_NO_DEPRECATED -o "$BIN" "$ROOT/bench/tcp/tcpbench.cpp" -pthread
fi

# start NAME PATTERN CMD...: as in run.sh
start() {
  local name=$1 pattern=$2; shift 2
  "$@" > "$WORK/$name.out" 2>&1 &
  LAST_PID=$!
  PIDS+=("$LAST_PID")
  local i
  for i in $(seq 100); do
    grep -q "$pattern" "$WORK/$name.out" && return 0
    sleep 0.05
  done
  echo "$name did not start:" >&2; cat "$WORK/$name.out" >&2; exit 1
}
port_of() { grep -o 'PORT [0-9]*' "$WORK/$1.out" | awk '{print $2}'; }
korvane_port() { grep -o 'listening on http://127.0.0.1:[0-9]*' "$WORK/$1.out" | grep -o '[0-9]*$'; }

start sim PORT "$BIN" sim
SIM=$(port_of sim)
start recording "listening on" "$KORVANE" --port 0 --no-browser
A=$(korvane_port recording)
start quiet "listening on" env KORVANE_TRAFFIC_RECORDING=off "$KORVANE" --port 0 --no-browser
B=$(korvane_port quiet)
body="{\"port\": $SIM, \"count\": $COUNT}"

# warm both up, and check that only A records
for port in "$A" "$B"; do
  "$BIN" load --port "$port" --path /api/read_holding --body "$body" --concurrency 32 --requests 2000 > /dev/null
done
echo "frames held: A $(curl -s "http://127.0.0.1:$A/api/traffic?limit=5000" | grep -o '"seq"' | wc -l)," \
     "B $(curl -s "http://127.0.0.1:$B/api/traffic?limit=5000" | grep -o '"seq"' | wc -l)"

echo "run, tcpbench line, load average (1 5 15 min)"
for round in $(seq "$ROUNDS"); do
  for side in A B; do
    port=$A; [ "$side" = B ] && port=$B
    line=$("$BIN" load --port "$port" --path /api/read_holding --body "$body" --concurrency 32 --requests "$REQUESTS")
    echo "$side$round $line | $(cut -d' ' -f1-3 /proc/loadavg)"
  done
done
