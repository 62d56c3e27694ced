#!/bin/sh
# shell_proxy_bench: `zanthera shell-proxy env`, which every managed terminal
# runs before each prompt, against `zanthera --version` (the program's bare
# start, the floor any command pays), all timed by hyperfine in one run so
# the figures compare on the same machine load. `env` runs twice: with the
# engine stopped (nothing listens on 127.0.0.1:9918: the release path) and
# with it listening (a python3 listener: the export path, in a shell that
# already holds the exports, as before every prompt but the first).
#
#   sudo bench/shellproxy/shell_proxy_bench.sh [BUILD-DIR] [RUNS]   (default build/dev, 500)
#
# It runs itself in a network namespace of its own (the port is fixed).
# Prints hyperfine's table, then the mean, median and p95 of each command
# and each env's p95 minus that of --version (the target: within 5 ms).
set -eu

build=${1:-build/dev}
runs=${2:-500}
case $build in /*) ;; *) build=$(pwd)/$build ;; esac
program=$build/cmd/zanthera/zanthera

for tool in hyperfine python3 unshare; do
  command -v "$tool" >/dev/null || { echo "shell_proxy_bench: needs $tool" >&2; exit 2; }
done
[ -x "$program" ] || { echo "shell_proxy_bench: no program at $program (build the zanthera target)" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "shell_proxy_bench: needs root (network namespace)" >&2; exit 2; }

if [ "${SHELL_PROXY_BENCH_INSIDE:-}" != 1 ]; then
  SHELL_PROXY_BENCH_INSIDE=1 exec unshare --net "$0" "$build" "$runs"
fi
ip link set lo up

work=$(mktemp -d)
cleanup() {
  [ -e "$work/listener.pid" ] && kill "$(cat "$work/listener.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
mkdir -m 0700 "$work/state"
HOME=$work SHELL=/bin/bash "$program" network proxy --state "$work/state" >/dev/null

url=http://127.0.0.1:9918
# The variables of a managed terminal after its first refresh.
export HOME="$work" HTTP_PROXY=$url http_proxy=$url HTTPS_PROXY=$url https_proxy=$url \
  NO_PROXY=localhost,127.0.0.1,::1 no_proxy=localhost,127.0.0.1,::1 \
  ZANTHERA_SHELL_PROXY_URL=$url ZANTHERA_SHELL_PROXY_VARS=HTTP_PROXY,http_proxy,HTTPS_PROXY,https_proxy

env_cmd="$program shell-proxy env --shell bash --state $work/state"
listen="$work/listen.py"
cat >"$listen" <<'PY'
import os, socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 9918))
s.listen(128)
open(sys.argv[1], "w").close()
while True:
    c, _ = s.accept()
    c.close()
PY

# The stopped case must not find a listener; the listening one starts and
# stops it around its own runs (hyperfine's --prepare runs before each).
start="$work/start.sh"
cat >"$start" <<EOF2
#!/bin/sh
[ -e "$work/up" ] && exit 0
python3 "$listen" "$work/up" >/dev/null 2>&1 &
echo \$! >"$work/listener.pid"
while [ ! -e "$work/up" ]; do sleep 0.01; done
EOF2
chmod +x "$start"
stop="$work/stop.sh"
printf '#!/bin/sh\n[ -e "%s/up" ] || exit 0\nkill "$(cat "%s/listener.pid")"\nrm -f "%s/up"\nsleep 0.05\n' \
  "$work" "$work" "$work" >"$stop"
chmod +x "$stop"

hyperfine -N --warmup 20 --runs "$runs" --export-json "$work/h.json" \
  --prepare "$stop" -n version "$program --version" \
  --prepare "$stop" -n env-stopped "$env_cmd" \
  --prepare "$start" -n env-listening "$env_cmd"
"$stop"

python3 - "$work/h.json" <<'PY'
import json, sys
results = {r["command"]: sorted(r["times"]) for r in json.load(open(sys.argv[1]))["results"]}
def pct(t, p):
    return t[min(len(t) - 1, int(round(p / 100 * (len(t) - 1))))] * 1000
for name, t in results.items():
    print(f"{name:14s} mean {sum(t) / len(t) * 1000:7.2f} ms  median {pct(t, 50):7.2f} ms  p95 {pct(t, 95):7.2f} ms")
floor = pct(results["version"], 95)
for name in ("env-stopped", "env-listening"):
    d = pct(results[name], 95) - floor
    print(f"{name} p95 - version p95 = {d:+.2f} ms ({'within' if d <= 5 else 'over'} the 5 ms target)")
PY
