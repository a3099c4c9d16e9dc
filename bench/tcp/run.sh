#!/usr/bin/env bash
# Modbus TCP reads side by side against one simulator on loopback:
#   floor    - plain client: connect, read N holding registers, close
#   nothing  - the load driver against a do-nothing keep-alive HTTP server (same body size)
#   korvane  - the load driver against POST /api/read_holding
# Concurrency 1 runs every process on CPU 0; concurrency 32 on all CPUs.
# Then: 200 concurrent reads against a simulator that delays each reply by 100 ms, and
# korvane's resident memory after 1,000 and after 100,000 requests.
#
# Usage: bench/tcp/run.sh [build-dir]   (a Release build of korvane; default build-tcp)
#        REQUESTS=20000 to change the requests per measurement.
set -euo pipefail

REQUESTS=${REQUESTS:-20000}
source "$(dirname "$0")/common.sh" "${1:-}"
rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }

run() { echo "+ $*"; "$@"; }

for conc in 1 32; do
  if [ "$conc" = 1 ]; then PIN=(taskset -c 0); else PIN=(); fi
  echo "=== concurrency $conc ${PIN[*]:-(all CPUs)} ==="
  start_sim_and_korvane "${PIN[@]}"
  for n in 1 125; do
    body="{\"port\": $SIM, \"count\": $n}"
    size=$(curl -s -X POST -H 'Content-Type: application/json' -d "$body" "http://127.0.0.1:$KV/api/read_holding" | wc -c)
    start nothing PORT "${PIN[@]}" "$BIN" nothing --body-size "$size"
    NOTHING_PID=$LAST_PID
    echo "--- N=$n (answer body $size bytes)"
    run "${PIN[@]}" "$BIN" floor --port "$SIM" --count "$n" --concurrency "$conc" --requests "$REQUESTS"
    run "${PIN[@]}" "$BIN" load --port "$(port_of nothing)" --path /api/read_holding --body "$body" --concurrency "$conc" --requests "$REQUESTS"
    run "${PIN[@]}" "$BIN" load --port "$KV" --path /api/read_holding --body "$body" --concurrency "$conc" --requests "$REQUESTS"
    stop "$NOTHING_PID"
  done
  stop "$KV_PID"; stop "$SIM_PID"
done

echo "=== 200 concurrent reads, simulator delays each reply by 100 ms ==="
start slowsim PORT "$BIN" sim --delay-ms 100
SLOW=$(port_of slowsim)
start korvane2 "listening on" "$KORVANE" --port 0 --no-browser
KV2=$(korvane_port korvane2)
run "$BIN" load --port "$KV2" --path /api/read_holding --body "{\"port\": $SLOW, \"count\": 10}" --concurrency 200 --requests 200

echo "=== resident memory of korvane ==="
start sim3 PORT "$BIN" sim
SIM3=$(port_of sim3)
start korvane3 "listening on" "$KORVANE" --port 0 --no-browser
KV3_PID=$LAST_PID; KV3=$(korvane_port korvane3)
body="{\"port\": $SIM3, \"count\": 125}"
echo "RSS at start: $(rss_kb "$KV3_PID") kB"
run "$BIN" load --port "$KV3" --path /api/read_holding --body "$body" --concurrency 32 --requests 1000
echo "RSS after 1,000 requests: $(rss_kb "$KV3_PID") kB"
run "$BIN" load --port "$KV3" --path /api/read_holding --body "$body" --concurrency 32 --requests 99000
echo "RSS after 100,000 requests: $(rss_kb "$KV3_PID") kB"
