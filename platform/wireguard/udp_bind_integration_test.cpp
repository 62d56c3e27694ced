// The UDP bind on real routes, between two network namespaces:
//
//   ns A                                     ns B
//   veth0 192.168.243.1/24, fd43::1/64 <---> veth1 192.168.243.2/24, fd43::2/64
//   our bind (in-process)                    a plain UDP socket on port 51850
//
// The bind's sockets are opened from a thread inside A, so they live there;
// the veth's MTU and routes change under them.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <ostream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/clock.h"
#include "platform/wireguard/bind.h"
#include "platform/wireguard/constants.h"
#include "testing/gtest_main/skip.h"
#include "testing/netns/netns.h"

namespace zanthera::platform::wireguard {
namespace {

using namespace std::chrono_literals;
namespace nn = zanthera::netns;

struct BindPathFamily {
  const char* name;
  int family;
  const char* peer;  // the socket in B, as the bind's endpoint text
};
void PrintTo(const BindPathFamily& f, std::ostream* os) { *os << f.name; }

class UdpBindPath : public ::testing::TestWithParam<BindPathFamily> {
 protected:
  void SetUp() override {
    if (!nn::HaveRoot()) ZA_SKIP_MISSING() << "needs root for network namespaces";
    auto a = nn::Namespace::Create();
    ASSERT_TRUE(a) << a.error().Message();
    auto b = nn::Namespace::Create();
    ASSERT_TRUE(b) << b.error().Message();
    a_ = std::move(*a);
    b_ = std::move(*b);
    ASSERT_TRUE(nn::ConnectVeth(*a_, "192.168.243.1/24", *b_, "192.168.243.2/24"));
    ASSERT_TRUE(a_->Run({"ip", "addr", "add", "fd43::1/64", "dev", "veth0", "nodad"}));
    ASSERT_TRUE(b_->Run({"ip", "addr", "add", "fd43::2/64", "dev", "veth1", "nodad"}));

    bind_ = NewUdpBind([this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_ += std::string(line) + "\n";
    });
    nn::RunOnThreadIn(*a_, [&] {
      auto r = bind_->Open(0);
      if (r) opened_ = std::move(*r);
    });
    ASSERT_FALSE(opened_.receivers.empty()) << "the bind did not open in A";
    nn::RunOnThreadIn(*b_, [&] {
      sink_ = ::socket(GetParam().family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_storage sa{};
      socklen_t len;
      if (GetParam().family == AF_INET) {
        auto* s4 = reinterpret_cast<sockaddr_in*>(&sa);
        s4->sin_family = AF_INET;
        s4->sin_port = htons(51850);
        len = sizeof *s4;
      } else {
        auto* s6 = reinterpret_cast<sockaddr_in6*>(&sa);
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(51850);
        len = sizeof *s6;
      }
      if (::bind(sink_, reinterpret_cast<sockaddr*>(&sa), len) < 0) {
        ::close(sink_);
        sink_ = -1;
      }
    });
    ASSERT_GE(sink_, 0);
    const timeval tv{5, 0};
    ::setsockopt(sink_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int room = 8 << 20;  // a whole batch of reassembled datagrams waits here
    ::setsockopt(sink_, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
    auto ep = bind_->ParseEndpoint(GetParam().peer);
    ASSERT_TRUE(ep) << ep.error().Message();
    to_b_ = *ep;
  }

  void TearDown() override {
    if (bind_) (void)bind_->Close();
    if (sink_ >= 0) ::close(sink_);
  }

  void SetMtu(int mtu) {
    ASSERT_TRUE(a_->Run({"ip", "link", "set", "veth0", "mtu", std::to_string(mtu)}));
    ASSERT_TRUE(b_->Run({"ip", "link", "set", "veth1", "mtu", std::to_string(mtu)}));
  }

  // Sends `count` datagrams of `size` bytes in one batch (to B's first
  // address unless `to` says) and says what went wrong, or "" when B
  // received each one whole and in order.
  std::string SendBatch(size_t count, size_t size, EndpointPtr to = nullptr) {
    std::vector<std::vector<uint8_t>> msgs(count, std::vector<uint8_t>(size));
    for (size_t i = 0; i < count; ++i)
      for (size_t j = 0; j < size; ++j) msgs[i][j] = static_cast<uint8_t>(i * 7 + j);
    std::vector<std::span<const uint8_t>> spans(msgs.begin(), msgs.end());
    if (auto r = bind_->Send(spans, to ? to : to_b_); !r) return "send: " + r.error().Message();
    std::vector<uint8_t> buf(65536);
    for (size_t i = 0; i < count; ++i) {
      const ssize_t n = ::recv(sink_, buf.data(), buf.size(), 0);
      if (n < 0) return fmt::format("datagram {} of {} never arrived", i, count);
      if (std::vector<uint8_t>(buf.begin(), buf.begin() + n) != msgs[i]) return fmt::format("datagram {} differs", i);
    }
    return "";
  }

  std::string Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  std::unique_ptr<nn::Namespace> a_, b_;
  std::shared_ptr<Bind> bind_;
  BindOpen opened_;
  EndpointPtr to_b_;
  int sink_ = -1;
  std::mutex log_mu_;
  std::string log_;  // guarded by log_mu_
};

// Segments larger than the path's MTU: the batch is resent one datagram at a
// time and fragmented; the destination then skips the failing attempt for
// that size, keeps segmentation for smaller sizes, and tries again once
// kSegmentationRetry has passed (by then the path has room).
TEST_P(UdpBindPath, SegmentsAboveThePathMtuAreFragmentedAndRemembered) {
  core::FakeClock clock;
  ASSERT_NO_FATAL_FAILURE(SetMtu(1400));
  const BindStats& st = bind_->Stats();

  EXPECT_EQ(SendBatch(8, 1452), "");
  EXPECT_EQ(st.unsegmented_resends.load(), 1u);
  EXPECT_EQ(st.segmentation_off.load(), 1u);
  EXPECT_NE(Log().find("segments of 1452 bytes refused (message too long)"), std::string::npos) << Log();

  EXPECT_EQ(SendBatch(8, 1452), "");
  EXPECT_EQ(st.unsegmented_resends.load(), 1u) << "tried segmentation again at once";
  EXPECT_EQ(st.segmented_messages.load(), 0u);

  EXPECT_EQ(SendBatch(8, 1000), "");
  EXPECT_EQ(st.segmented_messages.load(), 1u) << "smaller segments lost segmentation too";

  // The path stays small: the try after kSegmentationRetry is refused again
  // and resent, and the log says nothing new.
  clock.Advance(kSegmentationRetry + 1s);
  EXPECT_EQ(SendBatch(8, 1452), "");
  EXPECT_EQ(st.unsegmented_resends.load(), 2u) << "segmentation not tried again";
  EXPECT_EQ(st.segmentation_off.load(), 2u);
  const std::string log = Log();
  size_t lines = 0;
  for (size_t at = log.find("UDP segmentation to"); at != std::string::npos;
       at = log.find("UDP segmentation to", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << "a refusal repeated at every retry is logged every time:\n" << log;

  ASSERT_NO_FATAL_FAILURE(SetMtu(1500));
  clock.Advance(kSegmentationRetry + 1s);
  EXPECT_EQ(SendBatch(8, 1452), "");
  EXPECT_EQ(st.segmented_messages.load(), 2u) << "segmentation not tried again";
  EXPECT_EQ(st.unsegmented_resends.load(), 2u);
}

// The route to one of B's addresses has a smaller MTU than the link. A batch
// of several segmented messages to it costs one refusal (the rest of the
// batch keeps to what was learnt), B's other address keeps segmentation,
// and reopening the bind, as the device does when routes change, forgets
// what the old route refused.
TEST_P(UdpBindPath, RefusalIsKeptPerDestinationAndForgottenOnReopen) {
  const bool v4 = GetParam().family == AF_INET;
  const std::string small = v4 ? "192.168.243.2/32" : "fd43::2/128";
  ASSERT_TRUE(b_->Run({"ip", "addr", "add", v4 ? "192.168.243.3/24" : "fd43::3/64", "dev", "veth1", "nodad"}));
  ASSERT_TRUE(a_->Run({"ip", v4 ? "-4" : "-6", "route", "add", small, "dev", "veth0", "mtu", "1400"}));
  auto other = bind_->ParseEndpoint(v4 ? "192.168.243.3:51850" : "[fd43::3]:51850");
  ASSERT_TRUE(other) << other.error().Message();
  const BindStats& st = bind_->Stats();

  // 100 datagrams of 1452 bytes are three segmented messages.
  EXPECT_EQ(SendBatch(100, 1452), "");
  EXPECT_EQ(st.unsegmented_resends.load(), 1u) << "each message of the batch was refused anew";
  EXPECT_EQ(st.segmentation_off.load(), 1u);
  EXPECT_EQ(st.segmented_messages.load(), 0u);

  EXPECT_EQ(SendBatch(8, 1452, *other), "");
  EXPECT_EQ(st.segmented_messages.load(), 1u) << "the other destination lost segmentation too";

  ASSERT_TRUE(a_->Run({"ip", v4 ? "-4" : "-6", "route", "del", small, "dev", "veth0"}));
  ASSERT_TRUE(bind_->Close());
  opened_ = {};
  nn::RunOnThreadIn(*a_, [&] {
    auto r = bind_->Open(0);
    if (r) opened_ = std::move(*r);
  });
  ASSERT_FALSE(opened_.receivers.empty()) << "the bind did not reopen in A";
  EXPECT_EQ(SendBatch(8, 1452), "");
  EXPECT_EQ(st.segmented_messages.load(), 2u) << "what the old route refused was kept across the reopen";
  EXPECT_EQ(st.unsegmented_resends.load(), 1u);
}

// A route that refuses everything for a while (a blackhole gives EINVAL to
// segmented and single datagrams alike) fails the sends, but is no reason
// to stop segmenting: once it is gone, batches go out segmented again.
TEST_P(UdpBindPath, BlackholedDestinationKeepsSegmentation) {
  const BindStats& st = bind_->Stats();
  const std::string peer_ip = GetParam().family == AF_INET ? "192.168.243.2/32" : "fd43::2/128";
  ASSERT_TRUE(a_->Run({"ip", "route", "add", "blackhole", peer_ip}));
  EXPECT_NE(SendBatch(8, 1000), "");
  ASSERT_TRUE(a_->Run({"ip", "route", "del", "blackhole", peer_ip}));

  EXPECT_EQ(SendBatch(8, 1000), "");
  EXPECT_EQ(st.segmented_messages.load(), 1u) << "segmentation stayed off after the blackhole";
  EXPECT_EQ(st.segmentation_off.load(), 0u);
  EXPECT_EQ(st.unsegmented_resends.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Families, UdpBindPath,
                         ::testing::Values(BindPathFamily{"IPv4", AF_INET, "192.168.243.2:51850"},
                                           BindPathFamily{"IPv6", AF_INET6, "[fd43::2]:51850"}),
                         [](const ::testing::TestParamInfo<BindPathFamily>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace zanthera::platform::wireguard
