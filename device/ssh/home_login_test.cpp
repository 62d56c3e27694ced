// The Home login link check, and the address check that comes before any
// file or network use.

#include "device/ssh/home_login.h"

#include <gtest/gtest.h>

#include "core/format.h"

namespace zanthera::clientssh {
namespace {

// Mixes upper and lower case, as both are accepted. It starts with '0', which the percent-escape
// case relies on.
const std::string kTicket = "0123456789abcdefABCDEF0123456789abcdef0123456789";  // 48 hex digits

// Most refused cases change one part of a good link. In the percent-escape case "%30" replaces the
// leading '0', so decoding it would give back a good ticket; it has to be refused as written. The
// "not hex" ticket keeps the length at 48, so its digits alone are at fault.
TEST(ParseHomeLogin, AcceptsOnlyThisWorkersLink) {
  // Written out again because the constants in home_login.cpp sit in an unnamed namespace, and so
  // that a changed message fails here.
  constexpr char kLink[] = "Worker returned an invalid private Home login link";
  constexpr char kBadTicket[] = "Worker returned an invalid Home login ticket";
  const std::string ok = "http://10.64.0.2:9916/home#login=" + kTicket;
  struct Case {
    const char* name;
    std::string output;
    std::string ip;
    const char* err;  // null: accepted, the link is the trimmed first line
  } cases[] = {
      {"plain", ok, "10.64.0.2", nullptr},
      {"blanks and the warning line", "  \n " + ok + " \nThis owner login link expires in 2 minutes\n", "10.64.0.2",
       nullptr},
      {"https", "https://10.64.0.2:9916/home#login=" + kTicket, "10.64.0.2", nullptr},
      {"IPv6", "http://[fd00::2]:9916/home#login=" + kTicket, "fd00::2", nullptr},
      {"IPv6 without brackets", "http://fd00::2:9916/home#login=" + kTicket, "fd00::2", kLink},
      {"another port", "http://10.64.0.2:9917/home#login=" + kTicket, "10.64.0.2", kLink},
      {"no port", "http://10.64.0.2/home#login=" + kTicket, "10.64.0.2", kLink},
      {"another Worker", ok, "10.64.0.3", kLink},
      {"a DNS host", "https://worker.example:9916/home#login=" + kTicket, "10.64.0.2", kLink},
      {"path /home/", "http://10.64.0.2:9916/home/#login=" + kTicket, "10.64.0.2", kLink},
      {"escaped path", "http://10.64.0.2:9916/%68ome#login=" + kTicket, "10.64.0.2", kLink},
      {"query", "http://10.64.0.2:9916/home?x=1#login=" + kTicket, "10.64.0.2", kLink},
      {"bare ?", "http://10.64.0.2:9916/home?#login=" + kTicket, "10.64.0.2", kLink},
      {"user information", "http://ann@10.64.0.2:9916/home#login=" + kTicket, "10.64.0.2", kLink},
      {"a space inside", "http://10.64.0.2:9916/home#login=" + kTicket.substr(0, 10) + " " + kTicket.substr(10),
       "10.64.0.2", kLink},
      {"a tab inside", "http://10.64.0.2:9916/home#login=\t" + kTicket, "10.64.0.2", kLink},
      {"ftp", "ftp://10.64.0.2:9916/home#login=" + kTicket, "10.64.0.2", kLink},
      {"opaque", "http:10.64.0.2:9916/home#login=" + kTicket, "10.64.0.2", kLink},
      {"no fragment", "http://10.64.0.2:9916/home", "10.64.0.2", kLink},
      {"other fragment", "http://10.64.0.2:9916/home#ticket=" + kTicket, "10.64.0.2", kLink},
      {"47 hex digits", "http://10.64.0.2:9916/home#login=" + kTicket.substr(1), "10.64.0.2", kBadTicket},
      {"50 hex digits", "http://10.64.0.2:9916/home#login=" + kTicket + "ab", "10.64.0.2", kBadTicket},
      {"not hex", "http://10.64.0.2:9916/home#login=" + kTicket.substr(2) + "zz", "10.64.0.2", kBadTicket},
      {"percent-escapes", "http://10.64.0.2:9916/home#login=%30" + kTicket.substr(1), "10.64.0.2", kBadTicket},
      {"empty", "", "10.64.0.2", kLink},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseHomeLogin(c.output, c.ip);
    if (c.err == nullptr) {
      ASSERT_TRUE(r) << r.error().Message();
      // The search starts at index 4 to pass the newline at index 2 in the case with a leading
      // blank line; its link begins at index 4. The other accepted outputs have no newline, so the
      // whole string is taken.
      EXPECT_EQ(*r, std::string(core::TrimSpace(c.output.substr(0, c.output.find('\n', 4)))));
    } else {
      ASSERT_FALSE(r) << *r;
      // Tells the two refusals apart: a good link with a bad ticket must not be reported as a bad
      // link.
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

// The addresses sit just outside the range on both sides, or are not dotted IPv4 at all, like the
// IPv6 form that embeds a Worker address.
TEST(HomeLogin, AnAddressOutsideTheWorkerRangeIsNeverDialled) {
  // The key file does not exist: reaching it would fail with its own text.
  for (const char* ip : {"192.0.2.1", "10.128.0.1", "10.63.255.255", "fd00::2", "::ffff:10.64.0.2", "", "x"}) {
    SCOPED_TRACE(ip);
    auto r = HomeLogin(core::Background(), "wkr_1", ip, "/nonexistent/id_ed25519", std::string(32, 'k'));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "Worker has no valid private address");
  }
  // The counterpart: second byte 127 is the last one inside the range, so the call gets past the
  // address check and fails on the missing key file. This shows that the loop above was stopped by
  // the address alone.
  auto inside = HomeLogin(core::Background(), "wkr_1", "10.127.255.254", "/nonexistent/id_ed25519", "");
  ASSERT_FALSE(inside);
  EXPECT_TRUE(inside.error().Message().starts_with("read device SSH key: ")) << inside.error().Message();
}

}  // namespace
}  // namespace zanthera::clientssh
