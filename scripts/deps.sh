#!/usr/bin/env bash
# Installs the Debian packages Korvane needs, only those that are missing.
# Sourced by scripts/run and scripts/test; on other systems see the README.
set -euo pipefail

korvane_build_packages=(
  g++ cmake make
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libfmt-dev libspdlog-dev libsqlite3-dev libmosquitto-dev pkg-config
)
# libFuzzer and the sanitizers come with Debian's clang (scripts/fuzz).
korvane_fuzz_packages=(
  clang-14 libclang-rt-14-dev
)
# The unit and integration tests (scripts/test --quick): GoogleTest, socat for the pty pairs, and
# clang-format for the format check.
korvane_quick_test_packages=(
  libgtest-dev libgmock-dev socat clang-format
)
# python3-serial and python3-serial-asyncio: Debian's pymodbus server imports them but only
# recommends them, and recommends are not installed. curl: scripts/package-check. mosquitto
# and mosquitto-clients: the broker and subscriber the MQTT tests start (openssl makes their CA).
korvane_test_packages=(
  "${korvane_quick_test_packages[@]}" python3 python3-pymodbus python3-serial python3-serial-asyncio
  chromium nodejs npm curl mosquitto mosquitto-clients openssl
)
# The Windows cross-build (scripts/build-windows) and its run under Wine.
korvane_windows_packages=(
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
  libboost1.81-dev libfmt-dev libspdlog-dev
  make dpkg-dev tcl
  wine64 curl socat python3 python3-pymodbus python3-serial python3-serial-asyncio
)

korvane_install_missing() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  # node and npm may come from elsewhere (a newer Node.js than Debian's); keep it
  if command -v node >/dev/null && command -v npm >/dev/null; then
    local kept=()
    for pkg in "${missing[@]}"; do [[ $pkg == nodejs || $pkg == npm ]] || kept+=("$pkg"); done
    missing=("${kept[@]}")
  fi
  [ ${#missing[@]} -eq 0 ] && return 0
  if ! command -v apt-get >/dev/null; then
    echo "Missing packages: ${missing[*]} (install them with your package manager; see README)" >&2
    return 1
  fi
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# Fails with one line naming what is missing when a peer of the end-to-end tests cannot
# start: the pymodbus TCP and RTU servers (Debian's Python packages, seen only by
# /usr/bin/python3) and socat for the serial line pairs.
korvane_check_test_peers() {
  local root=$1 out
  if ! out=$(PYTHONPATH="$root/tests/support" /usr/bin/python3 -c 'import pymodbus_peer' 2>&1); then
    echo "The pymodbus test peers cannot start: $(printf '%s\n' "$out" | tail -n 1)" >&2
    return 1
  fi
  if ! out=$(socat -V 2>&1); then
    echo "socat cannot run, the serial line tests need it: $(printf '%s\n' "$out" | tail -n 1)" >&2
    return 1
  fi
}
