#!/usr/bin/env bash
# The user's story, played on a testbed that is up (testbed.sh up, same
# ZTB_ID): each step prints the command as the user types it on the device,
# runs it as the demo user, and checks its own result. The first step that
# fails ends the story, naming itself; the last line is then
#   story: step N (NAME) failed: WHY
# and the exit status 1. A step that passes ends with "story: ok N NAME";
# the whole story with "story: played through".
#
#   story.sh                 play every step
#   story.sh --list          the steps' names, one a line
#
# ZTB_STORY_OUT names the directory the Worker Home screenshot is saved in
# (default: the testbed's own directory, removed by `down`). scripts/demo
# plays it; so does the end-to-end test (testing/testbed/e2e_integration_test.cpp).
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
TESTBED=$HERE/testbed.sh

STEPS=(login-code login connect status ping fetch ssh-setup ssh-service-list push files-ls worker-home
  share-add share-fetch update-check doctor disconnect)

if [[ ${1:-} == --list ]]; then
  printf '%s\n' "${STEPS[@]}"
  exit 0
fi

env_of() { "$TESTBED" env | sed -n "s/^$1=//p"; }

EMAIL=$(env_of ZTB_EMAIL)
WORKER=$(env_of ZTB_WORKER_IP)
DIR=$(env_of ZTB_DIR)
OUT=${ZTB_STORY_OUT:-$DIR}
WORKER_ID=wkr_01JTESTBED0000000000000000
PAGE="hello from the testbed Worker"
SHARED="served by the device through its shared port"
SCREENSHOT=worker-home.png

if [[ -t 1 ]]; then
  BOLD=$'\033[1m' PLAIN=$'\033[0m'
else
  BOLD="" PLAIN=""
fi

N=0
NAME=""
OUTPUT=""
CODE=0

fail() {
  echo "story: step $N ($NAME) failed: $*"
  exit 1
}

# Prints CMD as the user types it, runs it as the demo user on the device,
# and keeps its output (shown as it comes) and exit status.
type_and_run() { # CMD
  printf '\n%sztbdemo@device$ %s%s\n' "$BOLD" "$1" "$PLAIN"
  local log
  log=$(mktemp)
  set +e
  "$TESTBED" user bash -c "$1" 2>&1 | tee "$log"
  CODE=${PIPESTATUS[0]}
  set -e
  OUTPUT=$(cat "$log")
  rm -f "$log"
}

exits_zero() { ((CODE == 0)) || fail "exit status $CODE"; }
says() { # TEXT
  [[ $OUTPUT == *"$1"* ]] || fail "the output does not say \"$1\""
}
note() { printf '\n(%s)\n' "$*"; }

step_login-code() {
  type_and_run "zanthera login --email $EMAIL --send-code"
  exits_zero
  says "code is on its way"
}

step_login() {
  local code
  code=$("$TESTBED" code "$EMAIL") || fail "no code was mailed to $EMAIL"
  note "the mail to $EMAIL says: your login code is $code"
  type_and_run "zanthera login --email $EMAIL --code $code"
  exits_zero
  says "logged in as $EMAIL"
}

step_connect() {
  type_and_run "sudo zanthera connect"
  exits_zero
  says "tunnel is up"
  # connect returns while the daemon still verifies the path to the Worker.
  note "waiting until the tunnel says it is connected …"
  local i state=""
  for ((i = 0; i < 60; i++)); do
    state=$("$TESTBED" user zanthera status --json 2>/dev/null | jq -r '.data.connection_state // ""' || true)
    [[ $state == connected ]] && return 0
    sleep 1
  done
  fail "the tunnel is still \"$state\" after 60 s"
}

step_status() {
  type_and_run "zanthera status"
  exits_zero
  says "connection connected"
  says "worker     $WORKER_ID ready ($WORKER)"
}

step_ping() {
  type_and_run "ping -c 3 -W 2 $WORKER"
  exits_zero
  says "3 received"
}

step_fetch() {
  type_and_run "curl -sS --max-time 10 http://$WORKER/"
  exits_zero
  [[ $OUTPUT == "$PAGE" ]] || fail "the Worker's page is not \"$PAGE\""
}

step_ssh-setup() {
  type_and_run "zanthera ssh setup"
  exits_zero
  says "ssh zanthera"
}

step_ssh-service-list() {
  type_and_run "ssh zanthera za service list"
  exits_zero
  [[ $OUTPUT =~ site[[:space:]]+running ]] || fail "the Worker's service \"site\" is not listed as running"
}

step_push() {
  "$TESTBED" user bash -c 'mkdir -p ~/demo-project && echo "print(\"hello\")" >~/demo-project/main.py' ||
    fail "could not write the project"
  note "a small project: ~/demo-project/main.py"
  type_and_run "cd ~ && zanthera push demo-project --yes"
  exits_zero
  says "files: 1"
}

step_files-ls() {
  type_and_run "zanthera files ls workspace"
  exits_zero
  says '"path": "workspace/demo-project"'
}

# The link `worker home` prints signs the browser in once: headless Chromium
# opens it on the device, saves what it shows and prints the page it built.
step_worker-home() {
  type_and_run "zanthera worker home"
  exits_zero
  local link
  link=$(head -n1 <<<"$OUTPUT")
  [[ $link == "http://$WORKER:9916/home#login="* ]] || fail "no Worker Home link on its first line"
  note "the browser opens the link"
  local shot=/home/ztbdemo/$SCREENSHOT
  type_and_run "chromium --headless=new --no-sandbox --disable-gpu --no-first-run --user-data-dir=\$HOME/.cache/story-chromium --virtual-time-budget=8000 --window-size=1280,800 --screenshot=$shot '$link' 2>/dev/null"
  exits_zero
  mkdir -p "$OUT"
  cp "$DIR/device$shot" "$OUT/$SCREENSHOT" 2>/dev/null || fail "Chromium saved no screenshot"
  [[ $(head -c 8 "$OUT/$SCREENSHOT" | od -An -tx1 | tr -d ' \n') == 89504e470d0a1a0a ]] ||
    fail "the screenshot is not a PNG"
  note "the screenshot of Worker Home is $OUT/$SCREENSHOT"
  # The Home session the link opened lists the pushed project.
  type_and_run "zanthera worker home | head -n1 | xargs -I{} chromium --headless=new --no-sandbox --disable-gpu --no-first-run --user-data-dir=\$HOME/.cache/story-chromium --virtual-time-budget=8000 --dump-dom {} 2>/dev/null | grep -o 'workspace' | head -n1"
  exits_zero
  says "workspace"
}

step_share-add() {
  "$TESTBED" user bash -c "mkdir -p ~/site && printf '%s\n' '$SHARED' >~/site/index.html &&
    (setsid python3 -m http.server --bind 127.0.0.1 --directory ~/site 18081 >~/site.log 2>&1 </dev/null &)" ||
    fail "could not start the device's page"
  local i
  for ((i = 0; i < 50; i++)); do
    "$TESTBED" user curl -fsS --max-time 2 http://127.0.0.1:18081/ >/dev/null 2>&1 && break
    sleep 0.1
  done
  note "a web page on the device: python3 -m http.server --bind 127.0.0.1 18081"
  type_and_run "zanthera share add web --local-port 18081 --port 18080 --worker $WORKER_ID"
  # Right after connect the daemon may not have written its first status,
  # and the rule is then refused unsaved.
  for ((i = 0; i < 10 && CODE != 0; i++)); do
    [[ $OUTPUT == *"connect this Device"* ]] || break
    sleep 1
    type_and_run "zanthera share add web --local-port 18081 --port 18080 --worker $WORKER_ID"
  done
  exits_zero
  says "published"
}

step_share-fetch() {
  type_and_run "ssh zanthera curl -sS --max-time 5 http://127.0.0.1:18080/"
  exits_zero
  [[ $OUTPUT == "$SHARED" ]] || fail "the Worker does not get the device's page"
}

# The workspace's release server publishes the next version, signed with
# the workspace's release key (the device's user holds it as
# ZTB_RELEASE_KEY; the program's own key refuses that release).
step_update-check() {
  type_and_run 'zanthera update --check --pubkey "$ZTB_RELEASE_KEY"'
  exits_zero
  says "is available"
}

step_doctor() {
  type_and_run "zanthera doctor"
  exits_zero
  [[ $OUTPUT != *FAIL* ]] || fail "a check failed"
}

step_disconnect() {
  type_and_run "sudo zanthera disconnect"
  exits_zero
}

for NAME in "${STEPS[@]}"; do
  N=$((N + 1))
  "step_$NAME"
  echo "story: ok $N $NAME"
done
echo "story: played through"
