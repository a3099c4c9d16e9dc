#!/usr/bin/env bash
# Runs the Windows build under Debian's Wine against real peers on this machine:
#   - console lines, the web client and /api/healthz;
#   - Modbus TCP to the pymodbus device (Linux side), read and write; Modbus over UDP to the
#     pymodbus UDP device, and a UDP port where nothing listens (Windows reports the ICMP
#     "port unreachable" on the next receive);
#   - Modbus RTU over a pty pair mapped into the Wine prefix as COM7 and COM12 (above COM9
#     Windows opens ports as \\.\COM12), with the pymodbus RTU device on the far end, and
#     Modbus ASCII on a second pair as COM8, open at the same time;
#   - the port list (SetupAPI), reporting what Wine's enumeration gave.
# The packaged korvane.exe is checked by scripts/package-check.
# Every wait is bounded; everything started here is stopped on exit, the Wine prefix's
# wineserver included. The prefix lives in <work-dir> and is reused by later runs.
#
# usage: tests/windows/run.sh <korvane.exe> <client-folder> <work-dir>
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 <korvane.exe> <client-folder> <work-dir>" >&2; exit 2; }
root=$(cd "$(dirname "$0")/../.." && pwd)
exe=$(realpath "$1") client=$(realpath "$2")
mkdir -p "$3" && work=$(realpath "$3")
wine=${KORVANE_WINE:-/usr/lib/wine/wine64}
wineserver=$(dirname "$wine")/wineserver
python=/usr/bin/python3

export WINEPREFIX=$work/wineprefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY  # a console program: no desktop, no browser window

run=$work/run
rm -rf "$run" && mkdir -p "$run"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do timeout 10 tail --pid="$pid" -f /dev/null 2>/dev/null || kill -9 "$pid" 2>/dev/null || true; done
  timeout 30 "$wineserver" -k 2>/dev/null || true
}
trap cleanup EXIT

checks=0
ok() { checks=$((checks + 1)); echo "windows: ok   $*"; }
fail() { echo "windows: FAIL $*" >&2; for f in "$run"/*.out; do echo "--- $f"; tail -n 30 "$f"; done >&2; exit 1; }
# wait_for <seconds> <command...>: polls every 0.2 s until the command succeeds.
wait_for() {
  local limit=$1; shift
  local deadline=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do [ $SECONDS -lt $deadline ] || return 1; sleep 0.2; done
}
free_port() { "$python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# api <method> <port> <path> [json]: prints "<status> <body>".
api() {
  local args=(-s --max-time 15 -o "$run/body" -w '%{http_code}' -X "$1" "http://127.0.0.1:$2$3")
  [ $# -ge 4 ] && args+=(-H 'Content-Type: application/json' -d "$4")
  local status
  status=$(curl "${args[@]}") || status="000"
  echo "$status $(cat "$run/body" 2>/dev/null)"
}
expect() {  # expect <what> <actual> <expected>
  [ "$2" = "$3" ] || fail "$1: got '$2', expected '$3'"
  ok "$1"
}
expect_start() {  # expect_start <what> <actual> <expected beginning>
  [[ "$2" == "$3"* ]] || fail "$1: got '$2', expected it to begin with '$3'"
  ok "$1"
}
start_korvane() {  # start_korvane <name> <exe> <port> [env assignments...]: waits for healthz
  local name=$1 program=$2 port=$3; shift 3
  (cd "$(dirname "$program")" && exec env "$@" "$wine" "$program" --port "$port" --no-browser) >"$run/$name.out" 2>&1 &
  pids+=($!)
  wait_for 120 curl -sf --max-time 2 "http://127.0.0.1:$port/api/healthz" || fail "$name did not answer /api/healthz within 120 s"
}
has_line() { grep -qxF -- "$2" <(tr -d '\r' <"$run/$1.out"); }

echo "== Windows build under Wine ($("$wine" --version 2>/dev/null || echo wine64)) =="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "windows: making the Wine prefix $WINEPREFIX"
  timeout 300 "$wine" wineboot -i >"$run/wineboot.out" 2>&1 || fail "wineboot did not finish within 300 s"
fi

# Peers on the Linux side: the pymodbus TCP device, and the RTU device behind a pty pair.
"$python" "$root/tests/support/pymodbus_tcp_server.py" >"$run/pymodbus-tcp.out" 2>&1 &
pids+=($!)
wait_for 30 grep -q '^PORT ' "$run/pymodbus-tcp.out" || fail "pymodbus TCP device did not start"
tcp_port=$(awk '/^PORT /{print $2; exit}' "$run/pymodbus-tcp.out")
"$python" "$root/tests/support/pymodbus_tcp_server.py" --udp >"$run/pymodbus-udp.out" 2>&1 &
pids+=($!)
wait_for 30 grep -q '^PORT ' "$run/pymodbus-udp.out" || fail "pymodbus UDP device did not start"
udp_port=$(awk '/^PORT /{print $2; exit}' "$run/pymodbus-udp.out")

socat pty,raw,echo=0,link="$run/com-line" pty,raw,echo=0,link="$run/device-line" >"$run/socat.out" 2>&1 &
pids+=($!)
wait_for 10 test -e "$run/com-line" -a -e "$run/device-line" || fail "socat made no pty pair"
"$python" "$root/tests/support/pymodbus_rtu_server.py" "$run/device-line" >"$run/pymodbus-rtu.out" 2>&1 &
pids+=($!)
wait_for 30 grep -q READY "$run/pymodbus-rtu.out" || fail "pymodbus RTU device did not start"

# A second line whose device speaks Modbus ASCII.
socat pty,raw,echo=0,link="$run/ascii-com-line" pty,raw,echo=0,link="$run/ascii-device-line" >"$run/socat-ascii.out" 2>&1 &
pids+=($!)
wait_for 10 test -e "$run/ascii-com-line" -a -e "$run/ascii-device-line" || fail "socat made no second pty pair"
"$python" "$root/tests/support/pymodbus_rtu_server.py" "$run/ascii-device-line" ascii >"$run/pymodbus-ascii.out" 2>&1 &
pids+=($!)
wait_for 30 grep -q READY "$run/pymodbus-ascii.out" || fail "pymodbus ASCII device did not start"

# COM7 and COM12 both lead to the pty, COM8 to the ASCII one: as a dosdevices link and in
# Wine's port registry, which Wine's mount manager reads when the prefix starts.
pty=$(readlink -f "$run/com-line")
ascii_pty=$(readlink -f "$run/ascii-com-line")
for com in com7 com12; do
  timeout 60 "$wine" reg add 'HKLM\Software\Wine\Ports' /v "${com^^}" /d "$pty" /f >/dev/null 2>&1 ||
    fail "could not register ${com^^} in the Wine prefix"
done
timeout 60 "$wine" reg add 'HKLM\Software\Wine\Ports' /v COM8 /d "$ascii_pty" /f >/dev/null 2>&1 ||
  fail "could not register COM8 in the Wine prefix"
timeout 30 "$wineserver" -k 2>/dev/null || true
for com in com7 com12; do ln -sfn "$pty" "$WINEPREFIX/dosdevices/$com"; done
ln -sfn "$ascii_pty" "$WINEPREFIX/dosdevices/com8"

# --- the plain build, client from ORLETH_FRONTEND_DIST (a Windows path) ---
port=$(free_port)
client_win=$("$wine" winepath -w "$client" 2>/dev/null | tr -d '\r')
start_korvane plain "$exe" "$port" ORLETH_FRONTEND_DIST="$client_win"
for com in com7 com12; do
  [ "$(readlink "$WINEPREFIX/dosdevices/$com")" = "$pty" ] || fail "Wine replaced dosdevices/$com"
done
wait_for 10 grep -q "listening on" "$run/plain.out" || fail "no listening line"
has_line plain "=== Korvane Launcher ===" || fail "no banner line"
has_line plain "Frontend from environment: $client_win" || fail "no 'Frontend from environment' line"
has_line plain "Frontend found at: $client_win" || fail "no 'Frontend found at' line"
has_line plain "Starting Korvane on http://127.0.0.1:$port" || fail "no 'Starting Korvane' line"
grep -q "^Changed to backend directory: [A-Z]:\\\\" <(tr -d '\r' <"$run/plain.out") || fail "no Windows backend directory line"
ok "console lines"
expect_start "GET /api/healthz" "$(api GET "$port" /api/healthz)" "200 {"
# The history (SQLite, built in) records in the user's local application data folder.
history=$(api GET "$port" /api/history)
expect_start "GET /api/history" "$history" '200 {"ok":true,"path":"'
[[ "$history" == *'\\AppData\\Local\\Korvane\\history.db"'*'"state":"recording"'* ]] ||
  fail "history not recording in %LOCALAPPDATA%\\Korvane: $history"
ok "history recording in %LOCALAPPDATA%\\Korvane"
expect "GET / serves the client's index.html" "$(curl -s --max-time 15 "http://127.0.0.1:$port/" | md5sum)" \
  "$(md5sum <"$client/index.html")"

tcp='"host": "127.0.0.1", "port": '$tcp_port', "unit": 1'
expect "TCP read_holding" "$(api POST "$port" /api/read_holding "{$tcp, \"address\": 0, \"count\": 3}")" \
  '200 {"ok":true,"values":[1000,1001,1002],"registers":[1000,1001,1002]}'
expect_start "TCP write_holding_single" "$(api POST "$port" /api/write_holding_single "{$tcp, \"address\": 5, \"value\": 4242}")" \
  '200 {"ok":true'
expect "TCP read after write" "$(api POST "$port" /api/read_holding "{$tcp, \"address\": 5, \"count\": 1}")" \
  '200 {"ok":true,"values":[4242],"registers":[4242]}'
expect_start "TCP refused connection" "$(api POST "$port" /api/read_holding "{\"host\": \"127.0.0.1\", \"port\": $(free_port), \"unit\": 1, \"address\": 0, \"count\": 1, \"connect_timeout\": 1}")" \
  '503 {"ok":false,"error":{"code":"CONNECTION_ERROR"'
udp='"host": "127.0.0.1", "port": '$udp_port', "unit": 1, "transport": "udp"'
expect "UDP read_holding" "$(api POST "$port" /api/read_holding "{$udp, \"address\": 0, \"count\": 3}")" \
  '200 {"ok":true,"values":[1000,1001,1002],"registers":[1000,1001,1002]}'
expect_start "UDP to a port where nothing listens" "$(api POST "$port" /api/read_holding "{\"host\": \"127.0.0.1\", \"port\": $(free_port), \"transport\": \"udp\", \"connect_timeout\": 1}")" \
  '504 {"ok":false,"error":{"code":"TIMEOUT_ERROR"'

for com in COM7 COM12; do
  expect_start "RTU connect $com" "$(api POST "$port" /api/rtu/connect "{\"port\": \"$com\", \"baudrate\": 9600, \"timeout\": 1}")" \
    '200 {"ok":true'
  expect_start "RTU status $com" "$(api GET "$port" /api/rtu/status)" '200 {"ok":true,"status":{"connected":true'
  expect "RTU read_holding over $com" "$(api POST "$port" /api/rtu/read_holding '{"unit": 1, "address": 0, "count": 2}')" \
    '200 {"ok":true,"values":[4096,4097],"registers":[4096,4097]}'
done
expect_start "RTU write_holding_single" "$(api POST "$port" /api/rtu/write_holding_single '{"unit": 1, "address": 3, "value": 777}')" \
  '200 {"ok":true'
expect "RTU read after write" "$(api POST "$port" /api/rtu/read_holding '{"unit": 1, "address": 3, "count": 1}')" \
  '200 {"ok":true,"values":[777],"registers":[777]}'
expect_start "ASCII connect COM8, keeping the RTU line" "$(api POST "$port" /api/rtu/connect '{"port": "COM8", "baudrate": 9600, "timeout": 1, "framing": "ascii", "keep_others": true}')" \
  '200 {"ok":true'
expect "ASCII read_holding over COM8" "$(api POST "$port" /api/rtu/read_holding '{"unit": 1, "address": 2, "count": 2}')" \
  '200 {"ok":true,"values":[4098,4099],"registers":[4098,4099]}'
expect "RTU read on COM12 by its port while COM8 is current" "$(api POST "$port" /api/rtu/read_holding '{"port": "COM12", "unit": 1, "address": 3, "count": 1}')" \
  '200 {"ok":true,"values":[777],"registers":[777]}'
expect_start "ASCII disconnect COM8" "$(api POST "$port" /api/rtu/disconnect '{"port": "COM8"}')" '200 {"ok":true'
expect_start "RTU disconnect" "$(api POST "$port" /api/rtu/disconnect '{"port": "COM12"}')" '200 {"ok":true'
missing=$(api POST "$port" /api/rtu/connect '{"port": "COM99", "baudrate": 9600}')
expect_start "RTU connect to a missing port fails" "$missing" '503 {"ok":false,"error":{"code":"CONNECTION_ERROR"'
grep -q 'could not open port COM99: [A-Z]' <<<"$missing" && ! grep -q 'COM99: Success' <<<"$missing" ||
  fail "the failed connect does not say why: $missing"
ok "a failed connect gives the system's reason: $(grep -o 'could not open port COM99: [^"]*' <<<"$missing" | head -n 1)"

# Ports come from SetupAPI (Ports class) and, for ports SetupAPI does not know, from the
# serial device map, whose entries carry the kernel device name (\Device\...) as hwid.
ports=$(api GET "$port" /api/rtu/ports)
[ "${ports:0:15}" = '200 {"ok":true,' ] || fail "GET /api/rtu/ports: $ports"
echo "windows: note GET /api/rtu/ports under Wine: ${ports#* }"
for com in COM7 COM12; do
  record=$(grep -o "{\"device\":\"$com\"[^}]*}" <<<"$ports") || fail "GET /api/rtu/ports does not list $com"
  if grep -q '"hwid":"\\\\Device\\\\' <<<"$record"; then
    ok "GET /api/rtu/ports lists $com (from the serial device map: Wine's SetupAPI reported no such port)"
  else
    ok "GET /api/rtu/ports lists $com (from SetupAPI)"
  fi
done

echo "windows: $checks checks passed"
