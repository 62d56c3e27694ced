/*
 * Drives the connection tracker through scripted sequences of calls at fixed times and checks
 * state, reason, return value and timestamps after them. A table of steps covers the transitions;
 * each step names a call that Apply turns into a tracker method, and one tracker lives through all
 * steps of a case, so every step depends on those before it. Separate tests cover verification,
 * the threshold limit, the initial connection time and the reason sentences.
 */
#include "device/state/connection_tracker.h"

#include <functional>
#include <vector>

#include <gtest/gtest.h>

namespace zanthera::clientstate {
namespace {

using namespace std::chrono_literals;

// A fixed start passed to the tracker as its creation time, so expected times are exact and no
// test waits on a real clock.
const core::WallTime kT0 = core::FromUnixSeconds(1'700'000'000);

// One call on the tracker, `at` seconds after creation.
struct Step {
  // "ready", "fail", "carrying" (a failure while still carrying), "search",
  // "recover", "block", "handshake"
  std::string call;
  // Handed to the tracker for failures, "recover" and "block". It has no effect for "ready",
  // "search" and "handshake", which choose their own reason.
  std::string reason;
  int at;
  // The expected return value: whether the state changed. A step that changes only the reason
  // expects false.
  bool changed;
  std::string state;
  // The reason after the step, which can differ from the one passed in: "carrying" with
  // "verifying_data" can end as "link_slow".
  std::string want_reason;
};

// Maps a step's call name to one tracker method and passes its result on, so the table can stay
// plain data.
bool Apply(ConnectionTracker& t, const Step& s) {
  const core::WallTime now = kT0 + std::chrono::seconds(s.at);
  if (s.call == "ready") return t.Observe(true, false, s.reason, now);
  if (s.call == "fail") return t.Observe(false, false, s.reason, now);
  if (s.call == "carrying") return t.Observe(false, true, s.reason, now);
  if (s.call == "search") return t.Searching(now);
  if (s.call == "recover") return t.Recovering(s.reason, now);
  if (s.call == "block") return t.Blocked(s.reason, now);
  if (s.call == "handshake") return t.HandshakeCompleted(now);
  // A misspelled call name in the table is reported here; without it, the step could pass
  // unnoticed wherever no change is expected.
  ADD_FAILURE() << "unknown call " << s.call;
  return false;
}

// Each case is a full history rather than a single transition, because the tracker's answer
// depends on its failure count, on whether a check ever passed, and on whether the handshake was
// used. The same failure keeps a new tracker "connecting" but can move a verified one to
// "reconnecting".
TEST(ConnectionTracker, Transitions) {
  struct Case {
    std::string name;
    // Failures in a row needed before a "connected" tracker reacts. Cases with 1 react to the
    // first failure; those with 2 can also show the tolerated one.
    int threshold;
    std::vector<Step> steps;
  } cases[] = {
      {"failures before the first success stay connecting",
       2,
       {{"fail", "verifying_data", 1, false, "connecting", "verifying_data"},
        {"fail", "fetching_config", 2, false, "connecting", "fetching_config"},
        {"ready", "", 3, true, "connected", ""}}},
      {"threshold reached moves to reconnecting",
       2,
       {{"ready", "", 1, true, "connected", ""},
        {"fail", "verifying_data", 2, false, "connected", ""},
        {"fail", "verifying_data", 3, true, "reconnecting", "verifying_data"},
        {"ready", "", 4, true, "connected", ""}}},
      {"threshold reached while still carrying is a slow link",
       2,
       {{"ready", "", 1, true, "connected", ""},
        {"fail", "verifying_data", 2, false, "connected", ""},
        {"carrying", "verifying_data", 3, false, "connected", "link_slow"}}},
      {"reconnecting ignores still carrying",
       1,
       {{"ready", "", 1, true, "connected", ""},
        {"fail", "verifying_data", 2, true, "reconnecting", "verifying_data"},
        {"carrying", "verifying_egress", 3, false, "reconnecting", "verifying_egress"}}},
      {"a ready observation resets the failure count",
       2,
       {{"ready", "", 1, true, "connected", ""},
        {"fail", "verifying_data", 2, false, "connected", ""},
        {"ready", "", 3, false, "connected", ""},
        {"fail", "verifying_data", 4, false, "connected", ""}}},
      {"blocked to connected on a ready observation",
       2,
       {{"block", "client.portal_pending", 1, true, "blocked", "client.portal_pending"},
        {"ready", "", 2, true, "connected", ""}}},
      {"blocked and never ready falls back to connecting on a failure",
       2,
       {{"block", "client.carriers_down", 1, true, "blocked", "client.carriers_down"},
        {"fail", "verifying_data", 2, true, "connecting", "verifying_data"}}},
      {"blocked after success becomes a slow link once carrying at the threshold",
       1,
       {{"ready", "", 1, true, "connected", ""},
        {"search", "", 2, true, "reconnecting", "searching_path"},
        {"block", "client.carriers_down", 3, true, "blocked", "client.carriers_down"},
        {"carrying", "verifying_data", 4, true, "connected", "link_slow"}}},
      {"blocked after success below the threshold stays blocked",
       2,
       {{"ready", "", 1, true, "connected", ""},
        {"search", "", 2, true, "reconnecting", "searching_path"},
        {"block", "client.carriers_down", 3, true, "blocked", "client.carriers_down"},
        {"fail", "verifying_data", 4, false, "blocked", "client.carriers_down"},
        {"fail", "verifying_data", 5, true, "reconnecting", "verifying_data"}}},
      {"connected ignores blocked",
       2,
       {{"ready", "", 1, true, "connected", ""}, {"block", "client.portal_pending", 2, false, "connected", ""}}},
      {"searching and recovering",
       2,
       {{"search", "", 1, false, "connecting", "searching_path"},
        {"ready", "", 2, true, "connected", ""},
        {"recover", "network_changed", 3, true, "reconnecting", "network_changed"},
        {"search", "", 4, false, "reconnecting", "searching_path"},
        {"block", "client.version_rejected", 5, true, "blocked", "client.version_rejected"},
        {"recover", "network_changed", 6, true, "reconnecting", "network_changed"}}},
      {"searching resets the failure count",
       2,
       {{"ready", "", 1, true, "connected", ""},
        {"fail", "verifying_data", 2, false, "connected", ""},
        {"search", "", 3, true, "reconnecting", "searching_path"},
        {"ready", "", 4, true, "connected", ""},
        {"fail", "verifying_data", 5, false, "connected", ""}}},
      {"the first handshake connects before any check",
       2,
       {{"handshake", "", 1, true, "connected", ""},
        {"ready", "", 2, false, "connected", ""},
        {"fail", "verifying_data", 3, false, "connected", ""}}},
      {"a handshake-only connection falls back to connecting at the threshold",
       2,
       {{"fail", "verifying_data", 1, false, "connecting", "verifying_data"},
        {"handshake", "", 2, true, "connected", ""},
        {"fail", "verifying_data", 3, false, "connected", ""},
        {"fail", "verifying_data", 4, true, "connecting", "verifying_data"},
        {"handshake", "", 5, false, "connecting", "verifying_data"},
        {"ready", "", 6, true, "connected", ""}}},
      {"only the first handshake counts",
       1,
       {{"handshake", "", 1, true, "connected", ""},
        {"search", "", 2, true, "connecting", "searching_path"},
        {"handshake", "", 3, false, "connecting", "searching_path"}}},
      {"a handshake after a verified check changes nothing",
       1,
       {{"ready", "", 1, true, "connected", ""},
        {"fail", "verifying_data", 2, true, "reconnecting", "verifying_data"},
        {"handshake", "", 3, false, "reconnecting", "verifying_data"}}},
      {"a handshake does not lift a block",
       2,
       {{"block", "client.portal_pending", 1, true, "blocked", "client.portal_pending"},
        {"handshake", "", 2, false, "blocked", "client.portal_pending"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tracker per case, so counts and flags start from zero.
    ConnectionTracker t(kT0, c.threshold);
    EXPECT_EQ(t.State(), "connecting");
    EXPECT_EQ(t.Reason(), "starting");
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i) + ": " + s.call);
      // Has to be a copy: State() returns a reference to the tracker's own string, which the call
      // below may change, and the check on `since` needs the old value.
      std::string before = t.State();
      core::WallTime since_before = t.Since();
      EXPECT_EQ(Apply(t, s), s.changed);
      EXPECT_EQ(t.State(), s.state);
      EXPECT_EQ(t.Reason(), s.want_reason);
      // `since` restarts exactly when the state changes.
      EXPECT_EQ(t.Since(), before != t.State() ? kT0 + std::chrono::seconds(s.at) : since_before);
    }
  }
}

// The handshake connects; only a passed check verifies, and the initial
// connection time is the handshake's.
TEST(ConnectionTracker, HandshakeConnectsAndTheCheckVerifies) {
  // With a threshold of 2, one failure after the verified check is tolerated and the second ends
  // the connection.
  ConnectionTracker t(kT0, 2);
  EXPECT_FALSE(t.Verified());
  // The remaining checks make sense only if the handshake connected the tracker, so a failure ends
  // the test here.
  ASSERT_TRUE(t.HandshakeCompleted(kT0 + 250ms));
  EXPECT_EQ(t.State(), "connected");
  EXPECT_FALSE(t.Verified());
  EXPECT_FALSE(t.EverReady());
  // A handshake is not a passed check, so the last success keeps its default value.
  EXPECT_EQ(t.LastSuccess(), core::WallTime{});
  EXPECT_EQ(t.InitialReadyMillis(), 250);
  // The state is already "connected", so this check changes no state; it sets the verified flag
  // and the last success, while the initial time stays at 250 ms from the handshake.
  t.Observe(true, false, "", kT0 + 10s);
  EXPECT_TRUE(t.Verified());
  EXPECT_EQ(t.LastSuccess(), kT0 + 10s);
  EXPECT_EQ(t.InitialReadyMillis(), 250);
  t.Observe(false, false, "verifying_data", kT0 + 11s);
  t.Observe(false, false, "verifying_data", kT0 + 12s);
  EXPECT_EQ(t.State(), "reconnecting");
  // A check did pass once, but Verified also requires the current state to be "connected".
  EXPECT_FALSE(t.Verified());
}

TEST(ConnectionTracker, ThresholdBelowOneIsOne) {
  // A threshold of 0 is raised to 1, so the first failure after a success must already move the
  // tracker to "reconnecting".
  ConnectionTracker t(kT0, 0);
  t.Observe(true, false, "", kT0 + 1s);
  EXPECT_TRUE(t.Observe(false, false, "verifying_data", kT0 + 2s));
  EXPECT_EQ(t.State(), "reconnecting");
}

TEST(ConnectionTracker, InitialConnectionMillisSetOnce) {
  ConnectionTracker t(kT0, 2);
  EXPECT_EQ(t.InitialReadyMillis(), 0);
  EXPECT_FALSE(t.EverReady());
  // A failed check must not start the initial connection time, which stays 0 until the tracker is
  // first connected.
  t.Observe(false, false, "verifying_data", kT0 + 1s);
  EXPECT_EQ(t.InitialReadyMillis(), 0);
  t.Observe(true, false, "", kT0 + 2500ms);
  EXPECT_EQ(t.InitialReadyMillis(), 2500);
  EXPECT_TRUE(t.EverReady());
  EXPECT_EQ(t.LastSuccess(), kT0 + 2500ms);
  // Two failures reach the threshold and drop the connection, and the success at 9 s restores it.
  // The initial time must stay at 2500 ms, while the last success moves on to 9 s.
  t.Observe(false, false, "verifying_data", kT0 + 3s);
  t.Observe(false, false, "verifying_data", kT0 + 4s);
  t.Observe(true, false, "", kT0 + 9s);
  EXPECT_EQ(t.InitialReadyMillis(), 2500);
  EXPECT_EQ(t.LastSuccess(), kT0 + 9s);

  // A clock that stepped back before the first success gives 0, not a
  // negative duration.
  ConnectionTracker back(kT0, 2);
  // The difference is -5000 ms here, which the tracker raises to 0.
  back.Observe(true, false, "", kT0 - 5s);
  EXPECT_EQ(back.InitialReadyMillis(), 0);
}

// Includes codes that nearly match: "Starting" differs in case and "client." is only a prefix, and
// both must give the fallback sentence, since the lookup compares whole codes exactly.
TEST(ConnectionReasonText, KnownAndUnknownCodes) {
  struct Case {
    std::string reason, want;
  } cases[] = {
      {"starting", "starting the local network engine"},
      {"starting_engine", "starting the local network engine"},
      {"link_slow", "this network is slow right now — your traffic is still going through"},
      {"verifying_egress", "verifying the Worker's Internet access"},
      {"client.version_rejected", "this version is no longer accepted — update Zanthera"},
      {"", "establishing the private network"},
      {"Starting", "establishing the private network"},
      {"client.", "establishing the private network"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(ConnectionReasonText(c.reason), c.want);
  }
  // Every state change the daemon publishes has a sentence of its own.
  for (const char* code : {kReasonSearchingPath, kReasonNetworkChanged, kReasonCarriersDown, kReasonPortalPending}) {
    SCOPED_TRACE(code);
    // Compares against the fallback instead of exact wording, so a code missing from the table
    // fails while its sentence can be reworded freely.
    EXPECT_NE(ConnectionReasonText(code), "establishing the private network");
  }
}

}  // namespace
}  // namespace zanthera::clientstate
