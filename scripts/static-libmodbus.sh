#!/usr/bin/env bash
# Builds libmodbus as a static library from Debian's own source package of it, for the
# Windows cross-build and for the self-contained Linux release. The source is fetched through
# a private apt state under the work folder (one deb-src line for the Debian archive that the
# machine's sources already name); the machine's apt configuration is left as it is.
# Sourced by scripts/build-windows and scripts/release; needs dpkg-dev, autoconf, automake, libtool.

# The Debian archive host that the machine's own sources name for its release.
debian_archive_host() {
  local codename=$1 file
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] || continue
    awk -v suite="$codename" '$1 == "deb" { sub(/\[[^]]*\] */, ""); if ($3 == suite) { print $2; exit } }' "$file"
  done
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    awk -v suite="$codename" '
      /^[[:space:]]*$/ { if (deb && hit && uri != "") { print uri; exit } deb = hit = 0; uri = "" }
      /^Types:/ { for (i = 2; i <= NF; i++) if ($i == "deb") deb = 1 }
      /^URIs:/ { uri = $2 }
      /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == suite) hit = 1 }
      END { if (deb && hit && uri != "") print uri }' "$file"
  done
}

# korvane_static_libmodbus <work-dir> <prefix> <C compiler> [host triple]
korvane_static_libmodbus() {
  local out=$1 prefix=$2 cc=$3 host_triple=${4:-}
  local codename host apt_dir src jobs
  jobs=$(( $(nproc) < 2 ? $(nproc) : 2 ))
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  host=$(debian_archive_host "$codename" | head -n 1)
  [ -n "$host" ] || { echo "static libmodbus: no Debian archive for '$codename' in /etc/apt/sources*" >&2; return 1; }
  echo "== static libmodbus ${host_triple:-for this machine}, from Debian's source package ($host $codename) =="
  # A private apt state: one deb-src line, its own lists and cache.
  apt_dir=$out/apt
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/sources.list.d"
  echo "deb-src $host $codename main" >"$apt_dir/sources.list"
  local apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
                  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o APT::Sandbox::User=root)
  apt-get "${apt_opts[@]}" update -q
  rm -rf "$out/libmodbus-src" && mkdir -p "$out/libmodbus-src"
  (cd "$out/libmodbus-src" && apt-get "${apt_opts[@]}" source -q libmodbus)
  src=$(find "$out/libmodbus-src" -mindepth 1 -maxdepth 1 -type d -name 'libmodbus-*' | head -n 1)
  [ -x "$src/configure" ] || (cd "$src" && autoreconf -fi)
  (cd "$src" && nice -n 15 ./configure -q ${host_triple:+--host=$host_triple} --prefix="$prefix" --enable-static --disable-shared \
     --disable-tests --without-documentation CC="$cc" \
   && nice -n 15 make -s -j"$jobs" -C src install)
  # The pkg-config file lies in src/ too when only src/ is installed.
  [ -f "$prefix/lib/pkgconfig/libmodbus.pc" ] || { mkdir -p "$prefix/lib/pkgconfig"; cp "$src/libmodbus.pc" "$prefix/lib/pkgconfig/"; }
}
