/*
 * Drives the guard through timed scripts without network access or real waiting. Each step sets
 * the clock, queues at most one probe answer, calls Reconcile once, and then checks the return
 * value, the probe count and the visible state. The guard lives as long as the test, so a second
 * Run within one test continues from the state and the time the first one left.
 */
#include "device/state/portal_guard.h"

#include <deque>
#include <vector>

#include <gtest/gtest.h>

namespace zanthera::clientstate {
namespace {

using namespace std::chrono_literals;

const PortalProbeResult kOnline{"online", ""};
const PortalProbeResult kUnknown{"unknown", ""};
PortalProbeResult Captive(std::string url) { return {"captive", std::move(url)}; }

// A guard whose probe answers from a script and whose clock the test moves.
class GuardTest : public ::testing::Test {
 protected:
  // Both functions capture the fixture, so the guard sees each change a step makes to the clock or
  // the script. A probe with no queued answer is reported as a failure and answered with unknown,
  // which lets the remaining steps run.
  GuardTest()
      : guard_(
            [this](const core::Context&) {
              ++probes_;
              if (script_.empty()) {
                ADD_FAILURE() << "unexpected probe";
                return kUnknown;
              }
              auto r = script_.front();
              script_.pop_front();
              return r;
            },
            [this] { return now_; }) {}

  struct Step {
    int at;  // seconds since the start
    std::string connection;
    std::optional<PortalProbeResult> probe;  // nothing: must not probe
    bool changed;
    std::string state;
    std::string url;
  };

  void Run(const std::vector<Step>& steps) {
    // Step times count from the clock at the start of this Run, not from the start of the test.
    const core::MonoTime start = now_;
    for (size_t i = 0; i < steps.size(); ++i) {
      const Step& s = steps[i];
      SCOPED_TRACE("step " + std::to_string(i) + " at " + std::to_string(s.at) + " s");
      now_ = start + std::chrono::seconds(s.at);
      const int probes_before = probes_;
      if (s.probe) script_.push_back(*s.probe);
      EXPECT_EQ(guard_.Reconcile(core::Background(), s.connection), s.changed);
      // Counting the calls also catches a step that should have probed but did not, which the
      // empty-script check cannot notice.
      EXPECT_EQ(probes_ - probes_before, s.probe ? 1 : 0);
      EXPECT_EQ(guard_.State(), s.state);
      EXPECT_EQ(guard_.URL(), s.url);
      EXPECT_EQ(guard_.Restricted(), s.state != "online");
      // Drops an answer that was not consumed, so one failed step does not feed a stale answer to
      // the next.
      script_.clear();
    }
  }

  // Starts far from the zero time the guard's stamps begin with, so an interval measured from a
  // stamp that was never set would look long expired.
  core::MonoTime now_ = core::MonoTime{} + 1000h;
  std::deque<PortalProbeResult> script_;
  int probes_ = 0;
  CaptivePortalGuard guard_;
};

const std::string kPortal = "http://portal.test/login";

// The middle sighting neither confirms nor restarts the wait: the third comes 1 s after it but 10
// s after the first. The query differs each time while the host matches, and the URL kept is the
// newest one.
TEST_F(GuardTest, ConfirmsTwoSightingsTenSecondsApart) {
  Run({
      {0, "connecting", Captive(kPortal), false, "online", ""},
      {9, "connecting", Captive(kPortal + "?again"), false, "online", ""},  // 9 s after the first: nothing
      {10, "reconnecting", Captive(kPortal + "?2"), true, "captive", kPortal + "?2"},
  });
}

// Each reset is followed by a sighting that would confirm if the older one still counted, such as
// 12 s against 0 s or 31 s against 12 s. Only the pair at 46 s and 56 s is unbroken, and its hosts
// match despite the different case; the URL is kept as received.
TEST_F(GuardTest, CandidateResets) {
  Run({
      {0, "connecting", Captive(kPortal), false, "online", ""},
      {5, "connecting", Captive("http://other.test/"), false, "online", ""},  // another host starts over
      {12, "connecting", Captive(kPortal), false, "online", ""},              // and so does the first again
      {20, "connecting", kUnknown, false, "online", ""},                      // unknown forgets the candidate
      {31, "connecting", Captive(kPortal), false, "online", ""},
      {35, "connecting", kOnline, false, "online", ""},  // so does online
      {46, "connecting", Captive(kPortal), false, "online", ""},
      {56, "connecting", Captive("HTTP://PORTAL.TEST/other"), true, "captive", "HTTP://PORTAL.TEST/other"},
  });
}

// With nothing suspected, an empty or blocked connection state costs no probe; a nullopt answer
// makes any probe fail the step.
TEST_F(GuardTest, NeverProbesWhenOnlineAndConnectedOrBlocked) {
  Run({
      {0, "connected", std::nullopt, false, "online", ""},
      {1, "blocked", std::nullopt, false, "online", ""},
      {2, "", std::nullopt, false, "online", ""},
  });
}

// Going from recovering back to captive takes a single sighting, without the 10 s wait of the
// first confirmation. A new URL alone counts as a change, as at 12 s, while an unknown answer
// moves neither captive nor recovering.
TEST_F(GuardTest, CaptiveRecoveringOnline) {
  Run({
      {0, "connecting", Captive(kPortal), false, "online", ""},
      {10, "connecting", Captive(kPortal), true, "captive", kPortal},
      {11, "blocked", Captive(kPortal), false, "captive", kPortal},  // captive probes whatever the state
      {12, "connected", Captive(kPortal + "?n"), true, "captive", kPortal + "?n"},
      {13, "blocked", kUnknown, false, "captive", kPortal + "?n"},
      {14, "blocked", kOnline, true, "recovering", ""},  // signed in
      {15, "blocked", Captive(kPortal), true, "captive", kPortal},
      {16, "blocked", kOnline, true, "recovering", ""},
      {17, "connecting", kUnknown, false, "recovering", ""},
      {18, "connected", std::nullopt, true, "online", ""},
      {19, "connected", std::nullopt, false, "online", ""},
  });
}

// In the second run the change to recovering at 20 s does not restart the limit: at 610 s only 590
// s have passed since then, but 600 s since the confirmation at 10 s.
TEST_F(GuardTest, ReleasedAfterTenMinutes) {
  Run({
      {0, "connecting", Captive(kPortal), false, "online", ""},
      {10, "connecting", Captive(kPortal), true, "captive", kPortal},
      {609, "blocked", Captive(kPortal), false, "captive", kPortal},  // 599 s after confirmation
      {610, "blocked", std::nullopt, true, "online", ""},             // 600 s: released without a probe
  });
  // Recovering is released the same way.
  Run({
      {0, "connecting", Captive(kPortal), false, "online", ""},
      {10, "connecting", Captive(kPortal), true, "captive", kPortal},
      {20, "connecting", kOnline, true, "recovering", ""},
      {610, "connecting", std::nullopt, true, "online", ""},
  });
}

// The clock still stands at the first sighting when the second Run begins, so its step at 10 s
// would confirm at once had Resume kept the candidate. Confirmation instead comes at 20 s, 10 s
// after the new first sighting.
TEST_F(GuardTest, Resume) {
  EXPECT_FALSE(guard_.Resume());
  Run({{0, "connecting", Captive(kPortal), false, "online", ""}});
  EXPECT_TRUE(guard_.Resume());  // a sighted candidate is forgotten
  // The next sighting is a first one again.
  Run({{10, "connecting", Captive(kPortal), false, "online", ""},
       {20, "connecting", Captive(kPortal), true, "captive", kPortal}});
  EXPECT_TRUE(guard_.Resume());
  EXPECT_EQ(guard_.State(), "online");
  EXPECT_EQ(guard_.URL(), "");
  // The call before has already cleared the confirmed portal, so nothing is left to reset.
  EXPECT_FALSE(guard_.Resume());
}

}  // namespace
}  // namespace zanthera::clientstate
