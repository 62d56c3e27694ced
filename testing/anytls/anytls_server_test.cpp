#include "testing/anytls/anytls_server.h"

#include <future>
#include <thread>

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "platform/net/forwarding_stream.h"
#include "platform/net/stream.h"
#include "platform/net/test_util.h"
#include "platform/net/tls.h"
#include "testing/anytls/self_signed.h"
#include "testing/shadowtls/backend_server.h"
#include "testing/support/wait.h"
#include "third_party/anytls/anytls/client.h"
#include "third_party/anytls/padding/padding.h"
#include "third_party/anytls/session/stream.h"

namespace zanthera::anytlsserver {
namespace {

using namespace std::chrono_literals;
using net::testsupport::Await;
namespace asio = boost::asio;

asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> DialTLS(net::Runtime* rt, std::string addr, std::string ca,
                                                                    core::Context ctx) {
  net::Dialer d(rt->Executor());
  auto tcp = co_await d.DialContext(ctx, "tcp", addr);
  if (!tcp) co_return core::Fail(tcp.error());
  net::TLSConfig cfg{.ServerName = "anytls.test", .RootCAs = ca, .MinVersion = net::kVersionTLS13};
  auto hs = net::TLSClient(ctx, std::move(*tcp), cfg);
  auto tls = co_await std::move(hs);
  if (!tls) co_return core::Fail(tls.error());
  co_return std::unique_ptr<net::Stream>(std::move(*tls));
}

asio::awaitable<std::string> Exchange(std::shared_ptr<anytls::session::Stream> s, std::string preface_and_data,
                                      size_t want) {
  auto w = co_await s->Write(std::as_bytes(std::span(preface_and_data.data(), preface_and_data.size())));
  if (!w) co_return "write: " + w.error().Message();
  std::string got;
  std::vector<std::byte> buf(4096);
  s->SetReadTimeout(5s);
  while (got.size() < want) {
    auto r = co_await s->ReadSome(buf);
    if (!r) co_return "read: " + r.error().Message();
    got.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  co_return got;
}

TEST(AnyTLSServer, ReadsTheRouteTicketAndEchoes) {
  auto srv = AnyTLSServer::Start({.Listen = "127.0.0.1:0", .Relay = "", .Password = "carrier-pw"});
  ASSERT_TRUE(srv) << srv.error().Message();
  net::Runtime rt(2);
  struct Case {
    std::string password;
    bool ok;
  };
  for (const Case& c : {Case{"carrier-pw", true}, Case{"wrong", false}}) {
    SCOPED_TRACE(c.password);
    anytls::ClientConfig cfg;
    cfg.Password = c.password;
    cfg.Executor = rt.Executor();
    const std::string addr = (*srv)->Addr(), ca = (*srv)->CertificatePEM();
    cfg.DialOut = [&rt, addr, ca](core::Context ctx) { return DialTLS(&rt, addr, ca, std::move(ctx)); };
    auto client = anytls::NewClient(core::Background(), std::move(cfg));
    auto s = Await(rt, (*client)->CreateProxy(core::Background(), {"sp.invalid", 1}));
    if (!c.ok && !s) continue;  // the server dropped the connection before the destination went out
    ASSERT_TRUE(s) << s.error().Message();
    const std::string preface = std::string("ZATLS1") + std::string("\x00\x05", 2) + "tick1";
    std::string got = Await(rt, Exchange(*s, preface + "frames", 6));
    if (c.ok) {
      EXPECT_EQ(got, "frames");
    } else {
      EXPECT_NE(got, "frames");  // the server drops the connection: a read or write fails
      EXPECT_NE(got.find("use of closed network connection"), std::string::npos) << got;
    }
  }
  auto tickets = (*srv)->Tickets();
  ASSERT_EQ(tickets.size(), 1u);
  EXPECT_EQ(tickets[0].Magic, "ZATLS1");
  EXPECT_EQ(tickets[0].Ticket, "tick1");
  EXPECT_EQ((*srv)->Sessions(), 2);
  // A refusal is counted once the server let go of the connection, which the
  // client can see first.
  EXPECT_TRUE(testsupport::WaitFor([&] { return (*srv)->Refused() == 1; })) << (*srv)->Refused();
}

// A connection that counts the bytes written through it.
class Counting final : public net::ForwardingStream {
 public:
  Counting(std::unique_ptr<net::Stream> s, std::shared_ptr<std::atomic<uint64_t>> written)
      : s_(std::move(s)), written_(std::move(written)) {}
  net::Stream* Upstream() override { return s_.get(); }
  net::Stream* KernelSocket() override { return nullptr; }  // writes must pass through Write
  asio::awaitable<core::Result<void>> Write(std::span<const std::byte> data) override {
    *written_ += data.size();
    return s_->Write(data);
  }

 private:
  std::unique_ptr<net::Stream> s_;
  std::shared_ptr<std::atomic<uint64_t>> written_;
};

asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> DialCounting(net::Runtime* rt, std::string addr,
                                                                         std::string ca,
                                                                         std::shared_ptr<std::atomic<uint64_t>> written,
                                                                         core::Context ctx) {
  auto tls = co_await DialTLS(rt, std::move(addr), std::move(ca), std::move(ctx));
  if (!tls) co_return core::Fail(tls.error());
  co_return std::unique_ptr<net::Stream>(std::make_unique<Counting>(std::move(*tls), std::move(written)));
}

// Lines "from=..." to "to-1=..." of `entries` copies of `entry`.
std::string SchemeLines(uint32_t from, uint32_t to, size_t entries, const std::string& entry) {
  std::string out;
  for (uint32_t n = from; n < to; ++n) {
    out += "\n" + std::to_string(n) + "=";
    for (size_t k = 0; k < entries; ++k) out += (k ? "," : "") + entry;
  }
  return out;
}

// A server sends its scheme in answer to a client's first record. One past
// the caps (what a hostile server sent: 354 MB of padding over nine
// records) is refused, and the client's later records keep the default
// scheme's few KB; the heaviest scheme within the caps is taken and its
// records stay within a session's padding cap.
TEST(AnyTLSServer, ClientRefusesASchemeOverTheCaps) {
  struct Case {
    const char* name;
    std::string scheme;
    bool taken;
    uint64_t min_bytes, max_bytes;  // written over the fifteen records after the first
  } cases[] = {
      {"the hostile scheme", "stop=4294967295" + SchemeLines(0, 9, 601, "65535-65535") + "\n", false, 0, 64 << 10},
      {"the heaviest within the caps", "stop=16\n0=30-30" + SchemeLines(1, 16, 1, "65535-65535"), true, 10 * 65535,
       anytls::padding::kMaxSessionPaddingBytes + (64 << 10)},
  };
  ASSERT_EQ(cases[0].scheme.size(), 64942u);
  ASSERT_EQ(anytls::padding::NewPaddingFactory(cases[0].scheme), nullptr);
  ASSERT_NE(anytls::padding::NewPaddingFactory(cases[1].scheme), nullptr);
  const std::string preface = std::string("ZATLS1") + std::string("\x00\x02", 2) + "tk";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto srv = AnyTLSServer::Start({.Password = "pw", .UncheckedPaddingScheme = c.scheme});
    ASSERT_TRUE(srv) << srv.error().Message();
    net::Runtime rt(2);
    auto written = std::make_shared<std::atomic<uint64_t>>(0);
    auto refused = std::make_shared<std::atomic<int>>(0);
    anytls::ClientConfig cfg;
    cfg.Password = "pw";
    cfg.Executor = rt.Executor();
    cfg.Logger.Warn = [refused](std::string_view line) {
      if (line.starts_with("[Update padding failed]")) ++*refused;
    };
    const std::string addr = (*srv)->Addr(), ca = (*srv)->CertificatePEM();
    cfg.DialOut = [&rt, addr, ca, written](core::Context ctx) {
      return DialCounting(&rt, addr, ca, written, std::move(ctx));
    };
    auto client = anytls::NewClient(core::Background(), std::move(cfg));
    ASSERT_TRUE(client);
    const auto original = (*client)->Padding()->Load();
    auto s = Await(rt, (*client)->CreateProxy(core::Background(), {"sp.invalid", 1}));
    ASSERT_TRUE(s) << s.error().Message();
    ASSERT_EQ(Await(rt, Exchange(*s, preface + "r1", 2)), "r1");
    // The server's scheme follows its answer to the first record.
    ASSERT_TRUE(testsupport::WaitFor([&] { return *refused > 0 || (*client)->Padding()->Load() != original; }));
    EXPECT_EQ((*client)->Padding()->Load() == original, !c.taken);
    EXPECT_EQ(*refused, c.taken ? 0 : 1);
    const uint64_t before = *written;
    // One record at a time: each write's echo is back before the next.
    for (int i = 2; i <= 16; ++i) {
      const std::string msg = "r" + std::to_string(i);
      ASSERT_EQ(Await(rt, Exchange(*s, msg, msg.size())), msg);
    }
    const uint64_t bytes = *written - before;
    EXPECT_GE(bytes, c.min_bytes);
    EXPECT_LE(bytes, c.max_bytes);
    (void)(*client)->Close();
  }
}

asio::awaitable<std::string> OpenAndEcho(anytls::Client* client, std::string preface, std::string msg);

std::string Preface(const std::string& ticket) {
  return std::string("ZATLS1") + static_cast<char>(ticket.size() >> 8) + static_cast<char>(ticket.size() & 0xff) +
         ticket;
}

// With a route table each stream goes to the relay its ticket names; a
// ticket the table does not name reaches no relay.
TEST(AnyTLSServer, RoutesStreamsByTicket) {
  auto a = shadowtls::BackendServer::Start(shadowtls::BackendServer::kEcho);
  auto b = shadowtls::BackendServer::Start(shadowtls::BackendServer::kEcho);
  ASSERT_TRUE(a && b);
  auto srv =
      AnyTLSServer::Start({.Password = "carrier-pw", .Routes = {{"tick-a", (*a)->Addr()}, {"tick-b", (*b)->Addr()}}});
  ASSERT_TRUE(srv) << srv.error().Message();
  net::Runtime rt(2);
  anytls::ClientConfig cfg;
  cfg.Password = "carrier-pw";
  cfg.Executor = rt.Executor();
  const std::string addr = (*srv)->Addr(), ca = (*srv)->CertificatePEM();
  cfg.DialOut = [&rt, addr, ca](core::Context ctx) { return DialTLS(&rt, addr, ca, std::move(ctx)); };
  auto client = anytls::NewClient(core::Background(), std::move(cfg));
  ASSERT_TRUE(client);
  struct Case {
    std::string ticket;
    bool answered;
    int a, b;  // connections each relay has seen afterwards
  };
  for (const Case& c : {Case{"tick-a", true, 1, 0}, Case{"tick-b", true, 1, 1}, Case{"tick-a", true, 2, 1},
                        Case{"tick-c", false, 2, 1}}) {
    SCOPED_TRACE(c.ticket);
    std::string got = Await(rt, OpenAndEcho(client->get(), Preface(c.ticket), "m-" + c.ticket));
    EXPECT_EQ(got == "m-" + c.ticket, c.answered) << got;
    EXPECT_EQ((*a)->Accepted(), c.a);
    EXPECT_EQ((*b)->Accepted(), c.b);
  }
  EXPECT_EQ((*srv)->Unrouted(), 1);
  EXPECT_EQ((*srv)->Tickets().size(), 4u);
  (void)(*client)->Close();
}

// Served with a certificate given to it, the server presents that one.
TEST(AnyTLSServer, PresentsTheGivenCertificate) {
  auto pair = SelfSigned({"given.test"}, {"127.0.0.1"});
  ASSERT_TRUE(pair);
  auto srv = AnyTLSServer::Start({.Password = "pw", .CertificatePEM = pair->CertificatePEM, .KeyPEM = pair->KeyPEM});
  ASSERT_TRUE(srv) << srv.error().Message();
  EXPECT_EQ((*srv)->CertificatePEM(), pair->CertificatePEM);
  EXPECT_FALSE(AnyTLSServer::Start({.Password = "pw", .CertificatePEM = pair->CertificatePEM}));
}

asio::awaitable<std::string> OpenAndEcho(anytls::Client* client, std::string preface, std::string msg) {
  auto open = client->CreateProxy(core::Background(), {"sp.invalid", 1});
  auto s = co_await std::move(open);
  if (!s) co_return "open: " + s.error().Message();
  auto exchange = Exchange(*s, preface + msg, msg.size());
  std::string got = co_await std::move(exchange);
  (void)(*s)->CloseStream();  // the session goes back to the pool
  co_return got;
}

// A pool whose many sessions are still closing when their runtime is torn
// down, and which itself outlives that runtime: nothing of it may touch the
// runtime's io_context afterwards. The server serves a later client as
// before.
TEST(AnyTLSServer, PoolClosedAsItsRuntimeGoes) {
  auto srv = AnyTLSServer::Start({.Listen = "127.0.0.1:0", .Relay = "", .Password = "carrier-pw"});
  ASSERT_TRUE(srv) << srv.error().Message();
  const std::string addr = (*srv)->Addr(), ca = (*srv)->CertificatePEM();
  const std::string preface = std::string("ZATLS1") + std::string("\x00\x02", 2) + "tk";
  constexpr int kSessions = 48;
  struct Case {
    const char* name;
    bool pool_outlives_runtime;
  };
  int sessions = 0;
  for (const Case& c : {Case{"client first", false}, Case{"runtime first", true}}) {
    SCOPED_TRACE(c.name);
    auto rt = std::make_unique<net::Runtime>(2);
    anytls::ClientConfig cfg;
    cfg.Password = "carrier-pw";
    cfg.Executor = rt->Executor();
    net::Runtime* r = rt.get();
    cfg.DialOut = [r, addr, ca](core::Context ctx) { return DialTLS(r, addr, ca, std::move(ctx)); };
    auto client = anytls::NewClient(core::Background(), std::move(cfg));
    ASSERT_TRUE(client);
    // Open every stream before any closes, so that each has a session of
    // its own.
    std::vector<std::future<std::string>> echoes;
    for (int i = 0; i < kSessions; ++i)
      echoes.push_back(asio::co_spawn(rt->Executor(), OpenAndEcho(client->get(), preface, "m" + std::to_string(i)),
                                      asio::use_future));
    for (int i = 0; i < kSessions; ++i) EXPECT_EQ(echoes[i].get(), "m" + std::to_string(i));
    sessions += kSessions;
    EXPECT_GT((*client)->Pool()->IdleSessions(), 1u);
    ASSERT_TRUE((*client)->Close());
    if (c.pool_outlives_runtime) {
      rt.reset();
      client->reset();
    } else {
      client->reset();
      rt.reset();
    }
  }
  net::Runtime rt(1);
  anytls::ClientConfig cfg;
  cfg.Password = "carrier-pw";
  cfg.Executor = rt.Executor();
  cfg.DialOut = [&rt, addr, ca](core::Context ctx) { return DialTLS(&rt, addr, ca, std::move(ctx)); };
  auto client = anytls::NewClient(core::Background(), std::move(cfg));
  EXPECT_EQ(Await(rt, OpenAndEcho(client->get(), preface, "after")), "after");
  for (int i = 0; i < 200 && (*srv)->Sessions() < sessions + 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ((*srv)->Sessions(), sessions + 1);
}

}  // namespace
}  // namespace zanthera::anytlsserver
