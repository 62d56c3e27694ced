/*
 * Table-driven tests for choosing relay probes and for judging their answers. Each test sets up
 * one fixed picture of the devices around a constant present time, then runs its cases through the
 * function under test. Because no clock is read and no ping is sent, ages and message texts can be
 * compared exactly.
 */
#include "device/doctor/relay.h"

#include <gtest/gtest.h>

namespace zanthera::clientdoctor {
namespace {

using namespace std::chrono_literals;
using agent::v1::CHECK_STATUS_OK;
using agent::v1::CHECK_STATUS_WARN;

// A fixed present keeps the ages below exact, including the 299 s and 300 s pair at the edge of
// recency.
const core::WallTime kRelayNow = core::FromUnixSeconds(1'800'000'000);

// The parse result is dereferenced directly, so the text must be a valid address.
core::IPAddr IP(std::string_view s) { return *core::IPAddr::Parse(s); }

std::vector<core::IPAddr> IPs(std::initializer_list<std::string_view> list) {
  std::vector<core::IPAddr> out;
  for (auto s : list) out.push_back(IP(s));
  return out;
}

TEST(RelayProbeCandidates, PrefersRecentlySeenDevices) {
  // Devices .5 and .9 tie at 10 s to exercise the address tie-break, and .8 lies 20 s in the
  // future. Devices .20 and .21 are absent, which makes them never seen.
  SeenMap seen = {
      {IP("100.64.0.5"), kRelayNow - 10s}, {IP("100.64.0.6"), kRelayNow - 299s}, {IP("100.64.0.7"), kRelayNow - 300s},
      {IP("100.64.0.8"), kRelayNow + 20s}, {IP("100.64.0.9"), kRelayNow - 10s},
  };
  struct Case {
    std::string name;
    std::vector<core::IPAddr> candidates;
    int limit;
    std::vector<core::IPAddr> chosen;
    int left_out;
  };
  // In the first case .8 is newest, then .5 precedes .9 by address; .6 and .20 exceed the limit,
  // leaving 2 out. In the second, .7 is dropped at exactly 300 s, and .20 precedes .21 although it
  // was listed later.
  std::vector<Case> cases = {
      {"five recent, three probed", IPs({"100.64.0.5", "100.64.0.6", "100.64.0.8", "100.64.0.9", "100.64.0.20"}), 3,
       IPs({"100.64.0.8", "100.64.0.5", "100.64.0.9"}), 2},
      {"seen 300 s ago is dropped, never seen is kept last",
       IPs({"100.64.0.21", "100.64.0.7", "100.64.0.6", "100.64.0.20"}), 3,
       IPs({"100.64.0.6", "100.64.0.20", "100.64.0.21"}), 1},
      {"negative limit", IPs({"100.64.0.5"}), -1, {}, 1},
      {"none", {}, 3, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [chosen, left_out] = RelayProbeCandidates(c.candidates, seen, kRelayNow, c.limit);
    EXPECT_EQ(chosen, c.chosen);
    EXPECT_EQ(left_out, c.left_out);
  }
}

TEST(RelayVerdict, JudgesTheAnswers) {
  AddrMap refs = {{IP("100.64.0.5"), "dev_5"}, {IP("100.64.0.6"), "dev_6"}, {IP("100.64.0.7"), "dev_7"}};
  // The capital W checks that platform names are compared without regard to case; .7 has no
  // platform at all.
  AddrMap platforms = {{IP("100.64.0.5"), "Windows"}, {IP("100.64.0.6"), "linux"}};
  // Devices .5 and .6 are recent at 30 s and 95 s, while .7 is stale at 900 s. Device .9, used in
  // one case, has no entry.
  SeenMap seen = {
      {IP("100.64.0.5"), kRelayNow - 30s}, {IP("100.64.0.6"), kRelayNow - 95s}, {IP("100.64.0.7"), kRelayNow - 900s}};
  struct Case {
    std::string name;
    std::vector<core::IPAddr> answering, silent;
    int not_probed;
    std::string reason;
    bool grace;
    agent::v1::CheckStatus status;
    std::string detail, hint_start;
  };
  const std::string forward_hint = "one of: that device filters ping on its tunnel adapter";
  // The last two cases differ only in grace, which turns the same silence from a warning into OK.
  // Both list .6 before .5; after sorting, the Windows device .5 comes first and is skipped, so
  // the warning names .6 with its 95 s shown as 1m35s.
  std::vector<Case> cases = {
      {"one answers, two left out",
       IPs({"100.64.0.6"}),
       {},
       2,
       "",
       false,
       CHECK_STATUS_OK,
       "100.64.0.6 answers through the worker relay; 2 not probed",
       ""},
      {"several answer, one silent", IPs({"100.64.0.7", "100.64.0.5"}), IPs({"100.64.0.6"}), 0, "", false,
       CHECK_STATUS_OK,
       "100.64.0.5 (+1 more) answer through the worker relay; 1 fellow device(s) stayed silent (likely offline)", ""},
      {"nobody recent",
       {},
       IPs({"100.64.0.7", "100.64.0.9"}),
       0,
       "",
       false,
       CHECK_STATUS_OK,
       "no fellow device has been online lately; nothing to relay right now",
       ""},
      {"liveness unavailable",
       {},
       {},
       0,
       "cannot list devices from the control plane",
       false,
       CHECK_STATUS_OK,
       "no fellow device answered through the relay; they may simply be offline (device liveness unavailable: "
       "cannot list devices from the control plane)",
       "`zanthera devices` lists them"},
      {"only a Windows device is recent",
       {},
       IPs({"100.64.0.5", "100.64.0.7"}),
       0,
       "",
       false,
       CHECK_STATUS_OK,
       "100.64.0.5 (dev_5) is online but did not answer ping through the relay; Windows filters ICMP on its tunnel "
       "adapter by default, so the relay is very likely fine and TCP/UDP traffic is unaffected",
       "if a service on it is actually unreachable"},
      {"a recent Linux device in the grace window",
       {},
       IPs({"100.64.0.6", "100.64.0.5"}),
       0,
       "",
       true,
       CHECK_STATUS_OK,
       "device relay via the Worker is being rechecked after reconnect; recently online fellow devices have not "
       "answered yet",
       "this is the normal reconnect/configuration grace window"},
      {"a recent Linux device stays silent",
       {},
       IPs({"100.64.0.6", "100.64.0.5"}),
       0,
       "",
       false,
       CHECK_STATUS_WARN,
       "100.64.0.6 (dev_6) was talking to the control plane 1m35s ago but does not answer through the relay",
       forward_hint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The address lists are parameters taken by value, so the sorting inside works on copies and
    // leaves the case table untouched.
    Check v = RelayVerdict(c.answering, c.silent, c.not_probed, refs, platforms, seen, c.reason, kRelayNow, c.grace);
    EXPECT_EQ(v.name(), "relay");
    EXPECT_EQ(v.status(), c.status);
    EXPECT_EQ(v.detail(), c.detail);
    EXPECT_TRUE(v.hint().starts_with(c.hint_start)) << v.hint();
    // Every string starts with the empty prefix, so a case that expects no hint needs this
    // stricter comparison.
    if (c.hint_start.empty()) {
      EXPECT_EQ(v.hint(), "");
    }
  }
}

}  // namespace
}  // namespace zanthera::clientdoctor
