/*
 * Runs the test edge inside the test process and as a child program, and drives it with the
 * project's own carrier clients. Two UDP echo workers stand behind two route tickets, so a test
 * sees from the echoed bytes and the workers' receive counts where a frame went. Stream carriers
 * are checked by a full frame exchange, datagram carriers by their preflight alone. The helpers
 * turn a failure into text such as "dial: ..." or "read: EOF", which the tests match to tell at
 * which stage an exchange broke. The configuration parser is tested separately, on JSON text with
 * no server.
 */
#include "testing/testbed/edge.h"

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/process.h"
#include "device/tunnel/carriers/anytls_carrier.h"
#include "device/tunnel/carriers/quic_carrier.h"
#include "device/tunnel/carriers/tls_carrier.h"
#include "platform/net/stream.h"
#include "platform/net/test_util.h"
#include "testing/hysteria2/server.h"
#include "testing/support/temp_dir.h"
#include "testing/testbed/world_test.h"

namespace zanthera::testbed {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace zc = zanthera::zantheraclient;
using net::testsupport::Await;
using testworld::ReadFile;
using testworld::WaitUpTo;

// Only these two tickets are ever put in Routes. The tests use "route-c.zaq" as the unknown one,
// so it must stay out of the configuration.
constexpr char kTicketA[] = "route-a.zaq";
constexpr char kTicketB[] = "route-b.zaq";
constexpr char kPassword[] = "carrier-pw";
constexpr char kSalamander[] = "obfs-pw";

// No carrier gets a Port here, so the tests read the real addresses from Addrs() after the start
// and never assume a port number.
EdgeConfig AllCarriers(const std::string& worker_a, const std::string& worker_b) {
  EdgeConfig cfg;
  cfg.Routes = {{kTicketA, worker_a}, {kTicketB, worker_b}};
  cfg.Carriers = {{kCarrierShadowTLS, {.Password = kPassword}},
                  {kCarrierAnyTLS, {.Password = kPassword}},
                  {kCarrierHy2, {.Password = kPassword}},
                  {kCarrierHy2Salamander, {.Password = kPassword, .Salamander = kSalamander}}};
  return cfg;
}

// Writes one stream frame and reads one back: the Worker's answer.
asio::awaitable<std::string> FrameRoundTrip(std::unique_ptr<net::Stream> s, std::string payload) {
  // The frame is a two-byte big-endian length and then the payload: "to-a" becomes 00 04 and four
  // bytes, six in all. The length must fit in 16 bits.
  std::string frame = {static_cast<char>(payload.size() >> 8), static_cast<char>(payload.size() & 0xff)};
  frame += payload;
  auto w = co_await s->Write(std::as_bytes(std::span(frame.data(), frame.size())));
  if (!w) co_return "write: " + w.error().Message();
  s->SetReadTimeout(3s);
  std::string got;
  std::vector<std::byte> buf(2048);
  // A stream may return the answer in pieces, so reading goes on until as many bytes came back as
  // were sent. That count fits only a worker that echoes the payload unchanged; a shorter answer
  // ends in a "read: " error at the timeout or at EOF.
  while (got.size() < frame.size()) {
    auto r = co_await s->ReadSome(buf);
    if (!r) co_return "read: " + r.error().Message();
    if (*r == 0) co_return "read: EOF";
    got.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  s->Close();
  // Drops the two length bytes, so callers compare the bare payload.
  co_return got.substr(2);
}

// Dials the stream carrier `profile` with `ticket` and exchanges one frame.
asio::awaitable<std::string> StreamExchange(std::string profile, zc::WGTLSConfig cfg, std::string payload) {
  // Every profile other than AnyTLS goes to the WGTLS dialer, so a datagram profile must not be
  // passed in. The arguments are taken by value because the coroutine may run after the caller's
  // temporaries are gone.
  auto dial = profile == kCarrierAnyTLS ? zc::DialAnyTLS(core::Background(), cfg)
                                        : zc::DialWGTLSStream(core::Background(), cfg);
  auto s = co_await std::move(dial);
  // Tests match the "dial: " prefix to tell a refused connection from one that opened and then
  // failed in the exchange.
  if (!s) co_return "dial: " + s.error().Message();
  auto trip = FrameRoundTrip(std::move(*s), std::move(payload));
  co_return co_await std::move(trip);
}

// Starts a fresh edge with all four carriers for each test, so a carrier stopped in one test is
// running again in the next.
class EdgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = Edge::Start(AllCarriers(worker_a_.Addr(), worker_b_.Addr()));
    ASSERT_TRUE(e) << e.error().Message();
    edge_ = std::move(*e);
    addrs_ = edge_->Addrs();
  }

  // The address comes from addrs_, not from the running edge, so a configuration can still be
  // built for a carrier that has been stopped. A profile that was never started makes at() throw.
  zc::WGTLSConfig StreamConfig(const std::string& profile, const std::string& ticket) {
    return zc::WGTLSConfig{.ProfileID = profile,
                           .Server = addrs_.at(profile),
                           .ServerName = "edge.test",
                           .CarrierPassword = kPassword,
                           .RouteTicket = ticket,
                           .TLSConfig = net::TLSConfig{.RootCAs = edge_->CACertificatePEM()},
                           .DialTimeout = 5s};
  }

  // Blocks the test thread until the exchange ends. The result is the echoed payload or an error
  // text, so a plain string comparison covers both.
  std::string Exchange(const std::string& profile, const std::string& ticket, const std::string& payload) {
    return Await(rt_, StreamExchange(profile, StreamConfig(profile, ticket), payload));
  }

  // A refused preflight takes its whole deadline: the failing cases get a
  // short one.
  core::Result<void> Preflight(const std::string& profile, const std::string& ticket, std::chrono::seconds limit = 8s) {
    // The datagram client takes the CA as a file path, where the stream client takes the PEM text.
    // The Salamander password is set only for the profile that uses it.
    zc::WGQUICConfig cfg{.ProfileID = profile,
                         .Server = addrs_.at(profile),
                         .ServerName = "edge.test",
                         .CarrierPassword = kPassword,
                         .SalamanderPassword = profile == kCarrierHy2Salamander ? kSalamander : "",
                         .RouteTicket = ticket,
                         .TLSConfig = zc::WGQUICTLSConfig{.RootCAFile = edge_->CAFile()}};
    auto bind = zc::NewWGQUICBind(cfg);
    if (!bind) return core::Fail(bind.error());
    // The limit bounds Prepare alone. The result is kept in r so that the context is cancelled and
    // the bind closed on success and on failure alike.
    auto [ctx, cancel] = core::WithTimeout(core::Background(), limit);
    auto r = (*bind)->Prepare(ctx);
    cancel();
    (void)(*bind)->Close();
    return r;
  }

  // Members are destroyed in reverse order, so the edge goes away before the runtime and the
  // workers it forwards to.
  hy2test::UDPEcho worker_a_, worker_b_;
  net::Runtime rt_{2};
  std::unique_ptr<Edge> edge_;
  std::map<std::string, std::string> addrs_;  // as started
};

TEST_F(EdgeTest, ListensForEveryConfiguredCarrier) {
  // A local copy of the map, so the operator[] lookups below cannot alter the edge's own state.
  auto addrs = edge_->Addrs();
  ASSERT_EQ(addrs.size(), 4u);
  for (const char* name : {kCarrierShadowTLS, kCarrierAnyTLS, kCarrierHy2, kCarrierHy2Salamander}) {
    ASSERT_TRUE(addrs.contains(name)) << name;
    EXPECT_TRUE(addrs[name].starts_with("127.0.0.1:")) << addrs[name];
    // Port 0 would mean that the requested address was reported instead of the one the system
    // assigned.
    EXPECT_NE(addrs[name], "127.0.0.1:0");
  }
  EXPECT_NE(edge_->CACertificatePEM().find("BEGIN CERTIFICATE"), std::string::npos);
  // The carriers present a certificate of their own, distinct from the CA that clients put in
  // their roots.
  EXPECT_NE(edge_->CACertificatePEM(), edge_->CertificatePEM());
}

// Each stream carrier carries a ticket's frames to that ticket's Worker and
// to no other; a ticket the edge does not know reaches no Worker.
TEST_F(EdgeTest, StreamCarriersRouteByTicket) {
  for (const char* profile : {kCarrierShadowTLS, kCarrierAnyTLS}) {
    SCOPED_TRACE(profile);
    // The workers outlive each pass of the loop, so counts are taken relative to its start. If the
    // first pass leaves 1 and 1, the second begins with a0 = 1 and b0 = 1 and must end with a sum
    // of 4.
    const int a0 = worker_a_.Received(), b0 = worker_b_.Received();
    EXPECT_EQ(Exchange(profile, kTicketA, "to-a"), "to-a");
    EXPECT_EQ(worker_a_.Received(), a0 + 1);
    EXPECT_EQ(worker_b_.Received(), b0);
    EXPECT_EQ(Exchange(profile, kTicketB, "to-b"), "to-b");
    EXPECT_EQ(worker_a_.Received(), a0 + 1);
    EXPECT_EQ(worker_b_.Received(), b0 + 1);
    // Any text but the payload counts as refusal, since the stage at which the edge drops an
    // unknown ticket is left open. The sum below then shows that neither worker got the frame.
    EXPECT_NE(Exchange(profile, "route-c.zaq", "to-c"), "to-c");
    EXPECT_EQ(worker_a_.Received() + worker_b_.Received(), a0 + b0 + 2);
  }
}

// The datagram carriers' preflight is answered for a known ticket only.
TEST_F(EdgeTest, DatagramCarriersKnowTheTickets) {
  for (const char* profile : {kCarrierHy2, kCarrierHy2Salamander}) {
    SCOPED_TRACE(profile);
    auto ok = Preflight(profile, kTicketA);
    EXPECT_TRUE(ok) << ok.error().Message();
    // The refusal shows only as an expired deadline, hence two seconds here instead of the default
    // eight.
    EXPECT_FALSE(Preflight(profile, "route-c.zaq", 2s));
  }
}

// Stopping one carrier's server over the control socket leaves the others
// serving.
TEST_F(EdgeTest, StopsOneCarrierOverTheControlSocket) {
  testsupport::TempDir tmp;
  const std::string sock = tmp / "edge.sock";
  auto control = ControlSocket::Start(sock, edge_.get());
  ASSERT_TRUE(control) << control.error().Message();
  // Users outside the socket's owner and group must have no permission bits on it.
  EXPECT_EQ(std::filesystem::status(sock).permissions() & std::filesystem::perms::others_all,
            std::filesystem::perms::none);
  // The names come back sorted and separated by single spaces. value_or("?") turns a failed
  // request into a mismatch instead of an access to a missing value.
  EXPECT_EQ(SendControl(sock, "carriers").value_or("?"), "anytls-v2 hy2-h3-v1 hy2-salamander-v1 stls-go-v1");
  // Shows that the carrier works before it is stopped; otherwise the failing dial below would
  // prove nothing.
  ASSERT_EQ(Exchange(kCarrierAnyTLS, kTicketA, "before"), "before");

  EXPECT_EQ(SendControl(sock, "stop anytls-v2").value_or("?"), "ok");
  EXPECT_FALSE(edge_->Addrs().contains(kCarrierAnyTLS));
  // The client still dials the address recorded at the start, and the failure must come at the
  // dial, not later in the exchange.
  EXPECT_TRUE(Exchange(kCarrierAnyTLS, kTicketA, "after").starts_with("dial: "));
  EXPECT_EQ(Exchange(kCarrierShadowTLS, kTicketA, "still"), "still");
  EXPECT_TRUE(Preflight(kCarrierHy2, kTicketA));

  struct Case {
    std::string line, reply_prefix;
  };
  // These cases depend on the stop above: a second stop of the same carrier is an error, and the
  // list is down to three names. A refused command is still a delivered reply, so SendControl
  // succeeds and the error is in the text.
  for (const Case& c :
       {Case{"stop anytls-v2", "error: edge: carrier \"anytls-v2\" is not running"},
        Case{"stop nothing", "error: edge: carrier \"nothing\" is not running"},
        Case{"restart", "error: unknown command"}, Case{"carriers", "hy2-h3-v1 hy2-salamander-v1 stls-go-v1"}}) {
    SCOPED_TRACE(c.line);
    auto r = SendControl(sock, c.line);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->starts_with(c.reply_prefix)) << *r;
  }
  EXPECT_EQ(SendControl(sock, "stop hy2-h3-v1").value_or("?"), "ok");
  // The two datagram carriers have separate servers: with the plain one stopped, the Salamander
  // one must still answer.
  EXPECT_FALSE(Preflight(kCarrierHy2, kTicketA, 2s));
  EXPECT_TRUE(Preflight(kCarrierHy2Salamander, kTicketA));
}

// One configuration uses every supported option checked here; after it, each bad one carries a
// single fault and must be refused with a message naming it.
TEST(EdgeConfigTest, ParsesAndRefuses) {
  auto good = ParseEdgeConfig(R"({"listen_ip": "10.0.0.2", "server_names": ["e.test", "f.test"],
      "routes": {"t1": "10.0.1.2:51820"}, "exit_routes": {"x1": "10.0.1.2:8090"},
      "carriers": {"anytls-v2": {"port": 8444, "password": "p"},
                   "stls-go-v1": {"password": "q", "strict": true},
                   "hy2-salamander-v1": {"password": "r", "salamander": "s"}}})");
  ASSERT_TRUE(good) << good.error().Message();
  EXPECT_EQ(good->ListenIP, "10.0.0.2");
  EXPECT_EQ(good->ServerNames, (std::vector<std::string>{"e.test", "f.test"}));
  EXPECT_EQ(good->Routes.at("t1"), "10.0.1.2:51820");
  EXPECT_EQ(good->ExitRoutes.at("x1"), "10.0.1.2:8090");
  // Only this carrier sets a port; the other two leave it out and must still be accepted.
  EXPECT_EQ(good->Carriers.at("anytls-v2").Port, 8444);
  EXPECT_TRUE(good->Carriers.at("stls-go-v1").Strict);
  EXPECT_EQ(good->Carriers.at("hy2-salamander-v1").Salamander, "s");

  struct Case {
    const char* json;
    const char* error;
  };
  // Messages are matched by a fragment, so their wording around it may change. Host names such as
  // "worker:51820" are refused because addresses must be numeric, and ticket "t" may not stand in
  // both route tables.
  for (const Case& c : {
           Case{R"([1])", "not a JSON object"},
           Case{R"({"carriers": {"anytls-v2": {"password": "p"}}})", "no routes"},
           Case{R"({"routes": {"t": "worker:51820"}})", "not a numeric ip:port"},
           Case{R"({"routes": {"t": "10.0.0.1"}})", "not a numeric ip:port"},
           Case{R"({"routes": {"t": "10.0.0.1:1"}, "carriers": {"wg-udp": {"password": "p"}}})", "unknown carrier"},
           Case{R"({"routes": {"t": "10.0.0.1:1"}, "carriers": {"hy2-h3-v1": {}}})", "has no password"},
           Case{R"({"routes": {"t": "10.0.0.1:1"}, "carriers": {"hy2-salamander-v1": {"password": "p"}}})",
                "no salamander password"},
           Case{R"({"routes": {"t": 5}})", "the configuration"},
           Case{R"({"routes": {"t": "10.0.0.1:1"}, "exit_routes": {"x": "exit:8090"}})", "not a numeric ip:port"},
           Case{R"({"routes": {"t": "10.0.0.1:1"}, "exit_routes": {"t": "10.0.0.1:2"}})", "routes twice"},
           Case{R"({"routes": {"t": "10.0.0.1:1"}, "listen_ip": "edge"})", "not an address"},
       }) {
    SCOPED_TRACE(c.json);
    auto r = ParseEdgeConfig(c.json);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
  }
}

// The program writes its files, serves, stops a carrier on request and
// exits 0 on SIGTERM.
TEST(EdgeProgram, ServesUntilTerminated) {
  testsupport::TempDir tmp;
  hy2test::UDPEcho worker;
  nlohmann::json cfg = {
      {"routes", {{kTicketA, worker.Addr()}}},
      {"carriers", {{kCarrierAnyTLS, {{"password", kPassword}}}, {kCarrierHy2, {{"password", kPassword}}}}},
      {"addresses_file", tmp / "addrs.json"},
      {"ca_file", tmp / "ca.pem"},
      {"certificate_file", tmp / "cert.pem"},
      {"control_socket", tmp / "control.sock"},
      {"work_dir", tmp / "work"}};
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the child is spawned.
  std::ofstream(tmp / "edge.json") << cfg.dump();
  auto pid = core::SpawnProcess({.path = ZA_TESTBED_EDGE, .argv = {ZA_TESTBED_EDGE, tmp / "edge.json"}});
  ASSERT_TRUE(pid) << pid.error().Message();
  int status = -1;
  // Kills and collects the child when a check gives up early. A status of -1 means it has not been
  // collected yet, so a child that already ended is not signalled again.
  auto reap = [&] {
    if (status == -1) {
      ::kill(*pid, SIGKILL);
      ::waitpid(*pid, &status, 0);
    }
  };
  // The comma expression after << runs only when the assertion fails, so reap() does not touch a
  // healthy child. The program writes this file after the certificates, so they can be read once
  // it exists.
  ASSERT_TRUE(WaitUpTo([&] { return std::filesystem::exists(tmp / "addrs.json"); }, 30s)) << (reap(), "");
  // Parsing without exceptions yields a discarded value on bad JSON, which then fails the contains
  // checks.
  auto addrs = nlohmann::json::parse(ReadFile(tmp / "addrs.json"), nullptr, false);
  EXPECT_TRUE(addrs.contains(kCarrierAnyTLS) && addrs.contains(kCarrierHy2)) << addrs.dump();
  EXPECT_EQ(addrs.size(), 2u);
  EXPECT_NE(ReadFile(tmp / "ca.pem").find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_NE(ReadFile(tmp / "cert.pem"), ReadFile(tmp / "ca.pem"));

  net::Runtime rt(1);
  zc::WGTLSConfig stream{.ProfileID = kCarrierAnyTLS,
                         .Server = addrs.value(kCarrierAnyTLS, ""),
                         .ServerName = "edge.test",
                         .CarrierPassword = kPassword,
                         .RouteTicket = kTicketA,
                         .TLSConfig = net::TLSConfig{.RootCAs = ReadFile(tmp / "ca.pem")},
                         .DialTimeout = 5s};
  // EXPECT is used up to the SIGTERM because an early return here would leave the child running.
  EXPECT_EQ(Await(rt, StreamExchange(kCarrierAnyTLS, stream, "hello")), "hello");
  EXPECT_EQ(worker.Received(), 1);
  EXPECT_EQ(SendControl(tmp / "control.sock", "stop anytls-v2").value_or("?"), "ok");
  EXPECT_TRUE(Await(rt, StreamExchange(kCarrierAnyTLS, stream, "gone")).starts_with("dial: "));

  ASSERT_EQ(::kill(*pid, SIGTERM), 0);
  // With WNOHANG, waitpid returns 0 while the child still runs, so this polls for up to 15 seconds
  // and collects the status once.
  ASSERT_TRUE(WaitUpTo([&] { return ::waitpid(*pid, &status, WNOHANG) == *pid; }, 15s)) << (reap(), "");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The program drops its control socket before it stops the edge, and the socket's path must be
  // gone with it.
  EXPECT_FALSE(std::filesystem::exists(tmp / "control.sock"));
}

}  // namespace
}  // namespace zanthera::testbed
