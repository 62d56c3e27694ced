/*
 * Checks the mapping from errors to client answers and the choice of which SOCKS failures deserve
 * a second attempt. Both main tests are tables: each row builds an error, or none, and is passed
 * by pointer, with nullptr standing for success. The rows cover typed errors, errors known just by
 * their text, and errno values, since the code under test looks at all three.
 */
#include "device/engine/proxy_failure.h"

#include <cerrno>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/context.h"
#include "core/os_error.h"
#include "device/engine/socks_retry.h"
#include "platform/engine/dns.h"
#include "platform/engine/flow.h"
#include "platform/net/errors.h"

namespace zanthera::clientengine {
namespace {

// Builds an error that carries the code in its text alone, without a SocksReply payload, so tests
// using it go through the message parser. The prefix before "socks5:" shows that the marker may
// stand anywhere in the message.
core::Err Rejected(int code) {
  return core::Err(fmt::format("outbound/socks[worker-egress]: socks5: request rejected, code={}", code));
}

TEST(ProxyFailure, ConnectStatusAndProxyStatusText) {
  struct Case {
    std::string name;
    std::optional<core::Err> err;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"dns timeout", engine::DNSTimeout("a.test"), 504, "dns_timeout"},
      {"nxdomain", engine::DNSRcode("a.test", 3), 502, "dns_error; rcode=\"NXDOMAIN\""},
      {"servfail", engine::DNSRcode("a.test", 2), 502, "dns_error"},
      {"nxdomain in text", core::Err("upstream said NXDOMAIN"), 502, "dns_error; rcode=\"NXDOMAIN\""},
      {"socks reply 2", Rejected(2), 403, "http_request_denied"},
      {"socks reply 3", Rejected(3), 502, "destination_ip_unroutable"},
      {"socks reply 4", Rejected(4), 502, "dns_error"},
      {"socks reply 5", Rejected(5), 502, "connection_refused"},
      {"socks reply 1", Rejected(1), 503, "destination_unavailable"},
      {"socks reply payload", core::Err::WithPayload("x", engine::SocksReply{5}), 502, "connection_refused"},
      {"rejected by rule", engine::PermissionDenied(), 403, "http_request_denied"},
      {"eperm", core::ErrnoErr(EPERM, "dial tcp 1.2.3.4:1"), 403, "http_request_denied"},
      {"enetunreach", core::ErrnoErr(ENETUNREACH, "dial tcp 1.2.3.4:1"), 502, "destination_ip_unroutable"},
      {"ehostunreach", core::ErrnoErr(EHOSTUNREACH, "dial tcp 1.2.3.4:1"), 502, "destination_ip_unroutable"},
      {"refused", core::Wrap(core::ErrnoErr(ECONNREFUSED, "dial tcp 1.2.3.4:1"), "outbound"), 502,
       "connection_refused"},
      {"deadline", core::Wrap(core::DeadlineExceeded(), "dial tcp 1.2.3.4:1"), 504, "connection_timeout"},
      {"io timeout", net::Timeout(), 504, "connection_timeout"},
      {"other", core::Err("something else"), 503, "destination_unavailable"},
      {"none", std::nullopt, 503, "destination_unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row "none" holds no error and becomes nullptr, which still yields an answer: class 0,
    // hence 503.
    auto [status, text] = ClassifyConnectFailure(c.err ? &*c.err : nullptr);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(text, c.text);
  }
  EXPECT_EQ(ClassifyProxyFailure(nullptr), 0);
}

TEST(ProxyFailure, ReplyCodesAreFoundAndPreserved) {
  EXPECT_EQ(Socks5ReplyCode(Rejected(5)), std::optional<uint8_t>(5));
  // The marker without a digit after it gives no code, and neither does 300 in the next check,
  // which is over the uint8_t limit of 255.
  EXPECT_EQ(Socks5ReplyCode(core::Err("socks5: request rejected, code=")), std::nullopt);
  EXPECT_EQ(Socks5ReplyCode(core::Err("socks5: request rejected, code=300")), std::nullopt);
  EXPECT_EQ(Socks5ReplyCode(core::Err("connection refused")), std::nullopt);

  // Starts from an error without a payload, so the payload found below must have been added from
  // the text. The message has to stay the same.
  core::Err kept = PreserveSOCKSReply(Rejected(2));
  ASSERT_NE(kept.Find<engine::SocksReply>(), nullptr);
  EXPECT_EQ(kept.Find<engine::SocksReply>()->code, 2);
  EXPECT_EQ(kept.Message(), Rejected(2).Message());
  core::Err plain = core::Err("no code here");
  // An error without a code comes back as it was, with no payload invented for it.
  EXPECT_TRUE(PreserveSOCKSReply(plain).Is(plain));
  EXPECT_EQ(PreserveSOCKSReply(plain).Find<engine::SocksReply>(), nullptr);
}

// A retry is right when the link broke before the server answered. A server's refusal, a time-out
// or a cancellation is final. So ECONNREFUSED is retried while reply code 5, also a refused
// connection but one reported by the server, is not.
TEST(SOCKSRetry, OnlyMomentaryBreaksAreRetried) {
  struct Case {
    std::string name;
    std::optional<core::Err> err;
    bool retry;
  };
  const Case cases[] = {
      {"none", std::nullopt, false},
      {"eof", core::Wrap(engine::UnexpectedEOF(), "socks5"), true},
      {"closed pipe", net::ClosedPipe(), true},
      {"reset", core::ErrnoErr(ECONNRESET, "read"), true},
      {"aborted", core::ErrnoErr(ECONNABORTED, "read"), true},
      {"refused", core::ErrnoErr(ECONNREFUSED, "dial tcp 127.0.0.1:1"), true},
      {"epipe", core::ErrnoErr(EPIPE, "write"), true},
      {"server refused", core::Err::WithPayload("socks5: request rejected, code=5", engine::SocksReply{5}), false},
      {"socks4 refused", core::Err("SOCKS4: request rejected"), false},
      {"deadline", core::Wrap(core::DeadlineExceeded(), "socks5: handshake"), false},
      {"canceled", core::Canceled(), false},
      {"timeout", net::Timeout(), false},
      {"etimedout", core::ErrnoErr(ETIMEDOUT, "dial"), false},
      {"other", core::Err("socks5: malformed bound address"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RetryableSOCKSOpen(core::Background(), c.err ? &*c.err : nullptr), c.retry);
  }
  // Uses the same kind of ECONNRESET error that the table expects to be retried, so the false
  // result can come just from the cancelled context.
  auto [ctx, cancel] = core::WithCancel(core::Background());
  cancel();
  core::Err reset = core::ErrnoErr(ECONNRESET, "read");
  EXPECT_FALSE(RetryableSOCKSOpen(ctx, &reset));
}

}  // namespace
}  // namespace zanthera::clientengine
