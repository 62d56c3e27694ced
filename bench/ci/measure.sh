#!/usr/bin/env bash
# Times .ci/run the way CI runs it: a fresh clone of HEAD in another folder,
# CI=true, no standard input, pinned to the first N cores.
#
#   bench/ci/measure.sh [-c CORES] [--cold] [--keep] [-- CTEST_ARGS...]
#
#   -c CORES  cores to pin to (taskset -c 0..CORES-1; default 2)
#   --cold    compiler cache off (CCACHE_DISABLE=1): the figure of a machine
#             that never built this tree; without it, the cache is used and
#             its hit rate for the clone's build is reported
#   --keep    leave the clone (default: removed)
#
# Prints the wall time of each stage .ci/run reports, the whole run, the CPU
# time it used, and the compiler-cache hits and misses of the run.
set -euo pipefail
cores=2 cold=0 keep=0
while (($#)); do
  case $1 in
    -c) cores=$2; shift 2 ;;
    --cold) cold=1; shift ;;
    --keep) keep=1; shift ;;
    *) echo "usage: $0 [-c CORES] [--cold] [--keep]" >&2; exit 2 ;;
  esac
done
top=$(git -C "$(dirname "${BASH_SOURCE[0]}")" rev-parse --show-toplevel)
clone=$(mktemp -d /tmp/za-ci-clone.XXXXXX)
# The tests run some programs as other users, who must reach the build.
chmod 755 "$clone"
git clone -q --no-hardlinks "$top" "$clone/repo"
((keep)) || trap 'rm -rf "$clone"' EXIT
log=$clone/ci.log
# The clone's own compiler-cache counters (the machine's are shared).
env_args=(CI=true CCACHE_STATSLOG="$clone/ccache-stats.log")
((cold)) && env_args+=(CCACHE_DISABLE=1)
start=$(date +%s.%N)
status=0
/usr/bin/time -f '%U %S' -o "$clone/cpu" env "${env_args[@]}" taskset -c "0-$((cores - 1))" \
  bash "$clone/repo/.ci/run" </dev/null >"$log" 2>&1 || status=$?
end=$(date +%s.%N)
# time(1) puts "Command exited with non-zero status N" before its figures.
read -r user sys < <(tail -n 1 "$clone/cpu")
echo "commit:    $(git -C "$top" rev-parse --short HEAD)"
echo "cores:     $cores$( ((cold)) && echo ' (compiler cache off)')"
echo "status:    $status"
grep '^ci: ' "$log" || true
tail -n 3 "$log" | grep -E 'tests passed|tests failed' || true
printf 'wall:      %.0f s\ncpu:       %.0f s user, %.0f s system\n' "$(echo "$end - $start" | bc)" "$user" "$sys"
((cold)) || CCACHE_STATSLOG="$clone/ccache-stats.log" ccache --show-log-stats | grep -E '^ *(Hits|Misses)' | sed 's/^ */ccache:    /' 
((keep)) && echo "clone:     $clone (log $log)"
exit "$status"
