/*
 * Checks which server options the UDP and HTTPS transport constructors accept and how their errors
 * begin. A table drives one constructor call per row; no exchange is made, so no DNS server is
 * needed.
 */
#include "platform/dns/transport.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/dns/router.h"

namespace zanthera::dns {
namespace {

TEST(Transport, ServerAddressesAreCheckedAtConstruction) {
  net::Runtime rt(1);
  Dialers dialers = DialersFor(net::Dialer(rt.Executor()), rt.Executor());
  struct Case {
    const char* type;
    const char* server;
    const char* path;
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {"udp", "192.0.2.53", "", nullptr},
      {"udp", "192.0.2.53:5353", "", nullptr},
      {"udp", "2001:db8::53", "", nullptr},
      {"udp", "[2001:db8::53]", "", nullptr},
      {"udp", "[2001:db8::53]:5353", "", nullptr},
      {"udp", "dns.example", "", "dns server t: address dns.example:"},  // plain DNS needs an address
      {"udp", "", "", "dns server t: address"},
      {"https", "1.1.1.1", "", nullptr},
      {"https", "dns.example", "", nullptr},
      {"https", "dns.example:8443", "/resolve", nullptr},
      {"https", "[2001:db8::1]:443", "", nullptr},
      {"https", "2001:db8::1", "", nullptr},
      {"https", "", "", "dns server t: missing server"},
      {"https", "a:b:c", "", "dns server t: address a:b:c: too many colons in address"},
      {"https", "dns.example", "dns-query", "dns server t: invalid path \"dns-query\""},
      {"https", "dns.example", "/x y", "dns server t: invalid path \"/x y\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.server + " " + c.path);
    core::Result<std::shared_ptr<Transport>> t = core::Fail("unset");
    if (std::string(c.type) == "udp") {
      t = NewUDPTransport("t", UDPServerOptions{.server = c.server}, dialers);
    } else {
      t = NewHTTPSTransport("t", HTTPSServerOptions{.server = c.server, .path = c.path}, dialers);
    }
    if (c.error == nullptr) {
      // A failed ASSERT returns from the whole test, so the later rows are not run; it also guards
      // the dereference below.
      ASSERT_TRUE(t.has_value()) << t.error().Message();
      EXPECT_EQ((*t)->Type(), c.type);
      EXPECT_EQ((*t)->Tag(), "t");
    } else {
      ASSERT_FALSE(t.has_value());
      // Only the beginning is compared, as some rows leave out the detail that follows the
      // address.
      EXPECT_TRUE(t.error().Message().starts_with(c.error)) << t.error().Message();
    }
  }
  // An unreadable CA file has to fail at construction, not at the first exchange.
  auto bad_ca =
      NewHTTPSTransport("t", HTTPSServerOptions{.server = "1.1.1.1", .ca_file = "/nonexistent/ca.pem"}, dialers);
  ASSERT_FALSE(bad_ca.has_value());
  EXPECT_TRUE(bad_ca.error().Message().starts_with("dns server t: load CA file /nonexistent/ca.pem: "))
      << bad_ca.error().Message();
}

}  // namespace
}  // namespace zanthera::dns
