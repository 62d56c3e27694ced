/*
 * Pins the exact user-visible texts of the summary functions, so any change of wording has to be
 * made here too. Most tests are tables of inputs and expected strings, and they include values
 * outside the known enum constants to hold the fallbacks in place. Mode words are checked in both
 * directions, from value to word and back. Nothing is shared between the tests; the small profile
 * builder is the only helper.
 */
#include "device/routing/summary.h"

#include <string>

#include <gtest/gtest.h>

#include "device/smartpolicy/smart_policy.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::clientrouting {
namespace {

// Takes the mode as an int so that rows can also use numbers without a named constant. The rules
// are identical because the summary only counts them.
v1::RoutingProfile Profile(int mode, int rules, v1::TakeoverMode takeover) {
  v1::RoutingProfile p;
  p.set_mode(static_cast<v1::RoutingMode>(mode));
  p.set_takeover(takeover);
  for (int i = 0; i < rules; ++i) p.add_user_rules()->mutable_match()->add_domains("a.test");
  return p;
}

// Every word the command line shows for a mode reads back as that mode, and
// the words it accepts but does not show name the same modes.
TEST(ModeWords, BothWays) {
  // The first three rows must survive the round trip; 0 and 1 both show as "unset", which must not
  // read back as a mode.
  struct RoutingCase {
    int mode;
    std::string word;
    bool reads_back;
  } routing[] = {
      {3, "global", true}, {4, "direct", true}, {5, "smart", true}, {0, "unset", false}, {1, "unset", false}};
  for (const auto& c : routing) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(RoutingModeWord(static_cast<v1::RoutingMode>(c.mode)), c.word);
    EXPECT_EQ(RoutingModeFromWord(c.word).has_value(), c.reads_back);
    if (c.reads_back) {
      // Dereferenced only for rows that read back, since the others hold no value.
      EXPECT_EQ(*RoutingModeFromWord(c.word), c.mode);
    }
  }
  // Words are matched exactly: a capital letter or an empty word names nothing.
  EXPECT_FALSE(RoutingModeFromWord("Global"));
  EXPECT_FALSE(RoutingModeFromWord(""));

  struct TakeoverCase {
    v1::TakeoverMode takeover;
    std::string word;
  } takeover[] = {{v1::TAKEOVER_MODE_TUN, "tun"},
                  {v1::TAKEOVER_MODE_OFF, "off"},
                  {v1::TAKEOVER_MODE_SYSTEM_PROXY, "proxy"},
                  {static_cast<v1::TakeoverMode>(0), "proxy"}};
  for (const auto& c : takeover) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(TakeoverModeWord(c.takeover), c.word);
    // Checks only that the shown word is accepted. Equality would not hold for the last row, where
    // value 0 shows as "proxy" but reads back as SYSTEM_PROXY.
    EXPECT_TRUE(TakeoverModeFromWord(c.word));
  }
  // The accepted word that is never shown: it names the same mode as "proxy".
  EXPECT_EQ(TakeoverModeFromWord("system-proxy"), v1::TAKEOVER_MODE_SYSTEM_PROXY);
  EXPECT_EQ(TakeoverModeFromWord("tun"), v1::TAKEOVER_MODE_TUN);
  EXPECT_FALSE(TakeoverModeFromWord("TUN"));
  EXPECT_FALSE(TakeoverModeFromWord("unset"));
}

TEST(SummaryForSmartPolicy, Texts) {
  // The two policies lead to different smart texts through their strategy: "standard" gives the
  // LAN and managed-services wording, "cn_split" the local-networks one, which is also the text
  // for no policy.
  const clientsmartpolicy::State standard{"smart-standard-v1", 2, "US", "standard", "pinned", 0, 0};
  const clientsmartpolicy::State cn{"smart-cn-v1", 3, "CN", "cn_split", "pinned", 0, 0};
  const auto proxy = v1::TAKEOVER_MODE_SYSTEM_PROXY;
  // Covers zero, one and several rules, since each ends the line differently. The policy is null
  // in the global and direct rows because it matters only to smart mode, and the network-off note
  // appears only in the OFF row; TUN adds nothing.
  struct Case {
    v1::RoutingProfile profile;
    const clientsmartpolicy::State* policy;
    std::string want;
  } cases[] = {
      {Profile(3, 0, proxy), nullptr, "global — everything via your worker"},
      {Profile(4, 1, proxy), nullptr, "direct — everything direct · 1 rule"},
      {Profile(5, 0, proxy), &standard,
       "smart — LAN and ordinary Internet direct; managed services and your rules via your worker"},
      {Profile(5, 3, proxy), &cn, "smart — local networks direct, the rest via your worker · 3 rules"},
      {Profile(5, 0, proxy), nullptr, "smart — local networks direct, the rest via your worker"},
      {Profile(5, 2, v1::TAKEOVER_MODE_OFF), nullptr,
       "smart — local networks direct, the rest via your worker · 2 rules (network is off — applies only to apps "
       "pointed at 127.0.0.1:9918)"},
      {Profile(1, 0, proxy), nullptr, "unset — ?"},
      {Profile(0, 0, v1::TAKEOVER_MODE_TUN), nullptr, "unset — ?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(SummaryForSmartPolicy(c.profile, "127.0.0.1:9918", c.policy), c.want);
  }
}

TEST(TakeoverCaveat, Texts) {
  EXPECT_EQ(TakeoverCaveat(v1::TAKEOVER_MODE_TUN, "127.0.0.1:9918"),
            " (full takeover, all protocols incl. UDP; DNS anti-pollution on; needs admin/root)");
  EXPECT_EQ(TakeoverCaveat(v1::TAKEOVER_MODE_OFF, "127.0.0.1:9918"),
            " (nothing is captured automatically; 127.0.0.1:9918 still serves apps pointed at it while connected)");
  // Shared by the three expectations below, because the system-proxy text is also the fallback.
  const std::string system =
      " (127.0.0.1:9918 — only apps that follow the system proxy; background services and command-line tools "
      "usually bypass it, and `zanthera shell-proxy on` is how terminals stop doing so; HTTP/HTTPS, no UDP; "
      "worker-bound sites resolve at the egress, direct sites use local DNS)";
  EXPECT_EQ(TakeoverCaveat(v1::TAKEOVER_MODE_SYSTEM_PROXY, "127.0.0.1:9918"), system);
  EXPECT_EQ(TakeoverCaveat(v1::TAKEOVER_MODE_UNSPECIFIED, "127.0.0.1:9918"), system);
  // The enum has int as its fixed underlying type, so 42 is a valid value to pass although no
  // constant has it.
  EXPECT_EQ(TakeoverCaveat(static_cast<v1::TakeoverMode>(42), "127.0.0.1:9918"), system);
}

TEST(ActionName, Names) {
  // Written as numbers to tie each text to the action's wire value. 0 and 9 fall outside the named
  // actions and must give "?".
  const std::pair<int, const char*> cases[] = {
      {1, "direct"}, {2, "private network"}, {3, "worker"}, {4, "managed exit"}, {5, "blocked"}, {0, "?"}, {9, "?"}};
  for (const auto& [action, want] : cases) EXPECT_EQ(ActionName(static_cast<v1::RouteAction>(action)), want);
}

TEST(MatchSummary, Texts) {
  // Filled in a different order than the expected text, for instance domain before suffix, so the
  // test shows that the output order is fixed by the function.
  v1::RouteMatch all;
  all.add_domains("d.test");
  all.add_domain_suffixes("s.test");
  all.add_domain_keywords("kw");
  all.add_geosites("cn");
  all.add_cidrs("10.0.0.0/8");
  all.add_geoips("us");
  all.add_processes("curl");
  all.add_ports(443);
  all.add_port_ranges("6881-6889");
  // Has no counterpart in the expected text: protocols are not among the listed items.
  all.add_protocols("tcp");
  EXPECT_EQ(MatchSummary(&all),
            "DOMAIN-SUFFIX,s.test DOMAIN,d.test DOMAIN-KEYWORD,kw GEOSITE,cn IP-CIDR,10.0.0.0/8 GEOIP,us "
            "PROCESS-NAME,curl DST-PORT,443 DST-PORT,6881-6889");

  // The prefix stands once before the whole list and is not repeated for each item.
  v1::RouteMatch inverted;
  inverted.set_invert(true);
  inverted.add_domain_suffixes("a.test");
  inverted.add_port_ranges("80-90");
  EXPECT_EQ(MatchSummary(&inverted), "anything except DOMAIN-SUFFIX,a.test DST-PORT,80-90");

  // A match with protocols alone counts as having no items, and inverting it must not put the
  // prefix before "(empty)".
  v1::RouteMatch only_protocols;
  only_protocols.add_protocols("udp");
  only_protocols.set_invert(true);
  EXPECT_EQ(MatchSummary(&only_protocols), "(empty)");
  EXPECT_EQ(MatchSummary(nullptr), "(empty)");
}

}  // namespace
}  // namespace zanthera::clientrouting
