// `routing test` in this process against a state directory of the test's
// own: profiles, smart-policy caches, snapshots and the unreachable-host
// memo written as the commands and the daemon write them; the daemon, when
// one is needed, is a DaemonStandIn named in wg.pid.

#include "cmd/zanthera/commands/device/routing_check.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/zanthera/commands/shared/in_process_run_test.h"
#include "cmd/zanthera/daemon/daemon_engine_config.h"
#include "cmd/zanthera/daemon/daemon_fixture_test.h"
#include "cmd/zanthera/daemon/route_profile.h"
#include "cmd/zanthera/host/daemon_stand_in_test.h"
#include "core/clock.h"
#include "device/reach/links.h"
#include "device/reach/memo.h"
#include "device/routing/profile_store.h"
#include "device/routing/rule_syntax.h"
#include "device/state/snapshot.h"
#include "testing/support/temp_dir.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::cmd {
namespace {

using testutil::InProcessRun;

// Fixture that runs the real command against a private directory, so a test sets up state by
// writing files and then checks only the exit status and output. The writers depend on each other
// in one place: Snapshot derives its record from the stored profile, so Profile must run first.
class RouteTest : public ::testing::Test {
 protected:
  // The directory is restricted to its owner before anything is written into it; a failed chmod
  // stops the test here.
  void SetUp() override { ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0); }

  // Callers pass only the destination and flags. The list is taken by value, so the command words
  // put in front and the --state pair put at the end do not leak into a caller's table row.
  InProcessRun Run(std::vector<std::string> args) {
    args.insert(args.begin(), {"routing", "test"});
    args.insert(args.end(), {"--state", dir_});
    return testutil::RunInProcess(args);
  }
  // Runs with --json and returns the envelope's data. Output that does not parse gives a null
  // value instead of throwing; indexing a null yields more nulls, so the caller's comparisons fail
  // one by one with their own messages.
  nlohmann::ordered_json Data(std::vector<std::string> args) {
    args.push_back("--json");
    auto r = Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    auto j = nlohmann::ordered_json::parse(r.out, nullptr, false);
    if (j.is_discarded()) return {};
    EXPECT_EQ(j.value("schema", ""), kRouteTestSchema);
    return j["data"];
  }
  // Saves the rules in the order given, which is what lets a test expect rule_index 1 for the
  // second entry. A text that does not parse ends this helper before Save, so the previous
  // profile, if there is one, stays in place.
  void Profile(v1::RoutingMode mode, v1::TakeoverMode takeover, const std::vector<std::string>& rules = {}) {
    v1::RoutingProfile p;
    p.set_mode(mode);
    p.set_takeover(takeover);
    for (const auto& text : rules) {
      auto rule = clientrouting::ParseRule(text, "worker");
      ASSERT_TRUE(rule) << text;
      *p.add_user_rules() = *rule;
    }
    // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
    // commas in the initialiser would otherwise split the macro's argument.
    ASSERT_TRUE((clientrouting::ProfileStore{dir_, nullptr, nullptr, nullptr}.Save(p)));
  }
  // The name and revision written here come back in the text form as "(smart-standard-v1 r2)", so
  // changing them means changing the expected texts in TextForms too.
  void Standard() { testfx::WriteSmartPolicy(dir_, "smart-standard-v1", 2, "standard"); }
  // A snapshot of `pid` written `age` ago; `confirmed` publishes the record
  // the stored profile asks for, else one of another revision.
  void Snapshot(pid_t pid, std::chrono::seconds age, const std::string& state, bool confirmed) {
    clientstate::Snapshot s{.instance_id = "1-1", .pid = pid};
    // Age is applied by dating the snapshot back: 60s gives a write time one minute before now,
    // with no sleeping in the test.
    s.written_at_unix = core::UnixSeconds(core::WallNow()) - age.count();
    // Starts from the record the profile on disk asks for, so a confirmed snapshot agrees with
    // whatever Profile saved last.
    auto desired = readDesiredRoutePolicy(dir_, "", false, true);
    ASSERT_TRUE(desired);
    desired->state = state;
    // Only the revision is altered. The state stays as the caller gave it, so a row can combine
    // fail_closed with a record that does not match the profile.
    if (!confirmed) desired->profileRevision = "another";
    publishRoutePolicy(s, *desired, true);
    testsupport::WriteAll(dir_ + "/daemon-status.json", clientstate::MarshalSnapshot(s));
  }

  // Declared ahead of dir_, which is initialised from it; members are built in declaration order.
  testsupport::TempDir tmp_;
  std::string dir_ = tmp_.Path();
  // Replaces the daemon's list of portal names for the whole test, so results do not depend on the
  // real names. LayerByIndexForEveryTier puts its own override on top for each row.
  core::ScopedOverride<std::vector<std::string>()> portal_{detail::RoutePortalDomains,
                                                           [] { return std::vector<std::string>{"portal.test"}; }};
};

// Which layer decides, by the index of the deciding rule in the table:
// E runtime exceptions, U own rules, 2 LAN rules, B tier built-ins, then the
// structural rule (none in DIRECT), then the tier's default.
TEST_F(RouteTest, LayerByIndexForEveryTier) {
  // One row is a stored state, a destination and the expected decision. The expected rule_index
  // counts the user's own rules from zero and is -1 for every other layer: in "own rule after the
  // exception" the portal exception stands ahead in the table, yet the own rule is still 0.
  struct Case {
    const char* name;
    v1::RoutingMode mode;
    bool standard;
    bool portal;
    std::vector<std::string> rules;
    std::string destination;
    std::string action, matched_by, reason;
    int rule_index;
  };
  using enum v1::RoutingMode;
  // Several rows reuse a destination so that only the layer changes. github.com meets the
  // structural rule in GLOBAL but falls to the default in DIRECT; example.com ends at the smart
  // default both times, direct with the standard policy and worker without it; portal.test reaches
  // the tier default once the portal list is empty.
  const std::vector<Case> cases = {
      {"portal name",
       ROUTING_MODE_GLOBAL,
       false,
       true,
       {},
       "portal.test",
       "direct",
       "runtime-exception",
       "runtime-exception",
       -1},
      {"own rule after the exception",
       ROUTING_MODE_GLOBAL,
       false,
       true,
       {"DOMAIN-SUFFIX,example.org,direct"},
       "www.example.org",
       "direct",
       "user-rule",
       "user-rule",
       0},
      {"own rule without portal names",
       ROUTING_MODE_GLOBAL,
       false,
       false,
       {"DOMAIN,a.test,block", "DOMAIN-SUFFIX,example.org,direct"},
       "example.org",
       "direct",
       "user-rule",
       "user-rule",
       1},
      {"portal name without the list",
       ROUTING_MODE_DIRECT,
       false,
       false,
       {},
       "portal.test",
       "direct",
       "tier-default",
       "direct-default",
       -1},
      {"private address",
       ROUTING_MODE_GLOBAL,
       false,
       true,
       {},
       "192.168.1.5",
       "direct",
       "lan-bypass",
       "private-bypass",
       -1},
      {"intranet name",
       ROUTING_MODE_REGION_SMART,
       true,
       true,
       {},
       "nas.lan",
       "direct",
       "lan-bypass",
       "private-bypass",
       -1},
      {"global has no built-ins",
       ROUTING_MODE_GLOBAL,
       false,
       true,
       {},
       "github.com",
       "worker",
       "structural",
       "structural-ruleset-update",
       -1},
      {"global default",
       ROUTING_MODE_GLOBAL,
       false,
       true,
       {},
       "example.com",
       "worker",
       "tier-default",
       "global-default",
       -1},
      {"direct has no structural rule",
       ROUTING_MODE_DIRECT,
       false,
       true,
       {},
       "github.com",
       "direct",
       "tier-default",
       "direct-default",
       -1},
      {"standard managed service",
       ROUTING_MODE_REGION_SMART,
       true,
       true,
       {},
       "chatgpt.com",
       "worker",
       "tier-builtin",
       "smart-region-worker",
       -1},
      {"standard default",
       ROUTING_MODE_REGION_SMART,
       true,
       true,
       {},
       "example.com",
       "direct",
       "tier-default",
       "smart-default",
       -1},
      {"standard structural",
       ROUTING_MODE_REGION_SMART,
       true,
       false,
       {"DOMAIN,a.test,block"},
       "github.com",
       "worker",
       "structural",
       "structural-ruleset-update",
       -1},
      {"CN split direct",
       ROUTING_MODE_REGION_SMART,
       false,
       true,
       {},
       "example.cn",
       "direct",
       "tier-builtin",
       "smart-region-direct",
       -1},
      {"CN split via the worker",
       ROUTING_MODE_REGION_SMART,
       false,
       true,
       {},
       "gs-loc.apple.com",
       "worker",
       "tier-builtin",
       "smart-region-worker",
       -1},
      {"CN split default",
       ROUTING_MODE_REGION_SMART,
       false,
       true,
       {},
       "example.com",
       "worker",
       "tier-default",
       "smart-default",
       -1},
  };
  // The rows share one state directory, so each iteration must rewrite or remove everything a
  // former row left behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((dir_ + "/smart-policy.json").c_str());
    // The cached policy is removed first and written back only for standard rows. Without the
    // removal, the CN split rows, which come after standard ones, would still be judged by the
    // standard policy.
    if (c.standard) Standard();
    Profile(c.mode, v1::TAKEOVER_MODE_SYSTEM_PROXY, c.rules);
    // The lambda refers to the current row, which is fine because the override ends with the
    // iteration and the command runs inside it.
    core::ScopedOverride portal(detail::RoutePortalDomains, [&] {
      return c.portal ? std::vector<std::string>{"portal.test"} : std::vector<std::string>{};
    });
    auto d = Data({c.destination});
    EXPECT_EQ(d["action"], c.action);
    EXPECT_EQ(d["matched_by"], c.matched_by);
    EXPECT_EQ(d["reason"], c.reason);
    EXPECT_EQ(d["rule_index"], c.rule_index);
    EXPECT_EQ(d["runtime"], "not-running");
    EXPECT_EQ(d["automatic_capture"], false);
    // A tier default is not a rule, so the key is left out altogether there; the other layers name
    // the rule that matched.
    EXPECT_EQ(d.contains("match"), c.matched_by != "tier-default");
  }
}

// Calls the function directly, since some pairs of takeover and verdict are awkward to reach
// through a profile.
TEST_F(RouteTest, ResolverOwner) {
  struct Case {
    v1::TakeoverMode t;
    v1::RouteAction a;
    std::string domain, ip, want;
  };
  using enum v1::TakeoverMode;
  using enum v1::RouteAction;
  const Case cases[] = {
      {TAKEOVER_MODE_TUN, ROUTE_ACTION_DIRECT, "a.com", "1.2.3.4", "already-resolved"},
      {TAKEOVER_MODE_SYSTEM_PROXY, ROUTE_ACTION_DIRECT, "a.com", "", "system-or-app"},
      {TAKEOVER_MODE_TUN, ROUTE_ACTION_DIRECT, "a.com", "", "client-engine"},
      {TAKEOVER_MODE_TUN, ROUTE_ACTION_DIRECT, "printer.local", "", "system-or-app"},
      {TAKEOVER_MODE_TUN, ROUTE_ACTION_WORKER_EGRESS, "a.com", "", "worker"},
      {TAKEOVER_MODE_TUN, ROUTE_ACTION_MANAGED_EXIT, "a.com", "", "edge"},
      {TAKEOVER_MODE_TUN, ROUTE_ACTION_BLOCK, "a.com", "", "none"},
      {TAKEOVER_MODE_TUN, ROUTE_ACTION_PRIVATE_NETWORK, "a.com", "", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    RouteQuery q{.Domain = c.domain};
    // A row without an address leaves IP invalid, which is how a query says that nothing has been
    // resolved. The addresses in the table must parse, as the result is dereferenced directly.
    if (!c.ip.empty()) q.IP = *core::IPAddr::Parse(c.ip);
    EXPECT_EQ(resolverOwner(c.t, c.a, q), c.want);
  }
}

// Refusals come in a fixed order, before anything is evaluated.
TEST_F(RouteTest, Refusals) {
  // Every row expects status 2, so only the message tells which check fired.
  struct Case {
    v1::TakeoverMode takeover;
    std::vector<std::string> args;
    std::string err;
  };
  using enum v1::TakeoverMode;
  // Some rows break several rules at once to pin the order. The first has the wrong takeover, an
  // upper-case protocol and an address literal with --resolved-ip, and the takeover is reported.
  // Under TUN the same arguments fail on the protocol; without the protocol they fail on the
  // literal. The control-character message does not repeat the input, while the IDNA message
  // quotes it.
  const Case cases[] = {
      {TAKEOVER_MODE_SYSTEM_PROXY,
       {"1.2.3.4", "--resolved-ip", "1.2.3.4", "--protocol", "TCP"},
       "--resolved-ip models TUN sniffing and requires TUN takeover"},
      {TAKEOVER_MODE_OFF,
       {"a.com", "--resolved-ip", "1.2.3.4"},
       "--resolved-ip models TUN sniffing and requires TUN takeover"},
      {TAKEOVER_MODE_TUN, {"1.2.3.4", "--resolved-ip", "1.2.3.4", "--protocol", "TCP"}, "protocol must be tcp or udp"},
      {TAKEOVER_MODE_TUN, {"1.2.3.4", "--resolved-ip", "1.2.3.4"}, "--resolved-ip requires a domain destination"},
      {TAKEOVER_MODE_TUN, {"a.com", "--resolved-ip", "a.com"}, "--resolved-ip must be an IPv4 or IPv6 address"},
      {TAKEOVER_MODE_TUN, {"a..com"}, "invalid IDNA domain \"a..com\": empty label"},
      {TAKEOVER_MODE_TUN, {"Example.COM.\r\nX-Injected: 1"}, "destination must not contain control characters"},
      {TAKEOVER_MODE_TUN, {"a.com", "b.com"}, "accepts 1 arg(s), received 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    // The takeover check reads the stored profile, so each row saves its own before running.
    Profile(v1::ROUTING_MODE_GLOBAL, c.takeover);
    auto r = Run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "zanthera: " + c.err + "\n");
    // A refusal leaves standard output empty, so a script reading it never sees half an answer.
    EXPECT_EQ(r.out, "");
  }
}

// The rule parses and the profile saves; the missing data only matters when the table is
// evaluated. Since the own rule stands before the global default, it could have decided
// example.com, so the command ends with status 6 instead of skipping the rule.
TEST_F(RouteTest, RuleSetTagWithoutDataIsIncompatible) {
  Profile(v1::ROUTING_MODE_GLOBAL, v1::TAKEOVER_MODE_SYSTEM_PROXY, {"GEOSITE,nosuchtag,direct"});
  auto r = Run({"example.com"});
  EXPECT_EQ(r.status, 6);
  EXPECT_EQ(r.err,
            "zanthera: cannot answer accurately: this device has no rule-set data for geosite:nosuchtag (those rules "
            "decide where traffic goes, and without the data the answer could be exactly backwards)\n");
}

TEST_F(RouteTest, ResolvedIPInTUN) {
  Profile(v1::ROUTING_MODE_GLOBAL, v1::TAKEOVER_MODE_TUN, {"IP-CIDR,203.0.113.0/24,direct"});
  auto d = Data({"Example.com", "--resolved-ip", "203.0.113.9", "--probe", "--protocol", "udp", "--port", "53"});
  EXPECT_EQ(d["decision_input"], "domain+ip");
  EXPECT_EQ(d["matched_by"], "user-rule");
  EXPECT_EQ(d["resolver_owner"], "already-resolved");
  EXPECT_EQ(d["protocol"], "udp");
  EXPECT_EQ(d["port"], 53);
  // Comparing the dumped text fixes the key order as well as the values. The request is also UDP,
  // but the reason given is the retained address, and via reads TUN instead of a proxy address.
  EXPECT_EQ(d["probe"].dump(),
            R"({"via":"TUN","ok":false,"class":"unsupported","millis":0,"detail":"the loopback proxy cannot )"
            R"(reproduce a TUN flow that retained a resolved IP and then recovered its domain"})");
  EXPECT_EQ(d["probe_verdict"], "not probed");
}

// The probe cases that never leave the command.
TEST_F(RouteTest, ProbesThatCannotRepresentTheVerdict) {
  // Only blocked.test has a rule; a.test falls through to the global default, so its rows are
  // skipped because of their flags and not because of the verdict.
  Profile(v1::ROUTING_MODE_GLOBAL, v1::TAKEOVER_MODE_SYSTEM_PROXY, {"DOMAIN,blocked.test,block"});
  struct Case {
    std::vector<std::string> args;
    std::string detail;
  };
  // The process name is passed with spaces around it and expected back without them, which shows
  // that it is trimmed before use.
  const Case cases[] = {
      {{"a.test", "--protocol", "udp"}, "the engine's proxy carries TCP only"},
      {{"blocked.test"}, "this destination is blocked by a rule, so there is nothing to reach"},
      {{"a.test", "--process", " Telegram "},
       "the probe would leave as this command, not as Telegram, so it cannot travel the path a PROCESS-NAME rule "
       "selects"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    std::vector<std::string> args = c.args;
    args.push_back("--probe");
    auto d = Data(args);
    // The proxy is named even though nothing was dialled, and the time stays 0 because no exchange
    // was started.
    EXPECT_EQ(d["probe"]["via"], "127.0.0.1:9918");
    EXPECT_EQ(d["probe"]["class"], "unsupported");
    EXPECT_EQ(d["probe"]["millis"], 0);
    EXPECT_EQ(d["probe"]["detail"], c.detail);
    EXPECT_EQ(d["probe_verdict"], "not probed");
  }
}

// What the live engine runs overrides what the disk says.
TEST_F(RouteTest, LiveEngineState) {
  // The rule's action differs from the global default on purpose: direct can only come from the
  // rule, as the default would answer worker.
  Profile(v1::ROUTING_MODE_GLOBAL, v1::TAKEOVER_MODE_SYSTEM_PROXY, {"PROCESS-NAME,Telegram,direct"});
  // Started before any snapshot is written because Snapshot needs its pid. It keeps running
  // through all the rows, so only the snapshot changes between them.
  testutil::DaemonStandIn daemon(dir_);
  daemon.Start();
  struct Case {
    const char* name;
    std::chrono::seconds age;
    std::string state;
    bool confirmed;
    std::string destination;
    std::string action, reason, resolver_owner;
  };
  using namespace std::chrono_literals;
  // The stale row has a matching record and fails on age alone; the next is fresh and fails on the
  // revision alone. In the fail-closed state a name is answered with block, but an address literal
  // stays unknown.
  const std::vector<Case> cases = {
      {"confirmed", 0s, "normal", true, "example.com", "direct", "user-rule", "system-or-app"},
      {"stale snapshot", 60s, "normal", true, "example.com", "unknown", "active-policy-not-confirmed", "unknown"},
      {"another revision", 0s, "normal", false, "example.com", "unknown", "active-policy-not-confirmed", "unknown"},
      {"fail-closed name", 0s, "fail_closed", false, "example.com", "block", "public-fail-closed", "none"},
      {"fail-closed address", 0s, "fail_closed", false, "203.0.113.1", "unknown",
       "fail-closed-address-rule-not-reconstructable", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites the same status file, so each row sees only its own snapshot.
    Snapshot(daemon.pid(), c.age, c.state, c.confirmed);
    auto d = Data({c.destination, "--probe", "--process", "Telegram"});
    EXPECT_EQ(d["action"], c.action);
    EXPECT_EQ(d["reason"], c.reason);
    EXPECT_EQ(d["resolver_owner"], c.resolver_owner);
    EXPECT_EQ(d["runtime"], "automatic-capture");
    EXPECT_EQ(d["automatic_capture"], true);
    // An unconfirmed table also stops the probe, even though --probe was given.
    if (c.action == "unknown") {
      EXPECT_EQ(d["probe"]["detail"], "the daemon has not confirmed that this rule table is active");
    }
    // The stored rule would match Telegram in these rows too. The missing match and the index of
    // -1 show that it is not credited with a decision the engine state made.
    if (c.action == "block" || c.action == "unknown") {
      EXPECT_EQ(d["matched_by"], "runtime-state");
      EXPECT_FALSE(d.contains("match"));
      EXPECT_EQ(d["rule_index"], -1);
    } else {
      EXPECT_EQ(d["matched_by"], "user-rule");
      EXPECT_EQ(d["match"], "PROCESS-NAME,Telegram");
    }
  }
  // The text form of an unconfirmed table names no layer, owner or port.
  Snapshot(daemon.pid(), 0s, "normal", false);
  // Run without --process although the table holds a PROCESS-NAME rule. For a table taken as
  // active that adds an owner line, as TextForms shows; here it must not.
  auto text = Run({"example.com"});
  EXPECT_EQ(text.out,
            "example.com → unknown\n"
            "  live engine state: active-policy-not-confirmed; disk rules are not presented as active\n"
            "  reason active-policy-not-confirmed\n"
            "  DNS: unknown\n");
}

// The daemon's own IPv6 verdict is what its published record was computed
// with; the reader confirms against it even when this host judges
// otherwise.
TEST_F(RouteTest, ConfirmsWithTheDaemonsIPv6Verdict) {
  Profile(v1::ROUTING_MODE_GLOBAL, v1::TAKEOVER_MODE_SYSTEM_PROXY);
  testutil::DaemonStandIn daemon(dir_);
  daemon.Start();
  Snapshot(daemon.pid(), std::chrono::seconds(0), "normal", true);  // computed with public IPv6
  // Installed only after the snapshot is written, so the record and the reader see different
  // verdicts. With the order reversed both could agree, and the test would prove nothing.
  core::ScopedOverride host(DefaultInterfaceHasPublicIPv6, [] { return false; });
  auto d = Data({"example.com"});
  // An unconfirmed record would answer unknown, so the ordinary global default is the sign that
  // the record was accepted.
  EXPECT_EQ(d["action"], "worker");
  EXPECT_EQ(d["matched_by"], "tier-default");
}

// The memo is opened with the fingerprint of the current line, so the command, run on the same
// host, looks under the same one. Learn must be followed by Flush before the command can read the
// entry from the file.
TEST_F(RouteTest, LearnedFallbackFromTheMemoOfThisLine) {
  Profile(v1::ROUTING_MODE_DIRECT, v1::TAKEOVER_MODE_SYSTEM_PROXY);
  auto memo = clientreach::Memo::Open(dir_ + "/direct-fallback.json", clientreach::LineFingerprint());
  memo->Learn("slow.example");
  ASSERT_TRUE(memo->Flush());
  // The entry was learned as slow.example; the capitals and the trailing dot are normalised away
  // before the lookup.
  EXPECT_EQ(Data({"Slow.Example."})["learned_fallback"], true);
  // When nothing was learned the key is absent, not false.
  EXPECT_FALSE(Data({"fast.example"}).contains("learned_fallback"));
  auto text = Run({"slow.example"});
  EXPECT_NE(text.out.find("  learned: direct egress could not reach this destination on this network, so the engine "
                          "is sending it through the worker\n"),
            std::string::npos)
      << text.out;
  // A memo of another line says nothing about this one.
  auto other = clientreach::Memo::Open(dir_ + "/direct-fallback.json", "0123456789abcdef");
  // Writes to the same file under a different fingerprint. Once that is flushed, slow.example must
  // no longer be reported, though it was a moment ago.
  other->Learn("other.example");
  ASSERT_TRUE(other->Flush());
  EXPECT_FALSE(Data({"slow.example"}).contains("learned_fallback"));
}

// The whole output is compared, so any change to wording, spacing or line order has to be carried
// into these rows.
TEST_F(RouteTest, TextForms) {
  struct Case {
    const char* name;
    v1::RoutingMode mode;
    v1::TakeoverMode takeover;
    bool standard;
    std::vector<std::string> rules;
    std::vector<std::string> args;
    std::string want;
  };
  using enum v1::RoutingMode;
  using enum v1::TakeoverMode;
  // Owner and port lines appear only in rows whose rules match on a process or a port. In the
  // second row two DST-PORT rules give "2 rules", and 443 is used because no --port was passed. In
  // the third, rule [1] is the second own rule, and the unnamed process leaves one rule
  // unevaluated. A built-in prints its whole group, not just the suffix that matched chatgpt.com.
  const std::vector<Case> cases = {
      {"global default",
       ROUTING_MODE_GLOBAL,
       TAKEOVER_MODE_SYSTEM_PROXY,
       false,
       {},
       {"example.com"},
       "example.com → worker\n"
       "  runtime: tunnel/engine is not running; this is the rule that applies after connect\n"
       "  no rule matched; the global tier sends it worker\n"
       "  reason global-default\n"
       "  DNS: Worker resolver at the traffic egress\n"},
      {"own process rule with ports in the table",
       ROUTING_MODE_GLOBAL,
       TAKEOVER_MODE_OFF,
       false,
       {"PROCESS-NAME,Telegram,direct", "DST-PORT,6881-6889,direct", "DST-PORT,22,direct"},
       {"203.0.113.7", "--process", "Telegram"},
       "203.0.113.7 → direct\n"
       "  runtime: tunnel/engine is not running; this is the rule that applies after connect\n"
       "  matched your rule [0]: PROCESS-NAME,Telegram\n"
       "  owner: answered as Telegram — PROCESS-NAME compares the executable's name exactly, case included\n"
       "  reach: only what the app sends to 127.0.0.1:9918 can be attributed to it — traffic that ignores the proxy "
       "setting is not, and no PROCESS-NAME rule reaches it (`zanthera network tun` removes that limit)\n"
       "  port: this answer used 443 — 2 rules in the table match on DST-PORT (--port changes it)\n"
       "  reason user-rule\n"
       "  DNS: none — the route decision already includes a resolved IP\n"},
      {"port rule matched, no process named",
       ROUTING_MODE_DIRECT,
       TAKEOVER_MODE_TUN,
       false,
       {"PROCESS-NAME,Telegram,worker", "DST-PORT,22,worker"},
       {"git.example", "--port", "22"},
       "git.example → worker\n"
       "  runtime: tunnel/engine is not running; this is the rule that applies after connect\n"
       "  matched your rule [1]: DST-PORT,22\n"
       "  owner: none named, so 1 rule matching on PROCESS-NAME could not be evaluated — pass --process to include "
       "it\n"
       "  port: matched on destination port 22 (--port changes it)\n"
       "  reason user-rule\n"
       "  DNS: Worker resolver at the traffic egress\n"},
      {"standard built-in",
       ROUTING_MODE_REGION_SMART,
       TAKEOVER_MODE_TUN,
       true,
       {},
       {"chatgpt.com"},
       "chatgpt.com → worker\n"
       "  runtime: tunnel/engine is not running; this is the rule that applies after connect\n"
       "  smart tier built-in (managed service via worker): DOMAIN-SUFFIX,openai.com DOMAIN-SUFFIX,chatgpt.com "
       "DOMAIN-SUFFIX,oaistatic.com DOMAIN-SUFFIX,oaiusercontent.com DOMAIN-SUFFIX,statsigapi.net "
       "DOMAIN-SUFFIX,anthropic.com DOMAIN-SUFFIX,claude.ai DOMAIN-SUFFIX,claude.com "
       "DOMAIN-SUFFIX,claudeusercontent.com "
       "DOMAIN-SUFFIX,gemini.google.com DOMAIN-SUFFIX,aistudio.google.com DOMAIN-SUFFIX,ai.google.dev "
       "DOMAIN-SUFFIX,generativelanguage.googleapis.com\n"
       "  reason smart-region-worker (smart-standard-v1 r2)\n"
       "  DNS: Worker resolver at the traffic egress\n"},
      {"CN split direct",
       ROUTING_MODE_REGION_SMART,
       TAKEOVER_MODE_SYSTEM_PROXY,
       false,
       {},
       {"example.cn"},
       "example.cn → direct\n"
       "  runtime: tunnel/engine is not running; this is the rule that applies after connect\n"
       "  smart tier built-in (CN direct): GEOSITE,cn\n"
       "  reason smart-region-direct\n"
       "  DNS: Zanthera client engine (local CN resolver with encrypted fallback)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((dir_ + "/smart-policy.json").c_str());
    // As above, rows share the directory, so the policy file exists only while a standard row
    // runs.
    if (c.standard) Standard();
    Profile(c.mode, c.takeover, c.rules);
    auto r = Run(c.args);
    // Checked before the text so that a failed run also prints the command's own error message.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.want);
  }
}

}  // namespace
}  // namespace zanthera::cmd
