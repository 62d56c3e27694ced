#pragma once
// Conditions: the short user-facing statements of what is wrong or
// noteworthy on the device right now, with a severity and, where one exists,
// a remedy and the command that applies it. `status` prints them, `doctor`
// takes the first blocking one as its precondition, and the desktop shell
// shows them from the status JSON.
//
//   clientstate::ConditionInputs in{.signed_in = session.has_value(), ...};
//   auto list = clientstate::Conditions(in);
//   if (auto b = clientstate::Blocking(list)) reason = b->title;
//
// Pure functions: they read nothing and change nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "device/state/snapshot.h"

namespace zanthera::clientstate {

inline constexpr char kSeverityBlocking[] = "blocking";
inline constexpr char kSeverityDegraded[] = "degraded";
inline constexpr char kSeverityInfo[] = "info";

inline constexpr char kRemedyOpenPortal[] = "OPEN_PORTAL";
inline constexpr char kRemedyTakeoverTunnel[] = "TAKEOVER_TUNNEL";
inline constexpr char kRemedyUpdateClient[] = "UPDATE_CLIENT";
inline constexpr char kRemedySignIn[] = "SIGN_IN";
inline constexpr char kRemedyConnect[] = "CONNECT";
inline constexpr char kRemedyReconnect[] = "RECONNECT";

struct Condition {
  std::string code;
  std::string severity;  // "blocking", "degraded" or "info"
  std::string title;
  std::string detail;
  std::string remedy;   // a remedy code
  std::string command;  // the command line that applies the remedy
  bool operator==(const Condition&) const = default;
};

// Keys code, severity, title always; detail, remedy, command when set.
core::ordered_json EncodeCondition(const Condition& c);

// The facts the status command gathers.
struct ConditionInputs {
  bool signed_in = false;
  int64_t session_rejected_at = 0;  // Unix seconds; 0: not rejected
  bool session_expired = false;
  bool device_registered = false;  // carried; no check reads it
  // The control plane's message rejecting this version (or the last failed
  // start's message when that failure was "client-outdated").
  std::string compatibility_error;
  std::string start_failure;  // left empty while compatibility_error is set
  bool tunnel_running = false;
  std::string connection_state;
  bool workers_unavailable = false;
  bool capture_requested = false;
  bool capture_ok = false;
  bool capture_degraded = false;
  std::string last_capture_error;
  std::vector<std::string> capture_residue;
  std::string network_access;
  bool carrier_outage = false;
  std::string outage_evidence;
  InternetExit internet_exit;
  int64_t config_refresh_failures = 0;
  int64_t policy_refresh_failures = 0;
  // The state directory (`state_dir`) has no room left for the small files
  // the tunnel and the commands keep there.
  bool state_dir_full = false;
  std::string state_dir;
  std::string tunnel_owner;  // another install that runs the tunnel
  bool takeover_offered = false;
  std::string tunnel_version;
  std::string connect_command;   // "sudo zanthera connect" on Linux
  std::string update_command;    // "sudo zanthera update"
  std::string takeover_command;  // "sudo zanthera connect --restart"
  std::string sign_in_command;   // "zanthera login"
};

// The conditions in the order of their checks; empty when nothing applies.
std::vector<Condition> Conditions(const ConditionInputs& in);

// The first blocking condition, or nothing.
std::optional<Condition> Blocking(const std::vector<Condition>& list);

}  // namespace zanthera::clientstate
