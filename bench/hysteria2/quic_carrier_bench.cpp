// 1,280-byte WireGuard packets per second through the QUIC carrier with
// Salamander (WGQUICBind -> our Hysteria2 server, counted as the server
// hands them to the route's backend), against raw QUIC datagrams of the
// same size between the same ngtcp2 endpoints without Hysteria2 framing or
// Salamander (counted as the server receives them), in one run on loopback.
//
//   quic_carrier_bench [SECONDS [ONLY]]  prints one JSON object (medians of 3 rounds)
//
// ONLY ("raw", "raw2", "salamander" or "plain") runs that measure alone, for a
// profiler; the ratio is then not computed.
//
// The sender pushes as fast as it can; QUIC's congestion control decides
// what gets through, so the figures are delivered packets per second.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "packages/zantheraclient/quic_carrier.h"
#include "platform/hysteria2/client.h"
#include "platform/net/stream.h"
#include "testing/hysteria2/server.h"

namespace {

using namespace std::chrono_literals;
using namespace zanthera;
namespace asio = boost::asio;

constexpr size_t kPacket = 1280;
constexpr int kRounds = 3;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "quic_carrier_bench: %s\n", what.c_str());
  std::exit(1);
}

// A UDP port that takes the relayed packets and discards them.
int SinkSocket(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("bind sink");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Sends for `d` with at most kWindow packets not yet counted at the server
// (a packet that never arrives frees its place after 20 ms without
// progress), then returns what `count` grew by per second. The window keeps
// the sender from spending the run on packets that would only be dropped.
constexpr uint64_t kWindow = 256;

template <class Send, class Count>
double Rate(std::chrono::seconds d, Send send, Count count) {
  const uint64_t before = count();
  uint64_t sent = 0, seen = 0;
  const auto t0 = std::chrono::steady_clock::now();
  const auto end = t0 + d;
  auto progress = t0;
  for (auto now = t0; now < end; now = std::chrono::steady_clock::now()) {
    const uint64_t delivered = count() - before;
    if (delivered != seen) {
      seen = delivered;
      progress = now;
    } else if (now - progress > 20ms) {
      sent = delivered;  // the rest was lost
      progress = now;
    }
    if (sent - std::min(sent, delivered) < kWindow) {
      send();
      ++sent;
    } else {
      std::this_thread::yield();
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return double(count() - before) / secs;
}

}  // namespace

int main(int argc, char** argv) {
  const auto secs = std::chrono::seconds(argc > 1 ? std::atoi(argv[1]) : 3);
  const std::string only = argc > 2 ? argv[2] : "";
  auto runs = [&](const char* what) { return only.empty() || only == what; };
  char tmpl[] = "/tmp/quic-carrier-bench-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (dir == nullptr) Die("mkdtemp");
  if (!hy2test::MakeTestCA(dir, "ca") || !hy2test::MakeTestServerCert(dir, "ca")) Die("certificates (openssl)");
  uint16_t sink_port = 0;
  const int sink = SinkSocket(&sink_port);
  const std::string sink_addr = "127.0.0.1:" + std::to_string(sink_port);
  const std::string cert = std::string(dir) + "/server.pem", key = std::string(dir) + "/server.key",
                    ca = std::string(dir) + "/ca.pem";

  // Raw datagrams: a plain server, a client session, no relay framing. The
  // carrier's sessions run on the process runtime, so the reference does too
  // (the same endpoints on the same threads); `threads` other than 0 runs it
  // on a runtime of its own with that many threads instead.
  auto raw_datagrams = [&](unsigned threads) {
    auto server = hy2test::Server::Start({.cert_file = cert, .key_file = key, .password = "pw"});
    if (!server) Die(server.error().Message());
    std::optional<net::Runtime> own;
    if (threads != 0) own.emplace(threads);
    net::Runtime& rt = own ? *own : net::Runtime::Process();
    net::Dialer dialer(rt.Executor());
    auto ctx = core::Background();
    auto fut = asio::co_spawn(rt.Executor(),
                              hysteria2::Dial(ctx, dialer,
                                              {.server = (*server)->Addr(), .server_name = "hy2.test",
                                               .ca_file = ca, .password = "pw"}),
                              asio::use_future);
    auto s = fut.get();
    if (!s) Die(s.error().Message());
    std::vector<std::byte> p(kPacket, std::byte{0x5a});
    double rate = Rate(secs, [&] { (void)(*s)->SendDatagram(p); }, [&] { return (*server)->Counters().datagrams; });
    (*s)->Close();
    return rate;
  };

  // The carrier, to the sink by route ticket; with Salamander (the target)
  // and without (to tell the obfuscation's share from the relay's).
  auto through_carrier = [&](const std::string& obfs) {
    auto server = hy2test::Server::Start({.cert_file = cert, .key_file = key, .password = "pw",
                                          .salamander = obfs, .routes = {{"r1.zaq", sink_addr}}});
    if (!server) Die(server.error().Message());
    auto bind = zantheraclient::NewWGQUICBind({.ProfileID = obfs.empty() ? "hy2-h3-v1" : "hy2-salamander-v1",
                                               .Server = (*server)->Addr(),
                                               .ServerName = "hy2.test",
                                               .CarrierPassword = "pw",
                                               .SalamanderPassword = obfs,
                                               .RouteTicket = "r1.zaq",
                                               .TLSConfig = zantheraclient::WGQUICTLSConfig{.RootCAFile = ca}});
    if (!bind) Die(bind.error().Message());
    auto [ctx, cancel] = core::WithTimeout(core::Background(), 10s);
    if (auto r = (*bind)->Prepare(ctx); !r) Die(r.error().Message());
    cancel();
    std::vector<uint8_t> p(kPacket, 0x5a);
    std::span<const uint8_t> bufs[1] = {p};
    double rate =
        Rate(secs, [&] { (void)(*bind)->Send(bufs, nullptr); }, [&] { return (*server)->Counters().relayed; });
    (void)(*bind)->Close();
    return rate;
  };
  // Rounds in turn, so that a busy machine weighs on both; the median of
  // each counts.
  std::vector<double> raws, raws_own, carriers, plains;
  for (int round = 0; round < kRounds; ++round) {
    raws.push_back(runs("raw") ? raw_datagrams(0) : 0);
    raws_own.push_back(runs("raw2") ? raw_datagrams(2) : 0);
    carriers.push_back(runs("salamander") ? through_carrier("obfs") : 0);
    plains.push_back(runs("plain") ? through_carrier("") : 0);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double raw = median(raws), raw_own = median(raws_own), carrier = median(carriers), plain = median(plains);
  ::close(sink);
  std::system((std::string("rm -rf ") + dir).c_str());

  nlohmann::json out = {
      {"packet_bytes", kPacket},
      {"seconds_per_round", secs.count()},
      {"rounds", kRounds},
      {"raw_quic_datagrams_per_second", raw},
      {"raw_quic_datagrams_two_threads_per_second", raw_own},
      {"carrier_salamander_packets_per_second", carrier},
      {"carrier_plain_packets_per_second", plain},
      {"ratio", raw > 0 ? carrier / raw : 0.0},
  };
  std::printf("%s\n", out.dump(2).c_str());
  return 0;
}
