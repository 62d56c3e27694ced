#pragma once

// Download servers for the desktop updater's tests: nginx over TLS (a test
// CA made with OpenSSL at test time, a certificate for 127.0.0.1) with four server blocks
// on loopback ports, each its own root and access log, and fixed locations
// for the answers nginx does not give by itself; a python3 server that
// breaks a body off and then answers the range request for the rest; socat
// accepting connections and never answering.
//
//   UpdateServers s;
//   if (!s.Start(why)) ZA_SKIP_MISSING() << why;
//   WriteAll(s.Root(0) + "/pkg", bytes);          // https://127.0.0.1:<port 0>/pkg
//   s.Log(0);                                      // "<uri> <status> <range> <bytes>" lines

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/process.h"
#include "testing/fakecontrol/test_pki.h"
#include "testing/support/loopback_listener.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

namespace zanthera::desktop::updatertest {

class UpdateServers {
 public:
  static constexpr int kBlocks = 4;
  static constexpr std::uint64_t kStarBody = 4000;

  bool Start(std::string& why) {
    for (const char* p : {"nginx", "python3", "socat"}) {
      if (core::LookPath(p).empty()) {
        why = std::string(p) + " is not installed";
        return false;
      }
    }
    const std::string d = dir_.Path();
    const fakecontrol::TestPKI pki = fakecontrol::GenerateTestPKI("update test CA");
    zanthera::testsupport::WriteAll(d + "/ca.pem", pki.ca_cert_pem);
    zanthera::testsupport::WriteAll(d + "/srv.pem", pki.server_cert_pem);
    zanthera::testsupport::WriteAll(d + "/srv.key", pki.server_key_pem);
    std::string conf = fmt::format(R"(daemon off;
master_process off;
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/nginx-error.log;
events {{ worker_connections 64; }}
http {{
  log_format plain '$request_uri $status $http_range $body_bytes_sent';
  client_body_temp_path {0}/t1; proxy_temp_path {0}/t2; fastcgi_temp_path {0}/t3;
  uwsgi_temp_path {0}/t4; scgi_temp_path {0}/t5;
  default_type application/octet-stream;
)",
                                   d);
    const std::string star(kStarBody, 'y');
    for (int i = 0; i < kBlocks; ++i) {
      ports_[i] = zanthera::testsupport::SilentPort();
      std::filesystem::create_directories(Root(i));
      conf += fmt::format(R"(
  server {{
    listen 127.0.0.1:{port} ssl;
    ssl_certificate {d}/srv.pem;
    ssl_certificate_key {d}/srv.key;
    root {root};
    access_log {d}/{i}.log plain;
    location /none/ {{ return 204; }}
    location /busy/ {{ return 503; }}
    location /norange/ {{ max_ranges 0; }}
    location /cr900/ {{ add_header Content-Range "bytes 900-4999/5000" always; return 206 "x"; }}
    location /crstar/ {{ add_header Content-Range "bytes 1000-4999/*" always; return 206 "{star}"; }}
    location /r416/ {{ add_header Content-Range "bytes */2000" always; return 416; }}
  }}
)",
                          fmt::arg("port", ports_[i]), fmt::arg("d", d), fmt::arg("root", Root(i)), fmt::arg("i", i),
                          fmt::arg("star", star));
    }
    conf += "}\n";
    zanthera::testsupport::WriteAll(d + "/nginx.conf", conf);
    if (!Spawn({"nginx", "-e", d + "/nginx-error.log", "-p", d, "-c", d + "/nginx.conf"}, why)) return false;
    if (!zanthera::testsupport::WaitFor([&] {
          for (int p : ports_) {
            if (!zanthera::testsupport::LoopbackPortOpen(p)) return false;
          }
          return true;
        })) {
      why = "nginx did not start: " + zanthera::testsupport::ReadAll(d + "/nginx-error.log");
      return false;
    }
    return true;
  }

  // A server whose first answer declares Content-Length 5000 and breaks off
  // after 2000 bytes of `body` (5000 bytes); a range request gets the rest
  // with 206. Plain HTTP.
  bool StartBreakingServer(const std::string& body_path, std::string& why) {
    breaking_port = zanthera::testsupport::SilentPort();
    const std::string script = fmt::format(R"(
import re, socket
body = open("{0}", "rb").read()
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", {1})); s.listen(8)
log = open("{2}", "a", buffering=1)
while True:
    c, _ = s.accept()
    data = b""
    while b"\r\n\r\n" not in data:
        part = c.recv(4096)
        if not part: break
        data += part
    if b"\r\n\r\n" not in data:
        c.close(); continue  # a probe that only looked for the port
    m = re.search(rb"\r\nRange: bytes=(\d+)-", data, re.I)
    if m:
        first = int(m.group(1))
        log.write("206 %d\n" % first)
        head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes %d-%d/%d\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % (first, len(body) - 1, len(body), len(body) - first)
        c.sendall(head.encode() + body[first:])
    else:
        log.write("200\n")
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body[:2000])
    c.close()
)",
                                           body_path, breaking_port, dir_ / "breaking.log");
    zanthera::testsupport::WriteAll(dir_ / "breaking.py", script);
    // Debian's interpreter, not a version manager's shim on PATH, whose
    // start alone can take seconds on a loaded machine; the wait rules out
    // a server that never listens, not a slow start.
    if (!Spawn({"/usr/bin/python3", dir_ / "breaking.py"}, why)) return false;
    if (zanthera::testsupport::WaitFor([&] { return zanthera::testsupport::LoopbackPortOpen(breaking_port); },
                                       std::chrono::seconds(30))) {
      return true;
    }
    why = fmt::format("the breaking server never listened on port {}", breaking_port);
    return false;
  }

  // A TCP server that accepts and never says a word.
  bool StartSilentServer(std::string& why) {
    silent_port = zanthera::testsupport::SilentPort();
    if (!Spawn({"socat", fmt::format("TCP-LISTEN:{},bind=127.0.0.1,reuseaddr,fork", silent_port), "EXEC:sleep 60"},
               why)) {
      return false;
    }
    return zanthera::testsupport::WaitFor([&] { return zanthera::testsupport::LoopbackPortOpen(silent_port); });
  }

  ~UpdateServers() {
    for (pid_t p : children_) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
  }

  std::string CA() const { return dir_ / "ca.pem"; }
  std::string Root(int i) const { return dir_ / fmt::format("root{}", i); }
  std::string URL(int i, const std::string& path) const {
    return fmt::format("https://127.0.0.1:{}{}", ports_[i], path);
  }
  std::vector<std::string> Log(int i) const { return Lines(dir_ / fmt::format("{}.log", i)); }
  // nginx writes a request's line just after the answer has gone out: the
  // log of block `i` once it holds `n` lines (or what it has after 10 s).
  std::vector<std::string> LogOf(int i, size_t n) const {
    (void)zanthera::testsupport::WaitFor([&] { return Log(i).size() >= n; }, std::chrono::seconds(10));
    return Log(i);
  }
  std::vector<std::string> BreakingLog() const { return Lines(dir_ / "breaking.log"); }
  // Requests whose URI starts with `prefix`.
  size_t Count(int i, const std::string& prefix, size_t lines = 0) const {
    size_t n = 0;
    for (const auto& line : LogOf(i, lines)) n += line.starts_with(prefix + " ");
    return n;
  }
  void ClearLogs() const {
    // nginx keeps the files open and appends: truncating is enough.
    for (int i = 0; i < kBlocks; ++i) (void)::truncate((dir_ / fmt::format("{}.log", i)).c_str(), 0);
  }

  uint16_t breaking_port = 0, silent_port = 0;

 private:
  static std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool Spawn(std::vector<std::string> argv, std::string& why) {
    core::SpawnSpec spec;
    spec.path = core::LookPath(argv.front());
    spec.argv = std::move(argv);
    auto pid = core::SpawnProcess(spec);
    if (!pid) {
      why = pid.error().Message();
      return false;
    }
    children_.push_back(*pid);
    return true;
  }

  zanthera::testsupport::TempDir dir_;
  uint16_t ports_[kBlocks] = {};
  std::vector<pid_t> children_;
};

}  // namespace zanthera::desktop::updatertest
