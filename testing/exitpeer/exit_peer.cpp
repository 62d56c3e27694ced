/*
 * Plays the far end of an exit connection and, separately, runs a small nginx as a web server for
 * tests. An accept loop gives each connection its own coroutine, which reads one destination
 * request, records it, and then refuses it with a code, sends junk, or dials the destination and
 * answers 0. After that answer two pumps copy bytes, one per direction. The request list is under
 * a mutex and the relaying count is atomic, because callers read them from threads other than the
 * runtime's.
 */
#include "testing/exitpeer/exit_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "core/os_error.h"
#include "core/process.h"
#include "device/tunnel/exit/exit_wire.h"
#include "platform/net/forwarding_stream.h"
#include "platform/net/listener.h"
#include "platform/net/stream.h"
#include "testing/shadowtls/openssl_server.h"

namespace zanthera::exitpeer {

namespace asio = boost::asio;

struct ExitPeer::Impl {
  ExitPeerOptions opts;
  std::unique_ptr<net::Runtime> rt;
  std::unique_ptr<net::Listener> listener;
  mutable std::mutex mu;
  std::vector<std::string> requests;  // guarded by mu
  // Connections with at least one pump unfinished; a connection counts once, not once per
  // direction.
  std::atomic<int> relaying{0};

  // Copies one way; at its end the other side learns of it.
  static asio::awaitable<void> Pump(std::shared_ptr<net::Stream> from, std::shared_ptr<net::Stream> to,
                                    std::shared_ptr<std::atomic<int>> left) {
    std::vector<std::byte> buf(16384);
    for (;;) {
      auto n = co_await from->ReadSome(buf);
      // Zero bytes is a clean end: only the writing half of the other side is closed, so the
      // reverse direction can still deliver its data. A read error closes the other side fully,
      // which stops the reverse pump too.
      if (!n || *n == 0) {
        if (n)
          (void)co_await to->CloseWrite();
        else
          to->Close();
        break;
      }
      auto w = co_await to->Write(std::span(buf).first(*n));
      if (!w) {
        from->Close();
        break;
      }
    }
    // left starts at 2 and is shared by both pumps. fetch_sub returns the old value, so 1 marks
    // the last pump to finish, and both streams can be closed.
    if (left->fetch_sub(1) == 1) {
      from->Close();
      to->Close();
    }
  }

  // Returns "host:port" and puts the second request byte in network. Types 1 and 4 carry 4 or 16
  // raw address bytes, type 3 a length byte and a name. Exact lengths are read, so bytes after the
  // port stay in the stream for the relay.
  static asio::awaitable<core::Result<std::string>> ReadRequest(net::Stream& s, uint8_t& network) {
    std::array<std::byte, 3> head{};
    if (auto r = co_await net::ReadFull(s, head); !r) co_return core::Fail(r.error());
    network = static_cast<uint8_t>(head[1]);
    std::string host;
    const auto atyp = static_cast<uint8_t>(head[2]);
    if (atyp == 1 || atyp == 4) {
      std::vector<std::byte> ip(atyp == 1 ? 4 : 16);
      if (auto r = co_await net::ReadFull(s, ip); !r) co_return core::Fail(r.error());
      if (atyp == 1) {
        host = fmt::format("{}.{}.{}.{}", int(ip[0]), int(ip[1]), int(ip[2]), int(ip[3]));
      } else {
        // Each byte pair becomes a hex group without zero compression: ::1 ends up as
        // [0:0:0:0:0:0:0:1].
        for (size_t i = 0; i < 16; i += 2)
          host += fmt::format("{}{:x}", i ? ":" : "", (int(ip[i]) << 8) | int(ip[i + 1]));
        host = "[" + host + "]";
      }
    } else if (atyp == 3) {
      std::array<std::byte, 1> len{};
      if (auto r = co_await net::ReadFull(s, len); !r) co_return core::Fail(r.error());
      std::string name(static_cast<size_t>(len[0]), '\0');
      if (auto r = co_await net::ReadFull(s, std::as_writable_bytes(std::span(name))); !r)
        co_return core::Fail(r.error());
      host = name;
    } else {
      co_return core::Fail("exit peer: bad address type");
    }
    std::array<std::byte, 2> port{};
    if (auto r = co_await net::ReadFull(s, port); !r) co_return core::Fail(r.error());
    // The port is big-endian: bytes 1 and 187 give 1 * 256 + 187 = 443.
    co_return fmt::format("{}:{}", host, (int(port[0]) << 8) | int(port[1]));
  }

  static asio::awaitable<void> Answer(net::Stream& s, uint8_t code) {
    const std::array<std::byte, 5> resp{std::byte{1}, std::byte{'Z'}, std::byte{'A'}, std::byte{'X'}, std::byte{code}};
    (void)co_await s.Write(resp);
  }

  static asio::awaitable<void> Serve(std::shared_ptr<Impl> self, std::shared_ptr<net::Stream> s) {
    uint8_t network = 0;
    auto dest = co_await ReadRequest(*s, network);
    if (!dest) {
      s->Close();
      co_return;
    }
    {
      // Recorded before any answer goes out, so a client that has its answer can already find the
      // request in Requests.
      std::lock_guard lock(self->mu);
      self->requests.push_back(*dest);
    }
    // Cut at the last colon, so an IPv6 host keeps its inner colons and brackets; keys in Garbled
    // and Codes must be spelled the same way.
    const std::string host = dest->substr(0, dest->rfind(':'));
    if (self->opts.Garbled.contains(host)) {
      const std::string junk = "HTTP/1.1 400 Bad Request\r\n\r\n";
      (void)co_await s->Write(std::as_bytes(std::span(junk)));
      s->Close();
      co_return;
    }
    // A configured code of 0 is not a refusal: the request goes on to the dial.
    if (auto it = self->opts.Codes.find(host); it != self->opts.Codes.end() && it->second != 0) {
      co_await Answer(*s, it->second);
      s->Close();
      co_return;
    }
    if (network != zantheraclient::kExitNetworkTCP) {
      co_await Answer(*s, 7);
      s->Close();
      co_return;
    }
    net::Dialer d(self->rt->Executor());
    auto up = co_await d.DialContext(core::Background(), "tcp", *dest);
    if (!up) {
      co_await Answer(*s, 5);
      s->Close();
      co_return;
    }
    // Must precede the pumps, or upstream data could be written ahead of the answer. It goes out
    // on the plain stream; worker framing wraps only what follows.
    co_await Answer(*s, 0);
    std::shared_ptr<net::Stream> carrier = s;
    if (self->opts.WorkerFrames)
      carrier = std::make_shared<zantheraclient::WorkerExitTCPConn>(std::make_unique<net::SharedStream>(s));
    std::shared_ptr<net::Stream> upstream(std::move(*up));
    auto left = std::make_shared<std::atomic<int>>(2);
    self->relaying.fetch_add(1);
    auto done = std::make_shared<std::atomic<int>>(2);
    asio::co_spawn(self->rt->Executor(), Track(self, Pump(carrier, upstream, left), done), asio::detached);
    asio::co_spawn(self->rt->Executor(), Track(self, Pump(upstream, carrier, left), done), asio::detached);
  }

  // Lowers relaying once the second pump of a connection has returned, thus after Pump has closed
  // both streams. That is why done is a counter apart from left.
  static asio::awaitable<void> Track(std::shared_ptr<Impl> self, asio::awaitable<void> pump,
                                     std::shared_ptr<std::atomic<int>> done) {
    co_await std::move(pump);
    if (done->fetch_sub(1) == 1) self->relaying.fetch_sub(1);
  }

  static asio::awaitable<void> AcceptLoop(std::shared_ptr<Impl> self) {
    for (;;) {
      auto c = co_await self->listener->Accept();
      if (!c) {
        // A closed listener, as Stop leaves it, ends the loop; after another accept error the loop
        // goes on.
        if (c.error().Is(core::NetClosed())) co_return;
        continue;
      }
      asio::co_spawn(self->rt->Executor(), Serve(self, std::shared_ptr<net::Stream>(std::move(*c))), asio::detached);
    }
  }
};

core::Result<std::unique_ptr<ExitPeer>> ExitPeer::Start(ExitPeerOptions opts) {
  auto impl = std::make_shared<Impl>();
  impl->opts = std::move(opts);
  impl->rt = std::make_unique<net::Runtime>(2);
  auto l = net::Listen(impl->rt->Executor(), "tcp", impl->opts.Listen);
  if (!l) return core::Fail(l.error());
  impl->listener = std::move(*l);
  asio::co_spawn(impl->rt->Executor(), Impl::AcceptLoop(impl), asio::detached);
  return std::unique_ptr<ExitPeer>(new ExitPeer(impl));
}

ExitPeer::~ExitPeer() { Stop(); }

std::string ExitPeer::Addr() const { return impl_->listener->Addr().String(); }

std::vector<std::string> ExitPeer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

int ExitPeer::Relaying() const { return impl_->relaying.load(); }

void ExitPeer::Stop() {
  if (!impl_->rt) return;
  impl_->listener->Close();
  impl_->rt->Stop();
}

core::Result<std::unique_ptr<NginxLight>> NginxLight::Start(const std::string& dir, const std::string& body) {
  std::unique_ptr<NginxLight> n(new NginxLight());
  n->dir_ = dir + "/nginx";
  std::filesystem::create_directories(n->dir_ + "/html");
  std::filesystem::create_directories(n->dir_ + "/tmp");
  std::ofstream(n->dir_ + "/html/index.html") << body;
  n->port_ = shadowtls::FreeLoopbackPort();
  const std::string d = n->dir_;
  // With daemon and master process off, nginx stays the one process that was spawned, so pid_ is
  // the process to wait for and kill. Doubled braces are fmt's escape for literal ones.
  std::ofstream(d + "/nginx.conf") << fmt::format(
      "worker_processes 1;\nmaster_process off;\ndaemon off;\nerror_log {0}/error.log;\npid {0}/nginx.pid;\n"
      "events {{ worker_connections 64; }}\n"
      "http {{\n  access_log {0}/access.log;\n  client_body_temp_path {0}/tmp;\n  proxy_temp_path {0}/tmp;\n"
      "  fastcgi_temp_path {0}/tmp;\n  uwsgi_temp_path {0}/tmp;\n  scgi_temp_path {0}/tmp;\n"
      "  server {{ listen 127.0.0.1:{1}; root {0}/html; }}\n}}\n",
      d, n->port_);
  const std::string nginx = core::LookPath("nginx").empty() ? "/usr/sbin/nginx" : core::LookPath("nginx");
  const std::string setpriv = core::LookPath("setpriv");
  if (setpriv.empty()) return core::Fail("nginx did not start: setpriv is missing");
  // setpriv execs nginx in its place, set to die with this thread even when
  // the test itself crashes.
  auto pid = core::SpawnProcess(
      {.path = setpriv, .argv = {"setpriv", "--pdeathsig", "KILL", nginx, "-p", d, "-c", d + "/nginx.conf"}});
  if (!pid) return core::Fail(pid.error());
  n->pid_ = *pid;
  // Up to 500 tries with 10 ms between them, about five seconds, until a connect succeeds.
  for (int i = 0; i < 500; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(n->port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (up) return n;
    // A match means nginx has exited and was reaped here; pid_ becomes -1 so the destructor cannot
    // signal a process that reuses the number.
    if (::waitpid(n->pid_, nullptr, WNOHANG) == n->pid_) {
      n->pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Reached on timeout or early exit. n still owns the process, so returning kills it if it is
  // running.
  std::ifstream err(d + "/error.log");
  std::stringstream ss;
  ss << err.rdbuf();
  return core::Fail("nginx did not start: " + ss.str());
}

NginxLight::~NginxLight() {
  // The wait after the kill reaps the child, so no zombie stays behind in the test process.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string NginxLight::Addr() const { return fmt::format("127.0.0.1:{}", port_); }

std::vector<std::string> NginxLight::AccessLog() const {
  std::vector<std::string> out;
  std::ifstream in(dir_ + "/access.log");
  // The file is read afresh on each call; if it cannot be opened the list is empty.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace zanthera::exitpeer
