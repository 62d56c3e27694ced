#!/usr/bin/env bash
# Control-protocol cost at many peers, ours against wireguard-go in one run:
# for each peer count, the time of `wg setconf` with that many peers, of
# `wg show dump` (best of three) and the process's resident memory after.
# Time per peer that stays flat from one count to the next is linear growth.
#
# Usage (root): bench/wireguard/uapi_scale.sh [WGDEV] [COUNT...]
#   WGDEV  path of zanthera-wgdev (default: build/bench/platform/wireguard/zanthera-wgdev)
#   COUNT  peer counts (default: 10000 20000)
# Runs in a private mount namespace with a tmpfs on /run/wireguard and the
# interfaces in a network namespace of its own; no packet leaves it.
set -euo pipefail

WGDEV=${1:-build/bench/platform/wireguard/zanthera-wgdev}
shift || true
COUNTS=("$@")
[[ ${#COUNTS[@]} -gt 0 ]] || COUNTS=(10000 20000)
WGDEV=$(readlink -f "$WGDEV")
if [[ $(id -u) != 0 ]]; then echo "needs root" >&2; exit 1; fi
if [[ -z "${ZA_BENCH_INNER:-}" ]]; then
  exec env ZA_BENCH_INNER=1 unshare -m --propagation private "$0" "$WGDEV" "${COUNTS[@]}"
fi
mkdir -p /run/wireguard && mount -t tmpfs -o mode=0700 tmpfs /run/wireguard
umask 077
TMP=$(mktemp -d /tmp/zawguapi.XXXXXX)
NS=zauapi$$
PID=
cleanup() {
  [[ -n $PID ]] && kill "$PID" 2>/dev/null || true
  wait 2>/dev/null || true
  ip netns del "$NS" 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT
ip netns add "$NS"

now() { date +%s.%N; }
elapsed() { echo "$(now) - $1" | bc; }

# A configuration of N peers with random keys, one /32 and an endpoint each.
make_conf() {
  perl -MMIME::Base64 -e '
    my $n = shift;
    open(my $r, "<", "/dev/urandom") or die;
    read($r, my $k, 32); print "[Interface]\nPrivateKey = ", encode_base64($k, ""), "\n\n";
    for my $i (1 .. $n) {
      read($r, $k, 32);
      printf "[Peer]\nPublicKey = %s\nAllowedIPs = 10.%d.%d.%d/32\nEndpoint = 192.168.250.%d:51820\n\n",
        encode_base64($k, ""), ($i >> 16) & 255, ($i >> 8) & 255, $i & 255, 1 + $i % 250;
    }' "$1" >"$2"
}

measure() {  # kind
  local kind=$1 ifn=wgs$$
  if [[ $kind == go ]]; then
    ip netns exec "$NS" env WG_PROCESS_FOREGROUND=1 wireguard-go -f "$ifn" >"$TMP/$kind.log" 2>&1 &
  else
    ip netns exec "$NS" "$WGDEV" "$ifn" >"$TMP/$kind.log" 2>&1 &
  fi
  PID=$!
  for _ in $(seq 100); do [[ -S /run/wireguard/$ifn.sock ]] && break; sleep 0.05; done
  [[ -S /run/wireguard/$ifn.sock ]] || { echo "no socket for $kind" >&2; exit 1; }
  for n in "${COUNTS[@]}"; do
    local t0 set best=
    t0=$(now); wg setconf "$ifn" "$TMP/conf$n"; set=$(elapsed "$t0")
    for _ in 1 2 3; do
      t0=$(now); wg show "$ifn" dump >"$TMP/dump"; local d; d=$(elapsed "$t0")
      [[ -z $best ]] || (( $(echo "$d < $best" | bc) )) && best=$d
    done
    local peers; peers=$(($(wc -l <"$TMP/dump") - 1))
    [[ $peers == "$n" ]] || { echo "$kind: dump lists $peers peers, not $n" >&2; exit 1; }
    local rss; rss=$(awk '/VmRSS/ {print int($2 / 1024)}' "/proc/$PID/status")
    printf '%-5s %6d peers  setconf %7.3f s  dump %7.3f s  (%5.1f us/peer)  RSS %4d MB\n' \
      "$kind" "$n" "$set" "$best" "$(echo "$best * 1000000 / $n" | bc -l)" "$rss"
    echo "$kind $n $set $best $rss" >>"$TMP/results"
  done
  kill "$PID"; wait "$PID" 2>/dev/null || true; PID=
}

for n in "${COUNTS[@]}"; do make_conf "$n" "$TMP/conf$n"; done
echo "control protocol at ${COUNTS[*]} peers, $(nproc) CPUs"
measure go
measure ours
awk '
  $1 == "go" {gs[$2] = $3; gd[$2] = $4}
  $1 == "ours" {printf "ours %6d peers: setconf %.2fx of go, dump %.2fx of go\n", $2, $3 / gs[$2], $4 / gd[$2]}
' "$TMP/results"
