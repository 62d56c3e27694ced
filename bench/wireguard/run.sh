#!/usr/bin/env bash
# Throughput of the userspace WireGuard device against wireguard-go, in one
# run: iperf3 TCP through the tunnel between two network namespaces, for
# wireguard-go <-> wireguard-go, ours <-> wireguard-go and ours <-> ours,
# with the CPU time both WireGuard processes spent per gigabyte carried.
#
#   ns zabA                                  ns zabB
#   veth0 192.168.243.1/24 <--------------> veth1 192.168.243.2/24
#   wgA 10.78.0.1/24 (iperf3 client)         wgB 10.78.0.2/24 (iperf3 server)
#
# Usage (root): bench/wireguard/run.sh [WGDEV] [SECONDS]
#   WGDEV    path of zanthera-wgdev (default: build/bench/platform/wireguard/zanthera-wgdev)
#   SECONDS  iperf3 duration per configuration (default 10)
# Runs in a private mount namespace with a tmpfs on /run/wireguard, so the
# machine's control sockets are never touched.
set -euo pipefail

WGDEV=${1:-build/bench/platform/wireguard/zanthera-wgdev}
SECS=${2:-10}
WGDEV=$(readlink -f "$WGDEV")
if [[ $(id -u) != 0 ]]; then echo "needs root" >&2; exit 1; fi
if [[ -z "${ZA_BENCH_INNER:-}" ]]; then
  exec env ZA_BENCH_INNER=1 unshare -m --propagation private "$0" "$WGDEV" "$SECS"
fi
mkdir -p /run/wireguard && mount -t tmpfs -o mode=0700 tmpfs /run/wireguard
umask 077
TMP=$(mktemp -d /tmp/zawgbench.XXXXXX)
A=zabA$$ B=zabB$$
PIDS=()

cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$A" 2>/dev/null || true
  ip netns del "$B" 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT

cputicks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

start_wg() {  # kind ns ifname
  local kind=$1 ns=$2 ifn=$3
  if [[ $kind == go ]]; then
    ip netns exec "$ns" env WG_PROCESS_FOREGROUND=1 wireguard-go -f "$ifn" >"$TMP/$ifn.log" 2>&1 &
  else
    ip netns exec "$ns" "$WGDEV" "$ifn" >"$TMP/$ifn.log" 2>&1 &
  fi
  PIDS+=($!)
  echo $!
}

wait_sock() { for _ in $(seq 100); do [[ -S /run/wireguard/$1.sock ]] && return; sleep 0.05; done; echo "no socket $1" >&2; exit 1; }

run_case() {  # label kindA kindB
  local label=$1
  ip netns add "$A"; ip netns add "$B"
  ip -n "$A" link set lo up; ip -n "$B" link set lo up
  ip -n "$A" link add veth0 type veth peer name veth1 netns "$B"
  ip -n "$A" addr add 192.168.243.1/24 dev veth0; ip -n "$A" link set veth0 up
  ip -n "$B" addr add 192.168.243.2/24 dev veth1; ip -n "$B" link set veth1 up
  local pa pb
  pa=$(start_wg "$2" "$A" wgA); pb=$(start_wg "$3" "$B" wgB)
  wait_sock wgA; wait_sock wgB
  wg genkey >"$TMP/kA"; wg genkey >"$TMP/kB"
  wg set wgA private-key "$TMP/kA" listen-port 51820 peer "$(wg pubkey <"$TMP/kB")" endpoint 192.168.243.2:51821 allowed-ips 10.78.0.2/32
  wg set wgB private-key "$TMP/kB" listen-port 51821 peer "$(wg pubkey <"$TMP/kA")" endpoint 192.168.243.1:51820 allowed-ips 10.78.0.1/32
  ip -n "$A" addr add 10.78.0.1/24 dev wgA; ip -n "$A" link set wgA mtu 1420 up
  ip -n "$B" addr add 10.78.0.2/24 dev wgB; ip -n "$B" link set wgB mtu 1420 up
  ip netns exec "$A" ping -c 2 -W 2 10.78.0.2 >/dev/null
  ip netns exec "$B" iperf3 -s -1 -p 5201 >"$TMP/iperf-s.log" 2>&1 &
  local ps=$!
  sleep 0.3
  local ca cb
  ca=$(cputicks "$pa"); cb=$(cputicks "$pb")
  ip netns exec "$A" iperf3 -c 10.78.0.2 -p 5201 -t "$SECS" -J >"$TMP/iperf.json"
  local ca2 cb2
  ca2=$(cputicks "$pa"); cb2=$(cputicks "$pb")
  wait "$ps" || true
  local bytes
  bytes=$(jq '.end.sum_received.bytes' "$TMP/iperf.json")
  local secs_recv
  secs_recv=$(jq '.end.sum_received.seconds' "$TMP/iperf.json")
  local hz; hz=$(getconf CLK_TCK)
  local cpu; cpu=$(echo "scale=3; (($ca2 - $ca) + ($cb2 - $cb)) / $hz" | bc)
  local gbps; gbps=$(echo "scale=3; $bytes * 8 / $secs_recv / 1000000000" | bc)
  local cpugb; cpugb=$(echo "scale=3; $cpu / ($bytes / 1000000000)" | bc)
  printf '%-22s %8s Gbit/s %8s CPU-s/GB\n' "$label" "$gbps" "$cpugb"
  echo "$label $gbps $cpugb" >>"$TMP/results"
  kill "$pa" "$pb" 2>/dev/null || true
  wait "$pa" "$pb" 2>/dev/null || true
  ip netns del "$A"; ip netns del "$B"
  rm -f /run/wireguard/*.sock
}

echo "iperf3 TCP, ${SECS}s per configuration, $(nproc) CPUs"
run_case "go -> go" go go
run_case "ours -> go" ours go
run_case "ours -> ours" ours ours

awk '
  NR==1 {g=$4; c=$5}
  {label=$1" "$2" "$3; tp[NR]=$4; cpu[NR]=$5; name[NR]=label}
  END {
    for (i = 2; i <= NR; i++)
      printf "%-22s throughput %.2fx of go->go, CPU per GB %.2fx of go->go\n", name[i], tp[i]/g, cpu[i]/c
  }' "$TMP/results"
