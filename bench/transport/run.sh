#!/usr/bin/env bash
# Throughput of our device over a plain TCP carrier and the stream-frame
# relay, against our device over plain UDP, both to one wireguard-go, in one
# run (iperf3 TCP through the tunnel).
#
#   ns zatA                                   ns zatB
#   veth0 192.168.244.1/24 <--------------->  veth1 192.168.244.2/24
#   za0 10.79.0.1/24                          wgB 10.79.0.2/24 (wireguard-go), UDP 51821
#     udp: zanthera-wgdev, endpoint 192.168.244.2:51821
#     tcp: carrierdev, route -> relay 192.168.244.2:7443 -> UDP 127.0.0.1:51821
#
# Usage (root): bench/transport/run.sh [BUILD] [SECONDS] [ROUNDS]
#   BUILD    build directory (default build/release)
#   SECONDS  iperf3 duration per configuration (default 10)
#   ROUNDS   rounds of both configurations, in turn (default 3); each figure
#            is the median of its rounds, so that a busy machine weighs on both
# Then the stream bind's frames per second against raw TCP (stream_bind_bench).
# Runs in a private mount namespace with a tmpfs on /run/wireguard.
set -euo pipefail

BUILD=$(readlink -f "${1:-build/release}")
SECS=${2:-10}
ROUNDS=${3:-3}
WGDEV=$BUILD/platform/wireguard/zanthera-wgdev
CARRIERDEV=$BUILD/bench/transport/carrierdev
RELAY=$BUILD/testing/streamrelay/zanthera-streamrelay
FRAMES=$BUILD/bench/transport/stream_bind_bench
for f in "$WGDEV" "$CARRIERDEV" "$RELAY" "$FRAMES"; do [[ -x $f ]] || { echo "missing $f" >&2; exit 1; }; done
if [[ $(id -u) != 0 ]]; then echo "needs root" >&2; exit 1; fi
if [[ -z "${ZA_BENCH_INNER:-}" ]]; then
  exec env ZA_BENCH_INNER=1 unshare -m --propagation private "$0" "$BUILD" "$SECS" "$ROUNDS"
fi
mkdir -p /run/wireguard && mount -t tmpfs -o mode=0700 tmpfs /run/wireguard
umask 077
TMP=$(mktemp -d /tmp/zatbench.XXXXXX)
A=zatA$$ B=zatB$$ F=zatF$$
PIDS=()
ROUTE="tls://YmVuY2g/ZXAx/192.168.244.2:7443"

cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$A" 2>/dev/null || true
  ip netns del "$B" 2>/dev/null || true
  ip netns del "$F" 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT

wait_sock() { for _ in $(seq 100); do [[ -S /run/wireguard/$1.sock ]] && return; sleep 0.05; done; echo "no socket $1" >&2; exit 1; }
hexkey() { base64 -d | od -An -tx1 | tr -d ' \n'; }

run_case() {  # label udp|tcp
  local label=$1 mode=$2
  ip netns add "$A"; ip netns add "$B"
  ip -n "$A" link set lo up; ip -n "$B" link set lo up
  ip -n "$A" link add veth0 type veth peer name veth1 netns "$B"
  ip -n "$A" addr add 192.168.244.1/24 dev veth0; ip -n "$A" link set veth0 up
  ip -n "$B" addr add 192.168.244.2/24 dev veth1; ip -n "$B" link set veth1 up
  ip netns exec "$B" env WG_PROCESS_FOREGROUND=1 wireguard-go -f wgB >"$TMP/wgB.log" 2>&1 &
  PIDS+=($!)
  wait_sock wgB
  wg genkey >"$TMP/kA"; wg genkey >"$TMP/kB"
  local pubA pubB
  pubA=$(wg pubkey <"$TMP/kA"); pubB=$(wg pubkey <"$TMP/kB")
  # wireguard-go learns its peer's address from the first packet.
  wg set wgB private-key "$TMP/kB" listen-port 51821 peer "$pubA" allowed-ips 10.79.0.1/32
  ip -n "$B" addr add 10.79.0.2/24 dev wgB; ip -n "$B" link set wgB mtu 1420 up
  if [[ $mode == udp ]]; then
    # Without TUN offloads, like carrierdev and the daemon's own device, so
    # that the two configurations differ in the carrier alone.
    ip netns exec "$A" "$WGDEV" --no-offload za0 >"$TMP/za0.log" 2>&1 &
    PIDS+=($!)
    wait_sock za0
    wg set za0 private-key "$TMP/kA" peer "$pubB" endpoint 192.168.244.2:51821 allowed-ips 10.79.0.2/32
  else
    ip netns exec "$B" "$RELAY" 192.168.244.2:7443 127.0.0.1:51821 >"$TMP/relay.log" 2>&1 &
    PIDS+=($!)
    ip netns exec "$A" "$CARRIERDEV" za0 "$ROUTE" 192.168.244.2:7443 >"$TMP/za0.log" 2>&1 &
    PIDS+=($!)
    wait_sock za0
    wg set za0 private-key "$TMP/kA" peer "$pubB" allowed-ips 10.79.0.2/32
    printf 'set=1\npublic_key=%s\nendpoint=%s\n\n' "$(hexkey <<<"$pubB")" "$ROUTE" |
      socat - UNIX-CONNECT:/run/wireguard/za0.sock | grep -q 'errno=0'
  fi
  ip -n "$A" addr add 10.79.0.1/24 dev za0; ip -n "$A" link set za0 mtu 1420 up
  local ok=
  for _ in $(seq 10); do ip netns exec "$A" ping -c 1 -W 2 10.79.0.2 >/dev/null && { ok=1; break; }; done
  [[ -n $ok ]] || { echo "$label: no ping" >&2; cat "$TMP/za0.log" >&2; exit 1; }
  # The idle round trip, since a single TCP flow's rate follows it.
  local rtt
  rtt=$(ip netns exec "$A" ping -q -c 20 -i 0.05 10.79.0.2 | awk -F/ '/^rtt/ {print $5}')
  # Datagrams the kernel dropped before wireguard-go read them (its socket's
  # buffer was full): a flow's losses, and so its rate, mostly come from there.
  local drops0
  drops0=$(ip netns exec "$B" nstat -saz UdpRcvbufErrors | awk '/UdpRcvbufErrors/ {print $2}')
  ip netns exec "$B" iperf3 -s -1 -B 10.79.0.2 -p 5201 >"$TMP/iperf-s.log" 2>&1 &
  local ps=$!
  sleep 0.3
  ip netns exec "$A" iperf3 -c 10.79.0.2 -p 5201 -t "$SECS" -J >"$TMP/iperf.json"
  wait "$ps" || true
  local bytes secs_recv gbps
  bytes=$(jq '.end.sum_received.bytes' "$TMP/iperf.json")
  secs_recv=$(jq '.end.sum_received.seconds' "$TMP/iperf.json")
  gbps=$(echo "scale=3; $bytes * 8 / $secs_recv / 1000000000" | bc)
  local retr drops
  retr=$(jq '.end.sum_sent.retransmits // 0' "$TMP/iperf.json")
  drops=$(ip netns exec "$B" nstat -saz UdpRcvbufErrors | awk -v d0="$drops0" '/UdpRcvbufErrors/ {print $2 - d0}')
  printf '%-28s %8s Gbit/s   idle ping %s ms, %s retransmits, %s dropped at the peer\n' "$label" "$gbps" "$rtt" \
    "$retr" "$drops"
  echo "$gbps" >>"$TMP/results-$mode"
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  PIDS=()
  ip netns del "$A"; ip netns del "$B"
  rm -f /run/wireguard/*.sock
}

echo "iperf3 TCP, ${SECS}s per configuration, $ROUNDS rounds, $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq "$ROUNDS"); do
  run_case "ours over UDP -> go" udp
  run_case "ours over TCP carrier -> go" tcp
done
median() { sort -g "$1" | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
udp=$(median "$TMP/results-udp") tcp=$(median "$TMP/results-tcp")
echo "median: UDP $udp Gbit/s, TCP carrier $tcp Gbit/s"
awk -v u="$udp" -v t="$tcp" 'BEGIN {printf "TCP carrier throughput: %.0f %% of UDP\n", 100*t/u}'
echo "stream bind frames/s against raw TCP writes (iperf3 -l 1422), ${SECS}s each:"
# In a namespace of its own, so that its fixed iperf3 port meets nobody.
ip netns add "$F"; ip -n "$F" link set lo up
ip netns exec "$F" "$FRAMES" "$SECS"
