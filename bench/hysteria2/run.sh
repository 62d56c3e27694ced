#!/bin/sh
# The Hysteria2 benchmark, from the repository root after a build:
#   bench/hysteria2/run.sh [build-dir] [seconds]     (default build/release, 3)
# quic_carrier_bench: payload Mbit/s through the QUIC carrier with Salamander
# against an HTTP/3 download from Debian's gtlsserver with gtlsclient
# (packages ngtcp2-server, ngtcp2-client) in the same run, and raw QUIC
# datagrams between our own endpoints; min, median and max of three rounds.
set -eu
build=${1:-build/release}
exec "$build/bench/hysteria2/quic_carrier_bench" "${2:-3}"
