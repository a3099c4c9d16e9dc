#!/usr/bin/env bash
# Installs the Debian packages Korvane needs, only those that are missing.
# Sourced by scripts/run and scripts/test; on other systems see the README.
set -euo pipefail

korvane_build_packages=(
  g++ cmake make pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libfmt-dev libspdlog-dev libmodbus-dev
)
korvane_test_packages=(
  libgtest-dev libgmock-dev socat python3 python3-pymodbus chromium nodejs npm
)
# The Windows cross-build (scripts/build-windows) and its run under Wine.
korvane_windows_packages=(
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
  libboost1.81-dev libfmt-dev libspdlog-dev
  dpkg-dev make autoconf automake libtool
  wine64 curl socat python3 python3-pymodbus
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
