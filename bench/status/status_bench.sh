#!/bin/sh
# status_bench: `zanthera status --local --json` against `wg show za0` and
# `ip -j addr show`, all timed by hyperfine in the same run, so the figure is
# a ratio that depends less on how loaded the machine is.
#
#   sudo bench/status/status_bench.sh build/release/cmd/zanthera/zanthera [RUNS] [BASELINE]
#
# It runs itself in a network and mount namespace of its own (a private
# /run/wireguard), brings up a userspace za0 with two peers through
# wireguard-go, and leaves a stand-in daemon (a sleeping process named by
# wg.pid) with a fresh snapshot saying it is connected. Everything it made is
# gone when it ends. Prints hyperfine's table, the medians of status and wg
# show with their ratio, and the mean of each command,
# the ratio of status to wg show and to the bare program start (--version,
# which separates loading the program from the work of status), and whether
# status stays within 20 ms. With perf installed it also gives the CPU time
# (task-clock, 50 runs) of status and of wg show and their ratio: CPU time
# depends much less on the load of the machine than the wall time; and the
# page faults of each run, which do not depend on it at all.
#
# The ratio to `ip -j addr show` is also taken by the build's own loop
# (bench/startup's interleave, next to the program in its build; INTERLEAVE
# names another), which runs status, ip and the bare start in turn so that a
# change of the machine's load weighs on all alike: the figure to go by on a
# shared machine.
#
# BASELINE, another build of the program (e.g. the one before a change), is
# timed in the same run, interleaved with the others, and its status is
# compared with this one's: the figure of a change on a loaded machine.
set -eu

program=${1:?usage: status_bench.sh PATH-TO-ZANTHERA [RUNS] [BASELINE]}
runs=${2:-200}
baseline=${3:-}
case $program in /*) ;; *) program=$(pwd)/$program ;; esac
case $baseline in /* | "") ;; *) baseline=$(pwd)/$baseline ;; esac

for tool in hyperfine wireguard-go wg jq unshare; do
  command -v "$tool" >/dev/null || { echo "status_bench: needs $tool" >&2; exit 2; }
done
interleave=${INTERLEAVE:-$(dirname "$program")/../../bench/startup/interleave}
[ -x "$interleave" ] || { echo "status_bench: no $interleave (build the interleave target)" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "status_bench: needs root (network namespace)" >&2; exit 2; }

if [ "${STATUS_BENCH_INSIDE:-}" != 1 ]; then
  STATUS_BENCH_INSIDE=1 exec unshare --net --mount --propagation private "$0" "$program" "$runs" "$baseline"
fi

mount -t tmpfs -o mode=0755 tmpfs /run/wireguard 2>/dev/null || { mkdir -p /run/wireguard && mount -t tmpfs tmpfs /run/wireguard; }
ip link set lo up

work=$(mktemp -d)
daemon=
wggo=
cleanup() {
  [ -n "$daemon" ] && kill "$daemon" 2>/dev/null || true
  [ -n "$wggo" ] && kill "$wggo" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

WG_PROCESS_FOREGROUND=1 wireguard-go -f za0 >"$work/wg.log" 2>&1 &
wggo=$!
i=0
while [ ! -S /run/wireguard/za0.sock ]; do
  i=$((i + 1))
  [ $i -lt 100 ] || { echo "status_bench: wireguard-go did not start" >&2; cat "$work/wg.log" >&2; exit 1; }
  sleep 0.05
done
umask 077
wg genkey >"$work/key"
wg set za0 listen-port 51820 private-key "$work/key" \
  peer "$(wg genkey | wg pubkey)" allowed-ips 10.77.0.2/32 endpoint 127.0.0.1:51821 \
  peer "$(wg genkey | wg pubkey)" allowed-ips 10.77.0.3/32
ip addr add 10.77.0.1/32 dev za0
ip link set za0 up

state=$work/state
mkdir -m 0700 "$state"
# Status counts only a process with a daemon's name and command line as the
# daemon: a copy of perl called zanthera, whose command line is a daemon's.
cp "$(command -v perl)" "$work/zanthera"
(cd "$state" && exec "$work/zanthera" -e 'sleep 600' zanthera connect --foreground --state "$state") &
daemon=$!
printf '%s' "$daemon" >"$state/wg.pid"
# The snapshot stays fresh (45 s) for the whole run: rewritten before each
# command by hyperfine's prepare step would time the rewrite too, so it is
# written once with a time in the near future.
now=$(date +%s)
printf '{"instance_id":"%s-%s","pid":%s,"interface":"za0","lifecycle_state":"running","written_at_unix":%s,"peers":2,"last_handshake_unix":%s,"network_up":true,"tunnel_rx_bytes":0,"tunnel_tx_bytes":0,"public_exit_rx_bytes":0,"public_exit_tx_bytes":0,"proxy_flows":{},"connection_state":"connected","capture_ok":true,"internet_exit":{}}' \
  "$now" "$daemon" "$daemon" "$((now + 30))" "$now" >"$state/daemon-status.json"

state_of=$("$program" status --local --json --state "$state" | jq -r '.data.connection_state + " " + (.data.peers|tostring)')
[ "$state_of" = "connected 2" ] || { echo "status_bench: status says '$state_of', not a connected daemon with 2 peers" >&2; exit 1; }

set -- -n status "$program status --local --json --state $state" \
  -n "wg show" "wg show za0" \
  -n "ip addr" "ip -j addr show" \
  -n "program start" "$program --version"
if [ -n "$baseline" ]; then
  base_of=$("$baseline" status --local --json --state "$state" | jq -r '.data.connection_state + " " + (.data.peers|tostring)')
  [ "$base_of" = "$state_of" ] || { echo "status_bench: the baseline says '$base_of', this build '$state_of'" >&2; exit 1; }
  set -- "$@" -n "baseline status" "$baseline status --local --json --state $state"
fi
hyperfine -N --warmup 10 --runs "$runs" --export-json "$work/times.json" "$@"

jq -r '
  (.results[] | select(.command == "status") | .median) as $sm |
  (.results[] | select(.command == "wg show") | .median) as $wm |
  "status median \($sm * 1000 | . * 100 | round / 100) ms, wg show median \($wm * 1000 | . * 100 | round / 100) ms, ratio \($sm / $wm | . * 100 | round / 100)",
  ((.results[] | select(.command == "ip addr") | .median) as $im |
   "status/ip -j addr show: \($sm / $im | . * 100 | round / 100) (ip median \($im * 1000 | . * 100 | round / 100) ms, target <= 2)"),
  (.results[] | select(.command == "status") | .mean) as $s |
  (.results[] | select(.command == "wg show") | .mean) as $w |
  (.results[] | select(.command == "program start") | .mean) as $v |
  "status mean \($s * 1000 | . * 100 | round / 100) ms, wg show mean \($w * 1000 | . * 100 | round / 100) ms, ratio \($s / $w | . * 100 | round / 100)",
  "program start (--version) mean \($v * 1000 | . * 100 | round / 100) ms: status is \($s / $v | . * 100 | round / 100) times that",
  (if $s <= 0.020 then "status within 20 ms" else "status over 20 ms" end),
  ((.results[] | select(.command == "baseline status") | .median) as $bm |
   "baseline status median \($bm * 1000 | . * 100 | round / 100) ms: status is \($sm / $bm | . * 100 | round / 100) times that")' \
  "$work/times.json"

set -- status "$program status --local --json --state $state" ip "ip -j addr show" start "$program --version"
[ -z "$baseline" ] || set -- "$@" baseline "$baseline status --local --json --state $state"
"$interleave" "$runs" "$@" >"$work/turns"
awk '{ m[$1] = $3 } END {
  printf "in turn: status median %.2f ms, ip -j addr show %.2f ms, ratio %.2f (target <= 2); --version %.2f ms\n",
    m["status"], m["ip"], m["status"] / m["ip"], m["start"]
  if ("baseline" in m) printf "in turn: baseline status median %.2f ms: status is %.2f times that\n",
    m["baseline"], m["status"] / m["baseline"] }' "$work/turns"

if command -v perf >/dev/null && perf stat -e task-clock true >/dev/null 2>&1; then
  cpu_ms() {
    perf stat -x, -e task-clock -r 50 "$@" 2>&1 >/dev/null | awk -F, '$3 == "task-clock" { print $1 }'
  }
  faults() {
    perf stat -x, -e page-faults -r 10 "$@" 2>&1 >/dev/null | awk -F, '$3 == "page-faults" { print $1 }'
  }
  s_cpu=$(cpu_ms "$program" status --local --json --state "$state")
  w_cpu=$(cpu_ms wg show za0)
  awk -v s="$s_cpu" -v w="$w_cpu" 'BEGIN {
    printf "task-clock (50 runs): status %.2f ms, wg show %.2f ms, ratio %.2f\n", s, w, s / w }'
  echo "page faults per run: status $(faults "$program" status --local --json --state "$state"), wg show $(faults wg show za0)"
  if [ -n "$baseline" ]; then
    b_cpu=$(cpu_ms "$baseline" status --local --json --state "$state")
    awk -v s="$s_cpu" -v b="$b_cpu" 'BEGIN {
      printf "task-clock (50 runs): baseline status %.2f ms, status is %.2f times that\n", b, s / b }'
    echo "page faults per run: baseline status $(faults "$baseline" status --local --json --state "$state")"
  fi
fi
