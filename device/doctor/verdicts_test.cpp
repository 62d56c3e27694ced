/*
 * Feeds combinations of identity and session facts through both verdicts and checks the account
 * line folded from them, so the wording of all three functions is pinned at once. Times are fixed
 * numbers and errors are built in place, so no file or clock is involved.
 */
#include "device/doctor/verdicts.h"

#include <gtest/gtest.h>

namespace zanthera::clientdoctor {
namespace {

using agent::v1::CHECK_STATUS_FAIL;
using agent::v1::CHECK_STATUS_OK;
using agent::v1::CHECK_STATUS_WARN;

constexpr char kVerdictConnect[] = "sudo zanthera connect";

TEST(AccountVerdict, FoldsIdentityAndSession) {
  const core::WallTime now = core::FromUnixSeconds(1'800'000'000);
  // Ten minutes after the fixed present, so cases using it are not expired.
  const int64_t valid = 1'800'000'600;
  // Of the three errors only load_error's text shows up in an expected detail; the session verdict
  // replaces the read and parse errors with its own wording.
  const core::Err read_error("open session.json: no such file or directory");
  const core::Err parse_error("cannot decode email");
  const core::Err load_error("zantheraclient: identity file is corrupt: bad json");
  struct Case {
    std::string name;
    // identity facts
    bool exists;
    // Null means no such error. The pointers refer to the locals above, which outlive the table.
    const core::Err* load;
    bool registered;
    // session facts
    const core::Err* read;
    const core::Err* parse;
    std::string email;
    int64_t expires, rejected;
    agent::v1::CheckStatus status;
    std::string detail, hint;
  };
  const std::string signin_hint = "`zanthera login` — the tunnel itself keeps running without it";
  const std::string id_detail = "device dev_1, overlay address 100.64.0.7";
  // On a fresh machine both parts warn, so both hints appear, session first. Where one part is OK
  // its detail stays but only the other's hint is shown. The last case puts the expiry equal to
  // the present to pin the boundary.
  std::vector<Case> cases = {
      {"fresh machine", false, nullptr, false, &read_error, nullptr, "", 0, 0, CHECK_STATUS_WARN,
       "not logged in; this machine is not registered as a device",
       signin_hint + "; `sudo zanthera connect` registers it and brings the tunnel up"},
      {"registered and signed in", true, nullptr, true, nullptr, nullptr, "a@example.com", valid, 0, CHECK_STATUS_OK,
       "logged in as a@example.com; " + id_detail, ""},
      {"expiry missing counts as expired", true, nullptr, true, nullptr, nullptr, "a@example.com", 0, 0,
       CHECK_STATUS_WARN,
       "logged in as a@example.com, access token expired (refresh happens on next use); " + id_detail, ""},
      {"rejected session", true, nullptr, true, nullptr, nullptr, "a@example.com", valid, 1'700'000'000,
       CHECK_STATUS_FAIL, "logged in as a@example.com, but the service refused this session; " + id_detail,
       "run `zanthera login` again"},
      {"corrupt session", true, nullptr, true, nullptr, &parse_error, "", 0, 0, CHECK_STATUS_WARN,
       "session file is corrupt; " + id_detail, "run `zanthera login` again"},
      {"unparsable identity", true, &load_error, false, nullptr, nullptr, "a@example.com", valid, 0, CHECK_STATUS_FAIL,
       "logged in as a@example.com; zantheraclient: identity file is corrupt: bad json",
       "the identity file is unreadable; `zanthera connect` after removing it registers this machine anew"},
      {"keys without registration", true, nullptr, false, nullptr, nullptr, "", valid, 0, CHECK_STATUS_WARN,
       "logged in as ; keys exist but the device is not registered", "`sudo zanthera connect` completes registration"},
      {"expires exactly now is still valid", true, nullptr, true, nullptr, nullptr, "a@example.com", 1'800'000'000, 0,
       CHECK_STATUS_OK, "logged in as a@example.com; " + id_detail, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The node reference and address are the same for every case; they surface only where the
    // identity is registered and loaded.
    Check id = IdentityVerdict(c.exists, c.load, c.registered, "dev_1", "100.64.0.7", kVerdictConnect);
    Check s = SessionVerdict(c.read, c.parse, c.email, c.expires, c.rejected, now);
    EXPECT_EQ(id.name(), "identity");
    EXPECT_EQ(s.name(), "session");
    Check a = AccountVerdict(&s, &id);
    EXPECT_EQ(a.name(), "account");
    EXPECT_EQ(a.status(), c.status);
    EXPECT_EQ(a.detail(), c.detail);
    EXPECT_EQ(a.hint(), c.hint);
    EXPECT_EQ(a.remedy(), agent::v1::REMEDY_UNSPECIFIED);
  }
}

TEST(AccountVerdict, MissingPartsCountAsEmpty) {
  Check id = IdentityVerdict(false, nullptr, false, "", "", kVerdictConnect);
  Check a = AccountVerdict(nullptr, &id);
  EXPECT_EQ(a.status(), CHECK_STATUS_WARN);
  // The separator is written even when the session part is missing, so the detail starts with ";
  // ".
  EXPECT_EQ(a.detail(), "; this machine is not registered as a device");
  EXPECT_EQ(a.hint(), "`sudo zanthera connect` registers it and brings the tunnel up");
  Check none = AccountVerdict(nullptr, nullptr);
  // With both parts null the status stays at its zero value, which is distinct from OK.
  EXPECT_EQ(none.status(), agent::v1::CHECK_STATUS_UNSPECIFIED);
  EXPECT_EQ(none.detail(), "; ");
  EXPECT_EQ(none.hint(), "");
}

}  // namespace
}  // namespace zanthera::clientdoctor
