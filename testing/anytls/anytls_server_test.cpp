#include "testing/anytls/anytls_server.h"

#include <gtest/gtest.h>

#include "platform/net/stream.h"
#include "platform/net/test_util.h"
#include "platform/net/tls.h"
#include "third_party/anytls/anytls/client.h"
#include "third_party/anytls/session/stream.h"

namespace zanthera::anytlsserver {
namespace {

using namespace std::chrono_literals;
using net::testsupport::Await;
namespace asio = boost::asio;

asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> DialTLS(net::Runtime* rt, std::string addr,
                                                                    std::string ca, core::Context ctx) {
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
  EXPECT_EQ((*srv)->Refused(), 1);
}

}  // namespace
}  // namespace zanthera::anytlsserver
