#!/usr/bin/env bash
# The local workspace testbed: three network namespaces over veth pairs.
#
#     device ─────────── edge ─────────── worker
#   10.77.0.2/24    10.77.0.1  10.78.0.1    10.78.0.2/24
#   default via     control plane :8443     wireguard-go (Worker key) :51820
#   the edge, and   carrier servers         overlay 10.64.0.10/24:
#   nothing beyond  (no forwarding)           microsocks :1080, nginx :80,
#                   release server :8480      sshd :22 (user "zanthera"),
#                                             Worker Home :9916
#
# The Worker's sshd (zanthera-worker-sshd, when built) lets in the devices the
# control plane registers: it writes each one's API key to the server's
# authorized_keys, and reports the server's host key with the Worker. Its
# mount namespace also holds the Worker's local agent (zanthera-testbed-agent,
# on /run/zanthera/agent.sock), `za` on the user's PATH and `za home serve`
# as the user. The Worker's egress SOCKS resolves the testbed's own names
# (the control plane is the egress canary) from hosts of its own, and
# reaches the edge's address; nothing beyond.
# The edge does not forward: the device reaches the Worker only through a
# carrier. The device also runs in a mount and pid namespace of its own, held
# open by a holder process (its pid 1), with a private copy of the host's
# /etc that holds its own hosts, resolv.conf, trust store (the test CAs
# only), passwd/group with the demo user and a sudo rule for it (a user the
# host adds or removes meanwhile changes nothing there), and its own /home,
# /tmp, /run (so /run/wireguard), /usr/local/bin (the built zanthera),
# /etc/systemd/system and /etc/init.d (directories of its own, so that a
# boot service the device installs stays in the device) and /proc. Nothing
# is written to the host's /etc and no user is added to the host; the device
# sees only its own processes, and two testbeds never see each other's.
#
#   testbed.sh up [--carriers stls-go-v1,anytls-v2,hy2-h3-v1,hy2-salamander-v1]
#   testbed.sh device CMD...     run CMD as root inside the device
#   testbed.sh user CMD...       run CMD as the demo user inside the device
#   testbed.sh shell             an interactive shell as the demo user
#   testbed.sh code [EMAIL]      the last login code mailed to EMAIL
#   testbed.sh env               the testbed's facts as shell assignments
#   testbed.sh plain-udp         let the edge forward the Worker's WireGuard
#                                UDP port (10.77.0.1:51820), and nothing else
#   testbed.sh add-worker-peer KEY IP   make KEY (base64) a Worker peer at IP/32
#   testbed.sh worker-key        the Worker's WireGuard public key
#   testbed.sh down              kill what was started, remove the namespaces
#
# ZTB_ID names one testbed (default "demo"; tests use their pid), ZTB_DIR its
# directory (default /tmp/zanthera-testbed-$ZTB_ID), ZTB_BUILD the build tree
# that holds the programs (default build/dev of this checkout). Every process
# started is recorded in $ZTB_DIR/pids with its start time; `down` signals
# only those whose start time still matches, then every process left inside
# the testbed's own namespaces, and removes every namespace and veth. A
# failed `up` runs `down` from its trap.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
ID=${ZTB_ID:-demo}
if [[ ! $ID =~ ^[a-z0-9]{1,8}$ ]]; then
  echo "testbed: ZTB_ID must be 1 to 8 lower-case letters or digits" >&2
  exit 2
fi
DIR=${ZTB_DIR:-/tmp/zanthera-testbed-$ID}
BUILD=${ZTB_BUILD:-$ROOT/build/dev}
NS_EDGE=ztb-$ID-edge
NS_WORKER=ztb-$ID-worker
NS_DEVICE=ztb-$ID-device
WG_IFACE=tbwg$ID # unique: wireguard-go's control socket lives in the host's /run/wireguard
DEMO_USER=ztbdemo
DEMO_UID=4242
EMAIL=demo@testbed.test
CONTROL_HOST=control.testbed.test
EDGE_HOST=edge.testbed.test
RELEASE_HOST=releases.testbed.test
CONTROL_PORT=8443
WORKER_IP=10.64.0.10
SUBNET=10.64.0.0/24
FIRST_DEVICE_IP=10.64.0.20
WORKER_ID=wkr_01JTESTBED0000000000000000
WORKSPACE_ID=ws_01JTESTBED0000000000000000
HOME_PORT=9916
EXIT_PORT=8090
ECHO_PORT=7007
RELEASE_PORT=8480
SOCKS_PORT=1080
ALL_CARRIERS=stls-go-v1,anytls-v2,hy2-h3-v1,hy2-salamander-v1

log() { echo "testbed: $*" >&2; }
die() {
  log "$*"
  exit 1
}

ns_exists() { [[ -e /run/netns/$1 ]]; }

# ---- process records ----

start_time() { awk '{print $22}' "/proc/$1/stat" 2>/dev/null || true; }

record() { # NAME PID
  echo "$1 $2 $(start_time "$2")" >>"$DIR/pids"
}

# Starts NAME in namespace NS in the background, in a session of its own,
# logging to $DIR/logs/NAME.log, and records its pid.
spawn() { # NAME NS ARGV...
  local name=$1 ns=$2
  shift 2
  setsid ip netns exec "$ns" "$@" >"$DIR/logs/$name.log" 2>&1 </dev/null &
  record "$name" $!
}

holder_pid() { awk '$1 == "device-init" {print $2}' "$DIR/pids" 2>/dev/null | head -n1; }

# Waits until CMD succeeds, at most SECONDS; gives up at once when the
# recorded process NAME (when not "-") has exited.
wait_for() { # NAME SECONDS WHAT CMD...
  local name=$1 limit=$2 what=$3 i pid
  shift 3
  pid=$(awk -v n="$name" '$1 == n {print $2}' "$DIR/pids" | tail -n1)
  for ((i = 0; i < limit * 10; i++)); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    if [[ -n $pid && ! -d /proc/$pid ]]; then die "$name exited before $what came up"; fi
    sleep 0.1
  done
  die "$what did not come up within ${limit}s"
}

# ---- device entry ----

in_device() { # ARGV...
  local pid
  pid=$(holder_pid)
  [[ -n $pid ]] || die "no device here (run up first)"
  nsenter --target "$pid" --mount --net --pid -- "$@"
}

as_demo() { # ARGV...
  in_device setpriv --reuid="$DEMO_UID" --regid="$DEMO_UID" --init-groups \
    env -i HOME="/home/$DEMO_USER" USER="$DEMO_USER" LOGNAME="$DEMO_USER" TERM="${TERM:-dumb}" \
    PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin ZANTHERA_CONTROL_URL="https://$CONTROL_HOST:$CONTROL_PORT" \
    ZANTHERA_DL_URL="http://$RELEASE_HOST:$RELEASE_PORT" ZTB_RELEASE_KEY="$(cat "$DIR/release/release.pub" 2>/dev/null)" \
    "$@"
}

# ---- up ----

need_programs() {
  local p
  for p in ip nsenter unshare setpriv wireguard-go wg microsocks nginx openssl sudo jq; do
    command -v "$p" >/dev/null || die "$p is not installed (scripts/demo installs what is missing)"
  done
  for p in cmd/zanthera/zanthera testing/testbed/zanthera-testbed-control; do
    [[ -x $BUILD/$p ]] || die "$BUILD/$p is not built (scripts/build)"
  done
}

carrier_wanted() { [[ ,$CARRIERS, == *,$1,* ]]; }

# The Worker's SSH server on its overlay address, when its program is built;
# its files under $DIR/worker/sshd.
start_worker_sshd() {
  local sshd=$BUILD/testing/workersshd/zanthera-worker-sshd
  if [[ ! -x $sshd ]]; then
    log "zanthera-worker-sshd is not built; the Worker has no SSH server"
    return 0
  fi
  local agent=$BUILD/testing/testbed/zanthera-testbed-agent
  if [[ ! -x $agent ]]; then
    log "zanthera-testbed-agent is not built; the Worker has no local agent"
    spawn sshd "$NS_WORKER" "$sshd" "$DIR/worker/sshd" "$WORKER_IP"
    wait_for sshd 10 "the Worker's sshd" worker_listens 22
    return 0
  fi
  # `za` is the program itself under the Worker's name; the directory is
  # the user's /usr/local/bin in sshd's mount namespace.
  mkdir -p "$DIR/worker/sshd/bin"
  ln -sf "$BUILD/cmd/zanthera/zanthera" "$DIR/worker/sshd/bin/za"
  # Runs as root in sshd's mount namespace, then becomes sshd.
  cat >"$DIR/worker/init.sh" <<EOF
set -e
mkdir -m 0755 /run/zanthera
"$agent" /run/zanthera/agent.sock $WORKER_ID $WORKSPACE_ID $WORKER_IP files.$WORKER_ID.testbed.test \\
  >"$DIR/logs/agent.log" 2>&1 </dev/null &
i=0
until [ -S /run/zanthera/agent.sock ]; do
  i=\$((i + 1)); [ \$i -lt 100 ] || { echo "the local agent did not start" >&2; exit 1; }
  sleep 0.1
done
setpriv --reuid=zanthera --regid=zanthera --init-groups env -i HOME="$DIR/worker/sshd/home" USER=zanthera \\
  LOGNAME=zanthera PATH=/usr/local/bin:/usr/bin:/bin za home serve >"$DIR/logs/home.log" 2>&1 </dev/null &
exec "\$@"
EOF
  spawn sshd "$NS_WORKER" "$sshd" "$DIR/worker/sshd" "$WORKER_IP" "$DIR/worker/init.sh"
  wait_for sshd 10 "the Worker's sshd" worker_listens 22
  wait_for sshd 20 "Worker Home" worker_listens "$HOME_PORT"
}

worker_listens() { [[ -n $(ip netns exec "$NS_WORKER" ss -Hltn "sport = :$1") ]]; }

write_workspace() { # WORKER_PUBLIC_KEY
  local pub=$1 eps=() c port id salamander ssh_key="" ssh_keys="" exit_ticket=""
  [[ -x $BUILD/testing/testbed/zanthera-testbed-exit ]] && exit_ticket=$(secret)
  if [[ -s $DIR/worker/sshd/ssh_host_ed25519_key.pub ]]; then
    ssh_key=$(cat "$DIR/worker/sshd/ssh_host_ed25519_key.pub")
    ssh_keys=$DIR/worker/sshd/authorized_keys
  fi
  for c in ${ALL_CARRIERS//,/ }; do
    case $c in
      stls-go-v1) port=8444 id=ep-stls salamander="" ;;
      anytls-v2) port=8445 id=ep-anytls salamander="" ;;
      hy2-h3-v1) port=8446 id=ep-hy2 salamander="" ;;
      hy2-salamander-v1) port=8447 id=ep-salamander salamander=$(secret) ;;
    esac
    # QUIC route tickets travel as a DNS-safe name ending in ".zaq".
    local ticket
    ticket=$(secret)
    [[ $c == hy2-* ]] && ticket=$ticket.zaq
    local published=false
    carrier_wanted "$c" && published=true
    eps+=("$(jq -n --arg id "$id" --arg p "$c" --argjson port "$port" --arg name "$EDGE_HOST" \
      --arg ticket "$ticket" --arg pw "$(secret)" --arg salt "$salamander" --argjson pub "$published" \
      '{id: $id, profile_id: $p, host: "10.77.0.1", port: $port, server_name: $name, route_ticket: $ticket,
        carrier_password: $pw, salamander_password: $salt, published: $pub}')")
  done
  jq -n --arg mailbox "$DIR/mailbox" --arg email "$EMAIL" --arg key "$pub" --arg ns "$NS_WORKER" \
    --arg wsid "$WORKSPACE_ID" --arg wid "$WORKER_ID" --arg subnet "$SUBNET" --arg first "$FIRST_DEVICE_IP" \
    --arg iface "$WG_IFACE" --arg wip "$WORKER_IP" --argjson socks "$SOCKS_PORT" \
    --arg ssh_key "$ssh_key" --arg ssh_keys "$ssh_keys" --arg exit_ticket "$exit_ticket" \
    --arg diag "$(secret)" --arg diagq "$(secret).zaq" \
    '{workspace_id: $wsid, account_id: "acct_01JTESTBED0000000000000000",
      email: $email, subnet: $subnet, mailbox: $mailbox, first_device_ip: $first,
      worker: {id: $wid, overlay_ip: $wip, wg_public_key: $key, netns: $ns,
               wg_interface: $iface, egress_socks_port: $socks,
               ssh_host_public_key: $ssh_key, ssh_authorized_keys: $ssh_keys, exit_route_ticket: $exit_ticket,
               diagnostic_route_ticket: $diag, diagnostic_quic_route_ticket: $diagq},
      endpoints: $ARGS.positional | map(fromjson)}' --args "${eps[@]}" >"$DIR/workspace.json"
  chmod 600 "$DIR/workspace.json"
}

secret() { openssl rand -hex 16; }

make_edge_cert() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=testbed edge CA" \
    -keyout "$DIR/edge/ca.key" -out "$DIR/edge/ca.pem" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$EDGE_HOST" \
    -keyout "$DIR/edge/edge.key" -out "$DIR/edge/edge.csr" 2>/dev/null
  printf 'subjectAltName=DNS:%s,IP:10.77.0.1\nextendedKeyUsage=serverAuth\n' "$EDGE_HOST" >"$DIR/edge/ext.cnf"
  openssl x509 -req -in "$DIR/edge/edge.csr" -CA "$DIR/edge/ca.pem" -CAkey "$DIR/edge/ca.key" -CAcreateserial \
    -days 2 -extfile "$DIR/edge/ext.cnf" -out "$DIR/edge/edge.pem" 2>/dev/null
}

# The release server: nginx in the edge serving a release of the built
# program one version above it, its manifest signed with a key made here
# (the device's user is handed its public half as ZTB_RELEASE_KEY, which
# `zanthera update --pubkey` takes; the built-in key stays what it is).
start_release_server() {
  local r=$DIR/release current next
  mkdir -p "$r/www" "$r/tmp"
  openssl genpkey -algorithm ed25519 -out "$r/release.key" 2>/dev/null
  openssl pkey -in "$r/release.key" -pubout -outform DER 2>/dev/null | tail -c 32 | base64 -w0 >"$r/release.pub"
  current=$("$BUILD/cmd/zanthera/zanthera" --version 2>/dev/null | grep -oE '[0-9]+\.[0-9]+\.[0-9]+' | head -n1)
  [[ -n $current ]] || current=0.0.0
  next=$(awk -F. '{printf "%d.%d.%d", $1, $2, $3 + 1}' <<<"$current")
  cp "$BUILD/cmd/zanthera/zanthera" "$r/www/zanthera-linux-amd64"
  jq -nc --arg v "$next" --arg sum "$(sha256sum "$r/www/zanthera-linux-amd64" | cut -d' ' -f1)" \
    '{version: $v, sha256: {"zanthera-linux-amd64": $sum}, notes: "the testbed release"}' >"$r/inner.json"
  openssl pkeyutl -sign -rawin -inkey "$r/release.key" -in "$r/inner.json" -out "$r/inner.sig"
  jq -n --arg m "$(base64 -w0 "$r/inner.json")" --arg s "$(base64 -w0 "$r/inner.sig")" \
    '{manifest: $m, signature: $s}' >"$r/www/manifest.json"
  cat >"$r/nginx.conf" <<EOF
daemon off;
worker_processes 1;
pid $r/nginx.pid;
error_log $DIR/logs/release-error.log;
events { worker_connections 64; }
http {
  access_log $DIR/logs/release-access.log;
  client_body_temp_path $r/tmp;
  proxy_temp_path $r/tmp;
  fastcgi_temp_path $r/tmp;
  uwsgi_temp_path $r/tmp;
  scgi_temp_path $r/tmp;
  server {
    listen 10.77.0.1:$RELEASE_PORT;
    root $r/www;
  }
}
EOF
  chmod 0755 "$r" "$r/www"
  spawn release "$NS_EDGE" nginx -p "$r" -e "$DIR/logs/release-error.log" -c "$r/nginx.conf" -g "user root;"
  wait_for release 10 "the release server" ip netns exec "$NS_EDGE" curl -fsS --max-time 2 -o /dev/null \
    "http://10.77.0.1:$RELEASE_PORT/manifest.json"
}

# The carrier servers of the published carriers: the test edge when it is
# built, else the stand-alone test servers of the datagram carriers (straight
# to the Worker's UDP port; the stream carriers then have no server).
start_carriers() {
  local edge=$BUILD/testing/testbed/zanthera-testbed-edge
  if [[ -x $edge ]]; then
    jq --arg dir "$DIR/edge" --arg host "$EDGE_HOST" --arg worker "10.78.0.2:51820" --arg exit "10.78.0.2:$EXIT_PORT" \
      --arg echo "10.78.0.2:$ECHO_PORT" \
      '{listen_ip: "10.77.0.1", server_names: [$host],
        routes: (([.endpoints[] | select(.published) | {key: .route_ticket, value: $worker}] | from_entries) +
          {(.worker.diagnostic_route_ticket): $echo, (.worker.diagnostic_quic_route_ticket): $echo}),
        exit_routes: (if .worker.exit_route_ticket != "" then {(.worker.exit_route_ticket): $exit} else {} end),
        carriers: ([.endpoints[] | select(.published) | {key: .profile_id, value:
          ({port: .port, password: .carrier_password} +
           (if .salamander_password != "" then {salamander: .salamander_password} else {} end))}] | from_entries),
        addresses_file: ($dir + "/addresses.json"), ca_file: ($dir + "/edge-ca.pem"),
        certificate_file: ($dir + "/edge-cert.pem"), control_socket: ($dir + "/control.sock")}' \
      "$DIR/workspace.json" >"$DIR/edge/edge.json"
    chmod 600 "$DIR/edge/edge.json"
    spawn edge "$NS_EDGE" "$edge" "$DIR/edge/edge.json"
    wait_for edge 20 "the test edge" test -s "$DIR/edge/addresses.json"
    cp "$DIR/edge/edge-ca.pem" "$DIR/edge/ca.pem"
    return
  fi
  make_edge_cert
  local hy2=$BUILD/testing/hysteria2/zanthera-hy2server c
  for c in hy2-h3-v1 hy2-salamander-v1; do
    carrier_wanted "$c" || continue
    local ep salt
    ep=$(jq -c --arg p "$c" '.endpoints[] | select(.profile_id == $p)' "$DIR/workspace.json")
    salt=$(jq -r '.salamander_password // "" | if . == "" then "-" else . end' <<<"$ep")
    spawn "$c" "$NS_EDGE" "$hy2" "10.77.0.1:$(jq -r .port <<<"$ep")" "$DIR/edge/edge.pem" "$DIR/edge/edge.key" \
      "$(jq -r .carrier_password <<<"$ep")" "$salt" "$(jq -r .route_ticket <<<"$ep")=10.78.0.2:51820"
    wait_for "$c" 10 "the $c server" test -s "$DIR/logs/$c.log"
  done
  for c in stls-go-v1 anytls-v2; do
    carrier_wanted "$c" && log "$c: the test edge is not built; this carrier has no server"
  done
  return 0
}

setup_device_files() {
  local d=$DIR/device
  mkdir -p "$d/certs" "$d/bin" "$d/home/$DEMO_USER" "$d/sudoers.d" "$d/systemd-system" "$d/init.d" "$d/tmp"
  chmod 1777 "$d/tmp"
  printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n127.0.1.1\t%s\n10.77.0.1\t%s %s\n' \
    "$(hostname)" "$CONTROL_HOST $RELEASE_HOST" "$EDGE_HOST" >"$d/hosts"
  # No resolver beyond the edge exists; names come from hosts.
  printf 'nameserver 10.77.0.1\noptions timeout:1 attempts:1\n' >"$d/resolv.conf"
  cat "$DIR/control-ca.pem" "$DIR/edge/ca.pem" >"$d/certs/ca-certificates.crt"
  grep -v "^$DEMO_USER:" /etc/passwd >"$d/passwd"
  echo "$DEMO_USER:x:$DEMO_UID:$DEMO_UID:testbed demo user:/home/$DEMO_USER:/bin/bash" >>"$d/passwd"
  grep -v "^$DEMO_USER:" /etc/shadow >"$d/shadow"
  echo "$DEMO_USER:*:19000:0:99999:7:::" >>"$d/shadow"
  grep -v "^$DEMO_USER:" /etc/group >"$d/group"
  echo "$DEMO_USER:x:$DEMO_UID:" >>"$d/group"
  echo "$DEMO_USER ALL=(root) NOPASSWD: ALL" >"$d/sudoers.d/testbed"
  chmod 0440 "$d/sudoers.d/testbed"
  chmod 0640 "$d/shadow"
  chgrp shadow "$d/shadow" 2>/dev/null || true
  chmod 0644 "$d/hosts" "$d/resolv.conf" "$d/passwd" "$d/group" "$d/certs/ca-certificates.crt"
  ln -sf "$BUILD/cmd/zanthera/zanthera" "$d/bin/zanthera"
  chown "$DEMO_UID:$DEMO_UID" "$d/home/$DEMO_USER"
  chmod 0755 "$d/home" "$d/home/$DEMO_USER"
}

# The holder: a mount and pid namespace of the device's own, kept open by
# the namespace's init (a shell that reaps orphans) that everything in the
# device is entered through.
start_device_holder() {
  local d=$DIR/device
  # The script runs inside the new mount namespace before it becomes the
  # holder; its arguments are paths of this testbed only.
  # /etc is a private copy of the host's (private_etc.sh, as the Worker's
  # sshd has), so a user the host adds or removes meanwhile leaves the demo
  # user alone.
  local script='set -e
d=$1
mount --make-rprivate /
sh "$2" "$d/etc" "$d/hosts:hosts" "$d/resolv.conf:resolv.conf" "$d/passwd:passwd" "$d/group:group" \
  "$d/shadow:shadow" "$d/sudoers.d:sudoers.d" "$d/certs:ssl/certs"
mount --bind "$d/bin" /usr/local/bin
mount --bind "$d/home" /home
mount --bind "$d/systemd-system" /etc/systemd/system
mount --bind "$d/init.d" /etc/init.d
mount -t tmpfs -o mode=0755 testbed-run /run
mkdir -p /run/wireguard /run/sudo /run/user
chmod 0700 /run/wireguard
: >"$d/holder-ready"
# Last: the directory of the testbed may be under the /tmp this hides.
mount --bind "$d/tmp" /tmp
# The init of the pid namespace: bash reaps every orphan the device leaves.
while :; do sleep 3600 & wait $!; done'
  # unshare stays the parent of the device's pid 1 (the holder), which the
  # device is entered through; the pid namespace ends with it.
  setsid ip netns exec "$NS_DEVICE" unshare --mount --pid --fork --kill-child --mount-proc --propagation private -- \
    bash -c "$script" holder "$d" "$ROOT/testing/workersshd/private_etc.sh" \
    >"$DIR/logs/device-holder.log" 2>&1 </dev/null &
  record device-holder $!
  wait_for device-holder 10 "the device's mount and pid namespace" holder_ready "$!"
  record device-init "$(holder_child "$!")"
}

holder_child() { awk '{print $1}' "/proc/$1/task/$1/children" 2>/dev/null; }

# The holder has made its mounts once it says so.
holder_ready() { [[ -e $DIR/device/holder-ready && -n $(holder_child "$1") ]]; }

cmd_up() {
  CARRIERS=$ALL_CARRIERS
  while (($#)); do
    case $1 in
      --carriers)
        CARRIERS=$2
        shift 2
        ;;
      *) die "up: unknown argument $1" ;;
    esac
  done
  local c
  for c in ${CARRIERS//,/ }; do
    [[ ,$ALL_CARRIERS, == *,$c,* ]] || die "up: unknown carrier $c"
  done
  [[ $(id -u) == 0 ]] || die "up needs root"
  need_programs
  if [[ -e $DIR/pids ]] || ns_exists "$NS_EDGE" || ns_exists "$NS_WORKER" || ns_exists "$NS_DEVICE"; then
    die "testbed $ID is already up (run down first)"
  fi
  trap 'log "up failed; its logs, then removing what it made"; show_logs; cmd_down >&2' EXIT
  rm -rf "$DIR"
  mkdir -p "$DIR/logs" "$DIR/edge" "$DIR/worker" "$DIR/device"
  chmod 0755 "$DIR"
  : >"$DIR/pids"
  echo "$CARRIERS" >"$DIR/carriers"

  local ns
  for ns in "$NS_EDGE" "$NS_WORKER" "$NS_DEVICE"; do
    ip netns add "$ns"
    ip -n "$ns" link set lo up
  done
  ip link add "tbd$ID" type veth peer name "tbe$ID"
  ip link set "tbd$ID" netns "$NS_DEVICE"
  ip link set "tbe$ID" netns "$NS_EDGE"
  ip link add "tbw$ID" type veth peer name "tbx$ID"
  ip link set "tbw$ID" netns "$NS_WORKER"
  ip link set "tbx$ID" netns "$NS_EDGE"
  ip -n "$NS_DEVICE" addr add 10.77.0.2/24 dev "tbd$ID"
  ip -n "$NS_EDGE" addr add 10.77.0.1/24 dev "tbe$ID"
  ip -n "$NS_EDGE" addr add 10.78.0.1/24 dev "tbx$ID"
  ip -n "$NS_WORKER" addr add 10.78.0.2/24 dev "tbw$ID"
  ip -n "$NS_DEVICE" link set "tbd$ID" up
  ip -n "$NS_EDGE" link set "tbe$ID" up
  ip -n "$NS_EDGE" link set "tbx$ID" up
  ip -n "$NS_WORKER" link set "tbw$ID" up
  ip -n "$NS_DEVICE" route add default via 10.77.0.1
  ip netns exec "$NS_EDGE" sysctl -qw net.ipv4.ip_forward=0

  # Worker: wireguard-go with the Worker's key, egress SOCKS and a page.
  (umask 077 && wg genkey >"$DIR/worker/wg.key")
  local worker_pub
  worker_pub=$(wg pubkey <"$DIR/worker/wg.key")
  setsid ip netns exec "$NS_WORKER" env WG_PROCESS_FOREGROUND=1 wireguard-go "$WG_IFACE" \
    >"$DIR/logs/wireguard-go.log" 2>&1 </dev/null &
  record wireguard-go $!
  wait_for wireguard-go 10 "wireguard-go" ip -n "$NS_WORKER" link show "$WG_IFACE"
  wait_for wireguard-go 10 "wireguard-go's control socket" test -S "/var/run/wireguard/$WG_IFACE.sock"
  ip netns exec "$NS_WORKER" wg set "$WG_IFACE" listen-port 51820 private-key "$DIR/worker/wg.key"
  ip -n "$NS_WORKER" addr add "$WORKER_IP/24" dev "$WG_IFACE"
  ip -n "$NS_WORKER" link set "$WG_IFACE" up mtu 1380
  # The egress reaches the edge's address (the control plane, the egress
  # canary) and resolves the testbed's names from hosts of its own.
  ip -n "$NS_WORKER" route add 10.77.0.1/32 via 10.78.0.1
  printf '127.0.0.1\tlocalhost\n10.77.0.1\t%s %s %s\n10.78.0.2\tapi.ipify.org\n' "$CONTROL_HOST" "$EDGE_HOST" "$RELEASE_HOST" \
    >"$DIR/worker/hosts"
  chmod 0644 "$DIR/worker/hosts"
  spawn microsocks "$NS_WORKER" unshare --mount --propagation private -- sh -c \
    'mount --bind "$1" /etc/hosts && exec microsocks -i "$2" -p "$3"' egress "$DIR/worker/hosts" "$WORKER_IP" "$SOCKS_PORT"
  # The echo the enhanced diagnostic's packets reach through each carrier.
  spawn echo "$NS_WORKER" socat UDP4-LISTEN:"$ECHO_PORT",bind=10.78.0.2,fork PIPE
  # The Worker's Internet exit, which the edge's stream carriers hand the
  # streams of its route ticket to.
  local exit=$BUILD/testing/testbed/zanthera-testbed-exit
  if [[ -x $exit ]]; then
    spawn exit "$NS_WORKER" unshare --mount --propagation private -- sh -c \
      'mount --bind "$1" /etc/hosts && exec "$2" "$3"' exit "$DIR/worker/hosts" "$exit" "10.78.0.2:$EXIT_PORT"
    wait_for exit 10 "the Worker's exit" worker_listens "$EXIT_PORT"
  else
    log "zanthera-testbed-exit is not built; the Worker has no Internet exit"
  fi
  mkdir -p "$DIR/worker/www"
  echo "hello from the testbed Worker" >"$DIR/worker/www/index.html"
  cat >"$DIR/worker/nginx.conf" <<EOF
daemon off;
worker_processes 1;
pid $DIR/worker/nginx.pid;
error_log $DIR/logs/nginx-error.log;
events { worker_connections 64; }
http {
  access_log $DIR/logs/nginx-access.log;
  client_body_temp_path $DIR/worker/tmp;
  proxy_temp_path $DIR/worker/tmp;
  fastcgi_temp_path $DIR/worker/tmp;
  uwsgi_temp_path $DIR/worker/tmp;
  scgi_temp_path $DIR/worker/tmp;
  server {
    listen $WORKER_IP:80;
    root $DIR/worker/www;
  }
  # The IP-echo service the doctor asks through the Worker's exit (the
  # Worker's hosts name it): the caller's address, first line of the body.
  server {
    listen 10.78.0.2:80;
    listen 10.78.0.2:443;
    default_type text/plain;
    location / { return 200 "\$remote_addr\n"; }
  }
}
EOF
  mkdir -p "$DIR/worker/tmp"
  chmod 0755 "$DIR/worker" "$DIR/worker/www"
  spawn nginx "$NS_WORKER" nginx -p "$DIR/worker" -e "$DIR/logs/nginx-error.log" -c "$DIR/worker/nginx.conf" \
    -g "user root;"
  start_worker_sshd

  # Edge: the control plane and the carrier servers.
  write_workspace "$worker_pub"
  : >"$DIR/mailbox"
  chmod 600 "$DIR/mailbox"
  spawn control "$NS_EDGE" "$BUILD/testing/testbed/zanthera-testbed-control" --workspace "$DIR/workspace.json" \
    --address 10.77.0.1 --port "$CONTROL_PORT" --name "$CONTROL_HOST" --ca-out "$DIR/control-ca.pem"
  wait_for control 20 "the control plane" test -s "$DIR/control-ca.pem"
  start_carriers
  start_release_server

  # Device.
  setup_device_files
  start_device_holder
  wait_for control 20 "the control plane's health check" \
    in_device curl -fsS --max-time 2 "https://$CONTROL_HOST:$CONTROL_PORT/healthz"
  wait_for nginx 10 "the Worker's page" ip netns exec "$NS_WORKER" curl -fsS --max-time 2 "http://$WORKER_IP/"
  trap - EXIT
  cmd_env
}

show_logs() {
  local f
  for f in "$DIR"/logs/*.log; do
    [[ -s $f ]] || continue
    echo "== $f" >&2
    tail -n 15 "$f" >&2
  done
}

# ---- down ----

kill_recorded() {
  [[ -f $DIR/pids ]] || return 0
  local name pid started pids=()
  while read -r name pid started; do
    [[ -n ${pid:-} && -n ${started:-} ]] || continue
    # Only a process that is still the one started: same pid and start time.
    if [[ $(start_time "$pid") == "$started" ]]; then
      kill -TERM "$pid" 2>/dev/null || true
      pids+=("$pid")
    fi
  done <"$DIR/pids"
  wait_gone "${pids[@]}"
}

wait_gone() { # PID...
  local i p alive
  for ((i = 0; i < 50; i++)); do
    alive=()
    for p in "$@"; do [[ -d /proc/$p ]] && alive+=("$p"); done
    ((${#alive[@]})) || return 0
    sleep 0.1
  done
  for p in "${alive[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
}

# Whatever still runs inside our namespaces (a daemon the device started)
# belongs to this testbed; the namespaces are ours by name and were made here.
kill_in_namespaces() {
  local ns pids
  for ns in "$NS_DEVICE" "$NS_WORKER" "$NS_EDGE"; do
    ns_exists "$ns" || continue
    pids=$(ip netns pids "$ns" 2>/dev/null || true)
    [[ -n $pids ]] || continue
    # shellcheck disable=SC2086
    kill -TERM $pids 2>/dev/null || true
    # shellcheck disable=SC2086
    wait_gone $pids
  done
}

cmd_down() {
  set +e
  kill_recorded
  kill_in_namespaces
  local ns
  for ns in "$NS_DEVICE" "$NS_WORKER" "$NS_EDGE"; do
    ns_exists "$ns" && ip netns del "$ns"
  done
  # Veths die with their namespaces; one left on the host by a run that
  # failed before moving it goes here.
  local l
  for l in "tbd$ID" "tbe$ID" "tbw$ID" "tbx$ID"; do
    ip link show "$l" >/dev/null 2>&1 && ip link del "$l"
  done
  rm -f "/var/run/wireguard/$WG_IFACE.sock"
  rm -rf "$DIR"
  set -e
  return 0
}

# ---- for comparisons ----

# The one forwarding the edge ever does: UDP to the Worker's WireGuard port,
# for a plain wireguard-go on the device to compare against.
cmd_plain_udp() {
  ip netns exec "$NS_EDGE" nft -f - <<EOF
table ip ztb_plain_udp {
  chain prerouting_udp { type nat hook prerouting priority dstnat; iifname "tbe$ID" udp dport 51820 dnat to 10.78.0.2:51820; }
  chain postrouting_udp { type nat hook postrouting priority srcnat; oifname "tbx$ID" masquerade; }
  chain forward_udp {
    type filter hook forward priority filter; policy drop;
    ct state established,related accept
    iifname "tbe$ID" oifname "tbx$ID" ip daddr 10.78.0.2 udp dport 51820 accept
  }
}
EOF
  ip netns exec "$NS_EDGE" sysctl -qw net.ipv4.ip_forward=1
}

cmd_add_worker_peer() { # KEY IP
  [[ $# == 2 && $1 =~ ^[A-Za-z0-9+/]{43}=$ && $2 =~ ^10\.64\.0\.[0-9]{1,3}$ ]] || die "add-worker-peer KEY IP"
  ip netns exec "$NS_WORKER" wg set "$WG_IFACE" peer "$1" allowed-ips "$2/32"
}

cmd_worker_key() { ip netns exec "$NS_WORKER" wg show "$WG_IFACE" public-key; }

# ---- the rest ----

cmd_env() {
  cat <<EOF
ZTB_ID=$ID
ZTB_DIR=$DIR
ZTB_NS_EDGE=$NS_EDGE
ZTB_NS_WORKER=$NS_WORKER
ZTB_NS_DEVICE=$NS_DEVICE
ZTB_CONTROL_URL=https://$CONTROL_HOST:$CONTROL_PORT
ZTB_EMAIL=$EMAIL
ZTB_WORKER_IP=$WORKER_IP
ZTB_DEMO_USER=$DEMO_USER
ZTB_RELEASE_URL=http://$RELEASE_HOST:$RELEASE_PORT
ZTB_RELEASE_KEY=$(cat "$DIR/release/release.pub" 2>/dev/null || true)
ZTB_CARRIERS=$(cat "$DIR/carriers" 2>/dev/null || true)
EOF
}

cmd_code() {
  local email=${1:-$EMAIL}
  [[ -f $DIR/mailbox ]] || die "no mailbox (run up first)"
  awk -v e="$email" '$1 == e {c = $2} END {if (c == "") exit 1; print c}' "$DIR/mailbox" ||
    die "no code was mailed to $email"
}

main() {
  local cmd=${1:-}
  (($#)) && shift
  case $cmd in
    up) cmd_up "$@" ;;
    down) cmd_down ;;
    device) in_device "$@" ;;
    user) as_demo "$@" ;;
    shell) as_demo bash -i ;;
    code) cmd_code "$@" ;;
    env) cmd_env ;;
    plain-udp) cmd_plain_udp ;;
    add-worker-peer) cmd_add_worker_peer "$@" ;;
    worker-key) cmd_worker_key ;;
    *)
      echo "usage: $0 up [--carriers LIST] | device CMD... | user CMD... | shell | code [EMAIL] | env |" \
        "plain-udp | add-worker-peer KEY IP | worker-key | down" >&2
      exit 2
      ;;
  esac
}

main "$@"
