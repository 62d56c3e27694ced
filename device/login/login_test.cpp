/*
 * Checks the login helpers with tables of cases, each row naming the input and the expected
 * answer. The recognisers for codes and refusals are run in pairs over the same rows, so that a
 * text meant for one is also shown not to match the other. Validate is checked for its message,
 * hint, code and reason, which makes the exact wording part of what these tests hold fixed.
 */
#include "device/login/login.h"

#include <gtest/gtest.h>

#include "protocol/connect/error.h"

namespace zanthera::clientlogin {
namespace {

// The rows cover the edges of both shapes. A leading blank spoils a six-digit code but not an
// invite code, ten digits alone count as an invite code, and a dash is accepted only after the
// fifth character, so "ABCD-123456" fails although it has 11 bytes.
TEST(LoginRecognisers, Codes) {
  struct Case {
    std::string text;
    bool code;
    bool invite;
  } cases[] = {
      {"123456", true, false},        {"12345", false, false},
      {"1234567", false, false},      {" 123456", false, false},
      {"12345a", false, false},       {"abcde-12345", false, true},
      {"ABCDE12345", false, true},    {" abcde12345 ", false, true},
      {"1234567890", false, true},    {"ABCDE_12345", false, false},
      {"ABCD-123456", false, false},  {"ABCDE-1234", false, false},
      {"ABCDÉ1234", false, false},    {"abcdé12345", false, false},
      {"ABCDE--12345", false, false}, {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(LooksLikeCode(c.text), c.code);
    EXPECT_EQ(LooksLikeInviteCode(c.text), c.invite);
  }
}

TEST(LoginRecognisers, RefusalReasons) {
  // Builds a Connect error and sets the header only for a non-empty reason, so rows with ""
  // exercise the search in the message text.
  auto refused = [](std::string message, std::string reason) {
    http::Headers h;
    if (!reason.empty()) h.Set("Zanthera-Reason", reason);
    return connect::NewError(connect::Code::kPermissionDenied, std::move(message), h);
  };
  // Two rows set text against reason: "please register first" with "rate-limited" and "invite"
  // with "login-code-rejected" must both not count as registration. The plain core::Err row
  // matches because "registering" contains "register".
  struct Case {
    std::string name;
    core::Err err;
    bool registration;
    bool wrong_code;
  } cases[] = {
      {"registration reason", refused("nope", "registration-required"), true, false},
      {"invite rejected", refused("nope", "invite-rejected"), true, false},
      {"invite required", refused("nope", "invite-required"), true, false},
      {"reason wins over text", refused("please register first", "rate-limited"), false, false},
      {"wrong code reason", refused("invite", "login-code-rejected"), false, true},
      {"text: register", refused("Please Register on the web", ""), true, false},
      {"text: invite", refused("an INVITE is needed", ""), true, false},
      {"text: wrong code", refused("the Login code is wrong", ""), false, true},
      {"plain failure text", core::Err("connection refused while registering"), true, false},
      {"unrelated", refused("quota exceeded", ""), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NeedsRegistration(c.err), c.registration);
    EXPECT_EQ(IsWrongCode(c.err), c.wrong_code);
  }
  EXPECT_EQ(remoteReason(refused("x", "invite-required")), "invite-required");
  // An error that is not a Connect error has no reply header to read, so the reason is empty.
  EXPECT_EQ(remoteReason(core::Err("x")), "");
}

// Flags a row does not name keep their defaults. The "invite first" row breaks several rules at
// once, having no address and three other login flags, and so proves that the invite is reported
// ahead of them.
TEST(LoginOptions, Validate) {
  struct Case {
    std::string name;
    Options opts;
    std::string message;  // empty: valid
    std::string hint;
  } cases[] = {
      {"code alone", {.Email = "a@b.c", .Code = "123456"}, "", ""},
      {"send code", {.Email = "a@b.c", .SendCode = true}, "", ""},
      {"password", {.Email = "a@b.c", .PasswordStdin = true}, "", ""},
      {"invite first",
       {.Code = "1", .Invite = "ABCDE-12345", .PasswordStdin = true, .SendCode = true},
       "account registration is available only on the Zanthera Web dashboard",
       "open https://zanthera.com/register; use this command only after registration is complete"},
      {"code without email",
       {.Code = "123456"},
       "--code needs --email: the code was sent to a specific address",
       "zanthera login --email you@example.com --code 123456"},
      {"password without email",
       {.PasswordStdin = true},
       "--password-stdin needs --email: stdin is busy carrying the password",
       "echo -n '…' | zanthera login --email you@example.com --password-stdin"},
      {"password with code",
       {.Email = "a@b.c", .Code = "123456", .PasswordStdin = true},
       "--password-stdin is a different login from --code/--invite; pick one",
       "password accounts are seeded by an operator (control-api set-password) and need no invite"},
      {"send code without email",
       {.SendCode = true},
       "--send-code needs --email: the code must go to a specific address",
       "zanthera login --email you@example.com --send-code"},
      {"send code with code",
       {.Email = "a@b.c", .Code = "123456", .SendCode = true},
       "--send-code only requests a code; it cannot be combined with --code, --invite or --password-stdin",
       "first `login --email … --send-code`, then `login --email … --code <6-digit>`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = c.opts.Validate();
    // A valid row has no error to look into, so the checks below are skipped.
    if (c.message.empty()) {
      EXPECT_FALSE(e.has_value()) << e->Msg;
      continue;
    }
    ASSERT_TRUE(e.has_value());
    // 2 is the value expected for domain::kCodeUser, which every rule in Validate uses.
    EXPECT_EQ(e->Code, 2);
    EXPECT_EQ(e->Msg, c.message);
    EXPECT_EQ(e->Hint, c.hint);
    // Of all the rules only the invite one attaches a reason.
    EXPECT_EQ(e->Reason, c.name == "invite first" ? "registration-required" : "");
  }
}

}  // namespace
}  // namespace zanthera::clientlogin
