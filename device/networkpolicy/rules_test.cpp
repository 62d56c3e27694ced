/*
 * Exercises validation, port range parsing, rule list assembly, evaluation, intranet names and the
 * egress lookup, mostly through tables of cases run in a loop. Profile and Rule build the inputs,
 * and TableResolver supplies geo answers from maps filled by the test. Many expectations are exact
 * messages or rule positions, so rewording a failure or adding, removing or moving a built-in rule
 * means updating the tables here. SCOPED_TRACE names the row that failed.
 */
#include "device/networkpolicy/rules.h"

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/networkpolicy/builtin_rules.h"
#include "device/networkpolicy/test_documents.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::networkpolicy {
namespace {

v1::RoutingProfile Profile(v1::RoutingMode mode) {
  v1::RoutingProfile p;
  p.set_mode(mode);
  return p;
}

// Calling mutable_match creates the match even if `fill` adds nothing to it, so a rule built here
// always has one. The action is set as given and is not checked.
v1::RouteRule Rule(v1::RouteAction action, const std::function<void(v1::RouteMatch&)>& fill) {
  v1::RouteRule r;
  r.set_action(action);
  fill(*r.mutable_match());
  return r;
}

// Rows compare the whole message, so they pin down both the wording and which check fires first
// when a rule has more than one fault.
TEST(ValidateProfile, FirstFailureWithItsMessage) {
  struct Case {
    std::string name;
    v1::RoutingMode mode;
    std::function<void(v1::RouteRule&)> rule;  // null: no user rule
    // The full expected message, or empty when the profile must pass.
    std::string want;
  };
  // Supplies a valid action and a present match, so that a row can only fail on the predicates it
  // fills in. `f` is captured by value because the returned lambda outlives this call.
  auto match = [](std::function<void(v1::RouteMatch&)> f) {
    return [f](v1::RouteRule& r) {
      r.set_action(v1::ROUTE_ACTION_DIRECT);
      f(*r.mutable_match());
    };
  };
  // The rows for action and match faults build the rule by hand, since the helper would supply
  // what they leave out. The unknown action row also has no match, yet expects the action message,
  // which shows that the action is checked first.
  const std::vector<Case> cases = {
      {"unspecified mode", v1::ROUTING_MODE_UNSPECIFIED, nullptr, "networkpolicy: routing mode is unspecified"},
      {"earlier smart model", v1::ROUTING_MODE_SMART, nullptr,
       "networkpolicy: routing mode 2 predates the 2026-07 model; reset the profile"},
      {"unknown mode", static_cast<v1::RoutingMode>(9), nullptr,
       "networkpolicy: routing mode 9 predates the 2026-07 model; reset the profile"},
      {"global without rules", v1::ROUTING_MODE_GLOBAL, nullptr, ""},
      {"unspecified action", v1::ROUTING_MODE_DIRECT, [](v1::RouteRule& r) { r.mutable_match()->add_domains("a.com"); },
       "networkpolicy: user rule 1: action is unspecified"},
      {"unknown action", v1::ROUTING_MODE_DIRECT,
       [](v1::RouteRule& r) { r.set_action(static_cast<v1::RouteAction>(6)); },
       "networkpolicy: user rule 1: unknown action 6"},
      {"no match", v1::ROUTING_MODE_DIRECT, [](v1::RouteRule& r) { r.set_action(v1::ROUTE_ACTION_BLOCK); },
       "networkpolicy: user rule 1: match is empty"},
      {"invert alone", v1::ROUTING_MODE_DIRECT, match([](auto& m) { m.set_invert(true); }),
       "networkpolicy: user rule 1: match has no predicate"},
      {"capital letter before IDNA", v1::ROUTING_MODE_DIRECT, match([](auto& m) { m.add_domains("Bad..com"); }),
       "networkpolicy: user rule 1: invalid domain \"Bad..com\" (want lowercase, no spaces)"},
      {"non-ASCII capital", v1::ROUTING_MODE_DIRECT, match([](auto& m) { m.add_domain_suffixes("bÜcher.de"); }),
       "networkpolicy: user rule 1: invalid domain \"bÜcher.de\" (want lowercase, no spaces)"},
      {"domains before suffixes", v1::ROUTING_MODE_DIRECT, match([](auto& m) {
         // This entry is faulty too, but ValidateDomains runs on the exact domains before the
         // suffixes, so "x..y" is the one reported.
         m.add_domain_suffixes("a b");
         // Lowercase and free of blanks, this passes the spelling check and fails only in
         // NormalizeDomain, hence the longer message with its cause.
         m.add_domains("x..y");
       }),
       "networkpolicy: user rule 1: invalid domain \"x..y\": invalid IDNA domain \"x..y\": empty label"},
      {"slash in suffix", v1::ROUTING_MODE_DIRECT, match([](auto& m) { m.add_domain_suffixes("a/b"); }),
       "networkpolicy: user rule 1: invalid domain \"a/b\" (want lowercase, no spaces)"},
      {"lowercase unicode passes", v1::ROUTING_MODE_DIRECT, match([](auto& m) { m.add_domain_suffixes("bücher.de"); }),
       ""},
      {"keyword with blank", v1::ROUTING_MODE_DIRECT, match([](auto& m) { m.add_domain_keywords("a b"); }),
       "networkpolicy: user rule 1: invalid domain keyword \"a b\" (want lowercase, no spaces)"},
      {"keyword is not normalised", v1::ROUTING_MODE_DIRECT, match([](auto& m) { m.add_domain_keywords("--"); }), ""},
      {"geosite tag", v1::ROUTING_MODE_DIRECT, match([](auto& m) { m.add_geosites("CN"); }),
       "networkpolicy: user rule 1: invalid ruleset tag \"CN\""},
      {"geoip tag", v1::ROUTING_MODE_DIRECT, match([](auto& m) { m.add_geoips(""); }),
       "networkpolicy: user rule 1: invalid ruleset tag \"\""},
      {"cidr", v1::ROUTING_MODE_DIRECT, match([](auto& m) { m.add_cidrs("10.0.0.0/33"); }),
       "networkpolicy: user rule 1: invalid cidr \"10.0.0.0/33\": netip.ParsePrefix(\"10.0.0.0/33\"): prefix length "
       "out of range"},
      {"bare address and zone pass", v1::ROUTING_MODE_DIRECT, match([](auto& m) {
         m.add_cidrs("10.1.2.3");
         m.add_cidrs("fe80::1%eth0");
       }),
       ""},
      {"process path", v1::ROUTING_MODE_DIRECT, match([](auto& m) { m.add_processes("/usr/bin/curl"); }),
       "networkpolicy: user rule 1: invalid process name \"/usr/bin/curl\" (want an executable name, not a path)"},
      {"process backslash", v1::ROUTING_MODE_DIRECT, match([](auto& m) { m.add_processes("a\\b"); }),
       "networkpolicy: user rule 1: invalid process name \"a\\\\b\" (want an executable name, not a path)"},
      {"protocol", v1::ROUTING_MODE_DIRECT, match([](auto& m) { m.add_protocols("TCP"); }),
       "networkpolicy: user rule 1: invalid protocol \"TCP\" (want tcp|udp)"},
      {"port 0", v1::ROUTING_MODE_DIRECT, match([](auto& m) { m.add_ports(0); }),
       "networkpolicy: user rule 1: invalid port 0"},
      {"port 65536", v1::ROUTING_MODE_DIRECT, match([](auto& m) { m.add_ports(65536); }),
       "networkpolicy: user rule 1: invalid port 65536"},
      {"port range", v1::ROUTING_MODE_DIRECT, match([](auto& m) { m.add_port_ranges("80-80"); }),
       "networkpolicy: user rule 1: invalid port range \"80-80\": start must be below end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v1::RoutingProfile p = Profile(c.mode);
    *p.add_user_rules() = Rule(v1::ROUTE_ACTION_DIRECT, [](auto& m) { m.add_domains("ok.example"); });
    // The valid rule added above takes index 0, so the rule under test is number 1 in the
    // messages. That shows the index is really counted and that a good rule does not end the loop
    // early.
    if (c.rule) c.rule(*p.add_user_rules());
    auto r = ValidateProfile(p);
    if (c.want.empty()) {
      // The streamed text is evaluated only if the expectation fails, so error() is not called on
      // a successful result.
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    } else {
      // This has to be ASSERT, because error() on the next line needs a failed result. A failure
      // here ends the whole test, not just the row.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

TEST(ParsePortRange, BoundsAndTexts) {
  struct Case {
    std::string in;
    // Empty when the text must parse; only then are `start` and `end` compared.
    std::string err;
    uint16_t start = 0, end = 0;
  };
  // The refused rows cover how the text is split and how numbers are read. "-80" has an empty
  // start, "+1" and " 2" show that signs and blanks are not accepted, and 65536 does not fit in 16
  // bits. "1-2-3" fails on its end, "2-3", because only the first dash separates.
  const std::vector<Case> cases = {
      {"1000-999", "start must be below end"},
      {"80-80", "start must be below end"},
      {"0-80", "start must be 1..65535"},
      {"80", "want start-end"},
      {"-80", "start must be 1..65535"},
      {"+1-80", "start must be 1..65535"},
      {"1-65536", "end must be 1..65535"},
      {"1- 2", "end must be 1..65535"},
      {"1-2-3", "end must be 1..65535"},
      {"5000-6000", "", 5000, 6000},
      {"1-65535", "", 1, 65535},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParsePortRange(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(r->Start, c.start);
      EXPECT_EQ(r->End, c.end);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

// Checks how many rules each mode and strategy yields and that the fixed ones sit right behind the
// user's two.
TEST(EffectiveRules, LengthsAndFixedPositions) {
  struct Case {
    v1::RoutingMode mode;
    v1::SmartPolicyStrategy strategy;
    size_t extra;  // beyond the user rules
  };
  // DIRECT adds the private ranges and the intranet rule, 2 in all, and GLOBAL adds code hosting
  // for 3. REGION_SMART puts a tier in between: 2+5+1 = 8 for STANDARD and 2+11+1 = 14 for the CN
  // split. The unspecified strategy must give the same 14.
  const std::vector<Case> cases = {
      {v1::ROUTING_MODE_GLOBAL, v1::SMART_POLICY_STRATEGY_CN_SPLIT, 3},
      {v1::ROUTING_MODE_DIRECT, v1::SMART_POLICY_STRATEGY_STANDARD, 2},
      {v1::ROUTING_MODE_REGION_SMART, v1::SMART_POLICY_STRATEGY_STANDARD, 8},
      {v1::ROUTING_MODE_REGION_SMART, v1::SMART_POLICY_STRATEGY_CN_SPLIT, 14},
      {v1::ROUTING_MODE_REGION_SMART, v1::SMART_POLICY_STRATEGY_UNSPECIFIED, 14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.mode << "/" << c.strategy);
    v1::RoutingProfile p = Profile(c.mode);
    *p.add_user_rules() = Rule(v1::ROUTE_ACTION_BLOCK, [](auto& m) { m.add_ports(25); });
    *p.add_user_rules() = Rule(v1::ROUTE_ACTION_DIRECT, [](auto& m) { m.add_geosites("x"); });
    // " Corp " comes out as "corp", the empty entry is dropped and "mesh.example" is kept. Two
    // extras thus follow the eight built-in suffixes, at positions 8 and 9 of ten.
    auto rules = EffectiveRulesForSmartPolicy(p, {" Corp ", "", "mesh.example"}, c.strategy);
    ASSERT_TRUE(rules.has_value()) << rules.error().Message();
    // An ASSERT, since the lines below index into the list.
    ASSERT_EQ(rules->size(), 2 + c.extra);
    EXPECT_EQ((*rules)[0].match().ports(0), 25u);
    // With two user rules, the private ranges are at index 2 and the intranet rule at index 3.
    EXPECT_EQ((*rules)[2].match().cidrs_size(), 10);
    const auto& intranet = (*rules)[3].match().domain_suffixes();
    ASSERT_EQ(intranet.size(), 10);
    // The routing rule keeps this suffix, although IsIntranetDNSName does not count it.
    EXPECT_EQ(intranet[6], "ts.net");
    EXPECT_EQ(intranet[8], "corp");
    EXPECT_EQ(intranet[9], "mesh.example");
    // DIRECT is left out because it has no code-hosting rule; its list ends with the intranet
    // rule.
    if (c.mode != v1::ROUTING_MODE_DIRECT) {
      EXPECT_EQ(rules->back().match().domain_suffixes(0), "github.com");
      EXPECT_EQ(rules->back().action(), v1::ROUTE_ACTION_WORKER_EGRESS);
    }
  }
}

TEST(EffectiveRules, RefusesBadExtrasAndProfiles) {
  auto r = EffectiveRulesForSmartPolicy(Profile(v1::ROUTING_MODE_DIRECT), {"a b"}, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "networkpolicy: invalid intranet suffix \"a b\" (spaces and slashes cannot appear in a domain)");
  // This extra has no blank or slash, so it gets past the first check and is refused by
  // NormalizeDomain, whose text ends up in the message.
  r = EffectiveRulesForSmartPolicy(Profile(v1::ROUTING_MODE_DIRECT), {"-x.lan"}, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "networkpolicy: invalid intranet suffix \"-x.lan\": invalid IDNA domain \"-x.lan\": idna: label begins "
            "with a hyphen");
  // Both arguments are bad here. The profile's error must win, because it is validated before the
  // extras are looked at.
  r = EffectiveRulesForSmartPolicy(Profile(v1::ROUTING_MODE_SMART), {"a b"}, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "networkpolicy: routing mode 2 predates the 2026-07 model; reset the profile");
}

// Fixes the order inside the two tiers. Evaluate stops at the first match, so swapping two rules
// can change a route even though the set of rules is the same.
TEST(BuiltinRules, TiersInTheirOrder) {
  auto cn = CNSplitRules();
  ASSERT_EQ(cn.size(), 11u);
  auto std_rules = StandardWorkerRules();
  ASSERT_EQ(std_rules.size(), 5u);
  // The CN split must begin with the complete STANDARD tier; comparing serialized bytes covers
  // every field that is set in the rules.
  for (size_t i = 0; i < std_rules.size(); ++i) EXPECT_EQ(cn[i].SerializeAsString(), std_rules[i].SerializeAsString());
  EXPECT_EQ(std_rules[0].action(), v1::ROUTE_ACTION_DIRECT);
  EXPECT_EQ(std_rules[1].match().domain_suffixes_size(), 13);
  EXPECT_EQ(std_rules[4].match().geosites(0), "google-gemini");
  // Sums up each rule after the shared five as its kind, its first entry and where it sends
  // traffic, so that one comparison shows the whole order. Further entries of a rule do not appear
  // in it.
  std::vector<std::string> tail;
  for (size_t i = 5; i < cn.size(); ++i) {
    const auto& m = cn[i].match();
    tail.push_back((m.geosites_size() ? "site:" + m.geosites(0)
                    : m.geoips_size() ? "ip:" + m.geoips(0)
                                      : "suffix:" + m.domain_suffixes(0)) +
                   (cn[i].action() == v1::ROUTE_ACTION_DIRECT ? " direct" : " worker"));
  }
  // The exceptions have to come before the broad rules. If "site:cn direct" stood ahead of
  // "site:google-cn worker", a host in both sets would go direct.
  EXPECT_EQ(tail,
            (std::vector<std::string>{"site:google-cn worker", "suffix:gs-loc.apple.com worker", "site:apple direct",
                                      "site:cn direct", "suffix:cn direct", "ip:cn direct"}));
  // Index 9 is the "suffix:cn" rule, the fifth of the tail (5+4). Its size is checked here because
  // the summary shows only its first suffix.
  EXPECT_EQ(cn[9].match().domain_suffixes_size(), 3);
}

// Answers geo predicates from fixed tables.
class TableResolver : public GeoResolver {
 public:
  // Names are looked up whole, with no suffix logic, so a test must store the exact normalized
  // host it expects to be asked for.
  std::map<std::string, std::set<std::string>> sites;
  std::map<std::string, std::vector<core::IPPrefix>> ips;
  bool GeoIPMatch(std::string_view tag, const core::IPAddr& addr) const override {
    // The map is keyed by std::string with the default ordering, which cannot look up a
    // string_view, so the tag is copied. An unknown tag is simply no match.
    auto it = ips.find(std::string(tag));
    if (it == ips.end()) return false;
    for (const auto& p : it->second) {
      if (p.Contains(addr)) return true;
    }
    return false;
  }
  bool GeositeMatch(std::string_view tag, std::string_view name) const override {
    auto it = sites.find(std::string(tag));
    return it != sites.end() && it->second.contains(std::string(name));
  }
};

// Empty text gives an invalid address, which Evaluate takes as unknown. Any other text must parse,
// because the result is dereferenced unchecked.
core::IPAddr IP(std::string_view s) { return s.empty() ? core::IPAddr() : *core::IPAddr::Parse(s); }

TEST(Evaluate, FirstMatchingRuleDecides) {
  const std::vector<v1::RouteRule> rules = {
      Rule(v1::ROUTE_ACTION_BLOCK, [](auto& m) { m.add_domain_suffixes("ads.example"); }),   // 0
      Rule(v1::ROUTE_ACTION_WORKER_EGRESS, [](auto& m) { m.add_domain_keywords("tube"); }),  // 1
      Rule(v1::ROUTE_ACTION_MANAGED_EXIT,
           [](auto& m) {  // 2
             // A name and a range fill two different groups, so both have to hold for this rule to
             // match.
             m.add_domains("both.example");
             m.add_cidrs("198.51.100.0/24");
           }),
      Rule(v1::ROUTE_ACTION_PRIVATE_NETWORK,
           [](auto& m) {  // 3
             m.add_cidrs("203.0.113.0/24");
             m.set_invert(true);
           }),
  };
  struct Case {
    std::string name, host, addr;
    int want_index;
  };
  const std::vector<Case> cases = {
      {"suffix itself", "ads.example", "203.0.113.1", 0},
      {"suffix at a dot boundary", "x.ads.example", "203.0.113.1", 0},
      {"suffix without the dot", "badads.example", "203.0.113.1", -1},
      {"host normalised first", "X.ADS.Example.", "203.0.113.1", 0},
      {"keyword anywhere", "mytube.example", "203.0.113.1", 1},
      {"AND across groups: both", "both.example", "198.51.100.7", 2},
      {"AND across groups: name only", "both.example", "203.0.113.9", -1},
      {"AND across groups: address only", "other.example", "198.51.100.7", 3},
      {"inverted address rule without an address", "other.example", "", 3},
      {"refused host is no host", "a..b", "203.0.113.1", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = Evaluate(rules, v1::ROUTE_ACTION_DIRECT, nullptr, c.host, IP(c.addr), "", "", 0);
    EXPECT_EQ(v.Index, c.want_index);
    // The expected action is taken from the rule at the expected index; the test for a negative
    // index keeps -1 from being used as a subscript.
    EXPECT_EQ(v.Action, c.want_index < 0 ? v1::ROUTE_ACTION_DIRECT : rules[c.want_index].action());
  }
}

// Runs one rule per row, with only the facts that row is about; the rest stay empty, invalid or 0.
TEST(Evaluate, PredicateGroups) {
  struct Case {
    std::string name;
    std::function<void(v1::RouteMatch&)> match;
    std::string host, addr, process, protocol;
    uint16_t port;
    bool want;
  };
  const std::vector<Case> cases = {
      {"process exact", [](auto& m) { m.add_processes("curl"); }, "", "", "curl", "", 0, true},
      {"process case-sensitive", [](auto& m) { m.add_processes("curl"); }, "", "", "Curl", "", 0, false},
      {"protocol", [](auto& m) { m.add_protocols("udp"); }, "", "", "", "udp", 0, true},
      {"no protocol known", [](auto& m) { m.add_protocols("udp"); }, "", "", "", "", 0, false},
      {"port list", [](auto& m) { m.add_ports(443); }, "", "", "", "", 443, true},
      {"port range ends included", [](auto& m) { m.add_port_ranges("5000-6000"); }, "", "", "", "", 6000, true},
      {"port 0 never", [](auto& m) { m.add_port_ranges("1-6000"); }, "", "", "", "", 0, false},
      {"unreadable range", [](auto& m) { m.add_port_ranges("6000-5000"); }, "", "", "", "", 5500, false},
      {"bare address cidr", [](auto& m) { m.add_cidrs("10.1.2.3"); }, "", "10.1.2.3", "", "", 0, true},
      {"v4 against v6 prefix", [](auto& m) { m.add_cidrs("::/0"); }, "", "10.1.2.3", "", "", 0, false},
      {"mapped against v4 prefix", [](auto& m) { m.add_cidrs("10.0.0.0/8"); }, "", "::ffff:10.1.2.3", "", "", 0, false},
      {"host bits kept in prefix", [](auto& m) { m.add_cidrs("10.1.2.3/8"); }, "", "10.200.0.1", "", "", 0, true},
      {"geosite without resolver", [](auto& m) { m.add_geosites("cn"); }, "baidu.com", "", "", "", 0, false},
      {"unicode domain entry", [](auto& m) { m.add_domains("bücher.example"); }, "xn--bcher-kva.example", "", "", "", 0,
       true},
      {"domain exact only", [](auto& m) { m.add_domains("a.example"); }, "b.a.example", "", "", "", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rule goes straight to Evaluate without validation. This lets the "6000-5000" row show
    // that an unreadable range matches nothing and raises no error.
    std::vector<v1::RouteRule> rules = {Rule(v1::ROUTE_ACTION_BLOCK, c.match)};
    auto v = Evaluate(rules, v1::ROUTE_ACTION_DIRECT, nullptr, c.host, IP(c.addr), c.process, c.protocol, c.port);
    // With a single rule the index is either 0 or -1, so this comparison covers both outcomes.
    EXPECT_EQ(v.Index == 0, c.want);
  }
}

TEST(Evaluate, GeoPredicatesAskTheResolver) {
  TableResolver geo;
  geo.sites["openai"] = {"api.openai.example"};
  geo.ips["cn"] = {*core::IPPrefix::Parse("1.0.1.0/24")};
  std::vector<v1::RouteRule> rules = {
      Rule(v1::ROUTE_ACTION_WORKER_EGRESS, [](auto& m) { m.add_geosites("openai"); }),
      Rule(v1::ROUTE_ACTION_DIRECT, [](auto& m) { m.add_geoips("cn"); }),
  };
  // The table holds only the lowercase name, so this row passes only if the host is normalized
  // before the resolver is asked.
  EXPECT_EQ(Evaluate(rules, v1::ROUTE_ACTION_BLOCK, &geo, "API.openai.example", {}, "", "", 0).Index, 0);
  EXPECT_EQ(Evaluate(rules, v1::ROUTE_ACTION_BLOCK, &geo, "", IP("1.0.1.9"), "", "", 0).Index, 1);
  // Neither table knows these values, so the fallback decides. BLOCK differs from the actions of
  // both rules, which tells the fallback apart from a wrong match.
  auto v = Evaluate(rules, v1::ROUTE_ACTION_BLOCK, &geo, "x.example", IP("8.8.8.8"), "", "", 0);
  EXPECT_EQ(v.Index, -1);
  EXPECT_EQ(v.Action, v1::ROUTE_ACTION_BLOCK);
}

TEST(Evaluate, BuiltinTiersByMode) {
  // Profiles here have no user rules, so positions start with the private ranges at 0 and the
  // intranet rule at 1. There is no resolver either, so a match has to come from plain suffixes,
  // not from geosites.
  auto eval = [](v1::RoutingMode mode, v1::SmartPolicyStrategy strategy, std::string_view host) {
    auto rules = EffectiveRulesForSmartPolicy(Profile(mode), {}, strategy);
    EXPECT_TRUE(rules.has_value());
    return Evaluate(*rules, v1::ROUTE_ACTION_DIRECT, nullptr, host, {}, "", "", 443);
  };
  // DIRECT mode gets no code-hosting rule, so even github.com reaches the fallback.
  auto direct = eval(v1::ROUTING_MODE_DIRECT, {}, "github.com");
  EXPECT_EQ(direct.Index, -1);
  auto global = eval(v1::ROUTING_MODE_GLOBAL, {}, "raw.githubusercontent.com");
  // Without a tier in GLOBAL mode, the code-hosting rule follows directly after the two fixed
  // ones.
  EXPECT_EQ(global.Index, 2);
  EXPECT_EQ(global.Action, v1::ROUTE_ACTION_WORKER_EGRESS);
  // Goes through every probe host of every managed service, so a service whose suffixes do not
  // cover its own probe hosts fails here. Index 2 is the tier's first, direct rule, which must not
  // catch any of them.
  for (const auto& row : ManagedServices()) {
    for (std::string_view probe : row.ProbeHosts) {
      SCOPED_TRACE(probe);
      auto v = eval(v1::ROUTING_MODE_REGION_SMART, v1::SMART_POLICY_STRATEGY_STANDARD, probe);
      EXPECT_EQ(v.Index, 3);  // U+3: the concatenated service suffixes
      EXPECT_EQ(v.Action, v1::ROUTE_ACTION_WORKER_EGRESS);
    }
  }
  // The first rule of the tier decides this host, ahead of the service suffixes at index 3.
  EXPECT_EQ(eval(v1::ROUTING_MODE_REGION_SMART, v1::SMART_POLICY_STRATEGY_CN_SPLIT, "api.zanthera.com").Index, 2);
  EXPECT_EQ(eval(v1::ROUTING_MODE_REGION_SMART, v1::SMART_POLICY_STRATEGY_CN_SPLIT, "printer.lan").Index, 1);
}

TEST(IsIntranetDNSName, PlainTextSuffixes) {
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    bool want;
  };
  // " Printer.LAN " matches after trimming and lowercasing, and "." is empty once its dot is
  // removed. Passing "ts.net" as an extra changes nothing, since that suffix is filtered out of
  // both lists. The empty extra in the last row must be skipped, as every name ends with an empty
  // string.
  const std::vector<Case> cases = {
      {"nas.local.", {}, true},
      {" Printer.LAN ", {}, true},
      {"mylan", {}, true},
      {"host.ts.net", {}, false},
      {"host.ts.net", {"ts.net"}, false},
      {"", {}, false},
      {".", {}, false},
      {"example.com", {}, false},
      {"box.corp", {"corp"}, true},
      {"example.com", {""}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsIntranetDNSName(c.name, c.extra), c.want);
  }
}

TEST(WorkerEgressFor, SkipsTheOwnNodeAndBadAddresses) {
  // The base document offers no egress by itself, as the last check confirms, so the result
  // depends only on the peers added here.
  v1::NetworkConfig doc = fixtures::Document();
  // Peers are added in the order they are tried, and each of the first four fails for a different
  // reason: own node, no port, unreadable address, port too large. Truncated to 16 bits, 70000
  // would pass as 4464.
  fixtures::AddPeer(doc, "self", "10.20.30.10", 's')->set_egress_socks_port(1080);
  fixtures::AddPeer(doc, "nobody", "10.20.30.11", 'n');
  fixtures::AddPeer(doc, "bad", "not-an-ip", 'b')->set_egress_socks_port(1080);
  fixtures::AddPeer(doc, "wide", "10.20.30.14", 'x')->set_egress_socks_port(70000);
  fixtures::AddPeer(doc, "wkr", "10.20.30.12", 'w')->set_egress_socks_port(1081);
  // This peer is usable too, but it comes later, so it must not be chosen.
  fixtures::AddPeer(doc, "wkr2", "10.20.30.13", 'v')->set_egress_socks_port(1082);
  auto e = WorkerEgressFor(doc, "self");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Addr.String(), "10.20.30.12");
  EXPECT_EQ(e->Port, 1081);
  EXPECT_EQ(WorkerEgressFor(fixtures::Document(), "self"), std::nullopt);
}

}  // namespace
}  // namespace zanthera::networkpolicy
