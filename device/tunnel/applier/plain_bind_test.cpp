#include "device/tunnel/applier/plain_bind.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/process.h"
#include "core/unique_fd.h"

namespace zanthera::zantheraclient {
namespace {

using namespace std::chrono_literals;
namespace wg = platform::wireguard;

std::vector<uint8_t> Probe(size_t size) {
  std::vector<uint8_t> d(kUDPProbeMagic.begin(), kUDPProbeMagic.end());
  d.push_back(kUDPProbeVersion);
  while (d.size() < size) d.push_back(static_cast<uint8_t>(d.size()));
  d.resize(size);
  return d;
}

// A client socket of one family on loopback, sending to the bind's port.
class Client {
 public:
  Client(int family, uint16_t port) : family_(family) {
    fd_.fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (family == AF_INET) {
      auto* s = reinterpret_cast<sockaddr_in*>(&to_);
      s->sin_family = AF_INET;
      s->sin_port = htons(port);
      s->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len_ = sizeof(sockaddr_in);
    } else {
      auto* s = reinterpret_cast<sockaddr_in6*>(&to_);
      s->sin6_family = AF_INET6;
      s->sin6_port = htons(port);
      s->sin6_addr = in6addr_loopback;
      len_ = sizeof(sockaddr_in6);
    }
  }
  void Send(const std::vector<uint8_t>& d) {
    ASSERT_EQ(::sendto(fd_.fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to_), len_),
              static_cast<ssize_t>(d.size()));
  }
  // Every datagram waiting now (loopback delivers before sendto returns).
  std::vector<std::vector<uint8_t>> Drain(std::chrono::milliseconds wait = 0ms) {
    std::vector<std::vector<uint8_t>> got;
    for (;;) {
      pollfd p{fd_.fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return got;
      std::vector<uint8_t> buf(2048);
      ssize_t n = ::recv(fd_.fd, buf.data(), buf.size(), 0);
      if (n < 0) return got;
      buf.resize(static_cast<size_t>(n));
      got.push_back(std::move(buf));
      wait = 0ms;
    }
  }
  int family() const { return family_; }

 private:
  int family_;
  core::UniqueFd fd_;
  sockaddr_storage to_{};
  socklen_t len_ = 0;
};

class PlainBindTest : public ::testing::Test {
 protected:
  void Open(bool echo) {
    bind_ = NewPlainBind(echo, [this] { return now_; });
    auto opened = bind_->Open(0);
    ASSERT_TRUE(opened) << opened.error().Message();
    opened_ = *opened;
    ASSERT_EQ(opened_.receivers.size(), 2u) << "one receive function per family";
  }
  void TearDown() override {
    if (bind_) (void)bind_->Close();
  }
  // What the device would get next from the receiver of `family`.
  std::vector<uint8_t> Receive(int family) {
    std::vector<uint8_t> buf(2048);
    std::span<uint8_t> one(buf);
    size_t size = 0;
    wg::EndpointPtr ep;
    auto n = opened_.receivers[family == AF_INET ? 0 : 1](std::span(&one, 1), std::span(&size, 1), std::span(&ep, 1));
    EXPECT_TRUE(n) << n.error().Message();
    if (!n || *n != 1) return {};
    EXPECT_TRUE(ep);
    buf.resize(size);
    return buf;
  }

  core::MonoTime now_ = core::MonoTime{} + 1000s;
  std::shared_ptr<plainBind> bind_;
  wg::BindOpen opened_;
};

TEST_F(PlainBindTest, EchoesProbesOfBothFamiliesAndPassesEverythingElse) {
  Open(true);
  const std::vector<uint8_t> marker(32, 0xAB);
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    Client c(family, opened_.port);
    c.Send(Probe(15));
    c.Send(marker);
    EXPECT_EQ(Receive(family), marker) << "the probe never reaches the device";
    auto echoes = c.Drain();
    ASSERT_EQ(echoes.size(), 1u);
    EXPECT_EQ(echoes[0], Probe(15)) << "the probe comes back whole";

    // One byte short of a probe: a WireGuard packet like any other.
    c.Send(Probe(14));
    EXPECT_EQ(Receive(family), Probe(14));
    EXPECT_TRUE(c.Drain().empty());
  }
}

TEST_F(PlainBindTest, AnswersFourProbesASecondPerSource) {
  Open(true);
  Client c(AF_INET, opened_.port);
  const std::vector<uint8_t> marker(20, 0x01);
  for (int i = 0; i < 5; ++i) c.Send(Probe(64));
  c.Send(marker);
  EXPECT_EQ(Receive(AF_INET), marker);
  EXPECT_EQ(c.Drain().size(), 4u) << "the fifth probe within the second goes unanswered";

  now_ += 1s;
  c.Send(Probe(64));
  c.Send(marker);
  EXPECT_EQ(Receive(AF_INET), marker);
  EXPECT_EQ(c.Drain().size(), 1u) << "a new second, a new allowance";
}

TEST_F(PlainBindTest, WithoutEchoProbesGoToTheDevice) {
  Open(false);
  Client c(AF_INET, opened_.port);
  c.Send(Probe(15));
  EXPECT_EQ(Receive(AF_INET), Probe(15));
  EXPECT_TRUE(c.Drain().empty());
}

TEST_F(PlainBindTest, SendsToParsedEndpointsOnly) {
  Open(false);
  Client c(AF_INET, opened_.port);
  c.Send(std::vector<uint8_t>(10, 7));
  // The sender's endpoint as the device got it.
  std::vector<uint8_t> buf(64);
  std::span<uint8_t> one(buf);
  size_t size = 0;
  wg::EndpointPtr from;
  ASSERT_TRUE(opened_.receivers[0](std::span(&one, 1), std::span(&size, 1), std::span(&from, 1)));
  const std::vector<uint8_t> reply = {1, 2, 3};
  const std::span<const uint8_t> r(reply);
  ASSERT_TRUE(bind_->Send(std::span(&r, 1), from));
  auto got = c.Drain(1000ms);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], reply);

  class Foreign : public wg::Endpoint {
    void ClearSrc() override {}
    std::string SrcToString() const override { return ""; }
    core::IPAddr SrcIP() const override { return {}; }
    core::IPAddr DstIP() const override { return {}; }
    std::string DstToString() const override { return "x"; }
    std::vector<uint8_t> DstToBytes() const override { return {}; }
  };
  auto foreign = bind_->Send(std::span(&r, 1), std::make_shared<Foreign>());
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().Is(core::NetClosed()));

  ASSERT_TRUE(bind_->Close());
  ASSERT_TRUE(bind_->Close()) << "closing a closed bind is no error";
  auto closed = bind_->Send(std::span(&r, 1), from);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(core::NetClosed()));
  EXPECT_TRUE(bind_->SetMark(0x5A410001));
}

// The mark reaches both sockets where the kernel allows it, and a refusal is
// an error rather than packets leaving unmarked.
TEST_F(PlainBindTest, MarksBothSocketsOrSaysWhyNot) {
  ASSERT_NO_FATAL_FAILURE(Open(false));
  auto marked = bind_->SetMark(0x5A410001);
  if (::geteuid() != 0) {
    ASSERT_FALSE(marked) << "without privilege the kernel refuses SO_MARK";
    EXPECT_NE(marked.error().Message().find("SO_MARK"), std::string::npos) << marked.error().Message();
    return;
  }
  ASSERT_TRUE(marked) << marked.error().Message();
  auto listing = core::RunCombinedOutput(
      core::Background(), core::Command{.argv = {"ss", "-ulne", fmt::format("sport = :{}", opened_.port)}});
  ASSERT_TRUE(listing) << listing.error().Message();
  size_t marks = 0;
  for (size_t at = 0; (at = listing->find("fwmark:0x5a410001", at)) != std::string::npos; ++at) ++marks;
  EXPECT_EQ(marks, 2u) << *listing;
}

TEST(PlainBindEndpoint, ParsesLiteralAddressesOnly) {
  struct Case {
    std::string text;
    bool ok;
    std::string dst;             // DstToString
    std::vector<uint8_t> bytes;  // DstToBytes
  };
  const std::vector<Case> cases = {
      {"192.0.2.1:51820", true, "192.0.2.1:51820", {192, 0, 2, 1, 0x6c, 0xca}},
      {"[::ffff:192.0.2.1]:51820", true, "192.0.2.1:51820", {192, 0, 2, 1, 0x6c, 0xca}},
      {"[2001:db8::1]:7", true, "[2001:db8::1]:7", {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 7, 0}},
      {"gw.example:51820", false, "", {}},
      {"tls://bm9kZS1i/ZXAx/10.99.0.2:51820", false, "", {}},
      {"192.0.2.1", false, "", {}},
      {"192.0.2.1:70000", false, "", {}},
  };
  auto bind = NewPlainBind(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ep = bind->ParseEndpoint(c.text);
    ASSERT_EQ(ep.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ((*ep)->DstToString(), c.dst);
    EXPECT_EQ((*ep)->DstToBytes(), c.bytes);
    EXPECT_EQ((*ep)->SrcToString(), "");
    EXPECT_FALSE((*ep)->SrcIP().IsValid());
  }
  EXPECT_TRUE(bind->ParseEndpoint("[::ffff:192.0.2.1]:51820").value()->DstIP().Is4());
  EXPECT_EQ(bind->BatchSize(), 1u);
}

}  // namespace
}  // namespace zanthera::zantheraclient
