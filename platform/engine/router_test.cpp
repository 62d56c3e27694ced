/*
 * Checks routing and its neighbours without opening a socket: rule options are compiled and
 * matched against hand-built flows, and byte buffers are sniffed. The rule tests share one path:
 * SRSSet turns a rule into a matcher by way of the binary format, CompileRules joins it with the
 * options, and Flow supplies the canonical metadata to match. Router decisions run over a services
 * stub, since choosing a rule touches no outbound. The later tests cover hosts lookup, address
 * ordering, and how errors become SOCKS5 replies or typed DNS failures. Most tests are tables,
 * with SCOPED_TRACE naming the failing row.
 */
#include "platform/engine/router.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/os_error.h"
#include "platform/engine/dns.h"
#include "platform/engine/dns_glue.h"
#include "platform/engine/outbound_internal.h"
#include "platform/engine/socks_server.h"
#include "platform/net/errors.h"
#include "platform/srs/srs.h"

namespace zanthera::engine {
namespace {

// The router's decisions need no running instance.
class NoServices final : public Services {
 public:
  asio::any_io_executor Executor() override { return {}; }
  Outbound* FindOutbound(std::string_view) override { return nullptr; }
  DNSTransport* FindDNSTransport(std::string_view) override { return nullptr; }
  Resolver& DNS() override { return hosts_; }
  // Aborting here and in Log makes a decision that reaches for either end the run, where a quiet
  // dummy would let it pass.
  ConnectionHandler& Handler() override { std::abort(); }
  Logger& Log() override { std::abort(); }
  const core::Context& Context() override { return ctx_; }
  uint64_t Track(std::function<void()>) override { return 0; }
  void Untrack(uint64_t) override {}
  void FlowStarted() override {}
  void FlowEnded() override {}

 private:
  HostsResolver hosts_;
  core::Context ctx_;
};

// Goes through Write and ReadSRSRuleSet instead of building a matcher directly, so the rule tests
// exercise the set as the reader compiles it from file bytes.
std::shared_ptr<const RuleSetMatcher> SRSSet(const srs::DefaultRule& rule) {
  srs::RuleSet set;
  set.rules.push_back(srs::Rule{rule});
  auto file = srs::Write(set);
  EXPECT_TRUE(file.has_value());
  auto m = ReadSRSRuleSet(*file);
  EXPECT_TRUE(m.has_value()) << m.error().Message();
  return *m;
}

// `dest` must be a parseable host:port, as the result is dereferenced at once. The defaults matter
// to callers: the "inbound" case matches only because the flow comes from "in".
Metadata Flow(std::string dest, std::string network = "tcp", std::string inbound = "in") {
  Metadata md;
  md.inbound = std::move(inbound);
  md.network = std::move(network);
  md.destination = *Socksaddr::Parse(dest);
  // Rules compare the canonical form, so "Example.COM.:443" has to become example.com here before
  // an exact domain entry can match it.
  CanonicalDestination(md.destination);
  // An empty name is still a known name. It keeps Matches from looking up a real process, which a
  // reset optional would trigger.
  md.process_name = "";
  return md;
}

RouteRuleOptions Rule(std::string outbound) {
  RouteRuleOptions r;
  r.outbound = std::move(outbound);
  return r;
}

// A set whose regexps would compile to more than a rule set may take is
// refused before it is built; many ordinary regexps are compiled.
TEST(SRSRuleSet, RegexpsCompilingPastTheBoundAreRefused) {
  srs::DefaultRule heavy;  // 64 regexps of 12,004 instructions each
  heavy.domain_regexes.assign(64, "(abcdefghij){1000}");
  srs::DefaultRule tiny;  // each small, together past the bound
  // For 20,000 one-letter patterns to pass 33,554,432 bytes, they must be charged more than 1,677
  // bytes each on average. The bound therefore has to count a fixed cost per regexp and not just
  // its length.
  tiny.domain_regexes.assign(20000, "a");
  srs::DefaultRule ordinary;
  // The optional group accepts the bare host or anything below it. The indexes run from 0 to 1999,
  // which the two matches at the end of the test rely on.
  for (int i = 0; i < 2000; ++i) ordinary.domain_regexes.push_back(fmt::format("^(.+\\.)?host{}\\.test$", i));
  struct Case {
    const char* name;
    const srs::DefaultRule& rule;
    bool ok;
  } cases[] = {{"large programs", heavy, false}, {"many tiny ones", tiny, false}, {"ordinary ones", ordinary, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = srs::Write(srs::RuleSet{{srs::Rule{c.rule}}});
    ASSERT_TRUE(file);
    auto m = ReadSRSRuleSet(*file);
    // The message is chosen by a condition because error() may only be asked of a failed result,
    // and this assertion can fail either way round.
    ASSERT_EQ(m.has_value(), c.ok) << (m ? "read" : m.error().Message());
    if (!c.ok) {
      // 33554432 is 32 * 1024 * 1024. The text is compared whole, so a change to the bound or to
      // the wording has to be made here as well.
      EXPECT_EQ(m.error().Message(), "rule set: its domain regexps compile past the 33554432 bytes a set may take");
      continue;
    }
    // host1999 is the last pattern added and host2000 is one past it, so the pair shows that the
    // list was compiled to its end and matches nothing beyond.
    EXPECT_TRUE((*m)->Match(Flow("www.host1999.test:443")));
    EXPECT_FALSE((*m)->Match(Flow("www.host2000.test:443")));
  }
}

TEST(RouteRule, MatchersOneByOne) {
  srs::DefaultRule names;
  names.domain_suffixes = {"openai.com"};
  srs::DefaultRule addrs;
  addrs.ip_prefixes = {"203.0.113.0/24"};
  // The keys are the tags a rule's rule_set entries name. One set holds only names and the other
  // only addresses, so they join those two kinds and neither becomes a kind of its own.
  std::map<std::string, std::shared_ptr<const RuleSetMatcher>, std::less<>> sets = {{"geosite-openai", SRSSet(names)},
                                                                                    {"geoip-test", SRSSet(addrs)}};

  struct Case {
    const char* name;
    std::function<void(RouteRuleOptions&)> set;
    const char* dest;
    const char* network;
    const char* process;
    bool want;
  };
  const Case cases[] = {
      {"inbound", [](auto& r) { r.inbound = {"in"}; }, "1.2.3.4:80", "tcp", "", true},
      {"other inbound", [](auto& r) { r.inbound = {"tun-in"}; }, "1.2.3.4:80", "tcp", "", false},
      {"network", [](auto& r) { r.network = {"udp"}; }, "1.2.3.4:53", "udp", "", true},
      {"network tcp vs udp", [](auto& r) { r.network = {"udp"}; }, "1.2.3.4:53", "tcp", "", false},
      {"domain exact", [](auto& r) { r.domain = {"example.com"}; }, "Example.COM.:443", "tcp", "", true},
      {"domain not sub", [](auto& r) { r.domain = {"example.com"}; }, "www.example.com:443", "tcp", "", false},
      {"suffix itself", [](auto& r) { r.domain_suffix = {"example.com"}; }, "example.com:443", "tcp", "", true},
      {"suffix below", [](auto& r) { r.domain_suffix = {"example.com"}; }, "a.b.example.com:443", "tcp", "", true},
      {"suffix at dot only", [](auto& r) { r.domain_suffix = {"example.com"}; }, "badexample.com:443", "tcp", "",
       false},
      {"keyword", [](auto& r) { r.domain_keyword = {"tube"}; }, "www.youtube.com:443", "tcp", "", true},
      {"keyword any case", [](auto& r) { r.domain_keyword = {"TuBe"}; }, "WWW.YouTube.com:443", "tcp", "", true},
      {"keyword absent", [](auto& r) { r.domain_keyword = {"tube"}; }, "www.example.com:443", "tcp", "", false},
      {"suffix any case", [](auto& r) { r.domain_suffix = {"Example.COM"}; }, "a.EXAMPLE.com:443", "tcp", "", true},
      {"name never matches address", [](auto& r) { r.domain_suffix = {"1.2.3.4"}; }, "1.2.3.4:443", "tcp", "", false},
      {"cidr", [](auto& r) { r.ip_cidr = {"10.0.0.0/8"}; }, "10.1.2.3:22", "tcp", "", true},
      {"bare address", [](auto& r) { r.ip_cidr = {"10.1.2.3"}; }, "10.1.2.3:22", "tcp", "", true},
      {"bare address other", [](auto& r) { r.ip_cidr = {"10.1.2.3"}; }, "10.1.2.4:22", "tcp", "", false},
      {"cidr v6", [](auto& r) { r.ip_cidr = {"fc00::/7"}; }, "[fd00::1]:22", "tcp", "", true},
      {"mapped v4 unmapped", [](auto& r) { r.ip_cidr = {"10.0.0.0/8"}; }, "[::ffff:10.0.0.1]:22", "tcp", "", true},
      {"address never matches name", [](auto& r) { r.ip_cidr = {"0.0.0.0/0"}; }, "example.com:80", "tcp", "", false},
      {"port",
       [](auto& r) {
         r.port = {80, 443};
       },
       "1.2.3.4:443", "tcp", "", true},
      {"port other", [](auto& r) { r.port = {80}; }, "1.2.3.4:8080", "tcp", "", false},
      {"port range", [](auto& r) { r.port_range = {"5000:6000"}; }, "1.2.3.4:6000", "tcp", "", true},
      {"port range out", [](auto& r) { r.port_range = {"5000:6000"}; }, "1.2.3.4:6001", "tcp", "", false},
      {"process", [](auto& r) { r.process_name = {"curl"}; }, "1.2.3.4:80", "tcp", "curl", true},
      {"process other", [](auto& r) { r.process_name = {"curl"}; }, "1.2.3.4:80", "tcp", "wget", false},
      {"rule set names", [](auto& r) { r.rule_set = {"geosite-openai"}; }, "api.openai.com:443", "tcp", "", true},
      {"rule set names vs address", [](auto& r) { r.rule_set = {"geosite-openai"}; }, "203.0.113.9:443", "tcp", "",
       false},
      {"rule set addresses", [](auto& r) { r.rule_set = {"geoip-test"}; }, "203.0.113.9:443", "tcp", "", true},
      {"and across kinds",
       [](auto& r) {
         // The name matches but port 80 is not 443, and one failing kind is enough to fail the
         // rule.
         r.domain_suffix = {"openai.com"};
         r.port = {443};
       },
       "openai.com:80", "tcp", "", false},
      {"or within a kind",
       [](auto& r) {
         // x.b.test is not a.test but lies below b.test. Both options belong to the names kind, so
         // one hit suffices.
         r.domain = {"a.test"};
         r.domain_suffix = {"b.test"};
       },
       "x.b.test:1", "tcp", "", true},
      {"names or rule set",
       [](auto& r) {
         // openai.com fails the domain entry and passes the set. Were the set a separate kind,
         // both would have to match and this row would be false.
         r.domain = {"a.test"};
         r.rule_set = {"geosite-openai"};
       },
       "openai.com:1", "tcp", "", true},
      {"invert",
       [](auto& r) {
         // Port 80 misses 443, and the negation turns that miss into a match; the next row is the
         // same rule with the port hit.
         r.port = {443};
         r.invert = true;
       },
       "1.2.3.4:80", "tcp", "", true},
      {"invert matched",
       [](auto& r) {
         r.port = {443};
         r.invert = true;
       },
       "1.2.3.4:443", "tcp", "", false},
      {"empty matches all", [](auto&) {}, "1.2.3.4:1", "udp", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RouteRuleOptions o = Rule("x");
    c.set(o);
    auto rules = CompileRules({o}, sets);
    ASSERT_TRUE(rules.has_value()) << rules.error().Message();
    Metadata md = Flow(c.dest, c.network);
    // Set after Flow, which leaves the name empty.
    md.process_name = c.process;
    EXPECT_EQ((*rules)[0].Matches(md), c.want);
  }
}

// Names are case-insensitive in a rule set too: its names in any case
// match a destination name in any case, also one that was not made
// canonical (a name a sniff found is taken as the client wrote it).
TEST(RouteRule, RuleSetNamesMatchInAnyCase) {
  srs::DefaultRule names;
  names.domains = {"Chat.Example.COM"};
  names.domain_suffixes = {"Example.ORG"};
  names.domain_keywords = {"TuBe"};
  auto set = SRSSet(names);
  struct Case {
    const char* fqdn;
    bool want;
  };
  // The misses stay close to the hits: example.com is the parent of the exact entry
  // chat.example.com, and example.net differs from the suffix only in its last label.
  const Case cases[] = {
      {"chat.example.com", true}, {"CHAT.example.Com", true}, {"www.example.org", true}, {"WWW.EXAMPLE.ORG", true},
      {"www.youtube.com", true},  {"WWW.YOUTUBE.COM", true},  {"example.com", false},    {"www.example.net", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fqdn);
    // Built by hand because Flow would lower the name first and hide whether the set itself
    // ignores case.
    Metadata md;
    md.network = "tcp";
    md.destination.fqdn = c.fqdn;
    md.destination.port = 443;
    EXPECT_EQ(set->Match(md), c.want);
  }
}

// DNS rules match the question's name as it arrived, in any case.
TEST(RouteRule, NamesMatchANameNotYetLowered) {
  // Keyword and exact name are alternatives within one kind, so "A.Test" matches by the second
  // although it contains no "tube".
  RouteRuleOptions o = Rule("x");
  o.domain_keyword = {"tube"};
  o.domain = {"a.test"};
  auto rules = CompileRules({o}, {});
  ASSERT_TRUE(rules.has_value()) << rules.error().Message();
  for (const char* name : {"WWW.YouTube.COM", "A.Test", "a.test"}) {
    SCOPED_TRACE(name);
    Metadata md;
    md.destination.fqdn = name;
    EXPECT_TRUE((*rules)[0].Matches(md));
    // Matches takes the metadata by mutable reference, so this pins that folding the case leaves
    // the caller's name as it arrived.
    EXPECT_EQ(md.destination.fqdn, name);
  }
}

TEST(Router, FirstMatchWinsThenFinal) {
  std::vector<RouteRuleOptions> opts;
  // Non-route actions get an empty outbound, which is what the decision must then report. `f` runs
  // last and adds the conditions.
  auto add = [&](std::function<void(RouteRuleOptions&)> f, std::string out, std::string action = "route") {
    RouteRuleOptions r = Rule(action == "route" ? out : "");
    r.action = action;
    f(r);
    opts.push_back(r);
  };
  // The order of these calls fixes the indexes the table expects: sniff is 0, hijack-dns 1, reject
  // 2, port 8081 3, and loopback 4.
  add([](auto&) {}, "", "sniff");
  add([](auto& r) { r.protocol = {"dns"}; }, "", "hijack-dns");
  add([](auto& r) { r.domain_suffix = {"blocked.test"}; }, "", "reject");
  add([](auto& r) { r.port = {8081}; }, "proxy");
  add([](auto& r) { r.ip_cidr = {"127.0.0.0/8"}; }, "direct");
  // Repeats the condition of rule 4 under another outbound. A router that took the last match
  // would answer index 5 and "never".
  add([](auto& r) { r.ip_cidr = {"127.0.0.0/8"}; }, "never");
  auto rules = CompileRules(opts, {});
  ASSERT_TRUE(rules.has_value());
  NoServices s;
  // The router keeps a reference to the services, so `s` must be declared before it and outlive
  // it.
  Router router(s, std::move(*rules), "final-out");
  struct Case {
    const char* dest;
    const char* protocol;
    int index;
    RouteRule::Action action;
    const char* outbound;
  };
  const Case cases[] = {
      {"1.2.3.4:53", "dns", 1, RouteRule::Action::kHijackDNS, ""},
      {"www.blocked.test:80", "", 2, RouteRule::Action::kReject, ""},
      {"127.0.0.1:8081", "", 3, RouteRule::Action::kRoute, "proxy"},
      {"127.0.0.1:80", "", 4, RouteRule::Action::kRoute, "direct"},
      {"192.0.2.1:80", "", -1, RouteRule::Action::kRoute, "final-out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest);
    Metadata md = Flow(c.dest);
    // Nothing sniffs in this test, so the protocol a sniff step would have found is filled in by
    // hand.
    md.protocol = c.protocol;
    auto first = router.Decide(md);
    EXPECT_EQ(first.action, RouteRule::Action::kSniff);
    auto d = router.Decide(md, static_cast<size_t>(first.index) + 1);
    EXPECT_EQ(d.index, c.index);
    EXPECT_EQ(d.action, c.action);
    EXPECT_EQ(d.outbound, c.outbound);
  }
}

TEST(RouteRule, ProcessNameIsLookedUpOnDemand) {
  int lookups = 0;
  // Replaces the system lookup with one that counts its calls, so the test can tell a lookup from
  // a remembered name.
  core::ScopedOverride over(FindProcessName, [&](std::string_view, const Socksaddr&, const Socksaddr&) {
    ++lookups;
    return std::string("curl");
  });
  RouteRuleOptions port = Rule("x");
  port.port = {1};
  RouteRuleOptions proc = Rule("y");
  proc.process_name = {"curl"};
  auto rules = CompileRules({port, proc}, {});
  ASSERT_TRUE(rules.has_value());
  Metadata md = Flow("1.2.3.4:80");
  // Undoes the empty name Flow set; with it in place the lookup would never run.
  md.process_name.reset();
  // This rule uses only a port, so it must be settled without paying for a process lookup.
  EXPECT_FALSE((*rules)[0].Matches(md));
  EXPECT_EQ(lookups, 0);
  EXPECT_TRUE((*rules)[1].Matches(md));
  // The second match must reuse the name the first one stored in the metadata, which keeps the
  // count at 1.
  EXPECT_TRUE((*rules)[1].Matches(md));
  EXPECT_EQ(lookups, 1);
}

// Takes ints so that character literals, constants and computed lengths can share one list. The
// cast keeps the low eight bits, so wider values must be split by the caller.
std::vector<std::byte> B(std::initializer_list<int> v) {
  std::vector<std::byte> out;
  for (int x : v) out.push_back(static_cast<std::byte>(x));
  return out;
}

// Built from the inside out, because each length field counts bytes that follow it. For
// "example.com" (11 bytes) the list is 16 bytes, the extension 20, the hello body 63, the
// handshake 67 and the record 72.
std::vector<std::byte> ClientHello(const std::string& sni) {
  std::vector<std::byte> ext = B({0, 0});  // server_name
  size_t n = sni.size();
  // The list length is n + 3: one byte of name type, two of name length, then the name. For 11
  // bytes that is 14.
  auto list = B({static_cast<int>((n + 3) >> 8), static_cast<int>((n + 3) & 0xff), 0, static_cast<int>(n >> 8),
                 static_cast<int>(n & 0xff)});
  for (char c : sni) list.push_back(static_cast<std::byte>(c));
  ext.push_back(static_cast<std::byte>(list.size() >> 8));
  ext.push_back(static_cast<std::byte>(list.size() & 0xff));
  ext.insert(ext.end(), list.begin(), list.end());
  std::vector<std::byte> hello = B({3, 3});
  // The two version bytes stay and the 32 bytes of random after them are zero-filled.
  hello.resize(2 + 32);
  // An empty session id, one cipher suite, the null compression method, then the length of all
  // extensions.
  auto rest = B({0, 0, 2, 0x13, 0x01, 1, 0, static_cast<int>(ext.size() >> 8), static_cast<int>(ext.size() & 0xff)});
  hello.insert(hello.end(), rest.begin(), rest.end());
  hello.insert(hello.end(), ext.begin(), ext.end());
  // The handshake length has three bytes and the first is fixed at 0, so the body must stay below
  // 65,536 bytes.
  auto hs = B({1, 0, static_cast<int>(hello.size() >> 8), static_cast<int>(hello.size() & 0xff)});
  hs.insert(hs.end(), hello.begin(), hello.end());
  auto rec = B({0x16, 3, 1, static_cast<int>(hs.size() >> 8), static_cast<int>(hs.size() & 0xff)});
  rec.insert(rec.end(), hs.begin(), hs.end());
  return rec;
}

TEST(Sniff, StreamsAndPackets) {
  auto tls = SniffStream(ClientHello("WWW.Example.com"));
  ASSERT_TRUE(tls.has_value());
  EXPECT_EQ(tls->protocol, "tls");
  EXPECT_EQ(tls->domain, "www.example.com");
  auto truncated = ClientHello("example.com");
  // Cuts into the server name while the length fields still promise all 72 bytes. A partial name
  // such as "example" must not be reported as the domain.
  truncated.resize(truncated.size() - 4);
  EXPECT_FALSE(SniffStream(truncated).has_value());

  // The expected domain is lower case and without the port, the form in which rules compare names.
  std::string get = "GET / HTTP/1.1\r\nHost: Example.org:8080\r\n\r\n";
  auto http = SniffStream(std::as_bytes(std::span(get.data(), get.size())));
  ASSERT_TRUE(http.has_value());
  EXPECT_EQ(http->protocol, "http");
  EXPECT_EQ(http->domain, "example.org");
  std::string junk = "\x01\x02hello";
  EXPECT_FALSE(SniffStream(std::as_bytes(std::span(junk.data(), junk.size()))).has_value());

  auto query =
      B({0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'w', 'w', 'w', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1});
  auto dns = SniffPacket(query);
  ASSERT_TRUE(dns.has_value());
  EXPECT_EQ(dns->protocol, "dns");
  EXPECT_EQ(dns->domain, "www.test");
  auto response = query;
  // 0x81 is the earlier 0x01 with the top bit set, which marks a response; only queries count as
  // DNS to sniff.
  response[2] = std::byte{0x81};
  EXPECT_FALSE(SniffPacket(response).has_value());
}

TEST(Hosts, LookupAndStrategy) {
  // Covers the file's odd shapes: tabs, several names on a line, a comment after the names, and a
  // line whose first word is no address. "box" stands on two lines, so its lookup gathers both
  // addresses.
  const std::string hosts =
      "# comment\n127.0.0.1\tlocalhost\n::1 localhost ip6-localhost\n10.0.0.5 Box.Lan box # trailing\n"
      "bogus line\n10.0.0.6 box\n";
  auto a = HostsLookup(hosts, "localhost");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].String(), "127.0.0.1");
  EXPECT_EQ(a[1].String(), "::1");
  auto box = HostsLookup(hosts, "BOX.lan.");
  ASSERT_EQ(box.size(), 1u);
  EXPECT_EQ(box[0].String(), "10.0.0.5");
  EXPECT_EQ(HostsLookup(hosts, "box").size(), 2u);
  EXPECT_TRUE(HostsLookup(hosts, "nothere").empty());

  EXPECT_EQ(ApplyStrategy(a, Strategy::kPreferIPv6)[0].String(), "::1");
  EXPECT_EQ(ApplyStrategy(a, Strategy::kIPv4Only).size(), 1u);
  EXPECT_EQ(ApplyStrategy(a, Strategy::kIPv6Only)[0].String(), "::1");
}

TEST(HappyEyeballs, InterleavesFamiliesStartingWithTheFirst) {
  std::vector<core::IPAddr> in;
  for (const char* s : {"2001:db8::1", "2001:db8::2", "2001:db8::3", "192.0.2.1", "192.0.2.2"})
    in.push_back(*core::IPAddr::Parse(s));
  std::vector<std::string> got;
  for (const auto& a : detail::InterleaveFamilies(in)) got.push_back(a.String());
  // Families alternate, beginning with that of the first address, and each keeps its own order.
  // With three IPv6 and two IPv4 addresses, the third IPv6 one is left over and goes last.
  EXPECT_EQ(got, (std::vector<std::string>{"2001:db8::1", "192.0.2.1", "2001:db8::2", "192.0.2.2", "2001:db8::3"}));
}

TEST(Socks5ReplyCode, FromErrors) {
  struct Case {
    core::Err err;
    uint8_t want;
  };
  // The cause must be found through wrapping: a refused connection under "dial tcp" still gives 5,
  // and the code an upstream proxy replied with is passed on as 4. Errors with no closer code give
  // 1. In the last row ENETUNREACH remains in the chain, so being a DNS failure has to outweigh
  // the errno that would give 3.
  const Case cases[] = {
      {core::ErrnoErr(ENETUNREACH, "connect"), 3},
      {core::ErrnoErr(EHOSTUNREACH, "connect"), 4},
      {core::Wrap(core::ErrnoErr(ECONNREFUSED, "connect"), "dial tcp 1.2.3.4:80"), 5},
      {core::ErrnoErr(EPERM, "connect"), 2},
      {PermissionDenied(), 2},
      {core::Wrap(core::Err::WithPayload("socks5: request rejected, code=4", SocksReply{4}), "upstream"), 4},
      {core::Err("context deadline exceeded"), 1},
      {DNSRcode("x.test", 3), 1},
      // The DNS server's path was unreachable, not the destination.
      {detail::EngineDNSError(core::Wrap(core::ErrnoErr(ENETUNREACH, "write udp"), "lookup x.test: dns-local")), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.Message());
    EXPECT_EQ(Socks5ReplyCode(c.err), c.want);
  }
}

TEST(EngineDNSError, ClassifiesTheDNSPackagesFailures) {
  using Kind = DNSError::Kind;
  struct Case {
    core::Err err;
    Kind kind;
    int rcode;
  };
  // rcode is meaningful only for kRcode and stays 0 otherwise. New rows belong at the end, since
  // the refused connection is picked out again below as cases[5].
  const Case cases[] = {
      {dns::RcodeErr(3, "lookup x.test"), Kind::kRcode, 3},
      {dns::RcodeErr(5, "lookup x.test"), Kind::kRcode, 5},
      {core::Wrap(dns::NoAddresses(), "lookup x.test"), Kind::kNoAddress, 0},
      {core::Wrap(net::Timeout(), "lookup x.test: dns-a: exchange udp 127.0.0.1:53"), Kind::kTimeout, 0},
      {core::Wrap(core::DeadlineExceeded(), "lookup x.test"), Kind::kTimeout, 0},
      {core::Wrap(core::ErrnoErr(ECONNREFUSED, "read udp"), "lookup x.test"), Kind::kFailure, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.Message());
    core::Err e = detail::EngineDNSError(c.err);
    // Classifying adds a typed payload but leaves the text as it was, so logs read the same.
    EXPECT_EQ(e.Message(), c.err.Message());
    const auto* p = e.Find<DNSError>();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->kind, c.kind);
    EXPECT_EQ(p->rcode, c.rcode);
  }
  // The cause stays reachable; the caller's own cancel is not a DNS failure.
  EXPECT_TRUE(core::IsErrno(detail::EngineDNSError(cases[5].err), ECONNREFUSED));
  EXPECT_EQ(detail::EngineDNSError(core::Canceled()).Find<DNSError>(), nullptr);
}

}  // namespace
}  // namespace zanthera::engine
