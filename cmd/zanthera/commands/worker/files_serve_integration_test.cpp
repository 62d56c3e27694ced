// `za files serve` behind nginx-light with TLS, as the Worker's public web
// publishing puts it, reached with curl --resolve:
//
//   curl ──https──> nginx 127.0.0.1:8443 (files-demo.test, self-signed)
//                     │ Host, X-Forwarded-For
//                     └──http──> za files serve 127.0.0.1:18243
//
// All of it in a private network namespace (unshare -n), where port 18243
// is free; the share is made beforehand in the temporary Home's store.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/context.h"
#include "core/process.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/temp_dir.h"
#include "worker/files/store.h"

namespace zanthera::cmd {
namespace {

// A template in which @DIR@ stands for the test's temporary directory, so the pid file, error log
// and scratch directories stay inside it. `$host` is the requested name without its port, so the
// server behind sees "files-demo.test" although the visitor asks for port 8443. With a single
// server block, a request for another name also lands here and is forwarded with that name.
constexpr const char* kNginxConf = R"(
worker_processes 1;
pid @DIR@/nginx.pid;
error_log @DIR@/nginx-error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path @DIR@/body;
  proxy_temp_path @DIR@/proxy;
  fastcgi_temp_path @DIR@/fastcgi;
  uwsgi_temp_path @DIR@/uwsgi;
  scgi_temp_path @DIR@/scgi;
  server {
    listen 127.0.0.1:8443 ssl;
    server_name files-demo.test;
    ssl_certificate @DIR@/cert.pem;
    ssl_certificate_key @DIR@/key.pem;
    location / {
      proxy_pass http://127.0.0.1:18243;
      proxy_http_version 1.1;
      proxy_set_header Host $host;
      proxy_set_header X-Forwarded-For $remote_addr;
      proxy_buffering off;
    }
  }
}
)";

// Runs inside the namespace: serve, nginx, then the visitor's requests;
// prints what the test checks.
constexpr const char* kScript = R"SH(
set -u
cd "$DIR"
ip link set lo up
HOME="$DIR/home" "$DIR/za" files serve 2>"$DIR/serve.err" &
SERVE=$!
nginx -c "$DIR/nginx.conf" -g 'daemon off;' 2>"$DIR/nginx.err" &
NGINX=$!
C="curl -sS --max-time 30 --resolve files-demo.test:8443:127.0.0.1 --cacert $DIR/cert.pem"
for i in $(seq 1 100); do
  $C -o /dev/null -w '%{http_code}' https://files-demo.test:8443/healthz 2>/dev/null | grep -q 204 && break
  sleep 0.1
done
echo "locked: $($C -o locked.html -w '%{http_code}' https://files-demo.test:8443/links/$ID)"
grep -c 'name="pin"' locked.html | sed 's/^/pin fields: /'
echo "other host: $($C -o /dev/null -w '%{http_code}' -H 'Host: other.test' https://files-demo.test:8443/links/$ID)"
echo "port host: $(curl -sS -o /dev/null -w '%{http_code}' -H 'Host: files-demo.test:18243' http://127.0.0.1:18243/links/$ID)"
echo "wrong: $($C -o wrong.html -w '%{http_code}' -d pin=000000 https://files-demo.test:8443/links/$ID/unlock)"
echo "unlock: $($C -o /dev/null -D unlock.head -w '%{http_code}' -d pin=$PIN https://files-demo.test:8443/links/$ID/unlock)"
COOKIE=$(grep -i '^set-cookie: __Host-zaf-' unlock.head | sed 's/^[^:]*: //; s/;.*//' | tr -d '\r')
echo "archive: $($C -o files.zip -w '%{http_code}' -H "Cookie: $COOKIE" https://files-demo.test:8443/links/$ID/archive)"
unzip -t files.zip | tail -1
python3 -m zipfile -t files.zip >/dev/null 2>&1 && echo "python: ok"
echo "file: $($C -H "Cookie: $COOKIE" "https://files-demo.test:8443/links/$ID/download?path=docs/a.txt")"
kill -TERM $SERVE
wait $SERVE
echo "serve exit: $?"
kill -QUIT $NGINX
wait $NGINX 2>/dev/null
)SH";

// The share is created first and its store closed, then the nginx configuration and certificate
// are written, and finally the script runs as one process tree. The script prints a labelled line
// for each check and the test searches for those lines.
TEST(FilesServe, BehindNginxWithTLS) {
  // `unshare -n` is used without a user namespace, so creating the network namespace needs
  // privileges.
  if (::geteuid() != 0) ZA_SKIP_MACHINE() << "needs root for a private network namespace";
  for (const char* tool : {"nginx", "unshare", "openssl", "curl", "unzip", "python3", "ip"}) {
    if (core::LookPath(tool).empty()) ZA_SKIP_MISSING() << tool << " is missing (scripts/bootstrap installs it)";
  }
  testsupport::TempDir t;
  const std::string dir = t.Path();
  // The script is told just the temporary directory, so the binary under test is made reachable
  // from there.
  ASSERT_EQ(::symlink(ZANTHERA_BINARY, (dir + "/za").c_str()), 0);
  const std::string home = dir + "/home";
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((home + "/docs").c_str(), 0755), 0);
  testsupport::WriteAll(home + "/docs/a.txt", "alpha\n");
  // The script does not fetch this larger file by itself; it is in the shared folder for the
  // archive request.
  testsupport::WriteAll(home + "/docs/b.bin", std::string(200000, 'b'));
  std::string id, pin;
  {
    // Opened at the place under the temporary Home that the server is expected to use when the
    // script sets HOME to it. The inner scope ends, and Close is checked, before the server starts
    // on the same store.
    auto store = workerfiles::Store::Open(home, home + "/.zanthera/files");
    ASSERT_TRUE(store) << store.error().Message();
    auto made = (*store)->CreateShare(core::Background(), {"docs"}, "Demo", 1);
    ASSERT_TRUE(made) << made.error().Message();
    id = made->Share.ID;
    pin = made->PIN;
    // The same name appears in the nginx configuration, the certificate and the script's requests;
    // all of them must change together.
    ASSERT_TRUE((*store)->SetHostname("files-demo.test"));
    ASSERT_TRUE((*store)->Close());
  }
  for (const char* sub : {"body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    ASSERT_EQ(::mkdir((dir + "/" + sub).c_str(), 0700), 0);
  }
  std::string conf = kNginxConf;
  // Searches from the start each time and replaces the five characters of the marker, ending when
  // none is left. It therefore needs a directory name that does not itself contain the marker.
  for (size_t at; (at = conf.find("@DIR@")) != std::string::npos;) conf.replace(at, 5, dir);
  testsupport::WriteAll(dir + "/nginx.conf", conf);

  // One deadline of three minutes covers both the certificate and the script.
  auto [ctx, cancel] = core::WithTimeout(core::Background(), std::chrono::minutes(3));
  // The certificate is self-signed, so the script can hand the same file to curl as its authority.
  // The alternative name is what curl compares with the host, and `-nodes` leaves the key
  // unencrypted so that nginx can load it without a passphrase.
  auto cert = core::RunCombinedOutput(
      ctx, core::Command{.argv = {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                                  "/CN=files-demo.test", "-addext", "subjectAltName=DNS:files-demo.test", "-keyout",
                                  dir + "/key.pem", "-out", dir + "/cert.pem"}});
  ASSERT_TRUE(cert) << cert.error().Message();
  // The script polls /healthz through nginx, up to 100 times, until it gets 204, which shows that
  // both servers are up. It does not stop at a failing command, so later checks still print their
  // lines. `set -u` makes it depend on DIR, ID and PIN being passed here.
  auto out = core::RunCombinedOutput(
      ctx, core::Command{.argv = {"unshare", "-n", "sh", "-c", kScript},
                         .env = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "DIR=" + dir, "ID=" + id,
                                                         "PIN=" + pin}});
  cancel();
  ASSERT_TRUE(out) << out.error().Message() << testsupport::ReadAll(dir + "/serve.err");
  // Patterns include the line end, so a longer value cannot pass for a match, and EXPECT lets the
  // remaining lines be checked after a mismatch.
  EXPECT_NE(out->find("locked: 200\n"), std::string::npos) << *out;
  EXPECT_NE(out->find("pin fields: 1\n"), std::string::npos) << *out;
  EXPECT_NE(out->find("other host: 404\n"), std::string::npos) << *out;
  // This request goes straight to port 18243 past nginx, because `$host` would have removed the
  // port from the header.
  EXPECT_NE(out->find("port host: 404\n"), std::string::npos) << *out;
  EXPECT_NE(out->find("wrong: 200\n"), std::string::npos) << *out;
  // The script cuts the cookie out of this redirect's headers and sends it with the archive and
  // file requests, so those depend on this step.
  EXPECT_NE(out->find("unlock: 303\n"), std::string::npos) << *out;
  EXPECT_NE(out->find("archive: 200\n"), std::string::npos) << *out;
  // Two independent readers test the archive, unzip here and Python's zipfile below.
  EXPECT_NE(out->find("No errors detected in compressed data of files.zip."), std::string::npos) << *out;
  EXPECT_NE(out->find("python: ok\n"), std::string::npos) << *out;
  // Command substitution drops the file's own line end and echo adds one, so "alpha\n" appears
  // exactly once after the label.
  EXPECT_NE(out->find("file: alpha\n"), std::string::npos) << *out;
  // The server is sent TERM and must end by itself with status 0; being killed by the signal would
  // give a nonzero status.
  EXPECT_NE(out->find("serve exit: 0\n"), std::string::npos) << *out << testsupport::ReadAll(dir + "/serve.err");
  // A refused code answers the locked page with the one refusal text.
  EXPECT_NE(testsupport::ReadAll(dir + "/wrong.html").find("The code is incorrect"), std::string::npos);
}

}  // namespace
}  // namespace zanthera::cmd
