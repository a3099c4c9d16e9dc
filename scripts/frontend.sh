#!/usr/bin/env bash
# Builds the web client into frontend/dist when it is missing or stale (sourced by scripts/run
# and scripts/test). Vite needs Node.js 20.19 or newer; Debian 12's own nodejs is older, so an
# older Node is reported rather than used.
korvane_build_frontend() {
  local dir=$1
  command -v npm >/dev/null || korvane_install_missing nodejs npm
  if ! node -e 'const [a, b] = process.versions.node.split(".").map(Number); process.exit(a > 20 || (a === 20 && b >= 19) ? 0 : 1)'; then
    echo "The web client needs Node.js 20.19 or newer (found $(node --version)). Install it, then run again." >&2
    return 1
  fi
  "$dir/build-if-stale.sh"
}
