#!/usr/bin/env bash
# Builds the web client into frontend/dist when it is missing or older than its sources.
korvane_build_frontend() {
  local dir=$1
  if ! command -v npm >/dev/null; then
    korvane_install_missing nodejs npm
  fi
  if [ ! -d "$dir/node_modules" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules" ]; then
    (cd "$dir" && npm ci --no-audit --no-fund) && touch "$dir/node_modules"
  fi
  local stamp="$dir/dist/index.html"
  if [ ! -f "$stamp" ] || [ -n "$(find "$dir/src" "$dir/index.html" "$dir/package.json" "$dir/vite.config.ts" -newer "$stamp" 2>/dev/null | head -n 1)" ]; then
    (cd "$dir" && npm run build)
  fi
}
