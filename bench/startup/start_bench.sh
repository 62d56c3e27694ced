#!/bin/sh
# start_bench: what the lazy library loaders (platform/lazylib) and the
# statically linked C++ runtime save at the program's start. The built
# program is relinked once more with libcurl, libnftables, ICU, libldns,
# liblwip, the QUIC stack, libssh, cmark-gfm, stb, gumbo, SQLite, libmnl,
# libdate-tz and OpenSSL linked as usual, and the C++ runtime, libfmt, RE2,
# zlib, nghttp2 and libsodium shared
# (the same objects, the loaders, the OpenSSL stubs and the compiled
# formatting library left out), and both are timed by hyperfine in the
# same run, so the figure is a ratio:
# `--version` (the bare start) and `status --local` on an empty state
# directory (a command that needs none of those libraries), with `ip -V`
# (iproute2's bare start) beside them as the independent yardstick.
#
#   bench/startup/start_bench.sh [BUILD-DIR] [RUNS]     (default build/dev, 1000)
#
# The ratio to `ip -V` is also taken by the build's own loop (interleave,
# built with the bench targets), which runs the two in turn so that a change
# of the machine's load weighs on both alike: the figure to go by on a
# shared machine.
#
# Also prints how many shared libraries each maps at start and, with perf
# installed, the page faults of one run (which do not depend on the load of
# the machine). Pin it to one core (taskset -c N) on a shared machine.
set -eu

build=${1:-build/dev}
runs=${2:-1000}
case $build in /*) ;; *) build=$(pwd)/$build ;; esac
program=$build/cmd/zanthera/zanthera

for tool in hyperfine ninja jq pkg-config ip; do
  command -v "$tool" >/dev/null || { echo "start_bench: needs $tool" >&2; exit 2; }
done
[ -x "$program" ] || { echo "start_bench: no program at $program (build the zanthera target)" >&2; exit 2; }
interleave=$build/bench/startup/interleave
[ -x "$interleave" ] || { echo "start_bench: no $interleave (build the interleave target)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
mkdir -m 0700 "$work/state"

# The program's own link command, with the loaders swapped for the libraries.
link=$(ninja -C "$build" -t commands cmd/zanthera/zanthera | tail -n 1)
libs=$(pkg-config --libs libcurl libnftables icu-uc ldns lwip libngtcp2 libngtcp2_crypto_gnutls libnghttp3 gnutls libssh \
  libcmark-gfm stb gumbo sqlite3 libmnl)
libs="$libs -lcmark-gfm-extensions -ldate-tz"
usual=$(printf '%s\n' "$link" | tr ' ' '\n' | awk '
  # the static C++ runtime and the archives linked whole (RE2, zlib,
  # nghttp2, libsodium: the link names their shared libraries too), as one
  # option or spread over several
  /^-static-lib(stdc\+\+|gcc)$/ { next }
  /--whole-archive,.*--pop-state$/ { next }
  /--whole-archive$/ { whole = 1; next }
  whole && /\.a$/ { next }
  whole && /--pop-state$/ { whole = 0; next }
  /fmt_format\.cpp\.o$/ { next }
  { print }' | sed \
  -e '/zanthera_lazy_openssl\.dir\//d' \
  -e "s#^.*libzanthera_lazylib\.a\$#$libs#" \
  -e "s#^cmd/zanthera/zanthera\$#$work/zanthera-linked#" | tr '\n' ' ')
case $usual in *zanthera-linked*) ;; *) echo "start_bench: the link command has no output to replace" >&2; exit 1 ;; esac
(cd "$build" && sh -c "$usual")
mapped() { LD_TRACE_LOADED_OBJECTS=1 "$1" | grep -c '=>'; }
linked=$work/zanthera-linked
case $(LD_TRACE_LOADED_OBJECTS=1 "$linked") in
  *libcurl.so*libstdc++.so* | *libstdc++.so*libcurl.so*) ;;
  *) echo "start_bench: the relinked program does not link libcurl and the shared C++ runtime" >&2; exit 1 ;;
esac
"$linked" status --local --state "$work/state" >/dev/null

hyperfine -N --warmup 30 --runs "$runs" --export-json "$work/times.json" \
  -n "lazy --version" "$program --version" \
  -n "linked --version" "$linked --version" \
  -n "lazy status" "$program status --local --state $work/state" \
  -n "linked status" "$linked status --local --state $work/state" \
  -n "ip -V" "ip -V"

jq -r '
  def ms: . * 1000 | . * 100 | round / 100;
  def median(c): .results[] | select(.command == c) | .median;
  "--version median: lazy \(median("lazy --version") | ms) ms, linked as usual \(median("linked --version") | ms) ms, ratio \(median("lazy --version") / median("linked --version") | . * 100 | round / 100)",
  "status median: lazy \(median("lazy status") | ms) ms, linked as usual \(median("linked status") | ms) ms, ratio \(median("lazy status") / median("linked status") | . * 100 | round / 100)",
  "zanthera/ip --version: \(median("lazy --version") / median("ip -V") | . * 100 | round / 100) (ip -V \(median("ip -V") | ms) ms, target <= 2)"' \
  "$work/times.json"
"$interleave" "$runs" zanthera "$program --version" ip "ip -V" >"$work/turns"
awk '{ m[$1] = $3 } END {
  printf "in turn: zanthera --version median %.2f ms, ip -V %.2f ms, ratio %.2f (target <= 2)\n", m["zanthera"], m["ip"], m["zanthera"] / m["ip"] }' \
  "$work/turns"
echo "libraries mapped at start: lazy $(mapped "$program"), linked as usual $(mapped "$linked")"

if command -v perf >/dev/null && perf stat -e page-faults true >/dev/null 2>&1; then
  faults() {
    perf stat -x, -e page-faults -r 20 "$@" 2>&1 >/dev/null | awk -F, '$3 == "page-faults" { print $1 }'
  }
  echo "page faults of --version: lazy $(faults "$program" --version), linked as usual $(faults "$linked" --version)"
fi
