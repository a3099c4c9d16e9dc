# Shared by the TCP benches (sourced): the build folder given as $1 (default build-tcp), the
# load driver built when missing or older than its source, a scratch folder, and helpers to
# start background processes that are all stopped when the bench ends.
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD=$(cd "${1:-$ROOT/build-tcp}" && pwd)
KORVANE=$BUILD/korvane
BIN=$BUILD/bench/tcpbench
WORK=$(mktemp -d)
PIDS=()

cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

[ -x "$KORVANE" ] || { echo "no korvane executable in $BUILD (cmake --build $BUILD first)" >&2; exit 1; }
if [ ! -x "$BIN" ] || [ "$ROOT/bench/tcp/tcpbench.cpp" -nt "$BIN" ]; then
  mkdir -p "$BUILD/bench"
  echo "building tcpbench..."
  g++ -std=c++20 -O2 -DNDEBUG -DBOOST_ASIO_NO_DEPRECATED -o "$BIN" "$ROOT/bench/tcp/tcpbench.cpp" -pthread
fi

# start NAME PATTERN CMD...: runs CMD in the background, waits (bounded) until its output
# holds PATTERN, and leaves the pid in $LAST_PID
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
stop() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }
port_of() { grep -o 'PORT [0-9]*' "$WORK/$1.out" | awk '{print $2}'; }
korvane_port() { grep -o 'listening on http://127.0.0.1:[0-9]*' "$WORK/$1.out" | grep -o '[0-9]*$'; }

# start_sim_and_korvane [PREFIX...]: the simulated device and korvane, each started under
# PREFIX (a taskset, say); leaves SIM_PID, SIM (its port), KV_PID and KV (korvane's port)
start_sim_and_korvane() {
  start sim PORT "$@" "$BIN" sim
  SIM_PID=$LAST_PID; SIM=$(port_of sim)
  start korvane "listening on" "$@" "$KORVANE" --port 0 --no-browser
  KV_PID=$LAST_PID; KV=$(korvane_port korvane)
}
