/*
 * Checks the pure steps that frame a doctor run by feeding them hand-built checks and comparing
 * names, statuses, details and hints, with no daemon or network involved. Two helpers carry the
 * data: one builds a list of checks from name and status pairs, the other reduces a result to its
 * names so that order can be compared in one assertion. Most tests walk a table of cases and pass
 * the inputs to the failure message, since a loop would otherwise hide which row broke. Time comes
 * from a fake clock or a fixed instant, so the boundary cases are exact.
 */
#include "device/doctor/run.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zanthera/agent/v1/local.pb.h"

namespace zanthera::clientdoctor {
namespace {

using namespace std::chrono_literals;
using agent::v1::CHECK_STATUS_FAIL;
using agent::v1::CHECK_STATUS_OK;
using agent::v1::CHECK_STATUS_WARN;

// Each check gets the detail "<name> detail" and the hint "do it", so a test can tell a check that
// was passed through from one whose text was rewritten or whose hint was cleared.
std::vector<Check> Checks(std::initializer_list<std::pair<const char*, agent::v1::CheckStatus>> list) {
  std::vector<Check> out;
  for (auto [name, status] : list) out.push_back(MakeCheck(name, status, std::string(name) + " detail", "do it"));
  return out;
}

std::vector<std::string> Names(const std::vector<Check>& checks) {
  std::vector<std::string> out;
  for (const Check& c : checks) out.push_back(c.name());
  return out;
}

TEST(AnnotateSlow, ShowsTheTimeFromHalfASecond) {
  struct Case {
    std::chrono::milliseconds took;
    std::string detail;
  };
  // The threshold is inclusive: 490 ms leaves the detail alone, while exactly 500 ms appends
  // "(0.5s)".
  for (const Case& tc : std::vector<Case>{{0ms, "d"}, {490ms, "d"}, {500ms, "d (0.5s)"}, {2400ms, "d (2.4s)"}}) {
    // The fake clock has to exist before `start` is read, so that both ends of the interval come
    // from the same clock; a new one for each case keeps the advances from adding up.
    core::FakeClock clock;
    const auto start = core::MonoNow();
    clock.Advance(tc.took);
    auto c = AnnotateSlow(MakeCheck("x", CHECK_STATUS_OK, "d"), start);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->detail(), tc.detail) << tc.took.count();
  }
  core::FakeClock clock;
  const auto start = core::MonoNow();
  clock.Advance(3s);
  // Three seconds is well past the threshold, so this shows that an absent check stays absent
  // rather than turning into a check that holds only a time.
  EXPECT_FALSE(AnnotateSlow(std::nullopt, start));
}

TEST(ApplyPrecondition, WithoutConditionChangesNothing) {
  auto [out, applied] =
      ApplyPrecondition(Checks({{"account", CHECK_STATUS_OK}, {"daemon", CHECK_STATUS_FAIL}}), nullptr);
  EXPECT_FALSE(applied);
  // Stops the test on a wrong size, because the lines below index into the list.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].status(), CHECK_STATUS_FAIL);
  EXPECT_EQ(out[1].detail(), "daemon detail");
}

TEST(ApplyPrecondition, SessionRejectedSoftensOnlyTheCoveredFailures) {
  const clientstate::Condition cond{.code = "session-rejected",
                                    .severity = "blocking",
                                    .title = "Sign-in expired",
                                    .detail = "the control plane refused the session",
                                    .command = "zanthera login"};
  // The new "connection" check lands at index 1, right after "account", so every later input moves
  // up by one: "daemon" goes from 1 to 2 and "control" from 9 to 10. The indexes below refer to
  // the shifted list.
  auto [out, applied] = ApplyPrecondition(Checks({{"account", CHECK_STATUS_WARN},
                                                  {"daemon", CHECK_STATUS_FAIL},
                                                  {"autostart", CHECK_STATUS_FAIL},
                                                  {"installs", CHECK_STATUS_FAIL},
                                                  {"tunnel", CHECK_STATUS_OK},
                                                  {"proxy", CHECK_STATUS_FAIL},
                                                  {"engine", CHECK_STATUS_WARN},
                                                  {"system-proxy", CHECK_STATUS_FAIL},
                                                  {"outbound", CHECK_STATUS_FAIL},
                                                  {"control", CHECK_STATUS_FAIL}}),
                                          &cond);
  EXPECT_TRUE(applied);
  EXPECT_EQ(Names(out), (std::vector<std::string>{"account", "connection", "daemon", "autostart", "installs", "tunnel",
                                                  "proxy", "engine", "system-proxy", "outbound", "control"}));
  const Check& conn = out[1];
  EXPECT_EQ(conn.status(), CHECK_STATUS_FAIL);
  EXPECT_EQ(conn.detail(), "Sign-in expired — the control plane refused the session");
  EXPECT_EQ(conn.hint(), "zanthera login");
  EXPECT_EQ(conn.remedy(), agent::v1::REMEDY_SIGN_IN);
  // These are "daemon", "system-proxy" and "outbound": covered checks that came in as FAIL. Their
  // own detail is kept in front of the note, and the hint is emptied.
  for (int i : {2, 8, 9}) {
    EXPECT_EQ(out[i].status(), CHECK_STATUS_WARN) << out[i].name();
    EXPECT_EQ(out[i].detail(), out[i].name() + " detail — not checked while Sign-in expired");
    EXPECT_EQ(out[i].hint(), "");
  }
  // "autostart", "installs", "proxy" and "control" are not covered, so their failures stand even
  // under a blocking condition.
  for (int i : {3, 4, 6, 10}) EXPECT_EQ(out[i].status(), CHECK_STATUS_FAIL) << out[i].name();
  EXPECT_EQ(out[5].status(), CHECK_STATUS_OK);
  // "engine" came in as WARN, and only a FAIL is rewritten, so its status and its hint both
  // survive.
  EXPECT_EQ(out[7].status(), CHECK_STATUS_WARN);
  EXPECT_EQ(out[7].hint(), "do it");
}

TEST(ApplyPrecondition, ReplacesAnExistingConnectionAndPicksTheRemedy) {
  struct Case {
    std::string code;
    agent::v1::Remedy remedy;
  };
  for (const Case& tc : std::vector<Case>{{"not-signed-in", agent::v1::REMEDY_SIGN_IN},
                                          {"client-outdated", agent::v1::REMEDY_UPDATE_CLIENT},
                                          {"tunnel-owned-elsewhere", agent::v1::REMEDY_TAKEOVER_TUNNEL},
                                          {"capture-failed", agent::v1::REMEDY_UNSPECIFIED}}) {
    // With no detail in the condition, the check's text is the bare title "T", without the dash
    // that otherwise joins the two.
    const clientstate::Condition cond{.code = tc.code, .severity = "blocking", .title = "T"};
    auto [out, applied] = ApplyPrecondition(
        Checks({{"account", CHECK_STATUS_OK}, {"daemon", CHECK_STATUS_OK}, {"connection", CHECK_STATUS_OK}}), &cond);
    // An existing "connection" is replaced where it stands, at index 2; it is neither duplicated
    // nor moved up behind "account".
    ASSERT_EQ(Names(out), (std::vector<std::string>{"account", "daemon", "connection"})) << tc.code;
    EXPECT_EQ(out[2].status(), CHECK_STATUS_FAIL);
    EXPECT_EQ(out[2].detail(), "T");
    EXPECT_EQ(out[2].remedy(), tc.remedy) << tc.code;
  }
}

TEST(InsertAfterAccount, GoesAfterTheLastAccountLikeCheck) {
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> want;
  };
  // With "session" and "identity" both present the insertion point follows the later one, giving
  // index 2; with no such check, or an empty list, it is the front.
  for (const Case& tc : std::vector<Case>{
           {{"daemon", "control"}, {"X", "daemon", "control"}},
           {{}, {"X"}},
           {{"account", "daemon"}, {"account", "X", "daemon"}},
           {{"session", "identity", "daemon"}, {"session", "identity", "X", "daemon"}},
       }) {
    std::vector<Check> in;
    for (const auto& n : tc.names) in.push_back(MakeCheck(n, CHECK_STATUS_OK, ""));
    EXPECT_EQ(Names(insertAfterAccount(in, MakeCheck("X", CHECK_STATUS_FAIL, ""))), tc.want);
  }
}

TEST(Finalize, PeerSilenceIsOnlyAWarningWhenTheEngineGotThrough) {
  struct Case {
    agent::v1::CheckStatus peer, engine;
    bool engineReachedPeer;
    agent::v1::CheckStatus wantPeer;
    bool healthy;
  };
  // Softening needs both an OK engine and real traffic: the third row has the flag set but an
  // engine at WARN, so the peer failure stays. In the first row `healthy` is true only because it
  // is judged after the peer check has become a WARN.
  for (const Case& tc : std::vector<Case>{{CHECK_STATUS_FAIL, CHECK_STATUS_OK, true, CHECK_STATUS_WARN, true},
                                          // "no engine expected" and the like: OK, but nothing probed.
                                          {CHECK_STATUS_FAIL, CHECK_STATUS_OK, false, CHECK_STATUS_FAIL, false},
                                          {CHECK_STATUS_FAIL, CHECK_STATUS_WARN, true, CHECK_STATUS_FAIL, false},
                                          {CHECK_STATUS_FAIL, CHECK_STATUS_FAIL, false, CHECK_STATUS_FAIL, false},
                                          {CHECK_STATUS_OK, CHECK_STATUS_OK, true, CHECK_STATUS_OK, true}}) {
    SCOPED_TRACE(::testing::Message() << tc.peer << " " << tc.engine << " " << tc.engineReachedPeer);
    agent::v1::DoctorResponse r;
    *r.add_checks() = MakeCheck("peer", tc.peer, "no reply");
    *r.add_checks() = MakeCheck("engine", tc.engine, "e");
    Finalize(r, tc.engineReachedPeer);
    EXPECT_EQ(r.checks(0).status(), tc.wantPeer);
    EXPECT_EQ(r.healthy(), tc.healthy);
    if (tc.wantPeer == CHECK_STATUS_WARN) {
      // The expected text says "below", which holds here because "peer" is added before "engine".
      EXPECT_EQ(r.checks(0).detail(),
                "no reply — but the engine check below reached that same worker through the tunnel, so the tunnel "
                "does carry data");
      EXPECT_TRUE(r.checks(0).hint().starts_with("the silence is ICMP-only"));
    }
  }
  agent::v1::DoctorResponse empty;
  // With no checks at all nothing FAILs, so the response counts as healthy.
  Finalize(empty, false);
  EXPECT_TRUE(empty.healthy());
}

TEST(ReconnectGraceActive, WithinAMinuteOfTheLaterStamp) {
  const core::WallTime now = core::FromUnixSeconds(1'800'000'000);
  struct Case {
    int64_t since, applied;
    bool want;
  };
  // The window is open at its far end: a stamp 59 s old counts and one 60 s old does not. In the
  // fourth row the connection is 600 s old but the configuration only 10 s, and the later stamp
  // decides. A stamp 5 s in the future gives no grace, nor do two zero stamps.
  for (const Case& tc : std::vector<Case>{{0, 0, false},
                                          {1'800'000'000 - 59, 0, true},
                                          {1'800'000'000 - 60, 0, false},
                                          {1'800'000'000 - 600, 1'800'000'000 - 10, true},
                                          {1'800'000'000 + 5, 0, false},
                                          {1'800'000'000, 0, true}}) {
    clientstate::Snapshot s;
    s.connection_since_unix = tc.since;
    s.config_applied_unix = tc.applied;
    EXPECT_EQ(ReconnectGraceActive(&s, now), tc.want) << tc.since << " " << tc.applied;
  }
  // A missing snapshot is valid input and means no grace.
  EXPECT_FALSE(ReconnectGraceActive(nullptr, now));
}

}  // namespace
}  // namespace zanthera::clientdoctor
