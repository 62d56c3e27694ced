/*
 * Runs the doctor's Runtime checks against real local resources: the process environment, snapshot
 * files on disk, a temporary counter tree and a control plane on loopback. Most tests walk a table
 * in which each case prepares its state, calls one check and compares status, detail and hint; a
 * case without a status expects no check at all. The proxy cases are also compared with Python's
 * urllib, so python3 has to be runnable. Documents fetched from the fake control plane are passed
 * on to WorkerEgress, which ties the two results together.
 */
#include "device/doctor/runtime.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/format.h"
#include "core/json.h"
#include "core/process.h"
#include "device/session/session.h"
#include "device/state/snapshot_store.h"
#include "device/tunnel/control/identity.h"
#include "protocol/zantherav1connect/auth.connect.h"
#include "protocol/zantherav1connect/network.connect.h"
#include "testing/fakecontrol/server.h"
#include "testing/support/loopback_listener.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"
#include "zanthera/v1/auth.pb.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::clientdoctor {
namespace {

using namespace std::chrono_literals;
using agent::v1::CHECK_STATUS_OK;
using agent::v1::CHECK_STATUS_WARN;
using fakecontrol::Received;
using fakecontrol::Reply;
namespace stubs = zantherav1connect;

constexpr char kConnect[] = "sudo zanthera connect";

Runtime TestRuntime(std::vector<uint16_t> own_ports) {
  return Runtime{
      .Transport = {.OwnProxyPorts = std::move(own_ports)}, .Version = "0.2.176", .ConnectCommand = kConnect};
}

// "host:port" of a proxy URL (scheme and credentials dropped).
std::string HostPortOf(const std::string& url) {
  auto hp = clientcontrol::ProxyAddress(url);
  return hp.port.empty() ? hp.host : hp.host + ":" + hp.port;
}

// What Python's urllib makes of each environment (one JSON object a line)
// for the probe URL of each scheme: per environment, the proxies' host and
// port, or "" where none applies.
std::vector<std::vector<std::string>> PythonProxies(const std::vector<core::ordered_json>& envs) {
  // Clearing os.environ for each line keeps one case's variables, and those inherited from the
  // test process, out of the next. The text passes through fmt, so {0} becomes the probe host and
  // any literal brace added to the script would have to be doubled.
  std::string script = fmt::format(
      "import json, os, sys, urllib.request as u\n"
      "for line in sys.stdin:\n"
      "    os.environ.clear()\n"
      "    os.environ.update(json.loads(line))\n"
      "    p = u.getproxies()\n"
      "    print('|'.join('' if not p.get(s) or u.proxy_bypass_environment('{0}:443', p) else p[s]\n"
      "                   for s in ('http', 'https')))\n",
      kEnvProxyProbeHost);
  std::string input;
  for (const auto& e : envs) input += e.dump() + "\n";
  // One interpreter serves all environments, fed through stdin, so python3 starts once and not
  // once per case.
  auto out = core::RunCombinedOutput(core::Background(), {.argv = {"python3", "-c", script}, .stdin_data = input});
  // ASSERT macros need a function returning void, so a failed run is only recorded here. The text
  // then stays empty, no rows come back, and the caller's size assertion stops the test.
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().Message());
  std::vector<std::vector<std::string>> rows;
  std::string text = out ? *out : "";
  size_t start = 0;
  // Only text ended by a newline becomes a row; print ends each of its rows with one, so nothing
  // is lost.
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = text.substr(start, nl - start);
    size_t bar = line.find('|');
    std::vector<std::string> row;
    for (std::string v : {line.substr(0, bar), bar == std::string::npos ? "" : line.substr(bar + 1)}) {
      row.push_back(v.empty() ? "" : HostPortOf(v));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Reads the environment of the running process, so call it while the case's ScopedProcessEnv is
// alive. The order, http and then https, has to match the columns the Python script prints.
std::vector<std::string> OurProxies() {
  std::vector<std::string> out;
  for (const char* scheme : {"http", "https"}) {
    // Port 443 is used for the http URL too, because the script asks urllib about host:443 for
    // both schemes; the two sides then judge the same address against NO_PROXY.
    auto p = clientcontrol::Transport::EnvironmentProxy(fmt::format("{}://{}:443/", scheme, kEnvProxyProbeHost));
    out.push_back(p && *p ? HostPortOf(**p) : "");
  }
  return out;
}

TEST(EnvProxyCheck, AgreesWithPythonAndJudgesTheProxy) {
  // The listener must live until the end of the test, since the OK cases need its port to accept
  // connections. Both ports are later registered as the engine's own, so the live and dead cases
  // differ only in whether something listens.
  testsupport::LoopbackListener engine;
  const uint16_t silent = testsupport::SilentPort();
  const std::string live = fmt::format("127.0.0.1:{}", engine.port);
  const std::string dead = fmt::format("127.0.0.1:{}", silent);
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
    // In these cases a listening own proxy is reported even with both flags false, while the
    // warnings about a foreign or absent proxy appear with both set. Nothing set with either flag
    // false gives no check.
    bool installed, terminal;
    std::optional<agent::v1::CheckStatus> status;  // none: no check
    // The detail is matched as a prefix and the hint as a substring. An empty hint_part matches
    // any hint, so for a WARN case it leaves the hint unchecked; OK cases get a separate test that
    // the hint is empty.
    std::string detail_start, hint_part;
  };
  const std::string not_using = "terminal tools here are set up to use Zanthera, but this terminal is not using it";
  const std::string foreign_start =
      "terminal tools here are set up to use Zanthera, but this shell's HTTP(S)_PROXY points at ";
  // When both schemes have a proxy, one pointing at the engine is enough for OK even if the other
  // is foreign. A proxy that NO_PROXY excludes for the probe host counts as not set, so those
  // cases expect the same detail as an empty environment, even where the excluded proxy is the
  // live engine.
  std::vector<Case> cases = {
      {"own https proxy listening",
       {{"HTTPS_PROXY", "http://" + live}},
       false,
       false,
       CHECK_STATUS_OK,
       "HTTP(S)_PROXY in this shell points at the engine (" + live + "), which is listening",
       ""},
      {"own proxy silent",
       {{"https_proxy", "http://" + dead}},
       true,
       true,
       CHECK_STATUS_WARN,
       "HTTP(S)_PROXY in this shell points at " + dead + " but nothing is listening there",
       "`sudo zanthera connect` brings the engine back"},
      {"own proxy on localhost",
       {{"http_proxy", fmt::format("localhost:{}", engine.port)}},
       false,
       true,
       CHECK_STATUS_OK,
       fmt::format("HTTP(S)_PROXY in this shell points at the engine (localhost:{})", engine.port),
       ""},
      {"foreign http, own https: the own decides",
       {{"HTTP_PROXY", "http://proxy.corp.example:3128"}, {"HTTPS_PROXY", "http://" + live}},
       true,
       true,
       CHECK_STATUS_OK,
       "HTTP(S)_PROXY in this shell points at the engine (" + live + ")",
       ""},
      {"foreign proxy with a port",
       {{"HTTP_PROXY", "http://proxy.corp.example:3128"}},
       true,
       true,
       CHECK_STATUS_WARN,
       foreign_start + "proxy.corp.example:3128",
       "Zanthera yields to a proxy you already set"},
      {"foreign proxy without a port",
       {{"https_proxy", "http://proxy.corp.example"}},
       true,
       true,
       CHECK_STATUS_WARN,
       foreign_start + "proxy.corp.example",
       ""},
      {"foreign proxy, not a terminal",
       {{"HTTP_PROXY", "http://proxy.corp.example:3128"}},
       true,
       false,
       std::nullopt,
       "",
       ""},
      {"loopback proxy on another port is foreign",
       {{"HTTPS_PROXY", "http://127.0.0.1:8080"}},
       true,
       true,
       CHECK_STATUS_WARN,
       foreign_start + "127.0.0.1:8080",
       ""},
      {"nothing set", {}, true, true, CHECK_STATUS_WARN, not_using, "eval \"$(zanthera shell-proxy env)\""},
      {"nothing set, block not installed", {}, false, true, std::nullopt, "", ""},
      {"nothing set, not a terminal", {}, true, false, std::nullopt, "", ""},
      {"NO_PROXY=* excludes every proxy",
       {{"HTTPS_PROXY", "http://" + live}, {"NO_PROXY", "*"}},
       true,
       true,
       CHECK_STATUS_WARN,
       not_using,
       ""},
      {"no_proxy naming the probe host's domain",
       {{"HTTP_PROXY", "http://proxy.corp.example:3128"}, {"no_proxy", "invalid"}},
       true,
       true,
       CHECK_STATUS_WARN,
       not_using,
       ""},
      {"no_proxy for another domain",
       {{"HTTP_PROXY", "http://proxy.corp.example:3128"}, {"no_proxy", "example.com"}},
       true,
       true,
       CHECK_STATUS_WARN,
       foreign_start + "proxy.corp.example:3128",
       ""},
  };
  // Each of these is unset before a case applies its own values, so a developer's shell cannot
  // change the outcome. REQUEST_METHOD is among them because urllib ignores the upper-case
  // HTTP_PROXY when it is set, which it takes as a sign of running under CGI.
  const std::vector<std::string> names = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",   "NO_PROXY",
                                          "no_proxy",   "ALL_PROXY",  "all_proxy",   "REQUEST_METHOD"};
  // Built in the order of the cases, because the rows that come back are matched to them by index
  // alone.
  std::vector<core::ordered_json> envs;
  for (const auto& c : cases) {
    core::ordered_json e = core::ordered_json::object();
    for (const auto& [k, v] : c.env) e[k] = v;
    envs.push_back(std::move(e));
  }
  const auto python = PythonProxies(envs);
  // Has to be fatal: python[i] is indexed below for every case.
  ASSERT_EQ(python.size(), cases.size());
  Runtime rt = TestRuntime({engine.port, silent});
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    testsupport::EnvVars vars;
    // The unset entries go in first and the case's values after them, so a name in both places
    // relies on the later entry winning.
    for (const auto& n : names) vars.emplace_back(n, std::nullopt);
    for (const auto& [k, v] : c.env) vars.emplace_back(k, v);
    // Stays in force to the end of the iteration, so OurProxies and EnvProxyCheck both see this
    // case's environment.
    testsupport::ScopedProcessEnv scoped(vars);
    EXPECT_EQ(OurProxies(), python[i]);
    auto check = rt.EnvProxyCheck(c.installed, c.terminal);
    if (!c.status) {
      EXPECT_FALSE(check.has_value());
      continue;
    }
    ASSERT_TRUE(check.has_value());
    EXPECT_EQ(check->name(), "env-proxy");
    EXPECT_EQ(check->status(), *c.status);
    EXPECT_TRUE(check->detail().starts_with(c.detail_start)) << check->detail();
    EXPECT_NE(check->hint().find(c.hint_part), std::string::npos) << check->hint();
    if (*c.status == CHECK_STATUS_OK) {
      EXPECT_EQ(check->hint(), "");
    }
    EXPECT_EQ(check->remedy(), agent::v1::REMEDY_UNSPECIFIED);
  }
}

// The healthy baseline: connected, a handshake 30 seconds old and bytes received. Each case alters
// what it is about and leaves the rest. The write time is not set here, so the test must stamp it
// before storing.
clientstate::Snapshot CarrierSnapshot() {
  clientstate::Snapshot s;
  s.pid = 4242;
  s.transport = "wg_tls";
  s.endpoint_host = "203.0.113.7";
  s.endpoint_port = 443;
  s.edge_region = "hk";
  s.network_up = true;
  s.connection_state = "connected";
  s.last_handshake_unix = core::UnixSeconds(core::WallNow()) - 30;
  s.tunnel_rx_bytes = 4096;
  s.carriers = {{.route = "hk-tls", .carrier = "wg_tls", .connected = true}};
  return s;
}

TEST(TransportCheck, LabelsTheCarrierByState) {
  testsupport::TempDir dir;
  Runtime rt = TestRuntime({9918, 7890});
  const std::string label = "WG_TLS via HK Edge (*.*.*.7:443)";
  struct Case {
    std::string name;
    std::function<void(clientstate::Snapshot&)> change;
    std::optional<agent::v1::CheckStatus> status;
    std::string detail, hint;
  };
  // Expected only with the waiting-for-a-handshake detail; the case that is still reconnecting
  // carries no hint.
  const std::string rotation =
      "the daemon rotates candidates automatically; re-run doctor if the tunnel does not establish";
  // A connected carrier is not enough: with neither a handshake nor received bytes the verdict is
  // still WARN. A handshake 630 seconds old (30 + 600) with 4096 bytes received is OK, and so is
  // one 30 seconds old with 0 bytes. An empty carrier list does not count as a carrier that is
  // down.
  std::vector<Case> cases = {
      {"carrying", [](auto&) {}, CHECK_STATUS_OK, label + " is carrying the tunnel", ""},
      {"connecting", [](auto& s) { s.connection_state = "reconnecting"; }, CHECK_STATUS_WARN,
       label + " is selected while the connection is being established", ""},
      {"no handshake", [](auto& s) { s.network_up = false; }, CHECK_STATUS_WARN,
       label + " is selected and waiting for a handshake", rotation},
      // The device is up, but every carrier port of the edge is dropped:
      // the carrier never connected and nothing came back.
      {"carrier down, nothing received",
       [](auto& s) {
         s.carriers = {{.route = "hk-tls", .carrier = "wg_tls", .connected = false, .failures = 3}};
         s.last_handshake_unix = 0;
         s.tunnel_rx_bytes = 0;
       },
       CHECK_STATUS_WARN, label + " is selected and waiting for a handshake", rotation},
      {"carrier down, data seen before", [](auto& s) { s.carriers[0].connected = false; }, CHECK_STATUS_WARN,
       label + " is selected and waiting for a handshake", rotation},
      {"only another kind connected",
       [](auto& s) {
         // The connected carrier has to be of the selected transport's kind. Here wg_tls is
         // selected and only wg_quic is connected, so the tunnel still counts as waiting, despite
         // the recent handshake and received bytes of the baseline.
         s.carriers = {{.route = "hk-tls", .carrier = "wg_tls"},
                       {.route = "hk-quic", .carrier = "wg_quic", .connected = true}};
       },
       CHECK_STATUS_WARN, label + " is selected and waiting for a handshake", rotation},
      {"connected, no handshake and nothing received",
       [](auto& s) {
         s.last_handshake_unix = 0;
         s.tunnel_rx_bytes = 0;
       },
       CHECK_STATUS_WARN, label + " is selected and waiting for a handshake", rotation},
      {"connected, a stale handshake but bytes received", [](auto& s) { s.last_handshake_unix -= 600; },
       CHECK_STATUS_OK, label + " is carrying the tunnel", ""},
      {"connected, a fresh handshake and nothing received yet", [](auto& s) { s.tunnel_rx_bytes = 0; }, CHECK_STATUS_OK,
       label + " is carrying the tunnel", ""},
      {"no carrier list (an older daemon), data moving", [](auto& s) { s.carriers.clear(); }, CHECK_STATUS_OK,
       label + " is carrying the tunnel", ""},
      {"no edge label", [](auto& s) { s.edge_region = ""; }, CHECK_STATUS_OK,
       "WG_TLS via *.*.*.7:443 is carrying the tunnel", ""},
      {"no endpoint", [](auto& s) { s.endpoint_port = 0; }, CHECK_STATUS_OK, "WG_TLS is carrying the tunnel", ""},
      {"no transport", [](auto& s) { s.transport = ""; }, std::nullopt, "", ""},
      {"46 s old", [](auto& s) { s.written_at_unix -= 46; }, std::nullopt, "", ""},
  };
  clientstate::SnapshotStore store(dir.Path(), kSnapshotMaxAge);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clientstate::Snapshot s = CarrierSnapshot();
    // Stamped afresh per case, so time spent on earlier ones cannot age the snapshot, and before
    // the change runs, because the last case subtracts 46 seconds from this value. That case also
    // depends on Write keeping the time it is given.
    s.written_at_unix = core::UnixSeconds(core::WallNow());
    c.change(s);
    ASSERT_TRUE(store.Write(s).has_value());
    auto check = rt.TransportCheck(dir.Path(), [] { return Document{}; });
    if (!c.status) {
      EXPECT_FALSE(check.has_value());
      continue;
    }
    ASSERT_TRUE(check.has_value());
    EXPECT_EQ(check->name(), "transport");
    EXPECT_EQ(check->status(), *c.status);
    EXPECT_EQ(check->detail(), c.detail);
    EXPECT_EQ(check->hint(), c.hint);
  }
  // No snapshot at all.
  testsupport::TempDir empty;
  // The document source is left empty here, so the absence of a snapshot has to be settled without
  // it.
  EXPECT_FALSE(rt.TransportCheck(empty.Path(), {}).has_value());
}

TEST(RXPackets, ReadsTheCounterOrSaysItCannot) {
  testsupport::TempDir sys;
  // Points the counter lookup at the temporary tree. Declared after the directory, so the override
  // is undone before the directory goes away.
  core::ScopedOverride root(SysClassNet, [&] { return sys.Path(); });
  ASSERT_EQ(::mkdir((sys.Path() + "/za0").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((sys.Path() + "/za0/statistics").c_str(), 0755), 0);
  // The largest 64-bit unsigned value, 2^64 - 1, with the newline the kernel also writes: parsing
  // must neither pass through a signed type nor trip over the line end.
  testsupport::WriteAll(sys.Path() + "/za0/statistics/rx_packets", "18446744073709551615\n");
  ASSERT_EQ(::mkdir((sys.Path() + "/bad").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((sys.Path() + "/bad/statistics").c_str(), 0755), 0);
  // Trailing garbage spoils the whole value; the expected result is a failure, not 12.
  testsupport::WriteAll(sys.Path() + "/bad/statistics/rx_packets", "12x\n");
  Runtime rt = TestRuntime({});
  EXPECT_EQ(rt.RXPackets("za0"), std::make_pair(uint64_t{18446744073709551615ull}, true));
  // A failed read returns 0 with the flag false, so a caller has to look at the flag to tell it
  // from an interface that has received nothing.
  EXPECT_EQ(rt.RXPackets("missing"), std::make_pair(uint64_t{0}, false));
  EXPECT_EQ(rt.RXPackets("bad"), std::make_pair(uint64_t{0}, false));
  EXPECT_EQ(rt.RXPackets("../za0"), std::make_pair(uint64_t{0}, false));
}

TEST(RXPackets, ReadsTheRealLoopbackCounter) {
  Runtime rt = TestRuntime({});
  // No override is active, so this reads the machine's own loopback interface. The count depends
  // on the host, which is why only the flag is checked.
  auto [n, ok] = rt.RXPackets("lo");
  EXPECT_TRUE(ok);
  (void)n;
}

// A control plane that hands any device a token and serves one document.
struct DocumentPlane {
  // The server starts in the member initialiser, so it exists by the time the constructor body
  // registers its handlers.
  std::unique_ptr<fakecontrol::Server> cp = fakecontrol::Server::StartHTTP();
  DocumentPlane() {
    // The challenge and token replies are handlers, not fixed messages, so their expiry times are
    // worked out when a request arrives and not when the plane is built.
    cp->On(std::string(stubs::kNodeAuthServiceGetChallengeProcedure), [](const Received&) {
      v1::GetChallengeResponse res;
      res.set_nonce(std::string(32, 'n'));
      res.set_expires_unix(core::UnixSeconds(core::WallNow()) + 60);
      return Reply::Message(res);
    });
    cp->On(std::string(stubs::kNodeAuthServiceAuthenticateProcedure), [](const Received&) {
      v1::AuthenticateResponse res;
      // The test below looks for this value in the Authorization header of the document request.
      // Nothing in the authentication request is inspected, which lets any device in.
      res.set_access_token("node-token");
      res.set_expires_unix(core::UnixSeconds(core::WallNow()) + 3600);
      return Reply::Message(res);
    });
    v1::GetNetworkConfigResponse doc;
    auto* worker = doc.mutable_config()->add_peers();
    worker->set_node_ref("wkr_1");
    worker->set_overlay_ip("100.64.0.1");
    worker->set_egress_socks_port(1080);
    worker->add_endpoints()->set_host("203.0.113.9");
    cp->On(std::string(stubs::kNetworkServiceGetNetworkConfigProcedure), Reply::Message(doc));
  }
};

// The text is written as given, so a case can store a broken session as easily as an encoded one.
// The file ends up accessible to its owner only.
void WriteSession(const std::string& dir, const std::string& text) {
  testsupport::WriteAll(dir + "/" + clientsession::kSessionFile, text);
  ::chmod((dir + "/" + clientsession::kSessionFile).c_str(), 0600);
}

// In a fresh directory this creates an identity and then stores the node reference in it; an empty
// worker_id leaves keys without a registration. A failed assertion here returns from this helper
// only, and the calling test carries on.
void WriteIdentity(const std::string& dir, const std::string& worker_id) {
  auto id = zantheraclient::LoadOrCreate(dir);
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  id->WorkerID = worker_id;
  ASSERT_TRUE(id->Save(dir).has_value());
}

TEST(FetchDocument, SaysWhyThereIsNoDocument) {
  DocumentPlane plane;
  const uint16_t down = testsupport::SilentPort();
  clientsession::Session live{.ControlURL = plane.cp->BaseURL(), .Email = "a@example.com", .AccessToken = "t"};
  clientsession::Session gone = live;
  // Differs from the live session only in its address, so the fetch failure comes from the
  // unreachable control plane.
  gone.ControlURL = fmt::format("http://127.0.0.1:{}", down);
  struct Case {
    std::string name;
    std::string worker_id;  // "": no identity file; "-": one without a node
    std::optional<std::string> session;
    std::string why;
  };
  // The first two cases have a perfectly good session and still report an unregistered device, so
  // a missing registration takes precedence over anything the session could offer. Undecodable
  // JSON and valid JSON without a control plane share one message.
  std::vector<Case> cases = {
      {"no identity despite a session", "", clientsession::EncodeSession(live), "this device is not registered"},
      {"identity without a node", "-", clientsession::EncodeSession(live), "this device is not registered"},
      {"no session", "dev_1", std::nullopt, "no session on file names the control plane (`zanthera login`)"},
      {"corrupt session", "dev_1", "{not json", "the session file does not name the control plane (`zanthera login`)"},
      {"session without a control plane", "dev_1", "{\"email\":\"a@example.com\"}",
       "the session file does not name the control plane (`zanthera login`)"},
      {"control plane down", "dev_1", clientsession::EncodeSession(gone),
       "cannot fetch the network document from the control plane"},
      {"fetched", "dev_1", clientsession::EncodeSession(live), ""},
  };
  Runtime rt = TestRuntime({9918, 7890});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case keeps the identity and session of the previous one from
    // leaking in.
    testsupport::TempDir dir;
    if (c.worker_id == "-") {
      WriteIdentity(dir.Path(), "");
    } else if (!c.worker_id.empty()) {
      WriteIdentity(dir.Path(), c.worker_id);
    }
    if (c.session) WriteSession(dir.Path(), *c.session);
    Document d = rt.FetchDocument(core::Background(), dir.Path());
    EXPECT_EQ(d.Why, c.why);
    // A document that failed to arrive has to hand its reason on: WorkerEgress returns the same
    // text as Why, with an invalid address.
    auto [egress, why] = rt.WorkerEgress(d);
    if (!c.why.empty()) {
      EXPECT_EQ(d.Config, nullptr);
      EXPECT_EQ(d.Response, nullptr);
      EXPECT_EQ(d.Self, "");
      EXPECT_FALSE(egress.Addr.IsValid());
      EXPECT_EQ(why, c.why);
      continue;
    }
    ASSERT_NE(d.Config, nullptr);
    EXPECT_EQ(d.Self, "dev_1");
    EXPECT_EQ(d.Config->peers_size(), 1);
    EXPECT_EQ(egress.Addr.String(), "100.64.0.1");
    EXPECT_EQ(egress.Port, 1080);
    EXPECT_EQ(why, "");
  }
  // The device authenticated as itself: no session token on the document call.
  auto sent = plane.cp->Requests(stubs::kNetworkServiceGetNetworkConfigProcedure);
  // Fatal because back() on an empty list is undefined. The session's own token is "t", so the
  // header checked next cannot be mistaken for it.
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().headers.Get("Authorization"), "Bearer node-token");
}

TEST(WorkerEgress, NamesTheMissingEgress) {
  Runtime rt = TestRuntime({});
  auto config = std::make_shared<v1::NetworkConfig>();
  // This peer has an overlay address but no egress port, so it does not qualify as an egress.
  auto* fellow = config->add_peers();
  fellow->set_node_ref("dev_2");
  fellow->set_overlay_ip("100.64.0.9");
  // Why is left empty and a config is present, so the reason expected below has to come from
  // WorkerEgress itself.
  auto [egress, why] = rt.WorkerEgress(Document{.Config = config, .Self = "dev_1"});
  EXPECT_FALSE(egress.Addr.IsValid());
  EXPECT_EQ(why, "no worker in this workspace publishes an egress endpoint");
}

}  // namespace
}  // namespace zanthera::clientdoctor
