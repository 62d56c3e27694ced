// networkpolicy_bench: the cost per call of the network policy's hot paths.
//
//   networkpolicy_bench [--iterations N]
//
// - Evaluate over 20 rules (user rules of every predicate kind, then the
//   built-in tiers), for a rotation of destinations that match early, late
//   and not at all; the command line's routing test and the doctor do this.
// - One compile of a 50-member network document (CompileWireGuard) and one
//   engine compile of a 200-rule profile (CompileRouter), as the daemon runs
//   them on every pass.
// No other implementation exists to compare with; the figures are absolute.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "device/networkpolicy/compile_router.h"
#include "device/networkpolicy/rules.h"
#include "device/networkpolicy/wireguard.h"
#include "zanthera/v1/network.pb.h"

namespace {

using namespace zanthera;
using Clock = std::chrono::steady_clock;

// Keeps the optimiser from dropping a result.
volatile int64_t g_sink = 0;

// Mean wall time of f in nanoseconds, with the loop overhead included. `iterations` must be
// positive because it is the divisor. The callable is a template parameter, so no type-erased call
// is added to each measurement.
template <class F>
double NanosPerCall(int iterations, F&& f) {
  // A tenth of the count plus one, so even a single iteration is preceded by an untimed call:
  // 200000 gives 20001 and 1 gives 1. The index restarts at 0 for the timed loop.
  for (int i = 0; i < iterations / 10 + 1; ++i) f(i);  // warm up
  auto start = Clock::now();
  for (int i = 0; i < iterations; ++i) f(i);
  auto elapsed = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  return elapsed / iterations;
}

v1::RouteRule Rule(v1::RouteAction action) {
  v1::RouteRule r;
  r.set_action(action);
  return r;
}

// 20 rules: 14 user rules and the 6 built-in rules of GLOBAL mode's tail.
std::vector<v1::RouteRule> TwentyRules() {
  v1::RoutingProfile p;
  p.set_mode(v1::ROUTING_MODE_REGION_SMART);
  for (int i = 0; i < 5; ++i) {
    // The index makes every suffix distinct, so the benchmark's destinations can pick out a
    // particular rule: cdn4.example.net occurs only in the rule for i = 4.
    auto r = Rule(v1::ROUTE_ACTION_WORKER_EGRESS);
    r.mutable_match()->add_domain_suffixes("service" + std::to_string(i) + ".example");
    r.mutable_match()->add_domain_suffixes("cdn" + std::to_string(i) + ".example.net");
    *p.add_user_rules() = r;
  }
  for (int i = 0; i < 3; ++i) {
    auto r = Rule(v1::ROUTE_ACTION_DIRECT);
    r.mutable_match()->add_domain_keywords("kw" + std::to_string(i));
    r.mutable_match()->add_ports(443);
    *p.add_user_rules() = r;
  }
  for (int i = 0; i < 3; ++i) {
    auto r = Rule(v1::ROUTE_ACTION_BLOCK);
    r.mutable_match()->add_cidrs("203.0." + std::to_string(113 + i) + ".0/24");
    r.mutable_match()->add_protocols("udp");
    *p.add_user_rules() = r;
  }
  for (int i = 0; i < 3; ++i) {
    auto r = Rule(v1::ROUTE_ACTION_DIRECT);
    r.mutable_match()->add_domains("exact" + std::to_string(i) + ".example.org");
    // Port 8443, used with exact2.example.org in main, lies inside this range.
    r.mutable_match()->add_port_ranges("8000-9000");
    *p.add_user_rules() = r;
  }
  // Private ranges, intranet, then the STANDARD tier's five and code hosting:
  // keep the first 20 of the effective list.
  auto rules = networkpolicy::EffectiveRulesForSmartPolicy(p, {}, v1::SMART_POLICY_STRATEGY_STANDARD);
  if (!rules) {
    std::fprintf(stderr, "effective rules: %s\n", rules.error().Message().c_str());
    std::exit(1);
  }
  rules->resize(20);
  return *rules;
}

v1::NetworkConfig FiftyMembers() {
  v1::NetworkConfig doc;
  doc.set_workspace_id("ws_bench");
  doc.set_subnet("10.20.30.0/24");
  for (int i = 0; i < 50; ++i) {
    auto* p = doc.add_peers();
    // Numbers start at 1000, so i = 3 is dev_1003, the node main compiles for, and i = 40 is
    // wkr_1040, the first worker.
    p->set_node_ref((i < 40 ? "dev_" : "wkr_") + std::to_string(1000 + i));
    p->set_overlay_ip("10.20.30." + std::to_string(10 + i));
    // 31 fixed bytes and one that varies make a 32-byte key that is unique to each member.
    p->set_wg_public_key(std::string(31, 'k') + static_cast<char>(i));
    if (i < 40) continue;  // devices do not listen
    p->add_allowed_ips("192.168." + std::to_string(i) + ".0/24");
    const char* hosts[] = {"203.0.113.7", "2001:db8::7", "198.51.100.9"};
    int n = 0;
    // Three transports times three hosts give the nine endpoints per worker that the printed label
    // mentions. The hosts mix IPv4 and IPv6.
    for (auto t : {v1::TRANSPORT_WG_QUIC, v1::TRANSPORT_WG_TLS, v1::TRANSPORT_WG_UDP}) {
      for (const char* h : hosts) {
        auto* e = p->add_endpoints();
        e->set_transport(t);
        e->set_host(h);
        e->set_port(443);
        e->set_id("ep" + std::to_string(n++));
        // `n` was already incremented for the id, so ep0, ep1 and ep2 get priorities 1, 2 and 0.
        // The pattern repeats for each transport, and the order of the list is therefore not the
        // order of priority.
        e->set_priority(n % 3);
        if (t == v1::TRANSPORT_WG_TLS) e->mutable_wg_tls()->set_server_name("edge.example");
        if (t == v1::TRANSPORT_WG_QUIC) e->mutable_wg_quic()->set_server_name("edge.example");
      }
    }
  }
  return doc;
}

// Produces 50 rules of each match kind. The action repeats every 3 rules and the match kind every
// 4, so each kind occurs with both actions; 67 rules go to worker egress and 133 go direct.
v1::RoutingProfile TwoHundredRules() {
  v1::RoutingProfile p;
  p.set_mode(v1::ROUTING_MODE_REGION_SMART);
  for (int i = 0; i < 200; ++i) {
    auto* r = p.add_user_rules();
    r->set_action(i % 3 == 0 ? v1::ROUTE_ACTION_WORKER_EGRESS : v1::ROUTE_ACTION_DIRECT);
    auto* m = r->mutable_match();
    switch (i % 4) {
      case 0:
        m->add_domain_suffixes("site" + std::to_string(i) + ".example");
        break;
      case 1:
        // Only odd indexes reach this case, so the 50 rules share five tags: tag1, tag3, tag5,
        // tag7 and tag9. The compiler therefore sees repeated tags.
        m->add_geosites("tag" + std::to_string(i % 10));
        break;
      case 2:
        // The largest index here is 198, which keeps the octet valid. More than 256 rules would
        // need another scheme.
        m->add_cidrs("198.18." + std::to_string(i) + ".0/24");
        break;
      default:
        m->add_domains("host" + std::to_string(i) + ".example.org");
        m->add_port_ranges("5000-6000");
        break;
    }
  }
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  int iterations = 200000;
  // Stops one short of the end so that argv[i + 1] exists; a trailing --iterations without a value
  // is ignored. If the option is repeated, the last one wins.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--iterations") == 0) iterations = std::atoi(argv[i + 1]);
  }
  // atoi yields 0 for text that is not a number, and NanosPerCall divides by this value.
  if (iterations <= 0) iterations = 1;

  const auto rules = TwentyRules();
  struct Destination {
    const char* host;
    core::IPAddr addr;
    uint16_t port;
  };
  const std::vector<Destination> dests = {
      {"api.service0.example", {}, 443},              // first rule
      {"x.cdn4.example.net", {}, 443},                // fifth rule
      {"www.kw2.example", {}, 443},                   // keyword, port
      {"", *core::IPAddr::Parse("203.0.115.9"), 53},  // address, protocol
      {"exact2.example.org", *core::IPAddr::Parse("93.184.216.34"), 8443},
      {"printer.lan", {}, 631},                                                           // intranet tier
      {"www.unmatched-destination.example", *core::IPAddr::Parse("93.184.216.34"), 443},  // no match
  };
  double eval_ns = NanosPerCall(iterations, [&](int i) {
    // Cycles through the seven destinations, so the figure is an average over early matches, late
    // matches and misses rather than the cost of one path.
    const auto& d = dests[static_cast<size_t>(i) % dests.size()];
    auto v = networkpolicy::Evaluate(rules, v1::ROUTE_ACTION_DIRECT, nullptr, d.host, d.addr, "", "udp", d.port);
    // Written out instead of using +=, since compound assignment to a volatile is deprecated in
    // C++20. The volatile store makes the result observable.
    g_sink = g_sink + v.Index;
  });
  std::printf("Evaluate, 20 rules, %zu destinations in turn: %.0f ns per call\n", dests.size(), eval_ns);

  const auto doc = FiftyMembers();
  const std::string key(32, '\x01');
  // A compile costs far more than one evaluation, so it runs 200 times less often: 200000 gives
  // 1000. The lower bound of 1 keeps the divisor positive for small counts.
  int compile_iterations = std::max(1, iterations / 200);
  double wg_ns = NanosPerCall(compile_iterations, [&](int) {
    auto cfg = networkpolicy::CompileWireGuard(doc, "dev_1003", key);
    // A failed compile would return early and make the figure look too good, so it ends the run.
    if (!cfg) std::abort();
    g_sink = g_sink + static_cast<int64_t>(cfg->Peers.size());
  });
  std::printf("CompileWireGuard, 50 members (10 listening, 9 endpoints each): %.1f µs per call\n", wg_ns / 1000);

  const auto profile = TwoHundredRules();
  networkpolicy::CompileOptions o;
  o.Mode = networkpolicy::EngineMode::kTUN;
  // The overlay address of the first worker in FiftyMembers: i = 40 gives 10 + 40 = 50.
  o.WorkerEgress = {*core::IPAddr::Parse("10.20.30.50"), 1080};
  o.PrivateSubnet = *core::IPPrefix::Parse("10.20.30.0/24");
  o.WireGuardInterface = "za0";
  o.SelfProcessName = "zanthera";
  o.ProxyListenPort = 9918;
  o.Strategy = v1::SMART_POLICY_STRATEGY_CN_SPLIT;
  // Computed once, outside the timed call, so the cost of collecting the addresses is not part of
  // the router figure.
  o.EndpointAddrs = networkpolicy::PeerEndpointAddrs(doc);
  o.RuleSetDir = "/var/lib/zanthera/rulesets";
  double router_ns = NanosPerCall(compile_iterations, [&](int) {
    auto cfg = networkpolicy::CompileRouter(profile, o);
    if (!cfg) std::abort();
    g_sink = g_sink + static_cast<int64_t>(cfg->Route.Rules.size());
  });
  std::printf("CompileRouter, 200 user rules, TUN with the CN split: %.1f µs per call\n", router_ns / 1000);

  // Compiled once more outside the timer, so that the next figure covers only the rendering. The
  // loop above has already shown that these inputs compile.
  auto cfg = networkpolicy::CompileRouter(profile, o);
  double json_ns = NanosPerCall(compile_iterations, [&](int) {
    auto text = cfg->JSON();
    g_sink = g_sink + static_cast<int64_t>(text->size());
  });
  std::printf("RouterConfig::JSON of that configuration: %.1f µs per call\n", json_ns / 1000);
  // Adds the three means in nanoseconds and converts the sum to microseconds.
  std::printf("one full pass (both compiles and the JSON): %.1f µs\n", (wg_ns + router_ns + json_ns) / 1000);
  return 0;
}
