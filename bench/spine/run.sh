#!/usr/bin/env bash
# The HTTP layer's own figures: start-to-ready time, idle resident memory, and the
# throughput ceiling of GET /api/healthz with wrk at 32 connections.
# usage: bench/spine/run.sh [path/to/korvane]   (default build/korvane; use a Release build)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${1:-$root/build/korvane}
command -v wrk >/dev/null || { echo "needs wrk (apt-get install wrk)"; exit 1; }

echo "== start-to-ready (20 runs) =="
/usr/bin/python3 "$root/bench/spine/start_to_ready.py" "$bin" 20

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$bin" --port "$port" --no-browser >/dev/null &
pid=$!
trap 'kill $pid 2>/dev/null || true' EXIT
for _ in $(seq 200); do curl -sf "http://127.0.0.1:$port/api/healthz" >/dev/null && break; sleep 0.05; done
sleep 1
echo "== idle resident memory =="
grep -E 'VmRSS|VmHWM' /proc/$pid/status

echo "== wrk GET /api/healthz, 32 connections, 2 threads, 10 s =="
wrk -t2 -c32 -d10s --latency "http://127.0.0.1:$port/api/healthz"
echo "== resident memory after the load =="
grep -E 'VmRSS|VmHWM' /proc/$pid/status
