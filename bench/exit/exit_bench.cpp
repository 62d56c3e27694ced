// exit_bench: the loopback exit server with a direct dialer, in one run on
// loopback.
//   1. One bulk flow through the server against the same through microsocks.
//   2. 16,384 concurrent flows held through the server to a sink, each
//      moving bytes; the next client is turned away with reply 1; RSS per
//      held flow; CPU spent while the process has no descriptors left.
//   3. Bulk bytes over loopback TLS as Worker-exit frames against the raw
//      TLS stream.
//
//   build/dev/bench/exit/exit_bench [seconds per phase, default 3]
// Needs root to raise RLIMIT_NOFILE beyond four descriptors per held flow.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/support/socks_load.h"
#include "core/process.h"
#include "device/exit/server.h"
#include "device/tunnel/exit/exit_wire.h"
#include "platform/net/listener.h"
#include "platform/net/tls.h"
#include "testing/fakecontrol/test_pki.h"

namespace asio = boost::asio;
namespace net = zanthera::net;
namespace core = zanthera::core;
using namespace std::chrono_literals;
using namespace zanthera::benchsupport;

namespace {

constexpr int kHeldFlows = 16384;

class DirectDialer final : public zanthera::clientexit::Dialer {
 public:
  explicit DirectDialer(asio::any_io_executor ex) : d_(ex) {}
  asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> DialTCP(core::Context ctx, std::string address,
                                                                      std::string) override {
    co_return co_await d_.DialContext(ctx, "tcp", address);
  }
  asio::awaitable<core::Result<std::unique_ptr<net::PacketConn>>> DialUDP(core::Context ctx, std::string address,
                                                                          std::string) override {
    co_return co_await d_.DialUDP(ctx, "udp", address);
  }

 private:
  net::Dialer d_;
};

double CPUSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int CountFds() {
  int n = 0;
  for (int fd = 0; fd < 1 << 20; ++fd)
    if (::fcntl(fd, F_GETFD) >= 0) ++n;
  return n;
}

// One client's SOCKS5 CONNECT reply code, or -1.
int ReplyCode(int proxy_port, int dest) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(proxy_port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int code = -1;
  char hello[] = {5, 1, 0};
  char req[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(dest >> 8), static_cast<char>(dest & 0xff)};
  char reply[10];
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::send(fd, hello, 3, 0) == 3 &&
      ReadExact(fd, reply, 2) && ::send(fd, req, sizeof req, 0) == sizeof req && ReadExact(fd, reply, 10))
    code = reply[1];
  ::close(fd);
  return code;
}

// Bytes per second from a TLS client to a TLS server on loopback, as raw
// TLS or as Worker-exit frames on both ends.
double TLSThroughput(net::Runtime& rt, const zanthera::fakecontrol::TestPKI& pki, bool framed, std::chrono::seconds d) {
  auto l = net::Listen(rt.Executor(), "tcp", "127.0.0.1:0");
  if (!l) return 0;
  std::shared_ptr<net::Listener> listener(std::move(*l));
  std::atomic<uint64_t> got{0};
  std::atomic<bool> stop{false};
  net::TLSServerConfig scfg{.CertificatePEM = pki.server_cert_pem, .KeyPEM = pki.server_key_pem};
  auto server = [](std::shared_ptr<net::Listener> l, net::TLSServerConfig cfg, bool framed,
                   std::atomic<uint64_t>* got) -> asio::awaitable<void> {
    auto s = co_await l->Accept();
    if (!s) co_return;
    const core::Context bg;
    auto t = co_await net::TLSServer(bg, std::move(*s), cfg);
    if (!t) co_return;
    std::unique_ptr<net::Stream> in = std::move(*t);
    if (framed) in = std::make_unique<zanthera::zantheraclient::WorkerExitTCPConn>(std::move(in));
    std::vector<std::byte> buf(64 << 10);
    for (;;) {
      auto n = co_await in->ReadSome(buf);
      if (!n || *n == 0) break;
      got->fetch_add(*n);
    }
  };
  asio::co_spawn(rt.Executor(), server(listener, scfg, framed, &got), asio::detached);
  auto client = [](net::AddrPort to, std::string ca, bool framed, std::atomic<bool>* stop) -> asio::awaitable<void> {
    // Named first: GCC 12 mishandles temporaries with destructors inside
    // co_await expressions.
    net::Dialer dialer(co_await asio::this_coro::executor);
    const core::Context bg;
    const std::string addr = to.String();
    auto s = co_await dialer.DialContext(bg, "tcp", addr);
    if (!s) co_return;
    const net::TLSConfig cfg{.ServerName = "127.0.0.1", .RootCAs = ca};
    auto t = co_await net::TLSClient(bg, std::move(*s), cfg);
    if (!t) co_return;
    std::unique_ptr<net::Stream> out = std::move(*t);
    if (framed) out = std::make_unique<zanthera::zantheraclient::WorkerExitTCPConn>(std::move(out));
    std::vector<std::byte> chunk(256 << 10, std::byte{'x'});
    while (!stop->load())
      if (!co_await out->Write(chunk)) break;
    out->Close();
  };
  auto done = asio::co_spawn(rt.Executor(), client(listener->Addr(), pki.ca_cert_pem, framed, &stop), asio::use_future);
  std::this_thread::sleep_for(300ms);  // handshake and warm-up
  const uint64_t start = got.load();
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(d);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const uint64_t bytes = got.load() - start;
  stop = true;
  done.wait_for(5s);
  listener->Close();
  return static_cast<double>(bytes) / secs;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  auto d = std::chrono::seconds(argc > 1 ? std::atoi(argv[1]) : 3);
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  // Four descriptors per held flow live in this one process.
  const rlim_t want = std::max<rlim_t>(lim.rlim_max, 4 * kHeldFlows + 1024);
  rlimit raised{want, want};
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    fmt::print("RLIMIT_NOFILE stays at {}: fewer flows can be held\n", lim.rlim_max);
  }

  ::getrlimit(RLIMIT_NOFILE, &lim);
  // Client, accepted, upstream and sink socket of every flow are ours.
  const int held_target = std::min<int>(kHeldFlows, static_cast<int>((lim.rlim_cur - 512) / 4));
  if (held_target < kHeldFlows)
    fmt::print("holding {} flows: RLIMIT_NOFILE {} allows no more in one process\n", held_target, lim.rlim_cur);

  net::Runtime rt;
  Sink sink;
  zanthera::clientexit::Server server(rt.Executor(), core::Background(), std::make_shared<DirectDialer>(rt.Executor()));
  // Full at exactly the held flows, so that the next one is turned away.
  (void)server.SetMaxConnections(held_target);
  auto addr = server.Start();
  if (!addr) {
    fmt::print(stderr, "exit server: {}\n", addr.error().Message());
    return 1;
  }
  const int exit_port = addr->port;

  int ms_port = FreePort();
  std::string port_text = std::to_string(ms_port);
  auto pid =
      core::SpawnProcess({.path = "/usr/bin/microsocks", .argv = {"microsocks", "-i", "127.0.0.1", "-p", port_text}});
  if (!pid) {
    fmt::print(stderr, "microsocks: {}\n", pid.error().Message());
    return 1;
  }
  for (int i = 0; i < 100 && ReplyCode(ms_port, sink.Port()) != 0; ++i) std::this_thread::sleep_for(20ms);

  double ours = Throughput(exit_port, sink, 1, d);
  double theirs = Throughput(ms_port, sink, 1, d);
  fmt::print("one flow: exit server {:8.1f} MiB/s, microsocks {:8.1f} MiB/s, ratio {:.2f}x\n", ours / (1 << 20),
             theirs / (1 << 20), theirs > 0 ? ours / theirs : 0.0);
  ::kill(*pid, SIGTERM);
  ::waitpid(*pid, nullptr, 0);

  // Held flows: each established and moving a few bytes.
  std::this_thread::sleep_for(500ms);
  const long before = RSSKiB();
  std::vector<int> held;
  held.reserve(held_target);
  for (int i = 0; i < held_target; ++i) {
    int fd = SocksConnect(exit_port, sink.Port());
    if (fd < 0) break;
    held.push_back(fd);
  }
  const uint64_t sunk = sink.Bytes();
  for (int fd : held) (void)::send(fd, "held", 4, MSG_NOSIGNAL);
  for (int i = 0; i < 500 && sink.Bytes() < sunk + 4 * held.size(); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(500ms);
  const long after = RSSKiB();
  const int next = ReplyCode(exit_port, sink.Port());
  fmt::print("held flows: {} of {} established, {} of {} moved their bytes; next client got reply {}\n", held.size(),
             held_target, (sink.Bytes() - sunk) / 4, held.size(), next);
  fmt::print("RSS {} KiB -> {} KiB: {:.1f} KiB per held flow\n", before, after,
             held.empty() ? 0.0 : static_cast<double>(after - before) / static_cast<double>(held.size()));

  // No descriptors left: the accept loop backs off instead of spinning.
  int waiting = ::socket(AF_INET, SOCK_STREAM, 0);
  rlimit now_lim{};
  ::getrlimit(RLIMIT_NOFILE, &now_lim);
  rlimit tight{static_cast<rlim_t>(CountFds()), now_lim.rlim_max};
  ::setrlimit(RLIMIT_NOFILE, &tight);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(exit_port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::connect(waiting, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::this_thread::sleep_for(200ms);
  const double cpu0 = CPUSeconds();
  std::this_thread::sleep_for(2s);
  const double cpu1 = CPUSeconds();
  ::setrlimit(RLIMIT_NOFILE, &now_lim);
  fmt::print("out of descriptors for 2 s: {:.0f} ms of CPU (the sink polls every 50 ms)\n", (cpu1 - cpu0) * 1000);
  ::close(waiting);
  for (int fd : held) ::close(fd);
  std::this_thread::sleep_for(1s);

  auto pki = zanthera::fakecontrol::GenerateTestPKI();
  double raw = TLSThroughput(rt, pki, false, d);
  double framed = TLSThroughput(rt, pki, true, d);
  fmt::print("loopback TLS: raw {:8.1f} MiB/s, Worker-exit frames {:8.1f} MiB/s, ratio {:.2f}\n", raw / (1 << 20),
             framed / (1 << 20), raw > 0 ? framed / raw : 0.0);
  server.Close();
  return 0;
}
