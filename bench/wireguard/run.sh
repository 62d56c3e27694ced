#!/usr/bin/env bash
# Throughput of the userspace WireGuard device against wireguard-go, in one
# run: iperf3 through the tunnel between two network namespaces, TCP and UDP
# (-b 0), 1, 4 and 8 streams, for wireguard-go <-> wireguard-go, ours ->
# wireguard-go, wireguard-go -> ours and ours <-> ours, with the CPU time
# both WireGuard processes spent per gigabyte carried, together and for
# each side (A sends, B receives). Ratios are against go <-> go in the same run,
# so a loaded machine shifts both sides alike.
#
#   ns zabA                                  ns zabB
#   veth0 192.168.243.1/24 <--------------> veth1 192.168.243.2/24
#   wgA 10.78.0.1/24 (iperf3 client)         wgB 10.78.0.2/24 (iperf3 server)
#
# Usage (root): bench/wireguard/run.sh [WGDEV] [SECONDS] [OTHER_WGDEV]
#   WGDEV        path of zanthera-wgdev (default: build/release/platform/wireguard/zanthera-wgdev)
#   SECONDS      iperf3 duration per measurement (default 10)
#   OTHER_WGDEV  another build of the device (an older one), measured as
#                "other <-> other" in the same run
# ZA_BENCH_FLAGS adds flags to our device (e.g. --no-offload); ZA_BENCH_PAIRS
# picks pairs (default "go-go ours-go go-ours ours-ours", plus "other-other");
# ZA_BENCH_CASES picks measurements (default "tcp1 tcp4 tcp8 udp1 udp4 udp8");
# With an iperf3 older than 3.16 (one thread for all of a client's streams,
# itself the bottleneck at several streams) each stream is a client and
# server pair of its own; ZA_BENCH_PROCS=0 or 1 forces either way.
# ZA_BENCH_UDP_RATE (iperf3 -b, default 0: line rate) holds UDP cases at a
# fixed rate, where CPU per GB compares devices at equal work.
# ZA_BENCH_ROUNDS (default 3) repeats each measurement, reported as
# min/median/max. TCP cases also give the sender's retransmits per GB, and
# after each pair our devices' counters (drops by cause, resends) are shown
# as they wrote them at exit. Each case also gives the CPU per GB of both
# iperf3 ends and the ceiling: the Gbit/s the machine's cores could carry
# at the cost of both devices and both iperf3 ends together (nproc over that
# cost); a case near its ceiling is held by the machine, not the device.
# ZA_BENCH_THREADS=1 samples each side's busiest
# threads (top -H, 2 s a side from the middle of every measurement's last
# round, the machine's idle share over the first 2 s of those; SECS of 8 or
# more keeps them within the measurement), to
# show a serial stage: a thread near 100 % while the machine has idle cores.
# Runs in a private mount namespace with a tmpfs on /run/wireguard, so the
# machine's control sockets are never touched.
set -euo pipefail

WGDEV=${1:-build/release/platform/wireguard/zanthera-wgdev}
SECS=${2:-10}
ROUNDS=${ZA_BENCH_ROUNDS:-3}
OTHER=${3:-}
WGDEV=$(readlink -f "$WGDEV")
[[ -n $OTHER ]] && OTHER=$(readlink -f "$OTHER")
if [[ $(id -u) != 0 ]]; then echo "needs root" >&2; exit 1; fi
if [[ -z "${ZA_BENCH_INNER:-}" ]]; then
  exec env ZA_BENCH_INNER=1 unshare -m --propagation private "$0" "$WGDEV" "$SECS" "$OTHER"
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
  elif [[ $kind == other ]]; then
    ip netns exec "$ns" "$OTHER" "$ifn" >"$TMP/$ifn.log" 2>&1 &
  else
    # shellcheck disable=SC2086
    ip netns exec "$ns" "$WGDEV" ${ZA_BENCH_FLAGS:-} "$ifn" >"$TMP/$ifn.log" 2>&1 &
  fi
  PIDS+=($!)
  echo $!
}

wait_sock() { for _ in $(seq 100); do [[ -S /run/wireguard/$1.sock ]] && return; sleep 0.05; done; echo "no socket $1" >&2; exit 1; }

# $1 evaluated by bc at scale ${2:-3}; 0 where bc fails (a round that moved
# nothing), so that every round yields all of its columns.
calc() {
  local v
  v=$(echo "scale=${2:-3}; $1" | bc 2>/dev/null || true)
  echo "${v:-0}"
}

measure_once() {  # label pidA pidB tcp|udp streams -> "gbps cpu-s/GB retransmits/GB cpu-s/GB-of-A cpu-s/GB-of-B cpu-s/GB-of-iperf3"
  local pa=$2 pb=$3 proto=$4 streams=$5
  # iperf3 before 3.16 runs all streams of one client on one thread, which
  # then holds the measurement; ZA_BENCH_PROCS=1 (the default from there)
  # runs one client and server pair per TCP stream, on ports of their own.
  # UDP keeps one client: a first client flooding at line rate starves the
  # control connections of those started after it.
  local procs=1 per=$streams
  if [[ $proto == tcp && ${ZA_BENCH_PROCS:-$IPERF_OLD} == 1 ]]; then procs=$streams per=1; fi
  local servers=() i
  for i in $(seq 0 $((procs - 1))); do
    ip netns exec "$B" iperf3 -s -1 -p $((5201 + i)) >"$TMP/iperf-s$i.log" 2>&1 &
    servers+=($!)
  done
  sleep 0.3
  local extra=()
  [[ $proto == udp ]] && extra=(-u -b "${ZA_BENCH_UDP_RATE:-0}" -l 1360)
  local ca cb
  ca=$(cputicks "$pa"); cb=$(cputicks "$pb")
  local sampler=
  if [[ -n ${ZA_BENCH_THREADS:-} && -n ${LAST_ROUND:-} ]]; then
    # The idle share is sampled alongside the threads, so that it falls
    # within the measurement for any SECS of 8 or more.
    (sleep $((SECS / 2)); idle_share >"$TMP/idle" & threads "$pa" A; threads "$pb" B; wait; cat "$TMP/idle") >"$TMP/threads" 2>&1 &
    sampler=$!
  fi
  local clients=()
  for i in $(seq 0 $((procs - 1))); do
    ip netns exec "$A" iperf3 -c 10.78.0.2 -p $((5201 + i)) -t "$SECS" -P "$per" "${extra[@]}" -J >"$TMP/iperf$i.json" &
    clients+=($!)
  done
  for p in "${clients[@]}"; do wait "$p" || true; done
  local ca2 cb2
  ca2=$(cputicks "$pa"); cb2=$(cputicks "$pb")
  for p in "${servers[@]}"; do wait "$p" || true; done
  if [[ -n $sampler ]]; then wait "$sampler" || true; cat "$TMP/threads" >&2; fi
  local bytes secs_recv retr
  # Summed over the clients; the rate over the longest receive time.
  bytes=$(cat "$TMP"/iperf[0-9]*.json | jq -s 'map(.end.sum_received.bytes // 0) | add' 2>/dev/null || echo 0)
  secs_recv=$(cat "$TMP"/iperf[0-9]*.json | jq -s 'map(.end.sum_received.seconds // 0) | max | if . > 0 then . else 1 end' 2>/dev/null || echo 1)
  retr=$(cat "$TMP"/iperf[0-9]*.json | jq -s 'map(.end.sum_sent.retransmits // 0) | add' 2>/dev/null || echo 0)
  # What the iperf3 ends themselves spent (their own report: % of one core
  # over the test, client and server), so that the devices' cost can be set
  # against all the work the machine did for each gigabyte.
  local perf_cpu
  perf_cpu=$(cat "$TMP"/iperf[0-9]*.json | jq -s 'map(((.end.cpu_utilization_percent.host_total // 0) + (.end.cpu_utilization_percent.remote_total // 0)) / 100 * (.end.sum_sent.seconds // 0)) | add' 2>/dev/null || echo 0)
  rm -f "$TMP"/iperf[0-9]*.json
  local hz; hz=$(getconf CLK_TCK)
  local cpu; cpu=$(calc "(($ca2 - $ca) + ($cb2 - $cb)) / $hz")
  local gbps; gbps=$(calc "$bytes * 8 / $secs_recv / 1000000000")
  local cpugb=0 retrgb=0 cpua=0 cpub=0 perfgb=0
  if ((bytes >= 1000000)); then
    perfgb=$(calc "$perf_cpu / ($bytes / 1000000000)")
    cpugb=$(calc "$cpu / ($bytes / 1000000000)")
    retrgb=$(calc "$retr / ($bytes / 1000000000)" 1)
    cpua=$(calc "($ca2 - $ca) / $hz / ($bytes / 1000000000)")
    cpub=$(calc "($cb2 - $cb) / $hz / ($bytes / 1000000000)")
  fi
  echo "$gbps $cpugb $retrgb $cpua $cpub $perfgb"
}

# The busiest threads of process $1 (side $2) over 2 s, as % of one core.
threads() {
  top -H -b -d 2 -n 2 -p "$1" | awk -v side="$2" -v pid="$1" '
    /^top -/ {frame++} frame == 2 && $1 ~ /^[0-9]+$/ && $1 != pid && $9 + 0 > 5 {print $9, side, $12}' |
    sort -g -r | head -12 | awk '{printf "    %s %-16s %5.1f%%\n", $2, $3, $1}'
}
# The machine's idle share over 2 s.
idle_share() {
  local a b
  a=$(awk '/^cpu / {print $5 + $6, $2 + $3 + $4 + $5 + $6 + $7 + $8}' /proc/stat)
  sleep 2
  b=$(awk '/^cpu / {print $5 + $6, $2 + $3 + $4 + $5 + $6 + $7 + $8}' /proc/stat)
  echo "$a $b" | awk '{printf "    machine idle %.0f%%\n", 100 * ($3 - $1) / ($4 - $2)}'
}

# min/median/max of the numbers on standard input, one a line.
spread() { sort -g | awk '{v[NR] = $1} END {printf "%s/%s/%s", v[1], v[int((NR + 1) / 2)], v[NR]}'; }

measure() {  # label pidA pidB tcp|udp streams
  local label=$1 proto=$4 streams=$5
  : >"$TMP/rounds"
  for r in $(seq "$ROUNDS"); do
    LAST_ROUND=$([[ $r == "$ROUNDS" ]] && echo 1) measure_once "$@" >>"$TMP/rounds"
  done
  local gbps cpugb retrgb
  gbps=$(awk '{print $1}' "$TMP/rounds" | spread)
  cpugb=$(awk '{print $2}' "$TMP/rounds" | spread)
  retrgb=$(awk '{print $3}' "$TMP/rounds" | spread)
  local cpua cpub
  cpua=$(awk '{print $4}' "$TMP/rounds" | spread)
  cpub=$(awk '{print $5}' "$TMP/rounds" | spread)
  local perfgb ceiling
  perfgb=$(awk '{print $6}' "$TMP/rounds" | spread)
  # The most this machine could carry were every core busy at this cost:
  # nproc over the medians of both devices' and both iperf3 ends' CPU per GB.
  ceiling=$(calc "$(nproc) * 8 / ($(echo "$cpugb" | cut -d/ -f2) + $(echo "$perfgb" | cut -d/ -f2))" 1)
  local what="$proto x$streams"
  printf '%-16s %-7s %20s Gbit/s %20s CPU-s/GB (A %s, B %s; iperf3 %s; ceiling %s Gbit/s)' "$label" "$what" "$gbps" \
    "$cpugb" "$cpua" "$cpub" "$perfgb" "$ceiling"
  [[ $proto == tcp ]] && printf ' %20s retransmits/GB' "$retrgb"
  printf '\n'
  # Ratios use the medians.
  echo "$label|$what|$(echo "$gbps" | cut -d/ -f2)|$(echo "$cpugb" | cut -d/ -f2)" >>"$TMP/results"
}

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
  for c in ${ZA_BENCH_CASES:-tcp1 tcp4 tcp8 udp1 udp4 udp8}; do
    measure "$label" "$pa" "$pb" "${c%%[0-9]*}" "${c##*[a-z]}"
  done
  kill "$pa" "$pb" 2>/dev/null || true
  wait "$pa" "$pb" 2>/dev/null || true
  for ifn in wgA wgB; do
    local stats; stats=$(grep 'statistics:' "$TMP/$ifn.log" | tail -1 || true)
    [[ -n $stats ]] && echo "  $ifn counters: ${stats#*statistics: }"
  done
  # What the kernel dropped for a full UDP receive buffer (the underlay
  # socket of either device), over all of this pair's cases.
  local ns
  for ns in "$A" "$B"; do
    ip netns exec "$ns" awk '/^Udp:/ && !h {for (i = 2; i <= NF; i++) k[i] = $i; h = 1; next}
      /^Udp:/ {for (i = 2; i <= NF; i++) if (k[i] == "RcvbufErrors") printf "  %s UDP receive buffer drops: %s\n", ns, $i}' \
      ns="${ns:0:4}" /proc/net/snmp
  done
  ip netns del "$A"; ip netns del "$B"
  rm -f /run/wireguard/*.sock
}

# iperf3 older than 3.16 runs a client's streams on one thread.
IPERF_OLD=$(iperf3 --version | awk 'NR == 1 {split($2, v, "."); print (v[1] < 3 || (v[1] == 3 && v[2] < 16)) ? 1 : 0}')
echo "iperf3, ${SECS}s per measurement, $ROUNDS rounds (min/median/max), nproc $(nproc), load $(cut -d' ' -f1-3 /proc/loadavg), $([[ ${ZA_BENCH_PROCS:-$IPERF_OLD} == 1 ]] && echo "one iperf3 per TCP stream" || echo "one iperf3 for all streams")"
PAIRS=${ZA_BENCH_PAIRS:-go-go ours-go go-ours ours-ours${OTHER:+ other-other}}
for pair in $PAIRS; do
  case $pair in
    go-go) run_case "go <-> go" go go ;;
    ours-go) run_case "ours -> go" ours go ;;
    go-ours) run_case "go -> ours" go ours ;;
    ours-ours) run_case "ours <-> ours" ours ours ;;
    other-other) run_case "other <-> other" other other ;;
    *) echo "unknown pair $pair" >&2; exit 1 ;;
  esac
done
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"

awk -F'|' '
  $1 == "go <-> go" {g[$2] = $3; c[$2] = $4}
  {label[NR] = $1; what[NR] = $2; tp[NR] = $3; cpu[NR] = $4}
  END {
    for (i = 1; i <= NR; i++)
      if (label[i] != "go <-> go" && g[what[i]] > 0 && c[what[i]] > 0)
        printf "%-16s %-7s throughput %.2fx of go<->go, CPU per GB %.2fx of go<->go\n", label[i], what[i],
               tp[i] / g[what[i]], cpu[i] / c[what[i]]
  }' "$TMP/results"
