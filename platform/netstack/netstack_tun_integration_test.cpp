// The stack against the Linux stack: its packets go through a TUN device
// that the test moves into a network namespace of its own, where socat,
// curl and ping are the peers.

#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/format.h"
#include "core/os_error.h"
#include "core/process.h"
#include "platform/netstack/netstack.h"
#include "platform/netstack/stack_fixture_test.h"
#include "platform/wireguard/tun.h"
#include "testing/gtest_main/skip.h"
#include "testing/netns/netns.h"
#include "testing/support/temp_dir.h"

namespace zanthera::netstack {
namespace {

using namespace std::chrono_literals;
using namespace testsupport;
namespace wg = platform::wireguard;

// The interface name ties the steps together: the device is created under it, the ip commands
// refer to it, and the sysfs path of the packet counter contains it.
constexpr char kTun[] = "zanst0";

// Moves packets between the TUN device and the stack until stopped.
class TunPump {
 public:
  // Both threads start here, after ctx_ is set, because the outbound thread reads it at once. The
  // stack is held by reference and must outlive the pump; the device is shared with the fixture.
  TunPump(Stack& stack, std::shared_ptr<wg::Tun> tun) : stack_(stack), tun_(std::move(tun)) {
    auto [ctx, cancel] = core::WithCancel(core::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    out_ = std::thread([this] {
      std::vector<uint8_t> buf(65536);
      for (;;) {
        auto n = stack_.ReadPacket(ctx_, buf);
        if (!n) return;
        // The device writes batches of packets, so the single packet is wrapped in a span of
        // length one. A failed write loses that packet but does not end the loop.
        const std::span<const uint8_t> pkt(buf.data(), *n);
        (void)tun_->Write(std::span(&pkt, 1), 0);
      }
    });
    in_ = std::thread([this] {
      std::vector<uint8_t> buf(65536);
      std::span<uint8_t> one(buf);
      size_t size = 0;
      for (;;) {
        // Read fills a batch of at most one packet and puts its length in size. A read that
        // returns zero packets is skipped, since size would then be stale.
        auto n = tun_->Read(std::span(&one, 1), std::span(&size, 1), 0);
        if (!n) return;
        if (*n == 1) stack_.InjectPacket(std::span(buf.data(), size));
      }
    });
  }
  // Each thread blocks in a different call: cancelling ends ReadPacket, closing the device ends
  // Read. Both must happen before the joins, or a join could wait forever. The device is closed
  // for the fixture as well, although it still holds a pointer to it.
  ~TunPump() {
    cancel_();
    (void)tun_->Close();
    out_.join();
    in_.join();
  }

 private:
  Stack& stack_;
  std::shared_ptr<wg::Tun> tun_;
  core::Context ctx_;
  std::function<void()> cancel_;
  std::thread out_, in_;
};

class LinuxPeerTest : public ::testing::Test {
 public:
  // Addresses and the up state are set only after the move, because Linux drops an interface's
  // addresses and takes it down when it changes namespace.
  void SetUp() override {
    if (!netns::HaveRoot()) ZA_SKIP_MISSING() << "needs root for a TUN device in a network namespace";
    auto n = netns::Namespace::Create();
    ASSERT_TRUE(n) << n.error().Message();
    ns = std::move(*n);
    auto t = wg::CreateLinuxTun(kTun, 1420);
    ASSERT_TRUE(t) << t.error().Message();
    tun = *t;
    // The device keeps working through our descriptor after the move.
    auto [ctx, cancel] = core::WithTimeout(core::Background(), 10s);
    auto moved = core::RunCommand(ctx, core::Command{.argv = {"ip", "link", "set", kTun, "netns", ns->Name()}});
    cancel();
    ASSERT_TRUE(moved) << moved.error().Message();
    // With nodad the IPv6 address is usable at once; otherwise it stays tentative during duplicate
    // address detection and socat could not bind to it yet.
    for (const auto& argv :
         std::vector<std::vector<std::string>>{{"ip", "addr", "add", "10.77.0.1/24", "dev", kTun},
                                               {"ip", "-6", "addr", "add", "fd77::1/64", "dev", kTun, "nodad"},
                                               {"ip", "link", "set", kTun, "up"}}) {
      auto r = ns->Run(argv);
      ASSERT_TRUE(r) << r.error().Message();
    }
  }
  // The pump goes first because its threads use the stack. This also runs after a skipped or
  // failed SetUp, when the stack was never opened, hence the null check.
  void TearDown() override {
    pump.reset();
    if (stack) stack->Close();
    ns.reset();
  }

  void Bring(const char* address) {
    auto s = Stack::Open({.address = Addr(address), .mtu = 1420});
    ASSERT_TRUE(s) << s.error().Message();
    stack = std::move(*s);
    pump = std::make_unique<TunPump>(*stack, tun);
  }

  // The kernel's count of packets it received from us on the TUN device.
  uint64_t KernelReceived() {
    auto out = ns->Run({"cat", std::string("/sys/class/net/") + kTun + "/statistics/rx_packets"});
    // The zero returned here would satisfy the idle checks, so the failure is recorded as well.
    if (!out) {
      ADD_FAILURE() << out.error().Message();
      return 0;
    }
    return std::stoull(std::string(core::TrimSpace(*out)));
  }

  std::unique_ptr<TCPConn> Dial(const Endpoint& to) { return DialRetrying(*stack, to); }

  // One 10 s deadline covers all the reads together. An error or timeout just ends the loop, so
  // callers notice it by comparing the text.
  std::string ReadAll(TCPConn& c) {
    auto [ctx, cancel] = core::WithTimeout(core::Background(), 10s);
    std::string got;
    std::array<std::byte, 4096> buf;
    for (;;) {
      auto n = c.Read(ctx, buf);
      if (!n || *n == 0) break;
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    cancel();
    return got;
  }

  zanthera::testsupport::TempDir tmp;
  std::unique_ptr<netns::Namespace> ns;
  std::shared_ptr<wg::Tun> tun;
  std::unique_ptr<Stack> stack;
  std::unique_ptr<TunPump> pump;
};

TEST_F(LinuxPeerTest, IPv4DialListenUDPAndPing) {
  Bring("10.77.0.2");
  // An idle interface sends nothing into the link.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(KernelReceived(), 0u);

  // Dial a socat listener and read its answer.
  auto srv = ns->Start({"socat", "TCP-LISTEN:8080,bind=10.77.0.1,reuseaddr", "EXEC:echo hello-from-linux"},
                       tmp / "socat-tcp.log");
  ASSERT_TRUE(srv) << srv.error().Message();
  auto conn = Dial({Addr("10.77.0.1"), 8080});
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(ReadAll(*conn), "hello-from-linux\n");
  conn->Close();

  // Serve curl from inside the stack.
  auto listener = stack->ListenTCP(9000);
  ASSERT_TRUE(listener) << listener.error().Message();
  // Accepting needs its own thread because the curl run below blocks the test thread until the
  // response is complete.
  std::thread server([&] {
    auto [ctx, cancel] = core::WithTimeout(core::Background(), 20s);
    auto c = (*listener)->Accept(ctx);
    cancel();
    ASSERT_TRUE(c) << c.error().Message();
    std::string req;
    std::array<std::byte, 4096> buf;
    auto [rctx, rcancel] = core::WithTimeout(core::Background(), 10s);
    // The request may arrive in pieces, so read on until the blank line that ends the HTTP
    // headers.
    while (req.find("\r\n\r\n") == std::string::npos) {
      auto n = (*c)->Read(rctx, buf);
      if (!n || *n == 0) break;
      req.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    EXPECT_TRUE(req.starts_with("GET /lane HTTP/1.1\r\n")) << req;
    EXPECT_TRUE((*c)->Write(rctx, Bytes("HTTP/1.1 200 OK\r\nContent-Length: 12\r\nConnection: close\r\n\r\n"
                                        "from lwip ok")));
    rcancel();
    (*c)->Close();
  });
  auto curl = ns->Run({"curl", "-s", "--max-time", "10", "http://10.77.0.2:9000/lane"});
  // Join before the assertion: returning early with a joinable thread would terminate the process.
  server.join();
  ASSERT_TRUE(curl) << curl.error().Message();
  EXPECT_EQ(*curl, "from lwip ok");

  // The kernel's ping is answered.
  auto ping = ns->Run({"ping", "-c", "1", "-W", "3", "10.77.0.2"});
  EXPECT_TRUE(ping) << ping.error().Message();

  // UDP to a socat echo.
  auto echo = ns->Start({"socat", "UDP4-RECVFROM:7000,bind=10.77.0.1,fork", "EXEC:cat"}, tmp / "socat-udp.log");
  ASSERT_TRUE(echo) << echo.error().Message();
  auto udp = stack->DialUDP({Addr("10.77.0.1"), 7000});
  ASSERT_TRUE(udp) << udp.error().Message();
  bool echoed = false;
  // A datagram sent before socat has bound its port is lost, so each round sends again: 40 rounds
  // of 250 ms give it about 10 s.
  for (int i = 0; i < 40 && !echoed; ++i) {
    ASSERT_TRUE((*udp)->Write(Bytes("udp-ping")));
    std::array<std::byte, 512> buf;
    auto [ctx, cancel] = core::WithTimeout(core::Background(), 250ms);
    auto r = (*udp)->ReadFrom(ctx, buf);
    cancel();
    if (!r) continue;
    echoed = true;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), r->n), "udp-ping");
  }
  EXPECT_TRUE(echoed);
  EXPECT_GT(KernelReceived(), 10u);  // the count above was not blind
}

TEST_F(LinuxPeerTest, IPv6Dial) {
  Bring("fd77::2");
  std::this_thread::sleep_for(1500ms);
  // IPv6 interfaces commonly send duplicate address probes and router solicitations on their own
  // at startup; any of these would show in this count.
  EXPECT_EQ(KernelReceived(), 0u);
  auto srv =
      ns->Start({"socat", "TCP6-LISTEN:8080,bind=[fd77::1],reuseaddr", "EXEC:echo hello-v6"}, tmp / "socat-tcp6.log");
  ASSERT_TRUE(srv) << srv.error().Message();
  auto conn = Dial({Addr("fd77::1"), 8080});
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(ReadAll(*conn), "hello-v6\n");
  auto ping = ns->Run({"ping", "-6", "-c", "1", "-W", "3", "fd77::2"});
  EXPECT_TRUE(ping) << ping.error().Message();
}

}  // namespace
}  // namespace zanthera::netstack
