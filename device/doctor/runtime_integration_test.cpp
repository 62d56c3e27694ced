// The outbound check against real peers in a namespace of its own:
//
//   OutboundCheck ──► tinyproxy :3128 ──CONNECT──► the IP echo on :80
//                                                  (nginx, or python3's http.server answering no address)
//   OutboundCheck ──► python3 on :3129, which accepts and never answers
//   OutboundCheck ──► python3 on :3130, which answers 200 to CONNECT and then stalls

#include <gtest/gtest.h>

#include "device/doctor/egress_peers_test.h"
#include "device/doctor/runtime.h"
#include "testing/gtest_main/skip.h"

namespace zanthera::clientdoctor {
namespace {

using agent::v1::CHECK_STATUS_OK;
using agent::v1::CHECK_STATUS_WARN;
using testsupport::EgressPeers;

constexpr int kMuteProxyPort = 3129;
constexpr int kStallProxyPort = 3130;

class OutboundCheckReal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns::HaveRoot()) ZA_SKIP_MISSING() << "needs root for network namespaces";
    ASSERT_TRUE(peers_.Setup()) << peers_.error;
  }

  std::optional<Check> Outbound(int port) {
    core::ScopedOverride echo(OutboundEchoHost, [] { return std::string("127.0.0.1"); });
    return rt_.OutboundCheck(state_.Path(), port);
  }

  EgressPeers peers_;
  zanthera::testsupport::TempDir state_;
  Runtime rt_{.Transport = clientcontrol::CommandLineTransport(), .ConnectCommand = "sudo zanthera connect"};
};

TEST_F(OutboundCheckReal, JudgesByTheSideThatFailed) {
  auto ok = Outbound(EgressPeers::kProxyPort);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->name(), "outbound");
  EXPECT_EQ(ok->status(), CHECK_STATUS_OK);
  // The default profile is Smart; the address is masked.
  EXPECT_EQ(ok->detail(), "proxied traffic exits at 127.0.**.1 (smart tier)");

  // The proxy carried the probe out, but the echo answered no address.
  peers_.Stop(EgressPeers::kEcho);
  auto web =
      peers_.ns->Start({"python3", "-m", "http.server", "80", "--bind", "127.0.0.1", "--directory", state_.Path()},
                       state_.Path() + "/web.log");
  ASSERT_TRUE(web.has_value()) << web.error().Message();
  ASSERT_TRUE(zanthera::testsupport::WaitFor([] { return testsupport::CanDial(80); }));
  auto label = Outbound(EgressPeers::kProxyPort);
  ASSERT_TRUE(label.has_value());
  EXPECT_EQ(label->status(), CHECK_STATUS_OK);
  EXPECT_TRUE(
      label->detail().starts_with("proxied traffic is healthy; its public IP label is unavailable: echo "
                                  "answered "))
      << label->detail();
  EXPECT_EQ(label->hint(), "");

  // With nothing behind it the proxy refuses the CONNECT: not healthy.
  (*web)->Stop();
  auto refused = Outbound(EgressPeers::kProxyPort);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status(), CHECK_STATUS_WARN);
  EXPECT_TRUE(
      refused->detail().starts_with("the local proxy did not carry the probe out: proxy answered "
                                    "\"HTTP/1.1 500 "))
      << refused->detail();
  EXPECT_EQ(refused->hint(), "");

  // A proxy that takes every connection and never answers.
  auto mute = peers_.ns->Start({"python3", "-c",
                                fmt::format("import socket\ns = socket.socket()\n"
                                            "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                                            "s.bind(('127.0.0.1', {}))\ns.listen()\nheld = []\n"
                                            "while True:\n    held.append(s.accept())\n",
                                            kMuteProxyPort)},
                               state_.Path() + "/mute.log");
  ASSERT_TRUE(mute.has_value()) << mute.error().Message();
  ASSERT_TRUE(zanthera::testsupport::WaitFor([] { return testsupport::CanDial(kMuteProxyPort); }));
  auto silent = Outbound(kMuteProxyPort);
  ASSERT_TRUE(silent.has_value());
  EXPECT_EQ(silent->status(), CHECK_STATUS_WARN);
  EXPECT_TRUE(silent->detail().starts_with("the local proxy did not carry the probe out: no answer from proxy: "))
      << silent->detail();

  // Nothing listening: no check.
  (*mute)->Stop();
  EXPECT_FALSE(Outbound(kMuteProxyPort).has_value());

  // A proxy that accepts the CONNECT and then carries nothing: as much a
  // failure of the proxy path as a refusal.
  auto stall = peers_.ns->Start({"python3", "-c",
                                 fmt::format("import socket\ns = socket.socket()\n"
                                             "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                                             "s.bind(('127.0.0.1', {}))\ns.listen()\nheld = []\n"
                                             "while True:\n    c, _ = s.accept()\n    c.recv(4096)\n"
                                             "    c.sendall(b'HTTP/1.1 200 Connection established\\r\\n\\r\\n')\n"
                                             "    held.append(c)\n",
                                             kStallProxyPort)},
                                state_.Path() + "/stall.log");
  ASSERT_TRUE(stall.has_value()) << stall.error().Message();
  ASSERT_TRUE(zanthera::testsupport::WaitFor([] { return testsupport::CanDial(kStallProxyPort); }));
  auto carried_nothing = Outbound(kStallProxyPort);
  ASSERT_TRUE(carried_nothing.has_value());
  EXPECT_EQ(carried_nothing->status(), CHECK_STATUS_WARN) << carried_nothing->detail();
  EXPECT_TRUE(
      carried_nothing->detail().starts_with("the local proxy did not carry the probe out: no answer from 127.0.0.1: "))
      << carried_nothing->detail();
}

}  // namespace
}  // namespace zanthera::clientdoctor
