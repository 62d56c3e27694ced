/*
 * Turns facts already gathered about the identity and session files into Check values, and folds
 * two such checks into one account line. The identity and session verdicts test their conditions
 * from most to least fundamental and return at the first match, so the order of the branches is
 * part of the result.
 */
#include "device/doctor/verdicts.h"

#include <algorithm>

#include <fmt/format.h>

namespace zanthera::clientdoctor {

using agent::v1::CHECK_STATUS_FAIL;
using agent::v1::CHECK_STATUS_OK;
using agent::v1::CHECK_STATUS_WARN;

Check IdentityVerdict(bool exists, const core::Err* load_error, bool registered, const std::string& node_ref,
                      const std::string& overlay_ip, const std::string& connect_command) {
  if (!exists) {
    return MakeCheck("identity", CHECK_STATUS_WARN, "this machine is not registered as a device",
                     fmt::format("`{}` registers it and brings the tunnel up", connect_command));
  }
  // Comes before the registration test, since a file that failed to load says nothing reliable
  // about registration.
  if (load_error) {
    return MakeCheck("identity", CHECK_STATUS_FAIL, load_error->Message(),
                     "the identity file is unreadable; `zanthera connect` after removing it registers this machine "
                     "anew");
  }
  if (registered) {
    return MakeCheck("identity", CHECK_STATUS_OK, fmt::format("device {}, overlay address {}", node_ref, overlay_ip));
  }
  return MakeCheck("identity", CHECK_STATUS_WARN, "keys exist but the device is not registered",
                   fmt::format("`{}` completes registration", connect_command));
}

Check SessionVerdict(const core::Err* read_error, const core::Err* parse_error, const std::string& email,
                     int64_t access_expires_unix, int64_t rejected_unix, core::WallTime now) {
  if (read_error) {
    return MakeCheck("session", CHECK_STATUS_WARN, "not logged in",
                     "`zanthera login` — the tunnel itself keeps running without it");
  }
  if (parse_error)
    return MakeCheck("session", CHECK_STATUS_WARN, "session file is corrupt", "run `zanthera login` again");
  // Tested before expiry, so a session both refused and expired is a FAIL, not a WARN.
  if (rejected_unix > 0) {
    return MakeCheck("session", CHECK_STATUS_FAIL, "logged in as " + email + ", but the service refused this session",
                     "run `zanthera login` again");
  }
  // Strictly later: a token expiring at this very second still counts as valid. An expiry of 0
  // lies in 1970 and so reads as expired.
  if (now > core::FromUnixSeconds(access_expires_unix)) {
    return MakeCheck("session", CHECK_STATUS_WARN,
                     fmt::format("logged in as {}, access token expired (refresh happens on next use)", email));
  }
  return MakeCheck("session", CHECK_STATUS_OK, "logged in as " + email);
}

Check AccountVerdict(const Check* session, const Check* identity) {
  static const Check kMissing;
  const Check& s = session ? *session : kMissing;
  const Check& i = identity ? *identity : kMissing;
  std::string hint;
  for (const Check* part : {&s, &i}) {
    // Skipping empty hints avoids a stray "; ": the expired-token warning has none.
    if (part->status() == CHECK_STATUS_OK || part->hint().empty()) continue;
    if (!hint.empty()) hint += "; ";
    hint += part->hint();
  }
  // Taking the maximum relies on the enum values growing with severity. OK with WARN gives WARN.
  return MakeCheck("account", std::max(s.status(), i.status()), s.detail() + "; " + i.detail(), std::move(hint));
}

}  // namespace zanthera::clientdoctor
