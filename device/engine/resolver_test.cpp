/*
 * Tests the resolver in three steps: against small rule sets written by the fixture, against the
 * bundled rule sets through route evaluation, and against a separate Python implementation that
 * reads the plain-text sources. The fixture writes its files first and loads them once, and the
 * tests then just ask questions. The Python comparison needs python3 and the source directory
 * given by ZA_RULESET_SOURCES.
 */
#include "device/engine/resolver.h"

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "device/networkpolicy/ruleset_install.h"
#include "testing/support/temp_dir.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::clientengine {
namespace {

using testsupport::TempDir;

// An ASSERT returns from this helper alone, not from the calling test. After a failed write the
// caller goes on, with the failure already recorded.
void WriteSet(const std::string& path, const srs::RuleSet& set) {
  auto bytes = srs::Write(set);
  ASSERT_TRUE(bytes);
  testsupport::WriteAll(path, *bytes);
}

// Uses EXPECT because an ASSERT cannot be used in a function that returns a value. A bad literal
// therefore records a failure and yields an invalid address.
core::IPAddr Addr(std::string_view s) {
  auto a = core::IPAddr::Parse(s);
  EXPECT_TRUE(a) << s;
  return a ? *a : core::IPAddr();
}

// A directory with one tag of every kind of predicate, a logical rule whose
// inner rule must not count, a damaged file and a file that is no rule set.
class ResolverFixture : public ::testing::Test {
 protected:
  // Each predicate gets names of its own, so a hit in the table shows which predicate made it:
  // "ad-tracker.net" can match just the keyword and "full.example" just the exact entry of the
  // compact set.
  void SetUp() override {
    srs::DefaultRule site;
    site.domains = {"exact.test"};
    site.domain_suffixes = {".dotted.test", "plain.test"};
    site.domain_keywords = {"tracker"};
    site.domain_regexes = {"^r[0-9]+\\.video\\.test$"};
    srs::DomainSet::Builder names;
    names.AddExact("full.example");
    names.AddSuffix("example.org");
    site.domain_set = names.Build();

    srs::DefaultRule inner;
    inner.domains = {"logical-only.test"};
    srs::LogicalRule logical;
    logical.mode = srs::LogicalMode::kOr;
    logical.rules.push_back(srs::Rule{inner});
    // The logical rule shares a file with a plain one. The tag is thus loaded, and a miss on
    // "logical-only.test" shows that the rule was skipped, not the file.
    WriteSet(dir_ / "geosite-mix.srs", srs::RuleSet{{srs::Rule{site}, srs::Rule{logical}}});

    srs::DefaultRule ip;
    ip.ip_prefixes = {"198.51.100.0/24", "not a prefix", "2001:db8:1::/48"};
    // For IPv4 the two sources do not overlap: 198.51.100.x comes from the prefix list and
    // 203.0.113.x from the address set. The set also holds "::/0", which takes in every IPv6
    // address but must not take in an IPv4 one such as 192.0.2.1.
    srs::AddressSet::Builder ranges;
    ranges.Add(*core::IPPrefix::Parse("203.0.113.0/25"));
    ranges.Add(*core::IPPrefix::Parse("::/0"));
    ip.address_set = ranges.Build();
    WriteSet(dir_ / "geoip-mix.srs", srs::RuleSet{{srs::Rule{ip}}});

    auto good = srs::Write(srs::RuleSet{{srs::Rule{site}}});
    ASSERT_TRUE(good);
    // Cuts the last three bytes off a valid set. The name is right and the rules would match
    // "exact.test", so a miss for this tag comes from the failed read.
    testsupport::WriteAll(dir_ / "geosite-openai.srs", good->substr(0, good->size() - 3));
    testsupport::WriteAll(dir_ / "geosite-notes.txt", "not a rule set");
    // Loading comes last because the resolver does not go back to the directory; a file written
    // after this line would not be seen.
    geo_ = LoadResolver(dir_.Path());
  }

  TempDir dir_;
  Resolver geo_;
};

// Pairs of near misses mark the edges of each rule: "a.dotted.test" matches on a label boundary
// while "undotted.test" does not, and "x.r12.video.test" fails on the "^" of the expression.
TEST_F(ResolverFixture, GeositeMatch) {
  struct Case {
    std::string tag, host;
    bool want;
  } cases[] = {
      {"mix", "exact.test", true},           {"mix", "a.exact.test", false},
      {"mix", "dotted.test", true},          {"mix", "a.dotted.test", true},
      {"mix", "undotted.test", false},       {"mix", "plain.test", true},
      {"mix", "x.plain.test", true},         {"mix", "xplain.test", false},
      {"mix", "ad-tracker.net", true},       {"mix", "r12.video.test", true},
      {"mix", "x.r12.video.test", false},    {"mix", "full.example", true},
      {"mix", "www.full.example", false},    {"mix", "example.org", true},
      {"mix", "deep.www.example.org", true}, {"mix", "badexample.org", false},
      {"mix", "EXACT.TEST", false},  // compared as given
      {"mix", "logical-only.test", false},   {"mix", "", false},
      {"openai", "exact.test", false},  // damaged file
      {"absent", "exact.test", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag + " " + c.host);
    EXPECT_EQ(geo_.GeositeMatch(c.tag, c.host), c.want);
  }
}

TEST_F(ResolverFixture, GeoIPMatch) {
  struct Case {
    std::string tag, addr;
    bool want;
  } cases[] = {
      {"mix", "198.51.100.0", true},
      {"mix", "198.51.100.255", true},
      {"mix", "198.51.101.0", false},
      {"mix", "203.0.113.127", true},
      {"mix", "203.0.113.128", false},
      {"mix", "2001:db8:1:ffff::1", true},
      {"mix", "::", true},
      {"mix", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"mix", "192.0.2.1", false},
      {"absent", "198.51.100.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag + " " + c.addr);
    EXPECT_EQ(geo_.GeoIPMatch(c.tag, Addr(c.addr)), c.want);
  }
  // A default-constructed address is not valid and matches nothing, even under a tag whose file is
  // loaded.
  EXPECT_FALSE(geo_.GeoIPMatch("mix", core::IPAddr()));
}

// Builds a rule with match tags and no action; a test that evaluates routes sets the action
// itself.
v1::RouteRule Rule(std::vector<std::string> geosites, std::vector<std::string> geoips) {
  v1::RouteRule r;
  for (auto& t : geosites) r.mutable_match()->add_geosites(t);
  for (auto& t : geoips) r.mutable_match()->add_geoips(t);
  return r;
}

TEST_F(ResolverFixture, MissingData) {
  EXPECT_TRUE(geo_.Loaded("geosite-mix"));
  EXPECT_FALSE(geo_.Loaded("geosite-openai"));
  EXPECT_FALSE(geo_.Loaded("geosite-notes"));
  // "netflix" is in both rules but listed once, "mix" is loaded for both kinds, "openai" is the
  // damaged file and "us" has no file. Sorting works on the whole string, so "geoip:" items come
  // before "geosite:" ones.
  EXPECT_EQ(geo_.MissingData({Rule({"netflix", "mix"}, {"mix"}), Rule({"netflix", "openai"}, {"us"})}),
            (std::vector<std::string>{"geoip:us", "geosite:netflix", "geosite:openai"}));
  EXPECT_TRUE(geo_.MissingData({Rule({"mix"}, {"mix"})}).empty());
}

// A file whose regexps would compile to more than a rule set may take is
// left out, as one that does not read; one of ordinary regexps is read.
TEST(LoadResolver, RegexpsCompilingPastTheBoundLeaveTheFileOut) {
  TempDir tmp;
  srs::DefaultRule heavy;  // 64 regexps of 12,004 instructions each
  // The text is short, so the file itself is small; it is the repeat count that makes each
  // compiled program large.
  heavy.domain_regexes.assign(64, "(abcdefghij){1000}");
  WriteSet(tmp / "geosite-heavy.srs", srs::RuleSet{{srs::Rule{heavy}}});
  srs::DefaultRule ordinary;
  // Many cheap expressions must still fit the bound. The check on host1999 asks for the last one
  // added, so it fails if the loader stopped early.
  for (int i = 0; i < 2000; ++i) ordinary.domain_regexes.push_back(fmt::format("^(.+\\.)?host{}\\.test$", i));
  WriteSet(tmp / "geosite-ordinary.srs", srs::RuleSet{{srs::Rule{ordinary}}});
  Resolver geo = LoadResolver(tmp.Path());
  EXPECT_FALSE(geo.Loaded("geosite-heavy"));
  EXPECT_FALSE(geo.GeositeMatch("heavy", "abcdefghij"));
  EXPECT_TRUE(geo.Loaded("geosite-ordinary"));
  EXPECT_TRUE(geo.GeositeMatch("ordinary", "www.host1999.test"));
}

// A directory that does not exist is no error: lookups answer false, and the tags in use are
// reported as missing.
TEST(LoadResolver, MissingDirectoryIsEmpty) {
  TempDir tmp;
  Resolver geo = LoadResolver(tmp / "nothing-here");
  EXPECT_FALSE(geo.GeositeMatch("cn", "baidu.com"));
  EXPECT_EQ(geo.MissingData({Rule({"cn"}, {})}), std::vector<std::string>{"geosite:cn"});
}

// Each case leaves one rule able to match. The first has no address, so the geoip rule cannot hit,
// and the second has no host name. The third matches neither rule and gets the fallback action
// with index -1.
TEST(Resolver, AnswersRouteEvaluationFromTheInstalledFiles) {
  TempDir state;
  ASSERT_TRUE(networkpolicy::InstallBundledRulesets(state / "rulesets"));
  Resolver geo = LoadResolver(state / "rulesets");
  std::vector<v1::RouteRule> rules{Rule({"openai"}, {}), Rule({}, {"cn"})};
  rules[0].set_action(v1::ROUTE_ACTION_WORKER_EGRESS);
  rules[1].set_action(v1::ROUTE_ACTION_DIRECT);
  struct Case {
    std::string host, addr;
    v1::RouteAction action;
    int index;
  } cases[] = {
      {"api.chatgpt.com", "", v1::ROUTE_ACTION_WORKER_EGRESS, 0},
      {"", "1.2.4.8", v1::ROUTE_ACTION_DIRECT, 1},
      {"example.net", "192.0.2.1", v1::ROUTE_ACTION_BLOCK, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + c.addr);
    core::IPAddr a = c.addr.empty() ? core::IPAddr() : Addr(c.addr);
    auto v = networkpolicy::Evaluate(rules, v1::ROUTE_ACTION_BLOCK, &geo, c.host, a, "", "tcp", 443);
    EXPECT_EQ(v.Action, c.action);
    EXPECT_EQ(v.Index, c.index);
  }
  // Shows that the files for both tags were loaded, so the misses above are real answers and not
  // absent data.
  EXPECT_TRUE(geo.MissingData(rules).empty());
}

// Runs a program with python3 and returns what it printed. The script lives in a temporary
// directory that is removed when the function returns, which is after pclose has waited for the
// process to end.
std::string Python(const std::string& program, const std::vector<std::string>& args) {
  TempDir dir;
  testsupport::WriteAll(dir / "ref.py", program);
  // The "/" binds tighter than "+", so the path is joined before the command is put together.
  std::string cmd = "python3 " + dir / "ref.py";
  for (const auto& a : args) cmd += " '" + a + "'";
  FILE* f = ::popen(cmd.c_str(), "r");
  EXPECT_NE(f, nullptr);
  std::string out;
  char buf[1 << 14];
  size_t n;
  while (f != nullptr && (n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  if (f != nullptr) {
    // A script that stops with an error gives a non-zero status and fails the test here, with up
    // to 2000 characters of its output for the message.
    EXPECT_EQ(::pclose(f), 0) << out.substr(0, 2000);
  }
  return out;
}

// An independent reading of the plain-text sources: Python's ipaddress for
// the prefixes, set lookups and re for the domain rules. It prints
// "ip ADDRESS 0|1" and "site TAG HOST 0|1" lines: every prefix's first and
// last address and their neighbours, random addresses of both families,
// names made from every rule with near misses, and random names.
constexpr char kReference[] = R"(
import ipaddress, os, random, re, sys
src = sys.argv[1]
rnd = random.Random(20260731)

def lines(name):
    for l in open(os.path.join(src, name), encoding='utf-8'):
        l = l.strip()
        if l and not l.startswith('#'):
            yield l

nets = [ipaddress.ip_network(l, strict=False) for l in lines('geoip-cn.txt')]
by_len = {}
for n in nets:
    by_len.setdefault((n.version, n.prefixlen), set()).add(n)
def in_cn(a):
    return any(ipaddress.ip_network((a, plen), strict=False) in s
               for (v, plen), s in by_len.items() if v == a.version)
cands = []
for n in nets:
    top = 2**32 - 1 if n.version == 4 else 2**128 - 1
    first, last = int(n.network_address), int(n.broadcast_address)
    for x in (first, last, first - 1, last + 1):
        if 0 <= x <= top:
            cands.append(ipaddress.ip_address(x) if n.version == 4 else ipaddress.IPv6Address(x))
for _ in range(3000):
    cands.append(ipaddress.IPv4Address(rnd.getrandbits(32)))
    n = rnd.choice(nets)
    span = n.num_addresses
    cands.append(n.network_address + rnd.randrange(span))
    cands.append(ipaddress.IPv6Address((0x2400 << 112) | rnd.getrandbits(116)))
    cands.append(ipaddress.IPv6Address(rnd.getrandbits(128)))
for a in cands:
    print('ip', a, int(in_cn(a)))

def rand_label():
    return ''.join(rnd.choice('abcdefghijklmnopqrstuvwxyz0123456789-') for _ in range(rnd.randint(1, 10))).strip('-') or 'x'

tags = sorted(f[:-4] for f in os.listdir(src) if f.startswith('geosite-') and f.endswith('.txt'))
rules = {}
for tag in tags:
    r = {'domain': set(), 'full': set(), 'keyword': [], 'regexp': []}
    for l in lines(tag + '.txt'):
        kind, value = l.split(':', 1)
        r[kind].add(value) if kind in ('domain', 'full') else r[kind].append(value)
    r['regexp'] = [re.compile(x, re.ASCII) for x in r['regexp']]
    rules[tag] = r

def match(r, host):
    labels = host.split('.')
    if any('.'.join(labels[i:]) in r['domain'] for i in range(len(labels))):
        return True
    return host in r['full'] or any(k in host for k in r['keyword']) or any(x.search(host) for x in r['regexp'])

pool = []
for tag in tags:
    r = rules[tag]
    own = []
    for d in r['domain']:
        own += [d, 'www.' + d, 'x' + d, d + '.x', d[1:]]
    for f in r['full']:
        own += [f, 'a.' + f, f[:-1]]
    for k in r['keyword']:
        own += [rand_label() + k + '.com', k[:-1] + '.net']
    rules[tag]['own'] = own
    pool += own
for tag in tags:
    hosts = rules[tag]['own'] + rnd.sample(pool, 300)
    hosts += ['.'.join(rand_label() for _ in range(rnd.randint(1, 4))) for _ in range(300)]
    hosts += ['r%d.sn-ni5%s.googlevideo.com' % (rnd.randint(1, 9), rand_label()[:5].ljust(5, 'a')),
              'chatgpt-async-webps-prod-%s-%d.webpubsub.azure.com' % (rand_label(), rnd.randint(1, 99)),
              'ns1.awsdns-cn-%02d.com' % rnd.randint(0, 99)]
    for h in hosts:
        if h and ' ' not in h:
            print('site', tag[len('geosite-'):], h, int(match(rules[tag], h)))
)";

// Puts every question the script asked to the resolver and compares the answers. Both start from
// different forms of the data, installed binary files here and text there, so an error in the
// conversion shows up as well as one in matching.
TEST(ResolverReference, AgreesWithAnIndependentReadingOfTheSources) {
  TempDir state;
  ASSERT_TRUE(networkpolicy::InstallBundledRulesets(state / "rulesets"));
  Resolver geo = LoadResolver(state / "rulesets");

  std::istringstream in(Python(kReference, {ZA_RULESET_SOURCES}));
  std::string kind, line;
  int checked = 0, hits = 0, wrong = 0;
  int ip_checked = 0, ip_hits = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    f >> kind;
    std::string tag, subject;
    // Stays -1 when a line ends before its answer, which the ASSERT below then catches.
    int want = -1;
    bool got;
    if (kind == "ip") {
      f >> subject >> want;
      // Address lines name no tag; this one is set for the failure message.
      tag = "cn";
      got = geo.GeoIPMatch("cn", Addr(subject));
      ++ip_checked;
      ip_hits += want;
    } else {
      f >> tag >> subject >> want;
      got = geo.GeositeMatch(tag, subject);
    }
    ASSERT_TRUE(want == 0 || want == 1) << line;
    ++checked;
    hits += want;
    // The && raises the counter just on a mismatch. All mismatches are counted, but no more than
    // 20 are printed, so a broad fault does not flood the log.
    if (got != (want == 1) && ++wrong <= 20) ADD_FAILURE() << kind << " " << tag << " " << subject << ": want " << want;
  }
  EXPECT_EQ(wrong, 0);
  // The reference ran in full and asked both kinds of question, with hits
  // and misses for both.
  EXPECT_GT(ip_checked, 20000);
  EXPECT_GT(ip_hits, 10000);
  // Demands more than 5000 misses: with 20,001 addresses checked, hits must stay below 15,001. A
  // resolver that says yes to everything would not be told apart without them.
  EXPECT_LT(ip_hits, ip_checked - 5000);
  // The counters cover both kinds, so taking away the address part leaves the figures for host
  // names.
  EXPECT_GT(checked - ip_checked, 40000);
  EXPECT_GT(hits - ip_hits, 20000);
}

}  // namespace
}  // namespace zanthera::clientengine
