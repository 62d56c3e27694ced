// `routing` and `network` run in this process against a state directory of
// the test's own (ZANTHERA_STATE_DIR for `routing`, --state for `network`);
// no daemon runs.

#include "cmd/zanthera/commands/device/routing.h"

#include <net/if.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/zanthera/commands/device/network.h"
#include "cmd/zanthera/commands/shared/in_process_run_test.h"
#include "cmd/zanthera/daemon/route_profile.h"
#include "core/format.h"
#include "core/ip.h"
#include "core/seam.h"
#include "device/capture/preflight.h"
#include "device/routing/rule_syntax.h"
#include "foundations/domain/error.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::cmd {
namespace {

namespace fs = std::filesystem;
using testutil::InProcessRun;
using testutil::RunInProcess;

// Expected output word for word: the tests below compare whole stdout strings with it, so a change
// to the command's wording has to be repeated here. It ends in a line feed because the saved line
// follows it directly.
constexpr char kCaptureOffNote[] =
    "note: the network switch is off — this applies only to apps pointed at 127.0.0.1:9918; `zanthera network "
    "proxy` captures system-wide\n";
// On its own, this is the complete stdout of a `network` change, and of a `routing` change while
// capture is on.
constexpr char kSavedOffline[] = "saved — takes effect when you connect (`sudo zanthera connect`)\n";

// GoogleTest builds a new fixture for each test, so each starts in an empty state directory with
// no saved profile. Within one test the profile carries over from command to command, and several
// tests depend on that order.
class RoutingCommand : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::chmod(tmp_.Path().c_str(), 0700), 0); }

  // Takes the arguments after `routing`. They arrive by value, so a caller can keep its own vector
  // and run it a second time, as the JSON test does with `change`.
  InProcessRun Routing(std::vector<std::string> args) {
    args.insert(args.begin(), "routing");
    return RunInProcess(args);
  }
  // Same as Routing, but the directory is passed as a flag appended last, after whatever words the
  // test gives.
  InProcessRun Network(std::vector<std::string> args) {
    args.insert(args.begin(), "network");
    args.insert(args.end(), {"--state", dir_});
    return RunInProcess(args);
  }
  // The `data` of a --json show.
  nlohmann::ordered_json Data(const InProcessRun& r) {
    // With exceptions turned off, bad JSON gives a discarded value. It has to be caught before the
    // lookups below, which would throw on it; the test is marked failed and goes on with a null
    // value.
    auto j = nlohmann::ordered_json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.out;
    if (j.is_discarded()) return {};
    // The empty default turns a missing `schema` key into an ordinary mismatch in place of an
    // exception.
    EXPECT_EQ(j.value("schema", ""), kRoutingSchema);
    return j["data"];
  }
  // Reads the profile back through the daemon's own store, not through the command's output. The
  // first dereference unwraps the load result, the second the profile itself, so the callers use
  // it after a command that has saved one.
  v1::RoutingProfile Stored() {
    auto p = routeProfileStore(dir_).Load();
    EXPECT_TRUE(p) << p.error().Message();
    return p ? **p : v1::RoutingProfile{};
  }
  // An absent file reads as the empty string, which lets a before-and-after comparison also cover
  // the case where no profile existed.
  std::string ProfileBytes() { return fs::exists(profile_) ? testsupport::ReadAll(profile_) : ""; }

  // Declaration order matters: `dir_` and `profile_` are initialised from this member and `env_`
  // from `dir_`. Destruction runs the other way, so the environment override ends before the
  // directory object does.
  testsupport::TempDir tmp_;
  std::string dir_ = tmp_.Path();
  // The path lets tests look at, delete or rewrite the stored profile without going through a
  // command.
  std::string profile_ = tmp_ / "route-profile.json";
  // `network` also manages the login shell's start-up file: the test's own.
  testsupport::ScopedProcessEnv env_{
      {"ZANTHERA_STATE_DIR", dir_}, {"ZANTHERA_MANAGED_BY", std::nullopt}, {"HOME", dir_},
      {"SHELL", "/bin/bash"},       {"SUDO_USER", std::nullopt},           {"SUDO_UID", std::nullopt},
      {"PKEXEC_UID", std::nullopt}};
};

TEST_F(RoutingCommand, ModeWordsAreExactLowerCase) {
  struct Case {
    std::string word;
    int status;
    // Read for accepted words alone; in the rows with status 2 the value is a filler that no check
    // uses.
    v1::RoutingMode stored;
  } cases[] = {
      {"direct", 0, v1::ROUTING_MODE_DIRECT},        {"global", 0, v1::ROUTING_MODE_GLOBAL},
      {"smart", 0, v1::ROUTING_MODE_REGION_SMART},   {"SMART", 2, v1::ROUTING_MODE_REGION_SMART},
      {"Direct", 2, v1::ROUTING_MODE_REGION_SMART},  {"off", 2, v1::ROUTING_MODE_REGION_SMART},
      {" global", 2, v1::ROUTING_MODE_REGION_SMART},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    // Each word starts without a profile. Otherwise the file saved by `smart` would still be there
    // when `SMART` is refused, and the check that nothing was saved would fail. Removing an absent
    // file is no error.
    fs::remove(profile_);
    auto r = Routing({c.word});
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
      EXPECT_EQ(Stored().mode(), c.stored);
    } else {
      EXPECT_EQ(r.err, "zanthera: routing must be direct, smart or global\n");
      EXPECT_FALSE(fs::exists(profile_)) << "a refused mode saved the profile";
    }
  }
  // Both words are valid by themselves, so the refusal comes from the argument count and not from
  // the mode check.
  auto many = Routing({"direct", "global"});
  EXPECT_EQ(many.status, 2);
  EXPECT_EQ(many.err, "zanthera: accepts at most 1 arg(s), received 2\n");
}

TEST_F(RoutingCommand, CaptureOffNotePrecedesTheSavedLine) {
  // The default profile captures nothing.
  auto r = Routing({"global"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kCaptureOffNote) + kSavedOffline);

  // A bare host name is stored as a DOMAIN-SUFFIX rule, and it gets index 0 because setting the
  // mode added no rules.
  auto add = Routing({"rule", "add", "example.org", "--via", "direct"});
  ASSERT_EQ(add.status, 0) << add.err;
  // The order is part of the check: first what changed, then the note, then the saved line.
  EXPECT_EQ(add.out, "added [0] DOMAIN-SUFFIX,example.org → direct\n" + std::string(kCaptureOffNote) + kSavedOffline);

  auto rm = Routing({"rule", "rm", "0"});
  ASSERT_EQ(rm.status, 0) << rm.err;
  EXPECT_EQ(rm.out, "removed [0] DOMAIN-SUFFIX,example.org → direct\n" + std::string(kCaptureOffNote) + kSavedOffline);

  // `network` itself prints no note; with capture on, `routing` does not either.
  auto proxy = Network({"proxy"});
  ASSERT_EQ(proxy.status, 0) << proxy.err;
  EXPECT_EQ(proxy.out, kSavedOffline);
  // The `network proxy` run above turned capture on in the same profile, so the note that `global`
  // printed earlier must now be gone.
  auto direct = Routing({"direct"});
  ASSERT_EQ(direct.status, 0) << direct.err;
  EXPECT_EQ(direct.out, kSavedOffline);
  auto off = Network({"off"});
  ASSERT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(off.out, kSavedOffline);
}

// --state names the directory for the show, the mode and both rule
// subcommands (inherited), over ZANTHERA_STATE_DIR, as on every other device
// command; the environment's directory is left untouched.
TEST_F(RoutingCommand, StateFlagChoosesTheDirectory) {
  testsupport::TempDir other;
  ASSERT_EQ(::chmod(other.Path().c_str(), 0700), 0);
  const std::string state = other.Path();
  // The flag is tried after a mode word, after a subcommand's arguments, before the subcommand,
  // and in its `=` form. The runs build on each other: example.org becomes rule 0 and example.net
  // rule 1, then `rm 1` takes example.net out, which leaves one rule.
  const std::vector<std::vector<std::string>> runs = {
      {"global", "--state", state},
      {"rule", "add", "example.org", "--via", "direct", "--state", state},
      {"--state", state, "rule", "add", "example.net"},
      {"rule", "rm", "1", "--state=" + state},
  };
  for (const auto& args : runs) {
    SCOPED_TRACE(core::Quote(args.front() + " " + args.back()));
    auto r = Routing(args);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // `profile_` lies in the directory named by ZANTHERA_STATE_DIR, so a run that ignored its flag
  // would have created it.
  EXPECT_FALSE(fs::exists(profile_)) << "the environment's directory was written";
  auto stored = routeProfileStore(state).Load();
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->mode(), v1::ROUTING_MODE_GLOBAL);
  ASSERT_EQ((*stored)->user_rules_size(), 1);
  // Reading goes through the flag too: the show must list the rule that was kept and not the one
  // removed.
  auto show = Routing({"--json", "--state", state});
  ASSERT_EQ(show.status, 0) << show.err;
  EXPECT_NE(show.out.find("example.org"), std::string::npos) << show.out;
  EXPECT_EQ(show.out.find("example.net"), std::string::npos) << show.out;
}

TEST_F(RoutingCommand, RemoveTakesAnIndexInRange) {
  v1::RoutingProfile three;
  // One bare name and two full rules. The "worker" argument does not override an action written in
  // the line: rule 1 is printed further down with `direct`.
  for (const char* line : {"a.example", "DOMAIN-SUFFIX,b.example,direct", "IP-CIDR,10.0.0.0/8,block"}) {
    auto rule = clientrouting::ParseRule(line, "worker");
    ASSERT_TRUE(rule) << rule.error().Message();
    *three.add_user_rules() = *rule;
  }
  // Three rules make 0 to 2 the valid indexes, so 3 is the first one past the end. `1x` must not
  // be read as 1, and a number of twenty nines, too large for 64 bits, is reported as no number
  // and not as out of range.
  struct Case {
    std::string typed;
    std::string err;  // empty: removed
  } cases[] = {
      {"-1", "no rule at index -1"},   {"3", "no rule at index 3"},
      {"x", "index must be a number"}, {"1x", "index must be a number"},
      {"", "index must be a number"},  {"99999999999999999999", "index must be a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    // A fresh copy for each case, so one wrong removal could not hide behind the next case.
    v1::RoutingProfile p = three;
    std::string printed;
    // Stands in for the command's output and collects what is written; a refused removal must not
    // print a `removed` line.
    auto r = removeOwnRule(p, c.typed, [&](std::string_view b) {
      printed.append(b);
      return core::Ok();
    });
    ASSERT_FALSE(r);
    // The same refusals, made through the command in the next test, end with exit status 2.
    EXPECT_EQ(domain::CodeOf(r.error()), domain::kCodeUser);
    EXPECT_EQ(r.error().Message(), c.err);
    EXPECT_EQ(p.user_rules_size(), 3);
    EXPECT_EQ(printed, "");
  }
  v1::RoutingProfile p = three;
  std::string printed;
  ASSERT_TRUE(removeOwnRule(p, "1", [&](std::string_view b) {
    printed.append(b);
    return core::Ok();
  }));
  EXPECT_EQ(printed, "removed [1] DOMAIN-SUFFIX,b.example → direct\n");
  ASSERT_EQ(p.user_rules_size(), 2);
  // Serialised bytes compare every field of a rule at once. `three` was only copied, so it still
  // holds the original order: its rule 0 stays in place and its rule 2 moves down to index 1.
  EXPECT_EQ(p.user_rules(0).SerializeAsString(), three.user_rules(0).SerializeAsString());
  EXPECT_EQ(p.user_rules(1).SerializeAsString(), three.user_rules(2).SerializeAsString());
}

TEST_F(RoutingCommand, RemoveThroughTheCommandLeavesTheOthersInOrder) {
  for (const char* line : {"a.example", "b.example", "c.example"}) ASSERT_EQ(Routing({"rule", "add", line}).status, 0);
  // The refusals below are compared with these bytes, not with the parsed rules, so a rewrite that
  // kept the rules but altered another stored field would be caught as well.
  const std::string before = ProfileBytes();
  // `-1` is tried with and without the `--` that ends the flags: both must reach the index check
  // and not fail as an unknown flag.
  for (const auto& [args, err] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"rule", "rm", "--", "-1"}, "zanthera: no rule at index -1\n"},
           {{"rule", "rm", "-1"}, "zanthera: no rule at index -1\n"},
           {{"rule", "rm", "3"}, "zanthera: no rule at index 3\n"},
           {{"rule", "rm", "x"}, "zanthera: index must be a number\n"},
           {{"rule", "rm"}, "zanthera: accepts 1 arg(s), received 0\n"}}) {
    SCOPED_TRACE(core::FormatList(args));
    auto r = Routing(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(ProfileBytes(), before) << "a refused removal changed the profile";
  }
  // Takes out b.example, the middle rule. Indexes are positions, so c.example is then shown at 1,
  // not at its former 2.
  ASSERT_EQ(Routing({"rule", "rm", "1"}).status, 0);
  auto show = Data(Routing({"--json"}));
  ASSERT_EQ(show["rules"].size(), 2u);
  EXPECT_EQ(show["rules"][0]["index"], 0);
  EXPECT_EQ(show["rules"][0]["match"], "DOMAIN-SUFFIX,a.example");
  EXPECT_EQ(show["rules"][1]["index"], 1);
  EXPECT_EQ(show["rules"][1]["match"], "DOMAIN-SUFFIX,c.example");
  // The rule was added without an action, and `worker` is what it got.
  EXPECT_EQ(show["rules"][1]["action"], "worker");
}

TEST_F(RoutingCommand, JSONChangesOnlyTheShow) {
  // Without a profile: the default one, no rules, nothing running.
  auto empty = Data(Routing({"--json"}));
  EXPECT_TRUE(empty["rules"].is_array());
  EXPECT_TRUE(empty["rules"].empty());
  EXPECT_EQ(empty["apply_state"], "inactive");
  EXPECT_EQ(empty["routing"], "smart");
  EXPECT_EQ(empty["network"], "off");
  EXPECT_EQ(empty["proxy_address"], "127.0.0.1:9918");
  EXPECT_FALSE(empty.contains("last_profile_change"));
  // ordered_json keeps the order in which keys were written, so this pins their sequence as well
  // as their names.
  std::vector<std::string> keys;
  for (const auto& [k, v] : empty.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"profile_revision", "apply_state", "network", "proxy_address", "routing",
                                            "routing_effect", "tunnel_running", "tunnel_stray", "rules"}));

  // The changes print the same lines with and without --json.
  for (const std::vector<std::string>& change :
       {std::vector<std::string>{"global"}, {"rule", "add", "DOMAIN,x.example,block"}, {"rule", "rm", "0"}}) {
    SCOPED_TRACE(change.back());
    // A copy, because the change also has to run in its plain form.
    std::vector<std::string> with_json = change;
    with_json.push_back("--json");
    const std::string before = ProfileBytes();
    auto plain = Routing(change);
    // The same change again, from the same profile.
    if (before.empty()) {
      // Empty bytes mean that no profile existed before the change, as in the first round.
      // Deleting the file restores that state; writing an empty file would not.
      fs::remove(profile_);
    } else {
      testsupport::WriteAll(profile_, before);
    }
    auto json = Routing(with_json);
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(json.status, 0);
    // Both runs started from the same profile, so the text must match. The profile left by the
    // second run is where the next round begins: `rm 0` needs the rule added in the round before
    // it.
    EXPECT_EQ(json.out, plain.out);
  }

  // The receipt of the last change is shown for the stored profile.
  auto shown = Data(Routing({"--json"}));
  EXPECT_EQ(shown["routing"], "global");
  EXPECT_EQ(shown["routing_effect"], "everything via your worker");
  ASSERT_TRUE(shown.contains("last_profile_change"));
  // The last change was `rule rm 0`, so the receipt is of kind `rule` even though the mode was set
  // earlier in the loop.
  EXPECT_EQ(shown["last_profile_change"]["kind"], "rule");
  EXPECT_EQ(shown["last_profile_change"]["revision"], shown["profile_revision"]);
  EXPECT_EQ(shown["last_profile_change"]["source"], "cli");

  // `network` emits the same record.
  auto network = Network({"--json"});
  ASSERT_EQ(network.status, 0) << network.err;
  EXPECT_EQ(Data(network), shown);
}

TEST_F(RoutingCommand, TextShows) {
  ASSERT_EQ(Routing({"rule", "add", "DST-PORT,6881-6889,direct"}).status, 0);
  auto routing = Routing({});
  ASSERT_EQ(routing.status, 0) << routing.err;
  // The whole text is compared, so spacing, the blank line and the rule count are all fixed here.
  EXPECT_EQ(routing.out,
            "routing    smart — local networks direct, the rest via your worker · 1 rule (network is off — applies "
            "only to apps pointed at 127.0.0.1:9918)\n"
            "applied    inactive — the saved profile applies when the tunnel starts\n"
            "network    off (nothing is captured automatically; 127.0.0.1:9918 still serves apps pointed at it while "
            "connected)\n"
            "tunnel     not running — nothing applies until `sudo zanthera connect`\n"
            "\n"
            "your rules  (apply in every tier, before its built-ins)\n"
            "  [0] DST-PORT,6881-6889 → direct\n");
  ASSERT_EQ(Routing({"rule", "rm", "0"}).status, 0);
  auto none = Routing({});
  EXPECT_NE(none.out.find("\n  (none — add one with `zanthera routing rule add`, e.g. `rule add "), std::string::npos)
      << none.out;

  auto network = Network({});
  ASSERT_EQ(network.status, 0) << network.err;
  // Compares the first line with its line feed. Without any line feed, npos + 1 wraps to 0 and the
  // empty string fails the comparison.
  EXPECT_EQ(network.out.substr(0, network.out.find('\n') + 1),
            "network    off (nothing is captured automatically; 127.0.0.1:9918 still serves apps pointed at it while "
            "connected)\n");
  EXPECT_NE(network.out.find(" (see `zanthera routing`)\n"), std::string::npos) << network.out;
  EXPECT_NE(network.out.find("\ntunnel     not running — `sudo zanthera connect`\n"), std::string::npos) << network.out;
}

TEST_F(RoutingCommand, WaitWithoutADaemonFailsAfterSaving) {
  auto r = Routing({"direct", "--wait", "5s"});
  // The command fails although the change is kept: saving and its output come first, and only then
  // does the wait find no running daemon.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, std::string(kCaptureOffNote) + kSavedOffline);
  // Searching backwards from position 0 is a prefix test, which leaves room for more text after
  // the message.
  EXPECT_EQ(r.err.rfind("zanthera: cannot wait for routing policy application while the tunnel is not running", 0), 0u)
      << r.err;
  EXPECT_EQ(Stored().mode(), v1::ROUTING_MODE_DIRECT);
}

TEST_F(RoutingCommand, NetworkModeWords) {
  struct Case {
    std::string word;
    int status;
    // For a refused word this is the mode left by the row before it, as the profile is not removed
    // between rows. `system-proxy` therefore has to stay the last accepted row: after `off`, the
    // refused ones would find OFF.
    v1::TakeoverMode stored;
  } cases[] = {
      {"proxy", 0, v1::TAKEOVER_MODE_SYSTEM_PROXY},        {"off", 0, v1::TAKEOVER_MODE_OFF},
      {"system-proxy", 0, v1::TAKEOVER_MODE_SYSTEM_PROXY}, {"TUN", 2, v1::TAKEOVER_MODE_SYSTEM_PROXY},
      {"Proxy", 2, v1::TAKEOVER_MODE_SYSTEM_PROXY},        {"system_proxy", 2, v1::TAKEOVER_MODE_SYSTEM_PROXY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    auto r = Network({c.word});
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status != 0) {
      EXPECT_EQ(r.err, "zanthera: network must be off, proxy or tun\n");
    }
    EXPECT_EQ(Stored().takeover(), c.stored);
  }
}

TEST_F(RoutingCommand, ShellProxyFailureIsOnlyReported) {
  // Filled by the replacement below, which captures it by reference, so it is declared first and
  // outlives it.
  std::vector<bool> asked;
  core::ScopedOverride sync(syncNetworkShellProxy, [&](const std::string& dir, bool on) -> core::Result<void> {
    // The setup must be asked to work on the test's directory, not on another one.
    EXPECT_EQ(dir, dir_);
    asked.push_back(on);
    return core::Fail(core::Err("shell profile is read-only"));
  });
  auto proxy = Network({"proxy"});
  EXPECT_EQ(proxy.status, 0);
  EXPECT_EQ(proxy.out, kSavedOffline);
  // The failure goes to stderr only; status and stdout are those of a successful change.
  EXPECT_EQ(proxy.err, "terminal proxy setup: shell profile is read-only\n");
  auto off = Network({"off"});
  EXPECT_EQ(off.status, 0);
  // One request for each accepted mode, in order: `proxy` asks for on, `off` for off.
  EXPECT_EQ(asked, (std::vector<bool>{true, false}));
  // A refused word never reaches it.
  EXPECT_EQ(Network({"vpn"}).status, 2);
  EXPECT_EQ(asked.size(), 2u);
}

TEST_F(RoutingCommand, TUNCheckCountsTheRecordedInterfaceAsOurs) {
  using clientcapture::InterfaceSnapshot;
  // Fixed interfaces in place of the machine's own, so the outcome does not depend on a VPN
  // running where the test runs. `tun9` is the one in question: up, point-to-point and not named
  // za0.
  std::vector<InterfaceSnapshot> ifaces = {
      {"lo", IFF_UP | IFF_LOOPBACK, {*core::IPPrefix::Parse("127.0.0.0/8")}},
      {"za0", IFF_UP | IFF_POINTOPOINT, {*core::IPPrefix::Parse("10.77.0.0/24")}},
      {"tun9", IFF_UP | IFF_POINTOPOINT, {*core::IPPrefix::Parse("10.5.0.0/24")}},
  };
  core::ScopedOverride listing(clientcapture::SnapshotInterfaces,
                               [&]() -> core::Result<std::vector<InterfaceSnapshot>> { return ifaces; });

  // Without wg.iface only za0 is ours.
  auto refused = Network({"tun"});
  EXPECT_EQ(refused.status, 5);
  EXPECT_EQ(refused.err,
            "zanthera: TUN safety check found another active tunnel \"tun9\"; stop that VPN/TUN first, or use "
            "`zanthera network proxy` so both can run\n");
  // The check comes before the save, so a refusal leaves no profile behind.
  EXPECT_FALSE(fs::exists(profile_));

  // Recording the name is the only difference from the refused run: the same `tun9` is now
  // accepted. The line feed in the file must not become part of the name.
  testsupport::WriteAll(dir_ + "/wg.iface", "tun9\n");
  auto accepted = Network({"tun"});
  EXPECT_EQ(accepted.status, 0) << accepted.err;
  EXPECT_EQ(accepted.out, kSavedOffline);
  EXPECT_EQ(Stored().takeover(), v1::TAKEOVER_MODE_TUN);

  // Only TUN is checked; a listing that fails refuses it.
  core::ScopedOverride broken(clientcapture::SnapshotInterfaces, []() -> core::Result<std::vector<InterfaceSnapshot>> {
    // This second override lies over the first and is undone before it, as locals are destroyed in
    // reverse order.
    return core::Fail(core::Err("list network interfaces: operation not permitted"));
  });
  // Succeeds while the listing fails, and changes the stored mode from TUN to proxy, which the
  // last check relies on.
  EXPECT_EQ(Network({"proxy"}).status, 0);
  auto unlisted = Network({"tun"});
  EXPECT_EQ(unlisted.status, 5);
  EXPECT_EQ(unlisted.err, "zanthera: TUN safety check: list network interfaces: operation not permitted\n");
  // Still the proxy mode of the run before: the refused `tun` saved nothing.
  EXPECT_EQ(Stored().takeover(), v1::TAKEOVER_MODE_SYSTEM_PROXY);
}

}  // namespace
}  // namespace zanthera::cmd
