// The engine accepts what this package writes for it: every golden engine
// configuration of testdata/ decodes with the engine host's types registered
// the way the host registers them, and its details survive the decoding.
#include <any>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/networkpolicy/engine_types.h"
#include "platform/engine/config.h"
#include "platform/engine/engine.h"
#include "testing/support/temp_dir.h"

namespace zanthera::networkpolicy {
namespace {

namespace pe = ::zanthera::engine;

// The engine host's types, decoded by their option keys the way a host
// registers them (construction is not part of these tests).
pe::Registry EngineHostRegistry() {
  // Starting from the default registry keeps the engine's own decoders for standard types such as
  // "socks" and "https"; the loop adds the host's types beside them.
  pe::Registry reg = pe::Registry::Default();
  for (const auto& t : engine::kEngineHostTypes) {
    // The decoder captures its own copy of the keys, as it runs long after this loop iteration has
    // ended.
    std::vector<std::string> keys(t.Options.begin(), t.Options.end());
    pe::OptionDecoder decode = [keys](pe::Fields& f) -> core::Result<std::any> {
      std::map<std::string, std::string> seen;
      for (const auto& k : keys) {
        // The key's name alone picks the JSON type to read. A new option that is not a string
        // needs its own branch, or it falls through to the string case.
        if (k == "listen_port" || k == "server_port") {
          uint16_t v = 0;
          f.Uint16(k, v);
          seen[k] = std::to_string(v);
        } else if (k == "set_system_proxy") {
          bool b = false;
          f.Bool(k, b);
          seen[k] = b ? "true" : "false";
        } else if (k == "no_fallback") {
          // Lists and durations are decoded so that their keys and types are exercised, but they
          // are not recorded in the map; looking them up there with at() would throw.
          std::vector<std::string> v;
          f.Strings(k, v);
        } else if (k == "connect_timeout" || k == "fallback_delay") {
          std::chrono::nanoseconds d{0};
          f.Duration(k, d);
        } else {
          std::string v;
          f.String(k, v);
          seen[k] = v;
        }
      }
      // Tests must any_cast to exactly this map type; any other type throws std::bad_any_cast.
      return std::any(seen);
    };
    // Inbounds and DNS servers are registered as unsupported, with a decoder and a reason, and
    // outbounds with an empty last argument: decoding is all these tests need from them.
    switch (t.Kind) {
      case engine::TypeKind::kInbound:
        reg.RegisterUnsupportedInbound(std::string(t.Name), decode, "host type");
        break;
      case engine::TypeKind::kOutbound:
        reg.RegisterOutbound(std::string(t.Name), decode, {});
        break;
      case engine::TypeKind::kDNSServer:
        reg.RegisterUnsupportedDNSTransport(std::string(t.Name), decode, "host type");
        break;
    }
  }
  return reg;
}

std::string ReadEngineGolden(const std::string& name) {
  return testsupport::ReadAll(std::string(ZANTHERA_NETWORKPOLICY_TESTDATA) + "/" + name);
}

// Walks the whole directory, so a new golden .json file is covered without a change here.
TEST(DecodeOptions, EveryCompiledConfigurationDecodes) {
  pe::Registry reg = EngineHostRegistry();
  int count = 0;
  for (const auto& e : std::filesystem::directory_iterator(ZANTHERA_NETWORKPOLICY_TESTDATA)) {
    if (e.path().extension() != ".json") continue;
    ++count;
    SCOPED_TRACE(e.path().filename().string());
    auto o = pe::DecodeOptions(testsupport::ReadAll(e.path()), reg);
    ASSERT_TRUE(o.has_value()) << o.error().Message();
    EXPECT_FALSE(o->outbounds.empty());
    EXPECT_FALSE(o->route.final.empty());
    // Only the first inbound is examined, and the file name must agree in both directions: a
    // "tun_" file starts with a TUN inbound, and no other file does.
    bool tun = !o->inbounds.empty() && o->inbounds[0].type == "tun";
    EXPECT_EQ(tun, e.path().filename().string().starts_with("tun_"));
    if (tun) {
      // Building a TUN inbound is refused with a reason, not a crash.
      auto inst = pe::Instance::New(std::move(*o), pe::Registry::Default());
      // The options were moved into New, so nothing after this point in the iteration may read
      // them.
      ASSERT_FALSE(inst.has_value());
    }
  }
  // Guards against a wrong or nearly empty directory, where the loop would pass having checked
  // little.
  EXPECT_GE(count, 5);
}

TEST(DecodeOptions, GoldenDetailsSurvive) {
  auto o = pe::DecodeOptions(ReadEngineGolden("proxy_overlay_proxy_egress.json"), EngineHostRegistry());
  ASSERT_TRUE(o.has_value()) << o.error().Message();
  EXPECT_EQ(o->log.level, "warn");
  // The size is asserted first because entries 2 and 3 are read by index.
  ASSERT_EQ(o->outbounds.size(), 4u);
  EXPECT_EQ(o->outbounds[2].type, "socks");
  const auto& socks = std::any_cast<const pe::SocksOutboundOptions&>(o->outbounds[2].options);
  EXPECT_EQ(socks.server, "127.0.0.1");
  EXPECT_EQ(socks.server_port, 19080);
  // The last outbound is a host type, so its options are the map built by the decoder above,
  // whereas the "socks" outbound carries the engine's own struct.
  const auto& host = std::any_cast<const std::map<std::string, std::string>&>(o->outbounds[3].options);
  EXPECT_EQ(host.at("detour"), "overlay");
  ASSERT_EQ(o->route.rule_sets.size(), 3u);
  EXPECT_EQ(o->route.rule_sets[0].format, "binary");
  EXPECT_EQ(o->route.rules[1].action, "reject");
  EXPECT_EQ(o->route.rules[1].port, std::vector<uint16_t>{443});
}

TEST(DecodeOptions, GoldenDNSSectionSurvives) {
  auto o = pe::DecodeOptions(ReadEngineGolden("tun_global_tailscale.json"), EngineHostRegistry());
  ASSERT_TRUE(o.has_value()) << o.error().Message();
  ASSERT_TRUE(o->dns.has_value());
  const auto& d = *o->dns;
  EXPECT_EQ(d.final, "dns-direct");
  ASSERT_EQ(d.servers.size(), 5u);
  // The three servers read here have different types but share one options struct, with each type
  // filling the fields it uses.
  const auto& https = std::any_cast<const pe::DNSServerOptions&>(d.servers[0].options);
  EXPECT_EQ(d.servers[0].type, "https");
  EXPECT_EQ(https.server, "1.1.1.1");
  const auto& ts = std::any_cast<const pe::DNSServerOptions&>(d.servers[3].options);
  EXPECT_EQ(d.servers[3].tag, "dns-tailscale");
  EXPECT_EQ(ts.server, "100.100.100.100");
  EXPECT_EQ(ts.dial.detour, "tailscale-direct");
  const auto& fake = std::any_cast<const pe::DNSServerOptions&>(d.servers[4].options);
  EXPECT_EQ(fake.inet4_range, "198.18.0.0/15");
  EXPECT_EQ(fake.inet6_range, "fc00::/18");
  // A lower bound is enough: rules 1 to 3 are read, and further rules may follow them.
  ASSERT_GE(d.rules.size(), 4u);
  EXPECT_EQ(d.rules[2].action, "predefined");
  // The extra parentheses keep the macro from splitting the braced list at its comma.
  EXPECT_EQ(d.rules[2].query_type, (std::vector<std::string>{"HTTPS", "SVCB"}));
  EXPECT_EQ(d.rules[3].server, "dns-fakeip");
  // The flag tells a TTL that was given from one left out. Rule 3 carries 1, while rule 1 has no
  // such key and must decode with the flag false.
  EXPECT_TRUE(d.rules[3].has_rewrite_ttl);
  EXPECT_EQ(d.rules[3].rewrite_ttl, 1u);
  EXPECT_FALSE(d.rules[1].has_rewrite_ttl);
}

}  // namespace
}  // namespace zanthera::networkpolicy
