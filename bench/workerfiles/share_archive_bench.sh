#!/bin/sh
# The public share site's archive of a 1 GiB share against nginx serving the
# same bytes as a static file, both through the same nginx with TLS, in one
# run, inside a private network namespace (unshare -n, as root):
#
#   curl ──https──> nginx 127.0.0.1:8443 ─┬─ /links/… ──> za files serve 127.0.0.1:18243
#                                         └─ /static/big.bin (sendfile off: a plain read path)
#
# Prints both rates, their ratio (archive / static; the target is 0.5 or
# more) and the serving process's resident set growth over the download
# (the target is under 16 MiB).
#
#   bench/workerfiles/share_archive_bench.sh build/dev/cmd/zanthera/zanthera [SIZE_MIB]
set -eu
BIN=$(readlink -f "${1:?zanthera binary}")
MIB=${2:-1024}
DIR=$(mktemp -d /tmp/zashare-bench.XXXXXX)
trap 'rm -rf "$DIR"' EXIT
mkdir -p "$DIR/home/data" "$DIR/body" "$DIR/proxy" "$DIR/fastcgi" "$DIR/uwsgi" "$DIR/scgi"
ln -s "$BIN" "$DIR/za"
# nginx's workers read the static copy as an unprivileged user.
chmod 755 "$DIR" "$DIR/home" "$DIR/home/data"
head -c $((MIB * 1048576)) /dev/urandom > "$DIR/home/data/big.bin"
chmod 644 "$DIR/home/data/big.bin"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=files-bench.test \
  -addext subjectAltName=DNS:files-bench.test -keyout "$DIR/key.pem" -out "$DIR/cert.pem" 2>/dev/null
SHARE=$(printf '{"action":"api","side":"worker","method":"POST","endpoint":"/v1/shares","body":{"Paths":["data/big.bin"],"Name":"bench","Days":1}}' |
  HOME="$DIR/home" "$DIR/za" files request)
ID=$(printf '%s' "$SHARE" | python3 -c 'import json,sys; print(json.load(sys.stdin)["share"]["id"])')
PIN=$(printf '%s' "$SHARE" | python3 -c 'import json,sys; print(json.load(sys.stdin)["pin"])')
cat > "$DIR/nginx.conf" <<CONF
worker_processes 1;
pid $DIR/nginx.pid;
error_log $DIR/nginx-error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile off;
  client_body_temp_path $DIR/body;
  proxy_temp_path $DIR/proxy;
  fastcgi_temp_path $DIR/fastcgi;
  uwsgi_temp_path $DIR/uwsgi;
  scgi_temp_path $DIR/scgi;
  server {
    listen 127.0.0.1:8443 ssl;
    server_name files-bench.test;
    ssl_certificate $DIR/cert.pem;
    ssl_certificate_key $DIR/key.pem;
    location /static/ { alias $DIR/home/data/; }
    location / {
      proxy_pass http://127.0.0.1:18243;
      proxy_http_version 1.1;
      proxy_set_header Host \$host;
      proxy_set_header X-Forwarded-For \$remote_addr;
      proxy_buffering off;
    }
  }
}
CONF
export DIR ID PIN
unshare -n sh -eu -c '
cd "$DIR"
ip link set lo up
HOME="$DIR/home" "$DIR/za" files serve 2>"$DIR/serve.err" &
SERVE=$!
nginx -c "$DIR/nginx.conf" -g "daemon off;" &
NGINX=$!
C="curl -sS --resolve files-bench.test:8443:127.0.0.1 --cacert $DIR/cert.pem"
for i in $(seq 1 100); do
  $C -o /dev/null -w "%{http_code}" https://files-bench.test:8443/healthz 2>/dev/null | grep -q 204 && break
  sleep 0.1
done
$C -o /dev/null -D unlock.head -d "pin=$PIN" "https://files-bench.test:8443/links/$ID/unlock"
COOKIE=$(grep -i "^set-cookie: __Host-zaf-" unlock.head | sed "s/^[^:]*: //; s/;.*//" | tr -d "\r")
rss() { awk "/^VmRSS/ {print \$2}" /proc/$SERVE/status; }
STATIC=$($C -o /dev/null -w "%{speed_download}" https://files-bench.test:8443/static/big.bin)
BEFORE=$(rss)
ARCHIVE=$($C -o /dev/null -w "%{speed_download}" -H "Cookie: $COOKIE" "https://files-bench.test:8443/links/$ID/archive")
AFTER=$(rss)
kill -TERM $SERVE; wait $SERVE || true
kill -QUIT $NGINX; wait $NGINX 2>/dev/null || true
python3 - "$STATIC" "$ARCHIVE" "$BEFORE" "$AFTER" <<PY
import sys
static, archive, before, after = map(float, sys.argv[1:])
print(f"static   {static / 1048576:8.1f} MiB/s  (nginx, same file, same TLS)")
print(f"archive  {archive / 1048576:8.1f} MiB/s  (za files serve behind nginx)")
print(f"ratio    {archive / static:8.2f}  (target >= 0.5)")
print(f"rss      {(after - before) / 1024:8.1f} MiB growth of files serve (target < 16)")
PY
'
