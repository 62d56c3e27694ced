#!/bin/sh
# The Hysteria2 benchmarks, from the repository root after a build:
#   bench/hysteria2/run.sh [build-dir]      (default build/release)
# 1. quic_carrier_bench: packets per second through the QUIC carrier with
#    Salamander against raw QUIC datagrams between the same endpoints.
# 2. The stack's reference figure: a 64 MiB HTTP/3 download from Debian's
#    gtlsserver with gtlsclient (package ngtcp2-client, ngtcp2-server) on
#    loopback.
set -eu
build=${1:-build/release}
"$build/bench/hysteria2/quic_carrier_bench" 3

for prog in gtlsserver gtlsclient openssl; do
  command -v "$prog" >/dev/null 2>&1 || { echo "skip reference: $prog missing" >&2; exit 0; }
done
dir=$(mktemp -d)
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT INT TERM
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=localhost \
  -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null
mkdir -p "$dir/htdocs" "$dir/dl"
head -c $((64 * 1024 * 1024)) /dev/zero >"$dir/htdocs/blob"
port=$((20000 + $$ % 20000))
gtlsserver --quiet --htdocs="$dir/htdocs" 127.0.0.1 "$port" "$dir/key.pem" "$dir/cert.pem" >/dev/null 2>&1 &
server=$!
sleep 1
start=$(date +%s.%N)
timeout 120 gtlsclient --quiet --exit-on-all-streams-close --download="$dir/dl" 127.0.0.1 "$port" \
  "https://127.0.0.1:$port/blob" >/dev/null 2>&1
end=$(date +%s.%N)
size=$(stat -c %s "$dir/dl/blob")
echo "$size $start $end" | awk '{ printf "{\"reference_http3_download_bytes\": %d, \"seconds\": %.2f, \"mbit_per_second\": %.1f}\n", $1, $3 - $2, $1 * 8 / ($3 - $2) / 1e6 }'
