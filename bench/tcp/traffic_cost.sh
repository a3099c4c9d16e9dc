#!/usr/bin/env bash
# What recording the traffic costs: TCP read throughput at concurrency 32 through two korvane
# processes of the same build, one recording (A) and one with KORVANE_TRAFFIC_RECORDING=off
# (B), against one simulator. Runs alternate A, B, A, B... so that load from elsewhere on a
# shared machine falls on both alike; the load average is printed with every run.
#
# Usage: bench/tcp/traffic_cost.sh [build-dir]   (a Release build; default build-tcp)
#        ROUNDS=3 REQUESTS=20000 COUNT=125 to change the rounds, requests per run, registers per read.
set -euo pipefail

ROUNDS=${ROUNDS:-3}
REQUESTS=${REQUESTS:-20000}
COUNT=${COUNT:-125}
source "$(dirname "$0")/common.sh" "${1:-}"

start sim PORT "$BIN" sim
SIM=$(port_of sim)
start recording "listening on" "$KORVANE" --port 0 --no-browser
A=$(korvane_port recording); A_PID=$LAST_PID
start quiet "listening on" env KORVANE_TRAFFIC_RECORDING=off "$KORVANE" --port 0 --no-browser
B=$(korvane_port quiet); B_PID=$LAST_PID
body="{\"port\": $SIM, \"count\": $COUNT}"
# CPU time (user + system, clock ticks) a process has used: unlike throughput, hardly moved by
# other load on a shared machine.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
TICK_US=$((1000000 / $(getconf CLK_TCK)))

# warm both up, and check that only A records
for port in "$A" "$B"; do
  "$BIN" load --port "$port" --path /api/read_holding --body "$body" --concurrency 32 --requests 2000 > /dev/null
done
echo "frames held: A $(curl -s "http://127.0.0.1:$A/api/traffic?limit=5000" | grep -o '"seq"' | wc -l)," \
     "B $(curl -s "http://127.0.0.1:$B/api/traffic?limit=5000" | grep -o '"seq"' | wc -l)"

echo "run, tcpbench line, korvane CPU time per request, load average (1 5 15 min)"
for round in $(seq "$ROUNDS"); do
  for side in A B; do
    port=$A; pid=$A_PID; [ "$side" = B ] && { port=$B; pid=$B_PID; }
    before=$(cpu_ticks "$pid")
    line=$("$BIN" load --port "$port" --path /api/read_holding --body "$body" --concurrency 32 --requests "$REQUESTS")
    cpu_us=$(awk -v d="$(( $(cpu_ticks "$pid") - before ))" -v t="$TICK_US" -v n="$REQUESTS" \
             'BEGIN {printf "%.1f", d * t / n}')
    echo "$side$round $line | cpu ${cpu_us} us/request | $(cut -d' ' -f1-3 /proc/loadavg)"
  done
done
