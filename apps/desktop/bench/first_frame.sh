#!/bin/sh
# Time from exec to the first painted frame of the desktop program's window,
# against a bare GtkWindow + WebKitWebView loading the same page from file:,
# measured in the same run on the same virtual display. Run it inside
# apps/desktop/testing/desktop-session:
#
#   apps/desktop/testing/desktop-session apps/desktop/bench/first_frame.sh \
#     build/dev/cmd/zanthera-desktop/zanthera-desktop build/dev/apps/desktop/desktop-bare-webview apps/desktop/ui 5
#
# A frame counts as painted when a screenshot of the window holds more than
# one colour (the page's text drawn on its background).
set -eu
program=$1 bare=$2 ui=$3 rounds=${4:-5}
page=$(mktemp -d)
trap 'rm -rf "$page"' EXIT
cp "$ui"/* "$page"/

now_ms() { date +%s%3N; }

# Starts the command, waits for its painted window, prints the milliseconds.
measure() {
  start=$(now_ms)
  "$@" >/dev/null 2>&1 &
  pid=$!
  win=""
  i=0
  while [ -z "$win" ] && [ "$i" -lt 400 ]; do
    win=$(xdotool search --onlyvisible --name '^Zanthera$' 2>/dev/null | head -n1 || true)
    i=$((i + 1))
  done
  painted=""
  i=0
  while [ -z "$painted" ] && [ "$i" -lt 400 ]; do
    colours=$(import -window "$win" -format '%k' info: 2>/dev/null || echo 0)
    [ "${colours:-0}" -gt 1 ] && painted=1
    i=$((i + 1))
  done
  end=$(now_ms)
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  [ -n "$painted" ] || { echo "no painted frame" >&2; exit 1; }
  echo $((end - start))
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

: > "$page/program.ms"
: > "$page/bare.ms"
r=0
while [ "$r" -lt "$rounds" ]; do
  measure "$program" >> "$page/program.ms"
  measure "$bare" "file://$page/index.html" >> "$page/bare.ms"
  r=$((r + 1))
done
p=$(median < "$page/program.ms")
b=$(median < "$page/bare.ms")
echo "program ms: $(tr '\n' ' ' < "$page/program.ms")"
echo "bare    ms: $(tr '\n' ' ' < "$page/bare.ms")"
awk -v p="$p" -v b="$b" 'BEGIN { printf "median program %d ms, bare %d ms, ratio %.2f\n", p, b, p / b }'
