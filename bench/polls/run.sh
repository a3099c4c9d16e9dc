#!/usr/bin/env bash
# Poll jobs under load: JOBS jobs (default 1000) at INTERVAL_MS (default 100) against one
# simulated device on loopback, every job on the device's held connection. After SECONDS_RUN
# (default 10) it prints the rate the jobs reach together against the rate asked for, the polls
# and errors counted, and the CPU time Korvane spent meanwhile.
#
# Usage: bench/polls/run.sh [build-dir]   (a Release build of korvane; default build-tcp)
set -euo pipefail

JOBS=${JOBS:-1000}
INTERVAL_MS=${INTERVAL_MS:-100}
SECONDS_RUN=${SECONDS_RUN:-10}
source "$(dirname "$0")/../tcp/common.sh" "${1:-}"
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

start_sim_and_korvane
for i in $(seq "$JOBS"); do
  curl -s -o /dev/null -X POST -H 'Content-Type: application/json' \
    -d "{\"name\": \"bench $i\", \"port\": $SIM, \"address\": $((i % 100)), \"count\": 10, \"interval_ms\": $INTERVAL_MS}" \
    "http://127.0.0.1:$KV/api/polls"
done
before=$(cpu_ticks "$KV_PID")
sleep "$SECONDS_RUN"
after=$(cpu_ticks "$KV_PID")
curl -s "http://127.0.0.1:$KV/api/polls" > "$WORK/polls.json"
python3 - "$WORK/polls.json" "$JOBS" "$INTERVAL_MS" "$(( after - before ))" "$(getconf CLK_TCK)" "$SECONDS_RUN" <<'PY'
import json, sys
polls = json.load(open(sys.argv[1]))["polls"]
jobs, interval_ms, ticks, hz, seconds = (int(a) for a in sys.argv[2:])
rate = sum(p["rate"] for p in polls)
asked = jobs * 1000 / interval_ms
print(f"jobs {len(polls)} interval_ms {interval_ms}: rate {rate:.0f}/s of {asked:.0f}/s asked "
      f"({100 * rate / asked:.1f}%), polls {sum(p['polls'] for p in polls)}, "
      f"errors {sum(p['errors'] for p in polls)}, korvane CPU {100 * ticks / hz / seconds:.0f}% of one core")
PY
