#!/usr/bin/env bash
# Builds the web client into frontend/dist when it is missing or older than its
# sources; installs the npm packages from the lock file when they are missing or
# older than the lock. Prints what it did. Usage: frontend/build-if-stale.sh
set -euo pipefail
cd "$(dirname "$0")"

if ! command -v npm >/dev/null 2>&1; then
  echo "build-if-stale: npm is not installed (Debian: apt-get install nodejs npm; node 20.19+ needed)" >&2
  exit 1
fi

if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  echo "build-if-stale: installing packages (npm ci)"
  npm ci --no-audit --no-fund
fi

stale=0
if [ ! -f dist/index.html ]; then
  stale=1
elif [ -n "$(find src index.html package.json package-lock.json vite.config.ts tsconfig.json -newer dist/index.html -print -quit)" ]; then
  stale=1
fi

if [ "$stale" = 1 ]; then
  echo "build-if-stale: building the client into $(pwd)/dist"
  npm run build
else
  echo "build-if-stale: $(pwd)/dist is up to date"
fi
