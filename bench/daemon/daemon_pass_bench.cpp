// daemon_pass_bench: the CPU time of one idle reconcile pass of the daemon.
//
//   unshare -n sh -c 'ip link set lo up && exec build/dev/bench/daemon/daemon_pass_bench --passes 200'
//
// (the engine listens on 127.0.0.1:9918, so run it in a network namespace of
// its own). An idle pass: the control plane answers "unchanged", the engine
// configuration compiles to the same bytes (a no-op apply), the health probe
// answers healthy with its canaries, the snapshot is published. The network
// document has 50 Worker peers and the profile 200 own rules.
//
// Measured on the calling thread only (its CPU clock), which is the daemon's
// main-loop task; the fake control plane and the engine run on threads of
// their own. The peer, measured in the same run the same way, is the bare
// configuration fetch of the pass (one FetchDeviceConfig), so the ratio is
// what the pass costs over its one unavoidable call. The service-path probe
// itself is answered in place (it waits on the network and costs little CPU).

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/support/node_auth.h"
#include "cmd/zanthera/daemon/daemon_engine_config.h"
#include "cmd/zanthera/daemon/daemon_health.h"
#include "cmd/zanthera/daemon/daemon_poll.h"
#include "cmd/zanthera/host/runtime_observe.h"
#include "core/log.h"
#include "device/engine/engine_host.h"
#include "device/networkpolicy/test_documents.h"
#include "device/routing/profile_store.h"
#include "device/tunnel/control/control_client.h"
#include "foundations/http/curl_doer.h"
#include "protocol/zantherav1connect/network.connect.h"
#include "testing/fakecontrol/server.h"
#include "zanthera/v1/network.pb.h"

namespace {

using namespace zanthera;
namespace fx = networkpolicy::fixtures;

// The calling thread's CPU time (user and system), to the nanosecond.
double ThreadCPUMillis() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

v1::NetworkConfig Doc() {
  v1::NetworkConfig doc = fx::Document("10.20.30.0/24");
  doc.set_version(7);
  fx::AddPeer(doc, "dev_1", "10.20.30.12", 'a');
  for (int i = 0; i < 50; ++i) {
    auto* w =
        fx::AddPeer(doc, fmt::format("wkr_{:02}", i), fmt::format("10.20.30.{}", 20 + i), static_cast<char>('b' + i));
    if (i == 0) w->set_egress_socks_port(1080);
    fx::AddEndpoint(w, v1::TRANSPORT_WG_UDP, fmt::format("198.51.100.{}", 10 + i), 51820, fmt::format("ep{}", i));
  }
  return doc;
}

v1::RoutingProfile Profile() {
  v1::RoutingProfile p;
  p.set_mode(v1::ROUTING_MODE_REGION_SMART);
  p.set_takeover(v1::TAKEOVER_MODE_OFF);
  for (int i = 0; i < 200; ++i) {
    auto* r = p.add_user_rules();
    r->mutable_match()->add_domain_suffixes(fmt::format("site{}.example", i));
    r->set_action(i % 2 ? v1::ROUTE_ACTION_WORKER_EGRESS : v1::ROUTE_ACTION_DIRECT);
  }
  return p;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int passes = 200;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--passes") == 0) passes = std::max(10, std::atoi(argv[i + 1]));

  char tmpl[] = "/tmp/daemon-pass-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  clientrouting::ProfileStore store{dir, nullptr, nullptr, nullptr};
  if (auto r = store.Save(Profile()); !r) {
    std::fprintf(stderr, "save profile: %s\n", r.error().Message().c_str());
    return 1;
  }

  auto cp = fakecontrol::Server::StartHTTP();
  cp->KeepRequests(0);
  benchsupport::ServeNodeAuth(*cp);
  v1::GetNetworkConfigResponse first;
  *first.mutable_config() = Doc();
  cp->On(std::string(zantherav1connect::kNetworkServiceGetNetworkConfigProcedure), fakecontrol::Reply::Message(first));

  auto id = zantheraclient::newIdentity();
  if (!id) return 1;
  id->SetNodeID("dev_1");
  auto identity = std::make_shared<zantheraclient::Identity>(*id);

  struct NullApplier : zantheraclient::Applier {
    core::Result<void> Apply(const networkpolicy::WGConfig&) override { return core::Ok(); }
  } applier;
  clientengine::Engine host;
  cmd::engineHostView engine(host);
  cmd::deviceLoopState st;
  st.stateDir = dir;
  st.identity = identity.get();
  st.applier = &applier;
  st.engine = &engine;
  st.client = std::make_shared<zantheraclient::Client>(http::NewCurlDoer(), cp->BaseURL(), identity);
  st.publisher = std::make_unique<clientstate::SnapshotPublisher>(cmd::daemonSnapshotStore(dir),
                                                                  clientstate::kDaemonHeartbeatPolicy);
  core::ScopedOverride probe(cmd::ProbeServicePathStep, [](auto&&...) {
    return clientrecovery::ServicePathResult{
        .Verified = true, .EgressHealth = "healthy", .EgressReason = "", .Latency = std::chrono::milliseconds(30)};
  });
  core::ScopedOverride v6(cmd::DefaultInterfaceHasPublicIPv6, [] { return true; });
  core::ScopedOverride quiet(cmd::retireExternalProxyBypassStep, [] { return core::Ok(); });

  // Converge once: the document and the engine are in place.
  if (auto r = cmd::pollControlPlane(st, core::Background()); !r || !st.networkConfig) {
    std::fprintf(stderr, "first poll did not converge\n");
    return 1;
  }
  cmd::applyRouteConfig(st);
  if (st.appliedRoute.state != cmd::kRouteNormal) {
    std::fprintf(stderr, "engine did not start: %s\n", st.lastCaptureError.c_str());
    return 1;
  }
  core::SetLogSink([](std::string_view) {});  // the passes' lines are not what is measured
  v1::GetNetworkConfigResponse unchanged;
  unchanged.set_unchanged(true);
  cp->On(std::string(zantherav1connect::kNetworkServiceGetNetworkConfigProcedure),
         fakecontrol::Reply::Message(unchanged));

  std::vector<double> pass_ms, fetch_ms, step_ms[4];
  for (int i = 0; i < passes; ++i) {
    double t0 = ThreadCPUMillis();
    (void)cmd::pollControlPlane(st, core::Background());
    const double t1 = ThreadCPUMillis();
    cmd::applyRouteConfig(st);
    const double t2 = ThreadCPUMillis();
    (void)cmd::probeHealth(st, core::Background());
    cmd::reconcilePortal(st, core::Background());
    const double t3 = ThreadCPUMillis();
    cmd::publishSnapshot(st);
    const double t4 = ThreadCPUMillis();
    pass_ms.push_back(t4 - t0);
    step_ms[0].push_back(t1 - t0);
    step_ms[1].push_back(t2 - t1);
    step_ms[2].push_back(t3 - t2);
    step_ms[3].push_back(t4 - t3);

    t0 = ThreadCPUMillis();
    (void)st.client->FetchDeviceConfig(core::Background(), st.knownConfigVersion, st.knownPlanRevision, nullptr,
                                       "0.0.0", {}, true);
    fetch_ms.push_back(ThreadCPUMillis() - t0);
  }
  std::vector<double> facts_ms, compile_ms, apply_ms;
  for (int i = 0; i < 50; ++i) {
    double t0 = ThreadCPUMillis();
    auto facts = cmd::gatherRouteFacts(dir, false);
    const double t1 = ThreadCPUMillis();
    auto out = cmd::compileRouteConfigFromFacts(*st.networkConfig, "dev_1", *facts, {.exitConnector = st.exitAddress});
    const double t2 = ThreadCPUMillis();
    (void)engine.Apply(out->config);
    const double t3 = ThreadCPUMillis();
    facts_ms.push_back(t1 - t0);
    compile_ms.push_back(t2 - t1);
    apply_ms.push_back(t3 - t2);
  }
  std::printf("  of the engine configuration: facts %.3f, compile %.3f, no-op apply %.3f ms\n", Median(facts_ms),
              Median(compile_ms), Median(apply_ms));
  const double pass = Median(pass_ms), fetch = Median(fetch_ms);
  std::printf("idle pass (50 peers, 200 own rules): median %.3f ms CPU on the main-loop thread over %d passes\n", pass,
              passes);
  std::printf("  poll %.3f, engine configuration %.3f, health and portal %.3f, snapshot %.3f ms\n", Median(step_ms[0]),
              Median(step_ms[1]), Median(step_ms[2]), Median(step_ms[3]));
  std::printf("bare configuration fetch (peer):     median %.3f ms CPU\n", fetch);
  std::printf("ratio pass/fetch: %.2f; pass/10 ms budget: %.3f\n", fetch > 0 ? pass / fetch : 0.0, pass / 10.0);
  std::filesystem::remove_all(dir);
  return pass < 10.0 ? 0 : 2;
}
