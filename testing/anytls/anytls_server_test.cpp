#include "testing/anytls/anytls_server.h"

#include <future>
#include <thread>

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "platform/net/stream.h"
#include "platform/net/test_util.h"
#include "platform/net/tls.h"
#include "testing/anytls/self_signed.h"
#include "testing/shadowtls/backend_server.h"
#include "testing/support/wait.h"
#include "third_party/anytls/anytls/client.h"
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
