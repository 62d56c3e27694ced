#pragma once
// Helpers of this package's tests: a server on 127.0.0.1, a raw client
// that sends bytes and reads what comes back until the server closes, and
// the real clients' runner.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/process.h"
#include "platform/httpserver/server.h"
#include "platform/net/listener.h"

namespace zanthera::httpserver::testing {

struct TestServer {
  explicit TestServer(Handler h, Options o = {}) {
    auto l = net::Listen(rt.Executor(), "tcp", "127.0.0.1:0");
    EXPECT_TRUE(l) << l.error().Message();
    port = (*l)->Addr().port;
    server = std::make_unique<Server>(rt.Executor(), std::move(*l), std::move(h), o);
    server->Start();
  }
  ~TestServer() { server->Stop(); }
  net::Runtime rt{2};
  std::unique_ptr<Server> server;
  uint16_t port = 0;
};

// A socket connected to 127.0.0.1:`port`, -1 when the connection fails.
inline int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Connects, sends `request`, then reads until the server closes (at most
// `limit` of waiting); half-closes its own side only when `shut`.
inline std::string Exchange(uint16_t port, const std::string& request, bool shut = false,
                            std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const int fd = Connect(port);
  if (fd < 0) {
    ADD_FAILURE() << "connect failed";
    return {};
  }
  size_t off = 0;
  while (off < request.size()) {
    ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  if (shut) ::shutdown(fd, SHUT_WR);
  std::string out;
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << "the server did not close the connection";
      break;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Debian's own interpreter, which has the packaged h2 module (a python3
// found first on PATH may not).
inline constexpr const char* kPython = "/usr/bin/python3";

// The combined output of `argv` (two minutes at most), or "FAILED: " and
// why, with the output; `ok` tells which.
inline std::string RunTool(std::vector<std::string> argv, bool* ok = nullptr) {
  auto [ctx, cancel] = core::WithTimeout(core::Background(), std::chrono::seconds(120));
  auto out = core::RunCombinedOutput(ctx, core::Command{.argv = std::move(argv)});
  cancel();
  if (ok != nullptr) *ok = static_cast<bool>(out);
  if (!out) {
    std::string text = "FAILED: " + out.error().Message();
    if (auto* f = out.error().Find<core::ProcessFailure>()) text += ": " + f->output;
    return text;
  }
  return *out;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The number of times `needle` occurs in `hay`.
inline int Count(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

}  // namespace zanthera::httpserver::testing
