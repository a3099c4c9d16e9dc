#!/usr/bin/env bash
# Makes the packaged build: one executable that carries the built web client. Writes
# <output> = <executable> + a tar archive (ustar) of <client-folder> + a trailer that tells
# its size ("%016d" then "KORVANE-CLIENT-1"); the launcher reads it back from its own file.
# The archive is reproducible: same files, same bytes.
# usage: packaging/append-client.sh <executable> <client-folder> <output>
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 <executable> <client-folder> <output>" >&2; exit 2; }
exe=$1 client=$2 output=$3
[ -f "$client/index.html" ] || {
  echo "append-client: no built web client in $client (build it first: scripts/frontend.sh)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$client" && find . -type f | sed 's|^\./||' | LC_ALL=C sort) >"$work/files"
(cd "$client" && tar --format=ustar --owner=0 --group=0 --numeric-owner --mtime=@0 --mode=u=rw,go=r \
   --no-recursion --verbatim-files-from -cf "$work/client.tar" -T "$work/files")
size=$(stat -c %s "$work/client.tar")
{ cat "$exe" "$work/client.tar"; printf '%016d%s' "$size" KORVANE-CLIENT-1; } >"$work/packaged"
chmod 755 "$work/packaged"
mkdir -p "$(dirname "$output")"
mv -f "$work/packaged" "$output"
