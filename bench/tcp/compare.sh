#!/usr/bin/env bash
# Two korvane executables side by side (a build before a change, A, and after it, B): TCP read
# throughput and latency at concurrency 1 and 32 against one simulator, runs alternating A, B,
# A, B... so that load from elsewhere on a shared machine falls on both alike, with korvane's CPU
# time per request (hardly moved by other load) and the load average printed with every run.
#
# Usage: bench/tcp/compare.sh BEFORE-KORVANE AFTER-KORVANE [build-dir for tcpbench]
#        ROUNDS=3 REQUESTS=20000 COUNT=1 to change the rounds, requests per run, registers per read.
set -euo pipefail

[ $# -ge 2 ] || { echo "usage: $0 BEFORE-KORVANE AFTER-KORVANE [build-dir]" >&2; exit 2; }
BEFORE=$(realpath "$1"); AFTER=$(realpath "$2")
ROUNDS=${ROUNDS:-3}
REQUESTS=${REQUESTS:-20000}
COUNT=${COUNT:-1}
source "$(dirname "$0")/common.sh" "${3:-}"

start sim PORT "$BIN" sim
SIM=$(port_of sim)
start before "listening on" "$BEFORE" --port 0 --no-browser
A=$(korvane_port before); A_PID=$LAST_PID
start after "listening on" "$AFTER" --port 0 --no-browser
B=$(korvane_port after); B_PID=$LAST_PID
body="{\"port\": $SIM, \"count\": $COUNT}"
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
TICK_US=$((1000000 / $(getconf CLK_TCK)))

for port in "$A" "$B"; do
  "$BIN" load --port "$port" --path /api/read_holding --body "$body" --concurrency 32 --requests 2000 > /dev/null
done

echo "run, concurrency, tcpbench line (requests errors seconds rps p50_us p90_us p99_us), korvane CPU per request, load average"
for round in $(seq "$ROUNDS"); do
  for conc in 1 32; do
    for side in A B; do
      port=$A; pid=$A_PID; [ "$side" = B ] && { port=$B; pid=$B_PID; }
      before=$(cpu_ticks "$pid")
      line=$("$BIN" load --port "$port" --path /api/read_holding --body "$body" --concurrency "$conc" --requests "$REQUESTS")
      cpu_us=$(awk -v d="$(( $(cpu_ticks "$pid") - before ))" -v t="$TICK_US" -v n="$REQUESTS" \
               'BEGIN {printf "%.1f", d * t / n}')
      echo "$side$round c=$conc $line | cpu ${cpu_us} us/request | $(cut -d' ' -f1-3 /proc/loadavg)"
    done
  done
done
