// stream_bind_bench: frames per second through the stream bind on loopback,
// against raw TCP writes of the same size (iperf3 -l 1422) in the same run.
//
//   stream_bind_bench [SECONDS [ONLY]]     (default 5)
//
// ONLY ("send", "receive", "iperf" or "rtt") runs that measure alone, for a
// profiler.
//
// Send: one thread calls Send with 1422-byte packets, a plain socket on the
// far end drains them. Receive: a plain socket writes frames as fast as it
// can, the bind's receive function reads them. iperf3: one client stream
// with 1422-byte writes to a server on 127.0.0.1. Each figure is frames (or
// writes) per second; the ratios are ours over iperf3's. Round trip: one
// packet at a time through the bind to a plain echo and back, against the
// same exchange over a plain socket (the median of each, in microseconds),
// in three rounds that take turns, so that a busy machine weighs on both;
// the ratio's min/median/max over the rounds.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/process.h"
#include "device/tunnel/carriers/carrier_test_util.h"
#include "device/tunnel/carriers/stream_bind.h"

using namespace std::chrono_literals;
namespace zc = zanthera::zantheraclient;
namespace core = zanthera::core;
namespace net = zanthera::net;

namespace {

constexpr size_t kPacket = 1422;

using zc::testutil::Listener;

zc::WGStreamDialer DialerTo(std::string addr) {
  return [addr](core::Context ctx) -> zc::asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> {
    net::Dialer d(zc::CarrierRuntime().Executor());  // as the carriers dial
    co_return co_await d.DialContext(ctx, "tcp", addr);
  };
}

double SendRate(std::chrono::seconds secs) {
  Listener l;
  zc::WGStreamBind bind(l.Addr(), DialerTo(l.Addr()));
  if (!bind.Prepare(core::Background())) return 0;
  int peer = l.Accept();
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    std::vector<char> buf(1 << 20);
    while (::read(peer, buf.data(), buf.size()) > 0) {
    }
  });
  std::vector<uint8_t> packet(kPacket, 0x5a);
  std::span<const uint8_t> p(packet);
  std::span<const std::span<const uint8_t>> bufs(&p, 1);
  uint64_t frames = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + secs;
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 256; ++i)
      if (bind.Send(bufs, nullptr)) ++frames;
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  (void)bind.Close();
  ::shutdown(peer, SHUT_RDWR);
  drain.join();
  ::close(peer);
  return double(frames) / elapsed;
}

double ReceiveRate(std::chrono::seconds secs) {
  Listener l;
  zc::WGStreamBind bind(l.Addr(), DialerTo(l.Addr()));
  auto opened = bind.Open(0);
  if (!opened) return 0;
  auto recv = opened->receivers[0];
  std::atomic<bool> stop{false};
  std::thread source([&] {
    int peer = l.Accept();
    std::string chunk;
    for (int i = 0; i < 64; ++i) {
      chunk.push_back(char(kPacket >> 8));
      chunk.push_back(char(kPacket & 0xff));
      chunk.append(kPacket, 'r');
    }
    while (!stop.load())
      if (::send(peer, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
    ::close(peer);
  });
  std::vector<uint8_t> buf(4096);
  std::span<uint8_t> b(buf);
  size_t size = 0;
  zanthera::platform::wireguard::EndpointPtr ep;
  uint64_t frames = 0;
  // The first frame starts the clock (the dial is not measured).
  if (!recv(std::span(&b, 1), std::span(&size, 1), std::span(&ep, 1))) return 0;
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + secs;
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 256; ++i)
      if (recv(std::span(&b, 1), std::span(&size, 1), std::span(&ep, 1))) ++frames;
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  stop = true;
  (void)bind.Close();
  source.join();
  return double(frames) / elapsed;
}

// Echoes whatever the peer writes, as it comes, until the peer closes.
void Echo(int fd) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) return;
    if (::send(fd, buf.data(), size_t(n), MSG_NOSIGNAL) != n) return;
  }
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The median round trip, in microseconds, of one packet sent through the
// bind to a plain echo and received back through its receive function: the
// hops the bind adds to every exchange.
double BindRoundTrip(std::chrono::seconds secs) {
  Listener l;
  zc::WGStreamBind bind(l.Addr(), DialerTo(l.Addr()));
  auto opened = bind.Open(0);
  if (!opened || !bind.Prepare(core::Background())) return 0;
  auto recv = opened->receivers[0];
  int peer = l.Accept();
  std::thread echo([peer] { Echo(peer); });
  std::vector<uint8_t> packet(kPacket, 0x5a);
  std::span<const uint8_t> p(packet);
  std::span<const std::span<const uint8_t>> bufs(&p, 1);
  std::vector<uint8_t> buf(4096);
  std::span<uint8_t> b(buf);
  size_t size = 0;
  zanthera::platform::wireguard::EndpointPtr ep;
  std::vector<double> rtts;
  const auto end = std::chrono::steady_clock::now() + secs;
  while (std::chrono::steady_clock::now() < end) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!bind.Send(bufs, nullptr) || !recv(std::span(&b, 1), std::span(&size, 1), std::span(&ep, 1))) break;
    rtts.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  (void)bind.Close();
  ::shutdown(peer, SHUT_RDWR);
  echo.join();
  ::close(peer);
  return Median(std::move(rtts));
}

// The same exchange over a plain blocking TCP socket (no delay set, as the
// bind's streams have it): the floor of what the loopback costs.
double RawRoundTrip(std::chrono::seconds secs) {
  Listener l;
  int c = zc::testutil::ConnectTCP(l.Addr());
  int peer = l.Accept();
  if (c < 0 || peer < 0) return 0;
  int one = 1;
  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::thread echo([peer] { Echo(peer); });
  std::string frame = zc::testutil::Frame(std::string(kPacket, 'r'));
  std::vector<double> rtts;
  const auto end = std::chrono::steady_clock::now() + secs;
  while (std::chrono::steady_clock::now() < end) {
    const auto t0 = std::chrono::steady_clock::now();
    zc::testutil::WriteAll(c, frame);
    if (zc::testutil::ReadN(c, frame.size()).size() != frame.size()) break;
    rtts.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  ::shutdown(c, SHUT_RDWR);
  echo.join();
  ::close(c);
  ::close(peer);
  return Median(std::move(rtts));
}

double IperfWriteRate(std::chrono::seconds secs) {
  if (core::LookPath("iperf3").empty()) return 0;
  core::Command server{.argv = {"iperf3", "-s", "-1", "-B", "127.0.0.1", "-p", "5299"}};
  std::thread srv([&] {
    auto [ctx, cancel] = core::WithTimeout(core::Background(), secs + 30s);
    (void)core::RunCombinedOutput(ctx, server);
    cancel();
  });
  std::this_thread::sleep_for(500ms);
  auto [ctx, cancel] = core::WithTimeout(core::Background(), secs + 20s);
  auto out = core::RunCombinedOutput(
      ctx, core::Command{.argv = {"iperf3", "-c", "127.0.0.1", "-p", "5299", "-l", std::to_string(kPacket), "-t",
                                  std::to_string(secs.count()), "-J"}});
  cancel();
  srv.join();
  if (!out) return 0;
  auto j = nlohmann::json::parse(*out, nullptr, false);
  if (j.is_discarded()) return 0;
  const double bytes = j["end"]["sum_sent"]["bytes"].get<double>();
  const double seconds = j["end"]["sum_sent"]["seconds"].get<double>();
  return bytes / double(kPacket) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds secs(argc > 1 ? std::stoi(argv[1]) : 5);
  const std::string only = argc > 2 ? argv[2] : "";
  auto runs = [&](const char* what) { return only.empty() || only == what; };
  const double send = runs("send") ? SendRate(secs) : 0;
  const double receive = runs("receive") ? ReceiveRate(secs) : 0;
  const double raw = runs("iperf") ? IperfWriteRate(secs) : 0;
  std::vector<double> rtts, raw_rtts, rtt_ratios;
  for (int round = 0; runs("rtt") && round < 3; ++round) {
    rtts.push_back(BindRoundTrip(secs));
    raw_rtts.push_back(RawRoundTrip(secs));
    if (raw_rtts.back() > 0) rtt_ratios.push_back(rtts.back() / raw_rtts.back());
  }
  std::printf("stream bind send:    %.0f frames/s (%.2f Gbit/s of packets)\n", send, send * kPacket * 8 / 1e9);
  std::printf("stream bind receive: %.0f frames/s (%.2f Gbit/s of packets)\n", receive, receive * kPacket * 8 / 1e9);
  std::printf("iperf3 -l %zu:     %.0f writes/s (%.2f Gbit/s)\n", kPacket, raw, raw * kPacket * 8 / 1e9);
  if (raw > 0) std::printf("ratio send %.0f %%, receive %.0f %%\n", 100 * send / raw, 100 * receive / raw);
  for (size_t i = 0; i < rtts.size(); ++i) {
    std::printf("round trip of one packet to an echo, round %zu: stream bind %.1f us, plain TCP socket %.1f us\n",
                i + 1, rtts[i], raw_rtts[i]);
  }
  if (!rtt_ratios.empty()) {
    std::sort(rtt_ratios.begin(), rtt_ratios.end());
    std::printf("round trip ratio, stream bind over plain TCP: min %.2f, median %.2f, max %.2f\n", rtt_ratios.front(),
                rtt_ratios[rtt_ratios.size() / 2], rtt_ratios.back());
  }
  return 0;
}
