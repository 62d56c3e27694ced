/*
 * Checks how a configuration travels from JSON text through DecodeOptions, Instance::New and
 * Instance::Start, and at which of these steps a bad one is refused and with what message.
 * Decoding yields plain records, New builds the components from them, and Start is where
 * unavailable stacks, missing rule-set files and dependency cycles surface. Most expected texts
 * are compared whole, so changing a message's wording or path breaks a test. Two tests register a
 * host's own type and follow its std::any from decoder to constructor. Every Start called here is
 * expected to fail.
 */
#include "platform/engine/config.h"

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/engine/engine.h"
#include "testing/support/temp_dir.h"

namespace zanthera::engine {
namespace {

TEST(DecodeOptions, TUNConfigurationsThatCannotRunFailClearly) {
  // Refused before any interface is opened, so no privilege is needed.
  struct Case {
    // One JSON object, spliced in as the sole element of "inbounds"; that is why decode errors
    // name inbounds[0].
    const char* inbound;
    const char* want;  // from DecodeOptions, else from Start
  };
  const Case cases[] = {
      {R"({"type":"tun","tag":"tun-in","address":["172.19.0.1/30"],"stack":"lwip"})",
       "inbound/tun[tun-in]: engine: TUN stack \"lwip\" is not available"},
      {R"({"type":"tun","tag":"tun-in","address":["172.19.0.1/30"],"stack":"gvisor","auto_route":true})",
       "inbound/tun[tun-in]: engine: TUN stack \"gvisor\" is not available"},
      {R"({"type":"tun","tag":"tun-in","address":["172.19.0.1"]})",
       "inbounds[0].address: netip.ParsePrefix(\"172.19.0.1\"): no '/'"},
      {R"({"type":"tun","tag":"tun-in","address":["172.19.0.1/30"],"route_exclude_address":["10.1.2.3/33"]})",
       "inbounds[0].route_exclude_address: netip.ParsePrefix(\"10.1.2.3/33\"): prefix length out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inbound);
    // Doubled braces are fmt's escape for literal ones, so the lone {} is the only placeholder.
    // The inserted text is not scanned again, so the rows write their JSON braces singly.
    auto o =
        DecodeOptions(fmt::format(R"({{"inbounds":[{}],"outbounds":[{{"type":"direct","tag":"direct"}}]}})", c.inbound),
                      Registry::Default());
    // A decode failure ends the row here. The row does not say which step must fail, so a check
    // moved from Start into DecodeOptions passes only if its text stays the same.
    if (!o) {
      EXPECT_EQ(o.error().Message(), c.want);
      continue;
    }
    auto inst = Instance::New(std::move(*o), Registry::Default());
    // New has to accept the options: an unavailable stack is reported by Start, not at
    // construction.
    ASSERT_TRUE(inst.has_value()) << inst.error().Message();
    auto r = (*inst)->Start();
    // ASSERT leaves the whole test, not just this row; going on would read error() from a result
    // that holds none.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(DecodeOptions, BadDocumentsNameThePathAndCause) {
  struct Case {
    const char* doc;
    const char* want;
  };
  // Indexes count from zero: three good rules precede the bad one in route.rules[3]. A list key
  // given as a single value is still reported as element 0, as in rule_set[0]. Offending strings
  // are quoted and numbers are not, so "80" and 70000 read differently in the message. The row
  // with port [1,[2]] also has a wrong element type and an unknown outbound, yet expects the
  // duplicate "domain" of the later rule: repeated keys are reported ahead of the other two.
  const Case cases[] = {
      {R"({"logg":{}})", "logg: unknown field"},
      {R"({"log":{"level":"loud"}})", "log.level: unknown log level \"loud\""},
      {R"({"outbounds":[{"type":"direct","tag":"d","bogus":1}]})", "outbounds[0].bogus: unknown field"},
      {R"({"outbounds":[{"type":"vmess","tag":"v"}]})", "outbounds[0].type: unknown outbound type \"vmess\""},
      {R"({"outbounds":[{"type":"socks","tag":"s","server":"127.0.0.1","server_port":"80"}]})",
       "outbounds[0].server_port: want an integer 0..65535, got \"80\""},
      {R"({"outbounds":[{"type":"socks","tag":"s","server":"127.0.0.1","server_port":70000}]})",
       "outbounds[0].server_port: want an integer 0..65535, got 70000"},
      {R"({"outbounds":[{"type":"direct","tag":"d","connect_timeout":"fast"}]})",
       "outbounds[0].connect_timeout: time: invalid duration \"fast\""},
      {R"({"outbounds":[{"type":"direct","tag":"d"},{"type":"block","tag":"d"}]})",
       "outbounds[1].tag: duplicate outbound tag \"d\""},
      {R"({"outbounds":[{"type":"direct","tag":"d","detour":"x"}]})", "outbounds[0].detour: outbound \"x\" not found"},
      {R"({"outbounds":[{"type":"direct","tag":"d"}],"route":{"rules":[
           {"outbound":"d"},{"outbound":"d"},{"outbound":"d"},{"port":80,"outbound":"nope"}]}})",
       "route.rules[3].outbound: outbound \"nope\" not found"},
      {R"({"outbounds":[{"type":"direct","tag":"d"}],"route":{"rules":[{"rule_set":"geosite-x","outbound":"d"}]}})",
       "route.rules[0].rule_set[0]: rule set \"geosite-x\" not found"},
      {R"({"outbounds":[{"type":"direct","tag":"d"}],"route":{"rules":[{"port_range":["9:1"],"outbound":"d"}]}})",
       "route.rules[0].port_range[0]: invalid port range \"9:1\" (want start:end)"},
      {R"({"outbounds":[{"type":"direct","tag":"d"}],"route":{"rules":[{"ip_cidr":["10.0.0.0/33"],"outbound":"d"}]}})",
       "route.rules[0].ip_cidr[0]: invalid address or prefix \"10.0.0.0/33\""},
      {R"({"outbounds":[{"type":"direct","tag":"d"}],"route":{"rules":[{"action":"drop"}]}})",
       "route.rules[0].action: unknown action \"drop\""},
      {R"({"outbounds":[{"type":"direct","tag":"d"}],"route":{"rules":[{"port":80}]}})",
       "route.rules[0].outbound: missing outbound"},
      {R"({"outbounds":[{"type":"direct","tag":"d"}],"route":{"rules":[{"port":[80,"x"],"outbound":"d"}]}})",
       "route.rules[0].port[1]: want a port 0..65535, got \"x\""},
      {R"({"outbounds":[{"type":"direct","tag":"d"}],"route":{"final":"x"}})", "route.final: outbound \"x\" not found"},
      {R"({"outbounds":[{"type":"direct","tag":"d"}],"route":{"rules":[{"inbound":"in","outbound":"d"}]}})",
       "route.rules[0].inbound[0]: inbound \"in\" not found"},
      {R"({"dns":{"servers":[{"type":"local","tag":"l"}],"rules":[{"domain":"a","server":"x"}]}})",
       "dns.rules[0].server: DNS server \"x\" not found"},
      {R"({"dns":{"servers":[{"type":"local","tag":"l"},{"type":"udp","tag":"l","server":"1.1.1.1"}]}})",
       "dns.servers[1].tag: duplicate DNS server tag \"l\""},
      {R"({"dns":{"servers":[{"type":"local","tag":"l"}],"rules":[{"query_type":["AXFRX"],"server":"l"}]}})",
       "dns.rules[0].query_type[0]: unknown query type \"AXFRX\""},
      {R"({"dns":{"servers":[{"type":"udp","tag":"u"}]}})", "dns.servers[0].server: missing server"},
      {R"({"dns":{"servers":[{"type":"udp","tag":"u","server":"1.1.1.1","path":"/q"}]}})",
       "dns.servers[0].path: unknown field"},
      {R"({"dns":{"servers":[{"type":"udp","tag":"u","server":"1.1.1.1:53","server_port":53}]}})",
       "dns.servers[0].server_port: server \"1.1.1.1:53\" already names a port"},
      {R"({"dns":{"servers":[{"type":"https","tag":"h","server":"1.1.1.1","server_port":"443"}]}})",
       "dns.servers[0].server_port: want an integer 0..65535, got \"443\""},
      {R"({"dns":{"servers":[{"type":"fakeip","tag":"f","inet4_range":"fc00::/18"}]}})",
       "dns.servers[0].inet4_range: want an IPv4 prefix, got \"fc00::/18\""},
      {R"({"dns":{"servers":[{"type":"fakeip","tag":"f","inet4_range":"198.18.0.0/15","detour":"d"}]}})",
       "dns.servers[0].detour: unknown field"},
      {R"({"dns":{"servers":[{"type":"fakeip","tag":"f"}]}})",
       "dns.servers[0]: a fakeip server needs inet4_range or inet6_range"},
      {R"({"dns":{"servers":[{"type":"local","tag":"l","detour":"nope"}]}})",
       "dns.servers[0].detour: outbound \"nope\" not found"},
      {R"({"dns":{"servers":[{"type":"local","tag":"l"}],"strategy":"ipv5_only"}})",
       "dns.strategy: unknown domain strategy \"ipv5_only\""},
      {R"({"dns":{"servers":[{"type":"local","tag":"l"}],"rules":[{"inbound":"in","server":"l"}]}})",
       "dns.rules[0].inbound: DNS rules cannot match the inbound"},
      {R"({"dns":{"servers":[{"type":"dot","tag":"t"}]}})", "dns.servers[0].type: unknown DNS server type \"dot\""},
      {R"({"inbounds":[{"type":"socks","tag":"in","listen":"localhost","listen_port":1}]})",
       "inbounds[0].listen: want an IP address, got \"localhost\""},
      {R"({"inbounds":[{"type":"socks","tag":"in","users":[{"username":"u","pass":"p"}]}]})",
       "inbounds[0].users[0].pass: unknown field"},
      {R"({"route":[]})", "route: want an object, got array"},
      {R"({"inbounds":[{"type":"tun","tag":"t","tcp_flows":40000}]})",
       "inbounds[0].tcp_flows: want at most 32768 flows, got 40000"},
      {R"({"log":{"level":"warn"},"log":{"level":"debug"}})", "log: duplicate field"},
      {R"({"outbounds":[{"type":"direct","tag":"a"},{"type":"direct","tag":"b","tag":"c"}]})",
       "outbounds[1].tag: duplicate field"},
      {R"({"route":{"rules":[{"port":[1,[2]],"outbound":"x"},{"domain":["a"],"domain":["b"],"outbound":"x"}]}})",
       "route.rules[1].domain: duplicate field"},
      {R"({"inbounds":[{"type":"socks","tag":"in","users":[{"username":"u","password":"p","password":"q"}]}]})",
       "inbounds[0].users[0].password: duplicate field"},
      {R"([])", "want a JSON object, got array"},
  };
  Registry reg = Registry::Default();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto o = DecodeOptions(c.doc, reg);
    ASSERT_FALSE(o.has_value());
    EXPECT_EQ(o.error().Message(), c.want);
  }
  // A truncated document fails in the JSON parser, before there is any path to name. Only the
  // prefix is pinned, leaving the parser's own wording free to change.
  auto bad = DecodeOptions("{", reg);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("invalid json: ")) << bad.error().Message();
}

// The first rule also shows that hijack-dns needs no outbound, whereas a rule with the default
// action "route" is refused without one.
TEST(DecodeOptions, ListsAcceptOneValueAndNullMeansAbsent) {
  auto o = DecodeOptions(R"({"log":{"level":"info"},"dns":null,"inbounds":null,
      "outbounds":[{"type":"direct","tag":"d"}],
      "route":{"rules":[{"protocol":"dns","action":"hijack-dns"},{"port":53,"network":"udp","outbound":"d"}],
               "final":"d","auto_detect_interface":false}})",
                         Registry::Default());
  ASSERT_TRUE(o.has_value()) << o.error().Message();
  // A null "dns" has to leave the optional empty, rather than engaged with empty DNSOptions.
  EXPECT_FALSE(o->dns.has_value());
  EXPECT_EQ(o->route.rules[0].protocol, std::vector<std::string>{"dns"});
  // Braces make a one-element vector holding 53; parentheses would make 53 zeros.
  EXPECT_EQ(o->route.rules[1].port, std::vector<uint16_t>{53});
}

// A host adds its own type: its decoder sees the keys, its constructor the
// decoded options, and an unknown key inside it is still refused.
TEST(Registry, HostTypesDecodeAndBuild) {
  // The decoder stores this type in the std::any and the constructor must cast to exactly the same
  // one.
  struct MyOptions {
    std::string primary;
  };
  Registry reg = Registry::Default();
  // Captured by reference in the constructor lambda below, so the test can see which tag and
  // options reached it.
  std::string built;
  reg.RegisterOutbound(
      "my-direct",
      [](Fields& f) -> core::Result<std::any> {
        MyOptions o;
        f.String("primary", o.primary);
        // String leaves the value untouched when the key is absent or null, so one emptiness test
        // covers those and "". The text carries no path; the caller puts "outbounds[0]: " in
        // front, as checked further down.
        if (o.primary.empty()) return core::Fail("my-direct needs a primary outbound");
        return std::any(o);
      },
      [&](Services& s, const std::string& tag, const std::any& o) -> core::Result<std::unique_ptr<Outbound>> {
        // The reference form of any_cast throws std::bad_any_cast on a type mismatch. For tag "d"
        // and primary "raw" this gives "d->raw".
        built = tag + "->" + std::any_cast<const MyOptions&>(o).primary;
        // Borrows the built-in "block" constructor instead of defining an Outbound class, passing
        // an empty std::any as its options.
        return Registry::Default().FindOutbound("block")->create(s, tag, {});
      });
  auto o = DecodeOptions(
      R"({"outbounds":[{"type":"direct","tag":"raw"},{"type":"my-direct","tag":"d","primary":"raw"}]})", reg);
  ASSERT_TRUE(o.has_value()) << o.error().Message();
  // The same registry must serve decoding and building, since a plain Default() does not know
  // "my-direct".
  auto inst = Instance::New(std::move(*o), reg);
  ASSERT_TRUE(inst.has_value()) << inst.error().Message();
  // Set before any Start, which shows that New itself runs the registered constructors.
  EXPECT_EQ(built, "d->raw");
  ASSERT_NE((*inst)->FindOutbound("d"), nullptr);
  // The type is that of the object the constructor returned, not the "my-direct" name it was
  // registered under.
  EXPECT_EQ((*inst)->FindOutbound("d")->Type(), "block");

  auto missing = DecodeOptions(R"({"outbounds":[{"type":"my-direct","tag":"d"}]})", reg);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "outbounds[0]: my-direct needs a primary outbound");
  // "primary" is present, so the decoder itself succeeds; the error comes from "fallback", a key
  // no accessor read.
  auto extra = DecodeOptions(R"({"outbounds":[{"type":"my-direct","tag":"d","primary":"x","fallback":"y"}]})", reg);
  ASSERT_FALSE(extra.has_value());
  EXPECT_EQ(extra.error().Message(), "outbounds[0].fallback: unknown field");
}

TEST(Instance, StartErrorsNameComponentAndCause) {
  // Nothing is written into the directory, so missing.srs cannot exist there.
  testsupport::TempDir dir;
  auto o = DecodeOptions(fmt::format(R"({{"outbounds":[{{"type":"direct","tag":"d"}}],
      "route":{{"rules":[{{"rule_set":"geosite-x","outbound":"d"}}],
                "rule_set":[{{"tag":"geosite-x","type":"local","format":"binary","path":"{}/missing.srs"}}]}}}})",
                                     dir.Path()),
                         Registry::Default());
  // Decoding only checks that the rule names a declared rule set; whether its file exists is not
  // known until Start.
  ASSERT_TRUE(o.has_value()) << o.error().Message();
  auto inst = Instance::New(std::move(*o), Registry::Default());
  ASSERT_TRUE(inst.has_value()) << inst.error().Message();
  auto r = (*inst)->Start();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            fmt::format("rule-set[geosite-x]: open {}/missing.srs: no such file or directory", dir.Path()));
}

// Both detours name existing outbounds, so the reference check in DecodeOptions passes and New
// succeeds too. Start finds the loop and prints it with the first tag repeated at the end: a, b,
// then a again.
TEST(Instance, OutboundDependencyCycleIsRefused) {
  auto o = DecodeOptions(
      R"({"outbounds":[{"type":"direct","tag":"a","detour":"b"},{"type":"direct","tag":"b","detour":"a"}]})",
      Registry::Default());
  ASSERT_TRUE(o.has_value()) << o.error().Message();
  auto inst = Instance::New(std::move(*o), Registry::Default());
  ASSERT_TRUE(inst.has_value());
  auto r = (*inst)->Start();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "outbound dependency cycle: a -> b -> a");
}

// A host's DNS server type that only names its dependency.
class NamingTransport final : public DNSTransport {
 public:
  NamingTransport(std::string tag, std::string dep) : tag_(std::move(tag)), dep_(std::move(dep)) {}
  std::string_view Type() const override { return "test-naming"; }
  const std::string& Tag() const override { return tag_; }
  // The sole input to the cycle test below: each server reports the other as its dependency.
  std::vector<std::string> Dependencies() const override { return {dep_}; }
  // The co_return makes this a coroutine, as the awaitable return type requires; the body runs
  // only if someone awaits it.
  asio::awaitable<core::Result<std::string>> Exchange(const core::Context&, std::string) override {
    co_return core::Fail("not asked here");
  }

 private:
  std::string tag_, dep_;
};

TEST(Instance, DNSServerErrorsNameTheServer) {
  Registry reg = Registry::Default();
  reg.RegisterDNSTransport(
      "test-naming",
      [](Fields& f) -> core::Result<std::any> {
        std::string dep;
        f.String("upstream", dep);
        // Holds a std::string, so the constructor must cast to exactly that type. An absent
        // "upstream" is not refused here and would become an empty dependency name.
        return std::any(dep);
      },
      [](Services&, const std::string& tag, const std::any& o) -> core::Result<std::unique_ptr<DNSTransport>> {
        return std::unique_ptr<DNSTransport>(std::make_unique<NamingTransport>(tag, std::any_cast<std::string>(o)));
      });
  struct Case {
    const char* servers;
    // Compared as a prefix, while at_start must match in full.
    const char* at_new;    // the failure of New, or ""
    const char* at_start;  // else the failure of Start
  };
  // A path without a leading slash and port 99999 inside the server text both pass decoding and
  // are refused by New, under the server's index and tag. In the last row "upstream" is a plain
  // string to the decoder; it becomes a dependency only through Dependencies, so the loop appears
  // in Start.
  const Case cases[] = {
      {R"([{"type":"https","tag":"h","server":"127.0.0.1","path":"dns-query"}])",
       "dns.servers[0]: dns server h: invalid path \"dns-query\"", ""},
      {R"([{"type":"udp","tag":"u","server":"127.0.0.1:99999"}])", "dns.servers[0]: dns server u: ", ""},
      {R"([{"type":"test-naming","tag":"a","upstream":"b"},{"type":"test-naming","tag":"b","upstream":"a"}])", "",
       "DNS server dependency cycle: a -> b -> a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.servers);
    auto o = DecodeOptions(fmt::format(R"({{"dns":{{"servers":{}}}}})", c.servers), reg);
    ASSERT_TRUE(o.has_value()) << o.error().Message();
    auto inst = Instance::New(std::move(*o), reg);
    // Tests the first character: an empty string means New must succeed and Start must fail. The
    // pointer itself may not be null.
    if (*c.at_new) {
      ASSERT_FALSE(inst.has_value());
      EXPECT_TRUE(inst.error().Message().starts_with(c.at_new)) << inst.error().Message();
      continue;
    }
    ASSERT_TRUE(inst.has_value()) << inst.error().Message();
    auto r = (*inst)->Start();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.at_start);
  }
}

}  // namespace
}  // namespace zanthera::engine
