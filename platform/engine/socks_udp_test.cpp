// The socks inbound's UDP association on loopback, against echo peers:
// bursts of datagrams (which the association reads and sends in batches)
// arrive whole and in order both ways, what the association must drop is
// dropped inside a burst without taking its neighbours along, and the
// association ends when it is quiet for its timeout or its control
// connection closes.
//
//   client ──UDP (SOCKS header)──▶ engine relay port ──UDP──▶ echo A / echo B
//      └────TCP control──────────▶ socks inbound

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/engine/engine.h"

namespace zanthera::engine {
namespace {

using namespace std::chrono_literals;

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

uint16_t PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A UDP socket on 127.0.0.1 with an ephemeral port.
int BoundUDP() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int buf = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  return fd;
}

// One datagram within `wait`, with its sender's port; nullopt when none came.
std::optional<std::pair<std::string, uint16_t>> Receive(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
  std::string buf(65536, '\0');
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return std::pair{buf, ntohs(from.sin_port)};
}

// Sends every datagram back to its sender.
class Echo {
 public:
  Echo() : fd_(BoundUDP()), thread_([this] { Loop(); }) {}
  ~Echo() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t Port() const { return PortOf(fd_); }

 private:
  void Loop() {
    std::string buf(65536, '\0');
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n >= 0) ::sendto(fd_, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A running engine with one socks inbound whose associations end after
// `udp_timeout` of silence.
struct Engine {
  std::unique_ptr<Instance> inst;
  uint16_t port = 0;

  explicit Engine(const std::string& udp_timeout) {
    // A port free a moment ago: the inbound listens on a fixed port.
    int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
    port = PortOf(probe);
    ::close(probe);
    auto o = DecodeOptions(fmt::format(R"({{
  "log": {{"level": "warn"}},
  "inbounds": [{{"type": "socks", "tag": "socks-in", "listen": "127.0.0.1", "listen_port": {}, "udp_timeout": "{}"}}],
  "outbounds": [{{"type": "direct", "tag": "direct"}}],
  "route": {{"final": "direct"}}
}})",
                                       port, udp_timeout),
                           Registry::Default());
    EXPECT_TRUE(o.has_value()) << o.error().Message();
    if (!o) return;
    auto i = Instance::New(std::move(*o), Registry::Default());
    EXPECT_TRUE(i.has_value()) << i.error().Message();
    if (!i) return;
    auto r = (*i)->Start();
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    if (r) inst = std::move(*i);
  }
};

// A UDP association: the control connection and the relay's port. The
// request names `client_port` on 127.0.0.1, or 0.0.0.0:0 when it is 0.
struct Association {
  int control = -1;
  uint16_t relay = 0;

  Association(uint16_t proxy, uint16_t client_port) {
    control = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(proxy);
    if (::connect(control, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    timeval tv{5, 0};
    ::setsockopt(control, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string req("\x05\x01\x00\x05\x03\x00\x01", 7);
    req.append(client_port ? std::string("\x7f\x00\x00\x01", 4) : std::string(4, '\0'));
    req.push_back(static_cast<char>(client_port >> 8));
    req.push_back(static_cast<char>(client_port & 0xff));
    ::send(control, req.data(), req.size(), MSG_NOSIGNAL);
    std::string reply(12, '\0');
    size_t got = 0;
    while (got < reply.size()) {
      ssize_t n = ::recv(control, reply.data() + got, reply.size() - got, 0);
      if (n <= 0) return;
      got += static_cast<size_t>(n);
    }
    if (reply.substr(0, 2) != std::string("\x05\x00", 2) || reply[3] != 0 || reply[5] != 1) return;
    relay = static_cast<uint16_t>((static_cast<uint8_t>(reply[10]) << 8) | static_cast<uint8_t>(reply[11]));
  }
  ~Association() { Close(); }
  void Close() {
    if (control >= 0) ::close(control);
    control = -1;
  }
  // True once the engine ended the control connection, within `wait`.
  bool Ended(std::chrono::milliseconds wait) const {
    pollfd p{control, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
    char c;
    return ::recv(control, &c, 1, MSG_DONTWAIT) == 0;
  }
};

// The SOCKS UDP header for 127.0.0.1:port.
std::string Header(uint16_t port) {
  std::string h("\x00\x00\x00\x01\x7f\x00\x00\x01", 8);
  h.push_back(static_cast<char>(port >> 8));
  h.push_back(static_cast<char>(port & 0xff));
  return h;
}

void SendTo(int fd, uint16_t port, const std::string& data) {
  sockaddr_in a = Loopback(port);
  ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// What the client hears back within `wait` of the last reply, by the echo
// port each reply's header names, in order.
std::map<uint16_t, std::vector<std::string>> Replies(int fd, size_t want, std::chrono::milliseconds wait) {
  std::map<uint16_t, std::vector<std::string>> by_source;
  for (size_t seen = 0; seen < want + 1; ++seen) {
    auto d = Receive(fd, seen < want ? 3000ms : wait);
    if (!d) break;
    const std::string& p = d->first;
    if (p.size() < 10 || p.substr(0, 8) != std::string("\x00\x00\x00\x01\x7f\x00\x00\x01", 8)) {
      by_source[0].push_back(p);  // not a reply the client could take
      continue;
    }
    uint16_t port = static_cast<uint16_t>((static_cast<uint8_t>(p[8]) << 8) | static_cast<uint8_t>(p[9]));
    by_source[port].push_back(p.substr(10));
  }
  return by_source;
}

TEST(SocksUDPAssociation, BurstsGoThroughWholeAndInOrderBothWays) {
  Engine engine("10s");
  ASSERT_TRUE(engine.inst);
  Echo a, b;
  int client = BoundUDP();
  Association assoc(engine.port, 0);
  ASSERT_NE(assoc.relay, 0);
  struct Case {
    const char* name;
    std::vector<size_t> sizes;  // sent back to back, alternately to A and B
  };
  const Case cases[] = {
      {"one", {1200}},
      {"a burst of one size", std::vector<size_t>(32, 1200)},
      {"more than one read takes", std::vector<size_t>(80, 300)},
      {"mixed sizes, an empty one among them", {1, 1472, 0, 700, 1200, 1200, 64, 1400}},
      {"datagrams larger than a link's", {9000, 60000, 30000, 1200}},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<uint16_t, std::vector<std::string>> want;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      uint16_t to = i % 2 ? b.Port() : a.Port();
      std::string payload(c.sizes[i], static_cast<char>('a' + (round + i) % 26));
      if (!payload.empty()) payload[0] = static_cast<char>(i);
      want[to].push_back(payload);
      SendTo(client, assoc.relay, Header(to) + payload);
    }
    ++round;
    EXPECT_EQ(Replies(client, c.sizes.size(), 200ms), want);
  }
  ::close(client);
}

// Each datagram the association must drop sits between good ones in one
// burst: only the good ones reach the echo peer and come back.
TEST(SocksUDPAssociation, WhatItDropsInsideABurstTakesNothingElseAlong) {
  Engine engine("10s");
  ASSERT_TRUE(engine.inst);
  Echo echo;
  const std::string good = Header(echo.Port());
  std::string port_zero = good;
  port_zero[8] = port_zero[9] = '\0';
  std::string fragment = good;
  fragment[2] = '\x01';
  std::string unknown_type = good;
  unknown_type[3] = '\x09';
  struct Case {
    const char* name;
    std::string bad;      // sent from the client unless from_elsewhere
    bool from_elsewhere;  // from another port of the client's address
  };
  const Case cases[] = {
      {"a fragment", fragment + "x", false},
      {"shorter than a header", std::string("\x00\x00", 2), false},
      {"an unknown address type", unknown_type + "x", false},
      {"port zero", port_zero + "x", false},
      {"a good header from another port", good + "x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int client = BoundUDP(), other = BoundUDP();
    Association assoc(engine.port, 0);
    ASSERT_NE(assoc.relay, 0);
    // The first datagram from the client's address fixes its port.
    SendTo(client, assoc.relay, good + "first");
    ASSERT_EQ(Replies(client, 1, 0ms), (std::map<uint16_t, std::vector<std::string>>{{echo.Port(), {"first"}}}));
    std::vector<std::string> want;
    for (int i = 0; i < 6; ++i) {
      std::string payload = fmt::format("good {}", i);
      want.push_back(payload);
      SendTo(client, assoc.relay, good + payload);
      SendTo(c.from_elsewhere ? other : client, assoc.relay, c.bad);
    }
    EXPECT_EQ(Replies(client, want.size(), 300ms), (std::map<uint16_t, std::vector<std::string>>{{echo.Port(), want}}));
    EXPECT_FALSE(Receive(other, 0ms));
    ::close(client);
    ::close(other);
  }

  // A request that names the client's port: a datagram from any other port
  // is dropped, also before the client's first.
  int client = BoundUDP(), other = BoundUDP();
  Association named(engine.port, PortOf(client));
  ASSERT_NE(named.relay, 0);
  SendTo(other, named.relay, good + "elsewhere");
  SendTo(client, named.relay, good + "mine");
  EXPECT_EQ(Replies(client, 1, 300ms), (std::map<uint16_t, std::vector<std::string>>{{echo.Port(), {"mine"}}}));
  EXPECT_FALSE(Receive(other, 0ms));
  ::close(client);
  ::close(other);
}

// Traffic keeps an association open past its timeout; silence for the
// timeout ends it (the engine closes the control connection and the relay
// port); so does the client closing its control connection.
TEST(SocksUDPAssociation, EndsWhenQuietForItsTimeoutOrWhenItsControlCloses) {
  Engine engine("400ms");
  ASSERT_TRUE(engine.inst);
  Echo echo;
  const std::string good = Header(echo.Port());
  // True once the relay port is closed: a connected socket hears the
  // refusal of a datagram sent to it.
  auto relay_closed = [](uint16_t relay) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(relay);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    bool refused = false;
    for (int i = 0; i < 100 && !refused; ++i) {
      ::send(fd, "x", 1, 0);
      std::this_thread::sleep_for(20ms);
      char c;
      refused = ::recv(fd, &c, 1, MSG_DONTWAIT) < 0 && errno == ECONNREFUSED;
    }
    ::close(fd);
    return refused;
  };

  {
    SCOPED_TRACE("quiet for its timeout");
    int client = BoundUDP();
    Association assoc(engine.port, 0);
    ASSERT_NE(assoc.relay, 0);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 8; ++i) {  // 1.2 s of traffic, three timeouts' worth
      std::string payload = fmt::format("tick {}", i);
      SendTo(client, assoc.relay, good + payload);
      ASSERT_EQ(Replies(client, 1, 0ms), (std::map<uint16_t, std::vector<std::string>>{{echo.Port(), {payload}}}));
      std::this_thread::sleep_for(150ms);
    }
    EXPECT_FALSE(assoc.Ended(0ms));
    auto quiet = std::chrono::steady_clock::now();
    EXPECT_GE(quiet - start, 1200ms);
    ASSERT_TRUE(assoc.Ended(5000ms));
    EXPECT_GE(std::chrono::steady_clock::now() - quiet, 400ms - 150ms);
    EXPECT_TRUE(relay_closed(assoc.relay));
    ::close(client);
  }
  {
    SCOPED_TRACE("its control closes");
    int client = BoundUDP();
    Association assoc(engine.port, 0);
    ASSERT_NE(assoc.relay, 0);
    SendTo(client, assoc.relay, good + "before");
    ASSERT_EQ(Replies(client, 1, 0ms), (std::map<uint16_t, std::vector<std::string>>{{echo.Port(), {"before"}}}));
    uint16_t relay = assoc.relay;
    assoc.Close();
    EXPECT_TRUE(relay_closed(relay));
    ::close(client);
  }
}

}  // namespace
}  // namespace zanthera::engine
