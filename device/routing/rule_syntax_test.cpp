/*
 * Checks the rule parser through tables that pair an input with either the full rule as JSON or
 * the full error text. Compact turns a parsed rule into the stored JSON form, and NameOf builds
 * domain names of an exact length for the limit rows. The Lines test runs each line with a default
 * policy through ParseRule, and the Words test checks policy words alone through ParseAction.
 * Refusals must also carry the user error code.
 */
#include "device/routing/rule_syntax.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundations/domain/error.h"
#include "protocol/protojson/protojson.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::clientrouting {
namespace {

// The rule in the stored JSON form: compact, fields at their default left out.
std::string Compact(const v1::RouteRule& r) {
  // With unset fields left out, the text shows just the lists that were filled, so a rule that
  // filled a second list by mistake would not match its row.
  auto text = protojson::Marshal(r, protojson::Layout::kCompact, {.EmitUnpopulated = false});
  // EXPECT is used because ASSERT needs a function returning void. If marshalling fails, the empty
  // string returned below also fails the caller's comparison.
  EXPECT_TRUE(text);
  return text.value_or("");
}

// A name of `bytes` bytes in labels of 63 (the last one shorter).
std::string NameOf(size_t bytes) {
  // For 253 bytes the loop adds three labels of 63 with their dots, 192 bytes in all, and stops
  // because 192 + 64 is not below 253. The last label then gets 61 bytes.
  std::string name;
  while (name.size() + 64 < bytes) name += std::string(63, 'a') + ".";
  // The loop's strict comparison leaves the name shorter than the wanted size, so for a nonzero
  // size the subtraction cannot wrap and the name does not end in a dot.
  return name + std::string(bytes - name.size(), 'b');
}

// Rows fall into accepted lines, refused lines and length limits. Some rows pin less obvious
// rules: a bad default policy fails even when the line names a good one, an IP-CIDR value is taken
// unparsed, and error texts quote the type and extra field in the user's own case.
TEST(ParseRule, Lines) {
  // Sits exactly at the limit and must pass, while NameOf(254) further down is one byte over and
  // must fail. It is a variable because the row needs it both in the line and in the expected
  // JSON.
  const std::string longest = NameOf(253);
  // The via field is the default policy handed to ParseRule. Since ok defaults to true, rows that
  // expect an error have to end with false, or their text would be compared with a rule.
  struct Case {
    std::string line, via;
    std::string want;  // the rule, or the error text
    bool ok = true;
  } cases[] = {
      {"example.com", "block", R"({"match":{"domainSuffixes":["example.com"]},"action":"ROUTE_ACTION_BLOCK"})"},
      {"  Example.COM. ", "worker",
       R"({"match":{"domainSuffixes":["example.com"]},"action":"ROUTE_ACTION_WORKER_EGRESS"})"},
      {"10.0.0.0/8", "direct", R"({"match":{"cidrs":["10.0.0.0/8"]},"action":"ROUTE_ACTION_DIRECT"})"},
      {"192.0.2.7", "direct", R"({"match":{"cidrs":["192.0.2.7"]},"action":"ROUTE_ACTION_DIRECT"})"},
      {"2001:DB8::1", "direct", R"({"match":{"cidrs":["2001:db8::1"]},"action":"ROUTE_ACTION_DIRECT"})"},
      {"DOMAIN-SUFFIX,example.org,PROXY", "direct",
       R"({"match":{"domainSuffixes":["example.org"]},"action":"ROUTE_ACTION_WORKER_EGRESS"})"},
      {"domain_suffix,example.com,direct", "worker",
       R"({"match":{"domainSuffixes":["example.com"]},"action":"ROUTE_ACTION_DIRECT"})"},
      {"DOMAIN,WWW.Example.com", "reject",
       R"({"match":{"domains":["www.example.com"]},"action":"ROUTE_ACTION_BLOCK"})"},
      {"DOMAIN-KEYWORD,Tracker", "worker",
       R"({"match":{"domainKeywords":["tracker"]},"action":"ROUTE_ACTION_WORKER_EGRESS"})"},
      {"GEOSITE,CN,direct", "worker", R"({"match":{"geosites":["cn"]},"action":"ROUTE_ACTION_DIRECT"})"},
      {"GEOIP,CN,direct,no-resolve", "worker", R"({"match":{"geoips":["cn"]},"action":"ROUTE_ACTION_DIRECT"})"},
      {"IP-CIDR6,2001:DB8::/32,src,extended-matching", "worker",
       R"({"match":{"cidrs":["2001:db8::/32"]},"action":"ROUTE_ACTION_WORKER_EGRESS"})"},
      {"IP-CIDR,not-checked-here", "direct",
       R"({"match":{"cidrs":["not-checked-here"]},"action":"ROUTE_ACTION_DIRECT"})"},
      {"PROCESS-NAME,Telegram", "direct", R"({"match":{"processes":["Telegram"]},"action":"ROUTE_ACTION_DIRECT"})"},
      {"DST-PORT,443", "direct", R"({"match":{"ports":[443]},"action":"ROUTE_ACTION_DIRECT"})"},
      {"PORT,6881-6889", "block", R"({"match":{"portRanges":["6881-6889"]},"action":"ROUTE_ACTION_BLOCK"})"},
      {"DST-PORT,6881:6889", "block", R"({"match":{"portRanges":["6881-6889"]},"action":"ROUTE_ACTION_BLOCK"})"},
      {"DST-PORT,80-80", "direct", R"({"match":{"ports":[80]},"action":"ROUTE_ACTION_DIRECT"})"},

      {"", "worker", "the rule is empty", false},
      {"   ", "worker", "the rule is empty", false},
      {"DOMAIN,", "worker", "the rule's value is empty", false},
      {"PROCESS-NAME, ", "worker", "the rule's value is empty", false},
      {"example.com", "tunnel", "policy must be worker, direct or block (aliases: proxy, reject)", false},
      {"DOMAIN,example.com,direct", "tunnel", "policy must be worker, direct or block (aliases: proxy, reject)", false},
      {"DOMAIN,example.com,via-moon", "worker", "policy must be worker, direct or block (aliases: proxy, reject)",
       false},
      {"IP-CIDR,1.2.3.0/24,direct,block", "worker", "a rule may name only one policy; unexpected field block", false},
      {"IP-CIDR,1.2.3.0/24,direct,Block", "worker", "a rule may name only one policy; unexpected field Block", false},
      {"DST-PORT,9000-8000", "worker", "port range 9000-8000 ends before it starts", false},
      {"DST-PORT,0", "worker", "port must be a number from 1 to 65535, not 0", false},
      {"DST-PORT,65536", "worker", "port must be a number from 1 to 65535, not 65536", false},
      {"DST-PORT,80-x", "worker", "port must be a number from 1 to 65535, not x", false},
      {"DST-PORT,+80", "worker", "port must be a number from 1 to 65535, not +80", false},
      {"PROCESS-NAME,/usr/bin/curl", "worker",
       "PROCESS-NAME takes an executable name, not a path: /usr/bin/curl (use just the last component, e.g. "
       "PROCESS-NAME,Telegram (macOS/Linux) or PROCESS-NAME,Telegram.exe (Windows))",
       false},
      {"PROCESS-NAME,C:\\Apps\\x.exe", "worker",
       "PROCESS-NAME takes an executable name, not a path: C:\\Apps\\x.exe (use just the last component, e.g. "
       "PROCESS-NAME,Telegram (macOS/Linux) or PROCESS-NAME,Telegram.exe (Windows))",
       false},
      {"RULE-SET,foo", "worker", "rule type RULE-SET is recognized but not supported by Zanthera", false},
      {"match,foo", "worker", "rule type match is recognized but not supported by Zanthera", false},
      {"Domain_Regex,foo", "worker", "rule type Domain_Regex is recognized but not supported by Zanthera", false},
      {"FOO,bar", "worker",
       "unknown rule type FOO (supported: DOMAIN, DOMAIN-SUFFIX, DOMAIN-KEYWORD, GEOSITE, IP-CIDR, GEOIP, "
       "PROCESS-NAME, DST-PORT)",
       false},
      {"DOMAIN,a..b", "worker", "invalid IDNA domain \"a..b\": empty label", false},
      // DNS's limits: 253 bytes a name, 63 a label, whatever the rule type.
      {longest, "block", R"({"match":{"domainSuffixes":[")" + longest + R"("]},"action":"ROUTE_ACTION_BLOCK"})"},
      {std::string(63, 'c') + ".example", "block",
       R"({"match":{"domainSuffixes":[")" + std::string(63, 'c') + R"(.example"]},"action":"ROUTE_ACTION_BLOCK"})"},
      {NameOf(254), "block", "domain is longer than 253 bytes", false},
      {NameOf(10240), "block", "domain is longer than 253 bytes", false},
      {"DOMAIN," + NameOf(10240), "block", "domain is longer than 253 bytes", false},
      {"DOMAIN-SUFFIX," + std::string(64, 'c') + ".example", "block", "domain has a label longer than 63 bytes", false},
      {"DOMAIN-KEYWORD," + std::string(254, 'k'), "block", "keyword is longer than 253 bytes", false},
  };
  for (const auto& c : cases) {
    // The policy is part of the trace because the same line can appear with different ones:
    // example.com passes with block and is refused with tunnel.
    SCOPED_TRACE(c.line + " / " + c.via);
    auto r = ParseRule(c.line, c.via);
    if (c.ok) {
      // ASSERT leaves the test on failure, so the dereference on the next line is reached only
      // with a parsed rule. One failing row therefore also stops the rows after it.
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(Compact(*r), c.want);
    } else {
      // When a line is accepted by mistake, the parsed rule is printed to show what it was taken
      // for.
      ASSERT_FALSE(r) << Compact(*r);
      // Message() appends a hint in parentheses, which is why the rows for paths and for the
      // unknown type FOO include the hint in the expected text.
      EXPECT_EQ(r.error().Message(), c.want);
      EXPECT_EQ(domain::CodeOf(r.error()), domain::kCodeUser);
    }
  }
}

// ParseAction ignores letter case but does not trim, so " direct" is refused here. In a rule line
// the same word passes, because ParseRule trims its pieces first.
TEST(ParseAction, Words) {
  struct Case {
    std::string text;
    int want;  // 0: refused
  } cases[] = {{"worker", 3}, {"PROXY", 3}, {"Direct", 1}, {"block", 5}, {"REJECT", 5}, {" direct", 0}, {"", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = ParseAction(c.text);
    if (c.want == 0) {
      ASSERT_FALSE(a);
      EXPECT_EQ(domain::CodeOf(a.error()), domain::kCodeUser);
    } else {
      ASSERT_TRUE(a);
      // Compares enum numbers rather than names, so renumbering the actions would fail here.
      // Aliases must give the same number: worker and proxy are both 3, block and reject both 5.
      EXPECT_EQ(static_cast<int>(*a), c.want);
    }
  }
}

}  // namespace
}  // namespace zanthera::clientrouting
