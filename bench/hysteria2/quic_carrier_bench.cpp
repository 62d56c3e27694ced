// 1,280-byte WireGuard packets per second through the QUIC carrier with
// Salamander (WGQUICBind -> our Hysteria2 server, counted as the server
// hands them to the route's backend), against an independent QUIC stack in
// the same run: an HTTP/3 download from Debian's gtlsserver with its
// gtlsclient (ngtcp2's example programs, packages ngtcp2-server and
// ngtcp2-client) on loopback, compared in payload bits per second. Raw QUIC
// datagrams of the same size between our own ngtcp2 endpoints (without
// Hysteria2 framing or Salamander, counted as the server receives them)
// are measured too, to tell the stack's share from the carrier's.
//
//   quic_carrier_bench [SECONDS [ONLY]]  prints one JSON object (min, median
//                                        and max of 3 rounds)
//
// ONLY ("raw", "salamander", "plain" or "gtls") runs that measure
// alone, for a profiler; the ratios are then not computed.
//
// The sender pushes as fast as it can; QUIC's congestion control decides
// what gets through, so the figures are delivered packets per second.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "core/process.h"
#include "device/tunnel/carriers/quic_carrier.h"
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
// progress), then returns what `count` grew by per second, and how often
// the window was freed so: each is 20 ms the sender stood still, which
// weighs on the rate. The window keeps
// the sender from spending the run on packets that would only be dropped.
// A sender at the window's edge sleeps 50 us, as a device waits on its TUN,
// instead of spinning: spinning took a core from the threads it measures
// (the window holds milliseconds of packets, so the pipe stays full).
constexpr uint64_t kWindow = 256;

struct Measured {
  double per_second = 0;
  uint64_t stalls = 0;  // windows freed after 20 ms without progress
};

template <class Send, class Count>
Measured Rate(std::chrono::seconds d, Send send, Count count) {
  Measured m;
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
      ++m.stalls;
    }
    if (sent - std::min(sent, delivered) < kWindow) {
      send();
      ++sent;
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  m.per_second = double(count() - before) / secs;
  return m;
}

// Payload bits per second of one HTTP/3 download of `bytes` from
// gtlsserver to gtlsclient, from the client's start to its exit (its
// handshake included, which is a few milliseconds of a second-long run).
double GtlsDownloadRate(const std::string& dir, uint64_t bytes) {
  const std::string htdocs = dir + "/htdocs", dl = dir + "/dl";
  ::mkdir(htdocs.c_str(), 0700);
  ::mkdir(dl.c_str(), 0700);
  {
    std::ofstream blob(htdocs + "/blob", std::ios::binary | std::ios::trunc);
    const std::string chunk(1 << 20, 'z');
    for (uint64_t left = bytes; left > 0; left -= std::min<uint64_t>(left, chunk.size()))
      blob.write(chunk.data(), static_cast<std::streamsize>(std::min<uint64_t>(left, chunk.size())));
  }
  uint16_t port = 0;
  ::close(SinkSocket(&port));
  auto server = core::SpawnProcess({.path = "/usr/sbin/gtlsserver",
                                    .argv = {"gtlsserver", "--quiet", "--htdocs=" + htdocs, "127.0.0.1",
                                             std::to_string(port), dir + "/server.key", dir + "/server.pem"}});
  if (!server) Die(server.error().Message());
  char local[16];
  std::snprintf(local, sizeof local, ":%04X ", port);
  bool bound = false;
  for (int i = 0; i < 250 && !bound; ++i) {
    std::ifstream udp("/proc/net/udp");
    const std::string table((std::istreambuf_iterator<char>(udp)), std::istreambuf_iterator<char>());
    bound = table.find(std::string("0100007F") + local) != std::string::npos;
    if (!bound) std::this_thread::sleep_for(20ms);
  }
  if (!bound) Die("gtlsserver did not bind");
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/blob";
  auto [ctx, cancel] = core::WithTimeout(core::Background(), 120s);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = core::RunCombinedOutput(ctx, {.argv = {"gtlsclient", "--quiet", "--exit-on-all-streams-close",
                                                  "--download=" + dl, "127.0.0.1", std::to_string(port), url}});
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  cancel();
  ::kill(*server, SIGTERM);
  ::waitpid(*server, nullptr, 0);
  struct stat st {};
  if (!r || ::stat((dl + "/blob").c_str(), &st) != 0 || uint64_t(st.st_size) != bytes)
    Die("gtlsclient did not download the whole file" + (r ? std::string() : ": " + r.error().Message()));
  ::unlink((dl + "/blob").c_str());
  return double(bytes) * 8 / secs;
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
  // session runs on one thread of its own, as the carrier's do; the dialer
  // makes its socket on the process runtime, as theirs.
  auto raw_datagrams = [&]() {
    auto server = hy2test::Server::Start({.cert_file = cert, .key_file = key, .password = "pw"});
    if (!server) Die(server.error().Message());
    static net::Runtime& rt = net::Runtime::Lasting(1);
    net::Dialer dialer(net::Runtime::Process().Executor());
    auto ctx = core::Background();
    auto fut = asio::co_spawn(
        rt.Executor(),
        hysteria2::Dial(ctx, dialer,
                        {.server = (*server)->Addr(), .server_name = "hy2.test", .ca_file = ca, .password = "pw"}),
        asio::use_future);
    auto s = fut.get();
    if (!s) Die(s.error().Message());
    std::vector<std::byte> p(kPacket, std::byte{0x5a});
    const Measured rate = Rate(
        secs, [&] { (void)(*s)->SendDatagram(p); }, [&] { return (*server)->Counters().datagrams; });
    (*s)->Close();
    return rate;
  };

  // The carrier, to the sink by route ticket; with Salamander (the target)
  // and without (to tell the obfuscation's share from the relay's).
  auto through_carrier = [&](const std::string& obfs) {
    auto server = hy2test::Server::Start(
        {.cert_file = cert, .key_file = key, .password = "pw", .salamander = obfs, .routes = {{"r1.zaq", sink_addr}}});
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
    const Measured rate = Rate(
        secs, [&] { (void)(*bind)->Send(bufs, nullptr); }, [&] { return (*server)->Counters().relayed; });
    (void)(*bind)->Close();
    return rate;
  };
  // Rounds in turn, so that a busy machine weighs on both; the median of
  // each counts.
  // The download is sized to take about as long as the other measures on
  // an unloaded machine (ngtcp2's examples move some 400 Mbit/s here).
  const uint64_t download = uint64_t(secs.count()) * (48u << 20);
  std::vector<double> gtls, raws, carriers, plains;
  std::vector<uint64_t> carrier_stalls, plain_stalls;
  for (int round = 0; round < kRounds; ++round) {
    gtls.push_back(runs("gtls") ? GtlsDownloadRate(dir, download) : 0);
    raws.push_back(runs("raw") ? raw_datagrams().per_second : 0);
    const Measured carrier = runs("salamander") ? through_carrier("obfs") : Measured{};
    carriers.push_back(carrier.per_second);
    carrier_stalls.push_back(carrier.stalls);
    const Measured plain = runs("plain") ? through_carrier("") : Measured{};
    plains.push_back(plain.per_second);
    plain_stalls.push_back(plain.stalls);
  }
  auto sorted = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  auto spread = [&](const std::vector<double>& v, double scale) {
    auto s = sorted(v);
    return nlohmann::json{{"min", s.front() * scale}, {"median", s[s.size() / 2] * scale}, {"max", s.back() * scale}};
  };
  // Per round, against the download of the same round.
  auto ratios = [&](const std::vector<double>& pps) {
    std::vector<double> r;
    for (size_t i = 0; i < pps.size(); ++i) r.push_back(gtls[i] > 0 ? pps[i] * kPacket * 8 / gtls[i] : 0);
    return spread(r, 1);
  };
  ::close(sink);
  std::system((std::string("rm -rf ") + dir).c_str());

  const double mbit = kPacket * 8 / 1e6;
  nlohmann::json out = {
      {"packet_bytes", kPacket},
      {"seconds_per_round", secs.count()},
      {"rounds", kRounds},
      {"baseline", "gtlsclient <- gtlsserver HTTP/3 download (ngtcp2 examples), payload Mbit/s"},
      {"gtls_http3_download_mbit_per_second", spread(gtls, 1e-6)},
      {"raw_quic_datagrams_mbit_per_second", spread(raws, mbit)},
      {"carrier_salamander_mbit_per_second", spread(carriers, mbit)},
      {"carrier_plain_mbit_per_second", spread(plains, mbit)},
      {"carrier_salamander_window_stalls_per_round", carrier_stalls},
      {"carrier_plain_window_stalls_per_round", plain_stalls},
      {"ratio_carrier_salamander_to_gtls", ratios(carriers)},
      {"ratio_raw_datagrams_to_gtls", ratios(raws)},
  };
  std::printf("%s\n", out.dump(2).c_str());
  return 0;
}
