/*
 * Pins down which conditions a set of device facts produces, in which order, with which texts and
 * remedies, and how one is encoded as JSON. Both table tests start each case from the same healthy
 * baseline, let a small function change a few facts, and run Conditions on the result, so an
 * expected condition can be traced to the facts the case sets. The first table compares codes and
 * the blocking pick across combinations of facts; the second compares the full content of a single
 * condition. No device, daemon or file is needed, because the inputs are plain values.
 */
#include "device/state/conditions.h"

#include <functional>

#include <gtest/gtest.h>

namespace zanthera::clientstate {
namespace {

// A signed-in device with a running, healthy tunnel: nothing to say.
ConditionInputs Healthy() {
  // Fields not named here keep their defaults: no rejection time, no failure texts, no residue, no
  // tunnel owner, zero refresh failures. Designated initializers must follow the declaration order
  // in ConditionInputs, so a new field goes in at its matching place. The four commands are set so
  // that the texts test can check that a remedy carries the right one.
  return ConditionInputs{.signed_in = true,
                         .device_registered = true,
                         .tunnel_running = true,
                         .connection_state = "connected",
                         .capture_requested = true,
                         .capture_ok = true,
                         .network_access = "online",
                         .connect_command = "sudo zanthera connect",
                         .update_command = "sudo zanthera update",
                         .takeover_command = "sudo zanthera connect --restart",
                         .sign_in_command = "zanthera login"};
}

// Keeps the list's order, so comparing the result with an expected vector checks the order of the
// checks as well as their presence.
std::vector<std::string> Codes(const std::vector<Condition>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.code);
  return out;
}

// Covers which facts raise a condition, which ones suppress another, and which condition Blocking
// picks. Precedence shows up as a code missing from the expected list although its fact is set.
TEST(Conditions, ChecksAndPrecedence) {
  struct Case {
    std::string name;
    // Edits the healthy baseline in place, or replaces it whole, as the case with nothing but a
    // sign-in command does.
    std::function<void(ConditionInputs&)> set;
    // The complete expected list, so an unexpected extra condition fails the case too.
    std::vector<std::string> codes;
    std::string blocking;  // code of Blocking(list), "" for none
  } cases[] = {
      {"healthy", [](ConditionInputs&) {}, {}, ""},
      {"nothing at all",
       [](ConditionInputs& in) { in = ConditionInputs{.sign_in_command = "zanthera login"}; },
       {"not-signed-in"},
       ""},
      {"compatibility hides start-failed and worker-unreachable, not sign-in",
       [](ConditionInputs& in) {
         // Sets three facts beside the compatibility error. The start failure and the unreachable
         // Worker are expected to vanish behind it, while the expired session is still reported,
         // since it is a separate matter from the version.
         in.compatibility_error = "client 0.1 is too old";
         in.start_failure = "exit status 1";
         in.workers_unavailable = true;
         in.session_expired = true;
       },
       {"client-outdated", "session-expired"},
       "client-outdated"},
      {"compatibility with no session",
       [](ConditionInputs& in) {
         // Without a session the sign-in hint is still listed after the blocking version
         // condition; the order of the two codes is part of the expectation.
         in.compatibility_error = "too old";
         in.signed_in = false;
       },
       {"client-outdated", "not-signed-in"},
       "client-outdated"},
      {"rejected wins over expired",
       [](ConditionInputs& in) {
         // Any nonzero time means rejected, so 1 is enough. The rejection is expected to replace
         // both the expiry notice and the unreachable Worker, leaving one condition instead of
         // three.
         in.session_rejected_at = 1;
         in.session_expired = true;
         in.workers_unavailable = true;
       },
       {"session-rejected"},
       "session-rejected"},
      {"expired only", [](ConditionInputs& in) { in.session_expired = true; }, {"session-expired"}, ""},
      {"captive hides carriers-down",
       [](ConditionInputs& in) {
         // The outage and the blocked state would give carriers-down on their own, as the next
         // case shows; behind a captive portal only the portal is reported.
         in.network_access = "captive";
         in.carrier_outage = true;
         in.connection_state = "blocked";
       },
       {"portal-pending"},
       "portal-pending"},
      {"carriers down while not connected",
       [](ConditionInputs& in) {
         // Both lines are needed: the baseline is "connected", and an outage in that state adds
         // nothing, as the case after this one checks.
         in.carrier_outage = true;
         in.connection_state = "blocked";
       },
       {"carriers-down"},
       "carriers-down"},
      {"carrier outage while connected adds nothing", [](ConditionInputs& in) { in.carrier_outage = true; }, {}, ""},
      {"start failure",
       [](ConditionInputs& in) {
         // The baseline still says that capture is requested and ok, so stopping the tunnel adds
         // no capture condition next to the start failure.
         in.tunnel_running = false;
         in.start_failure = "bring up za0: file exists";
       },
       {"start-failed"},
       "start-failed"},
      {"worker unreachable", [](ConditionInputs& in) { in.workers_unavailable = true; }, {"worker-unreachable"}, ""},
      {"worker unreachable needs a session",
       [](ConditionInputs& in) {
         // Being signed out explains the missing Worker, so only the sign-in hint is expected.
         in.workers_unavailable = true;
         in.signed_in = false;
       },
       {"not-signed-in"},
       ""},
      {"internet exit unavailable",
       [](ConditionInputs& in) { in.internet_exit.status = "unavailable"; },
       {"internet-exit-unavailable"},
       ""},
      {"internet exit unavailable with the tunnel stopped",
       [](ConditionInputs& in) {
         // The exit status alone is not enough: with the tunnel stopped the same "unavailable"
         // that raised a condition in the previous case is expected to give an empty list.
         in.internet_exit.status = "unavailable";
         in.tunnel_running = false;
         in.capture_requested = false;
       },
       {},
       ""},
      {"refresh backlog", [](ConditionInputs& in) { in.policy_refresh_failures = 2; }, {"config-refresh-delayed"}, ""},
      {"owned elsewhere", [](ConditionInputs& in) { in.tunnel_owner = "desktop"; }, {"tunnel-owned-elsewhere"}, ""},
      {"capture requested, running, not ok",
       [](ConditionInputs& in) { in.capture_ok = false; },
       {"capture-degraded"},
       ""},
      {"capture not ok with the tunnel stopped",
       [](ConditionInputs& in) {
         // A capture that is not ok counts only against a running tunnel. Contrast with the next
         // case, where the explicit degraded flag is reported even though the tunnel is stopped.
         in.capture_ok = false;
         in.tunnel_running = false;
       },
       {},
       ""},
      {"capture degraded with the tunnel stopped",
       [](ConditionInputs& in) {
         in.capture_degraded = true;
         in.tunnel_running = false;
       },
       {"capture-degraded"},
       ""},
      {"capture not requested",
       [](ConditionInputs& in) {
         // Both signs of trouble are set, yet nothing is expected, because the user did not ask
         // for capture.
         in.capture_requested = false;
         in.capture_ok = false;
         in.capture_degraded = true;
       },
       {},
       ""},
      {"everything, in check order",
       [](ConditionInputs& in) {
         // Sets one fact for each of eight conditions that do not hide one another, which fixes
         // their relative order. The session comes first and is blocking, so it is also the one
         // Blocking returns, ahead of the portal, start failure and residue, which are blocking
         // too.
         in.session_rejected_at = 5;
         in.network_access = "captive";
         in.start_failure = "boom";
         in.capture_residue = {"http proxy 127.0.0.1:9918"};
         in.internet_exit.status = "unavailable";
         in.config_refresh_failures = 1;
         in.tunnel_owner = "desktop";
         in.capture_ok = false;
       },
       {"session-rejected", "portal-pending", "start-failed", "capture-residue", "internet-exit-unavailable",
        "config-refresh-delayed", "tunnel-owned-elsewhere", "capture-degraded"},
       "session-rejected"},
      {"blocking is the first blocking one, after an info",
       [](ConditionInputs& in) {
         // The info condition stands first in the list, so Blocking has to skip it and return the
         // second entry. Taking the front of the list would fail here.
         in.signed_in = false;
         in.capture_residue = {"x"};
       },
       {"not-signed-in", "capture-residue"},
       "capture-residue"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh baseline per case, so that no fact leaks from one case into the next.
    ConditionInputs in = Healthy();
    c.set(in);
    auto list = Conditions(in);
    EXPECT_EQ(Codes(list), c.codes);
    auto b = Blocking(list);
    // An empty optional is mapped to "", the table's mark for no blocking condition.
    EXPECT_EQ(b ? b->code : "", c.blocking);
  }
}

// Each case raises exactly one condition and compares every field of it. Trailing fields left out
// of an expected Condition are empty strings, so a case without a remedy also checks that none is
// given.
TEST(Conditions, TextsRemediesAndDetails) {
  struct Case {
    std::string name;
    std::function<void(ConditionInputs&)> set;
    Condition want;
  } cases[] = {
      {"not signed in",
       [](ConditionInputs& in) { in.signed_in = false; },
       {"not-signed-in", "info", "Sign in to use your workspace", "", "SIGN_IN", "zanthera login"}},
      {"outdated",
       [](ConditionInputs& in) { in.compatibility_error = "client 0.1 is too old"; },
       {"client-outdated", "blocking", "This version is no longer supported — update Zanthera to reconnect",
        "client 0.1 is too old", "UPDATE_CLIENT", "sudo zanthera update"}},
      {"state directory full",
       [](ConditionInputs& in) {
         // The directory is quoted in the detail, so it has to be set along with the flag.
         in.state_dir_full = true;
         in.state_dir = "/home/ann/.zanthera";
       },
       {"state-dir-full", "blocking", "state directory is full",
        "no space is left in /home/ann/.zanthera for the tunnel's state and your choices: free some space there, "
        "then reconnect",
        "RECONNECT", "sudo zanthera connect"}},
      {"rejected",
       [](ConditionInputs& in) { in.session_rejected_at = 1; },
       {"session-rejected", "blocking", "Your session is no longer valid — sign in again",
        "the service refused this session, and renewing it was refused too", "SIGN_IN", "zanthera login"}},
      {"expired",
       [](ConditionInputs& in) { in.session_expired = true; },
       {"session-expired", "info", "Your session is due for renewal — the next command renews it"}},
      {"portal",
       [](ConditionInputs& in) { in.network_access = "captive"; },
       {"portal-pending", "blocking", "Wi-Fi sign-in required", "", "OPEN_PORTAL", ""}},
      {"carriers down",
       [](ConditionInputs& in) {
         // Uses "reconnecting" where the first table uses "blocked", so both states are shown to
         // count as not connected. The evidence is expected to become the detail unchanged.
         in.carrier_outage = true;
         in.connection_state = "reconnecting";
         in.outage_evidence = "2 carriers failed; last: dial tcp: i/o timeout";
       },
       {"carriers-down", "blocking",
        "The tunnel is up, but nothing can get out through this network — try a different one",
        "2 carriers failed; last: dial tcp: i/o timeout"}},
      {"start failed",
       [](ConditionInputs& in) { in.start_failure = "exit status 1"; },
       {"start-failed", "blocking", "The tunnel could not start", "exit status 1", "CONNECT", "sudo zanthera connect"}},
      {"residue with an empty entry",
       [](ConditionInputs& in) {
         // Empty entries are dropped before joining; otherwise the detail would start with a stray
         // ", ".
         in.capture_residue = {"", "https proxy 127.0.0.1:9918"};
       },
       {"capture-residue", "blocking", "Traffic capture left by a stopped tunnel daemon is still in place",
        "https proxy 127.0.0.1:9918", "CONNECT", "sudo zanthera connect"}},
      {"residue of two entries",
       [](ConditionInputs& in) {
         // The empty entry in the middle must not leave a double separator: three entries give
         // "http a, socks b". The next case shows that residue holding nothing but an empty entry
         // still raises the condition, with an empty detail.
         in.capture_residue = {"http a", "", "socks b"};
       },
       {"capture-residue", "blocking", "Traffic capture left by a stopped tunnel daemon is still in place",
        "http a, socks b", "CONNECT", "sudo zanthera connect"}},
      {"residue of one empty entry",
       [](ConditionInputs& in) { in.capture_residue = {""}; },
       {"capture-residue", "blocking", "Traffic capture left by a stopped tunnel daemon is still in place", "",
        "CONNECT", "sudo zanthera connect"}},
      {"exit unavailable without a message",
       [](ConditionInputs& in) { in.internet_exit.status = "unavailable"; },
       {"internet-exit-unavailable", "degraded", "Private network connected, but Internet Exit is unavailable",
        "the selected public egress path is not ready"}},
      {"exit unavailable with a message",
       [](ConditionInputs& in) {
         // A message from the exit replaces the default detail that the previous case expects.
         in.internet_exit.status = "unavailable";
         in.internet_exit.message = "region us-east is full";
       },
       {"internet-exit-unavailable", "degraded", "Private network connected, but Internet Exit is unavailable",
        "region us-east is full"}},
      {"refresh backlog",
       [](ConditionInputs& in) {
         // Both counts are written out, even a zero, so 3 and 0 give "3 configuration fetch and 0
         // route-policy refresh failures".
         in.config_refresh_failures = 3;
         in.policy_refresh_failures = 0;
       },
       {"config-refresh-delayed", "degraded",
        "Network policy refresh is delayed — the last known-good policy remains active",
        "3 configuration fetch and 0 route-policy refresh failures remain unresolved"}},
      {"owned elsewhere, no offer, no version",
       [](ConditionInputs& in) { in.tunnel_owner = "desktop"; },
       {"tunnel-owned-elsewhere", "info", "The tunnel is run by another Zanthera install", "desktop"}},
      {"owned elsewhere with an offer and a version",
       [](ConditionInputs& in) {
         // The version is added in parentheses after the owner, and the remedy with its command
         // appears because the takeover is offered; the previous case has neither.
         in.tunnel_owner = "desktop";
         in.tunnel_version = "0.3.0";
         in.takeover_offered = true;
       },
       {"tunnel-owned-elsewhere", "info", "The tunnel is run by another Zanthera install", "desktop (version 0.3.0)",
        "TAKEOVER_TUNNEL", "sudo zanthera connect --restart"}},
      {"capture degraded",
       [](ConditionInputs& in) {
         // The baseline's capture_ok stays true, so the degraded flag is enough by itself.
         in.capture_degraded = true;
         in.last_capture_error = "set system proxy: no desktop session";
       },
       {"capture-degraded", "degraded", "Your traffic setting is not in effect", "set system proxy: no desktop session",
        "RECONNECT", "sudo zanthera connect"}},
      {"worker unreachable",
       [](ConditionInputs& in) { in.workers_unavailable = true; },
       {"worker-unreachable", "degraded", "Your Worker could not be checked right now"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConditionInputs in = Healthy();
    c.set(in);
    auto list = Conditions(in);
    // Stops the test before list[0] is read from an empty list.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], c.want);
  }
}

TEST(Conditions, JSONKeys) {
  // Compares the encoded text, so key order counts as well. The three fields not given are empty,
  // and their keys must be left out rather than written as "".
  EXPECT_EQ(core::EncodeJSONCompact(EncodeCondition({"session-expired", "info", "Due"})),
            R"({"code":"session-expired","severity":"info","title":"Due"})");
  EXPECT_EQ(
      core::EncodeJSONCompact(EncodeCondition({"c", "blocking", "T", "d", "CONNECT", "sudo zanthera connect"})),
      R"({"code":"c","severity":"blocking","title":"T","detail":"d","remedy":"CONNECT","command":"sudo zanthera connect"})");
  // An empty list has no blocking condition, so the optional is empty.
  EXPECT_FALSE(Blocking({}));
}

}  // namespace
}  // namespace zanthera::clientstate
