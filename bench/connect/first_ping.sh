#!/usr/bin/env bash
# Connect to first ping, per carrier, on the local workspace testbed, against
# wireguard-go brought up by hand on the same device, in the same run.
#
#   bench/connect/first_ping.sh [CARRIER...]     (as root; default: all four)
#
# Ours: from the start of `sudo zanthera connect` to the first ping reply
# from the Worker's overlay address, with only that carrier published.
# Peer: from the start of a plain wireguard-go on the device (its key added
# to the Worker, `wg setconf`, the edge forwarding the Worker's UDP port for
# that run) to the first ping reply from the same Worker. Prints one line per
# carrier: both times and ours / peer's. The target is ours <= 3 s.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."

testbed=testing/testbed/testbed.sh
export ZTB_BUILD=${ZTB_BUILD:-$PWD/build/${PRESET:-dev}}
carriers=("$@")
((${#carriers[@]})) || carriers=(stls-go-v1 anytls-v2 hy2-h3-v1 hy2-salamander-v1)
worker=10.64.0.10
limit_ms=60000

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# Milliseconds from START_MS until the Worker answers a ping on the device.
until_first_reply() { # START_MS
  local start=$1
  while ! "$testbed" device ping -n -c 1 -W 1 "$worker" >/dev/null 2>&1; do
    (($(now_ms) - start < limit_ms)) || { echo "none"; return 1; }
    sleep 0.02
  done
  echo $(($(now_ms) - start))
}

# Each measurement lays out a testbed of its own under this id, removed after
# it and, should the run stop early, by the trap below.
export ZTB_ID=bfp$(($$ % 100000))
trap '"$testbed" down >/dev/null 2>&1 || true' EXIT

peer_ms() {
  "$testbed" up --carriers hy2-h3-v1 >/dev/null
  "$testbed" plain-udp
  local key pub worker_pub conf start
  key=$(wg genkey)
  pub=$(wg pubkey <<<"$key")
  worker_pub=$("$testbed" worker-key)
  "$testbed" add-worker-peer "$pub" 10.64.0.30
  conf=$(mktemp)
  printf '[Interface]\nPrivateKey = %s\n[Peer]\nPublicKey = %s\nEndpoint = 10.77.0.1:51820\nAllowedIPs = %s/32\n' \
    "$key" "$worker_pub" "$worker" >"$conf"
  start=$(now_ms)
  "$testbed" device wireguard-go ztbpeer >/dev/null 2>&1
  "$testbed" device wg setconf ztbpeer "$conf"
  "$testbed" device ip addr add 10.64.0.30/32 dev ztbpeer
  "$testbed" device ip link set ztbpeer up
  "$testbed" device ip route add "$worker/32" dev ztbpeer
  until_first_reply "$start"
  rm -f "$conf"
}

# Tunnel daemons of other builds on this machine ("PID PROGRAM; ..."). A
# connect finds every daemon of this program's name on the host, whatever
# its network namespace, and refuses one of a build at another path as an
# installation it cannot identify: on a shared machine that is a test of
# another checkout, not this run's fault.
other_daemons() {
  local ours pid exe list=""
  ours=$(readlink -f "$ZTB_BUILD/cmd/zanthera/zanthera")
  for pid in $(pgrep -x zanthera || true); do
    tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q 'connect.*--foreground' || continue
    exe=$(readlink "/proc/$pid/exe" 2>/dev/null || echo "?")
    [[ ${exe% (deleted)} == "$ours" ]] && continue
    list+="${list:+; }$pid $exe"
  done
  echo "$list"
}

ours_ms() { # CARRIER
  "$testbed" up --carriers "$1" >/dev/null
  local email code start
  email=$("$testbed" env | sed -n 's/^ZTB_EMAIL=//p')
  "$testbed" user zanthera login --email "$email" --send-code >/dev/null
  code=$("$testbed" code "$email")
  "$testbed" user zanthera login --email "$email" --code "$code" >/dev/null
  start=$(now_ms)
  "$testbed" user sudo zanthera connect >/dev/null 2>"/tmp/first_ping.$$.err" &
  local connect=$!
  local ms
  ms=$(until_first_reply "$start") || true
  if ! wait "$connect"; then
    local why others
    why=$(tail -n 1 "/tmp/first_ping.$$.err")
    others=$(other_daemons)
    [[ -n $others ]] && why+=" [daemons of other builds on this machine: $others]"
    echo "failed: $why"
    rm -f "/tmp/first_ping.$$.err"
    return
  fi
  rm -f "/tmp/first_ping.$$.err"
  "$testbed" user sudo zanthera disconnect >/dev/null 2>&1 || true
  echo "$ms"
}

[[ $(id -u) == 0 ]] || { echo "first_ping: run as root" >&2; exit 1; }
peer=$(peer_ms) || peer="failed"
"$testbed" down >/dev/null 2>&1
echo "peer: wireguard-go by hand, first ping after ${peer} ms"
for c in "${carriers[@]}"; do
  ours=$(ours_ms "$c") || ours="failed"
  "$testbed" down >/dev/null 2>&1
  if [[ $ours =~ ^[0-9]+$ && $peer =~ ^[0-9]+$ ]]; then
    awk -v c="$c" -v o="$ours" -v p="$peer" \
      'BEGIN { printf "%-18s connect to first ping %6d ms, peer %6d ms, ratio %.2f, target 3000 ms: %s\n", c, o, p, o / p, (o <= 3000 ? "met" : "missed") }'
  else
    echo "$c: connect to first ping not measured ($ours)"
  fi
done
