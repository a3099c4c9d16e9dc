#!/usr/bin/env bash
# Resident memory of Korvane idle, with the traffic ring full (5000 frames of 10-register reads
# from a simulated device), and after reading the whole ring three times.
# usage: bench/spine/traffic_memory.sh [path/to/korvane]   (default build/korvane)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${1:-$root/build/korvane}
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port=$(free_port)
device_port=$(free_port)
data=$(mktemp -d)
"$bin" --port "$port" --no-browser --data-dir "$data" >/dev/null &
pid=$!
trap 'kill $pid 2>/dev/null || true; wait $pid 2>/dev/null || true; rm -rf "$data"' EXIT
for _ in $(seq 200); do curl -sf "http://127.0.0.1:$port/api/healthz" >/dev/null && break; sleep 0.05; done
rss() { grep VmRSS /proc/$pid/status | awk '{print $2 " kB"}'; }
sleep 0.5
echo "idle: $(rss)"
curl -sf -XPOST "http://127.0.0.1:$port/api/sim/devices" -H 'content-type: application/json' \
    -d "{\"listen\":\"127.0.0.1:$device_port\"}" >/dev/null
# Each read leaves four frames: the client's request and reply, the device's request and reply.
/usr/bin/python3 - "$port" "$device_port" <<'PY'
import http.client, json, sys
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]))
body = json.dumps({"host": "127.0.0.1", "port": int(sys.argv[2]), "unit": 1, "address": 0, "count": 10})
for _ in range(1300):
    c.request("POST", "/api/read_holding", body, {"content-type": "application/json"})
    c.getresponse().read()
PY
echo "ring full: $(rss)"
for _ in 1 2 3; do curl -sf "http://127.0.0.1:$port/api/traffic?limit=5000" >/dev/null; done
sleep 0.5
echo "after reading 5000 frames three times: $(rss)"
