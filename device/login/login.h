#pragma once
// The judgments of the login command: which flag combinations are valid,
// what an account-service refusal means, and what a typed text looks like.
//
//   if (auto e = opts.Validate()) return Fail(*e);
//   if (clientlogin::NeedsRegistration(err)) ... point at the Web registration ...
//   if (clientlogin::LooksLikeInviteCode(typed)) ... registration is on the Web ...
//
// Pure functions; thread-safe.

#include <optional>
#include <string>
#include <string_view>

#include "core/err.h"
#include "foundations/domain/error.h"

namespace zanthera::clientlogin {

// Where accounts are registered; the command line only signs in.
inline constexpr char kRegistrationURL[] = "https://zanthera.com/register";
// The address the hints use as an example.
inline constexpr char kExampleEmail[] = "you@example.com";

// The login flags.
struct Options {
  std::string Email;           // --email
  std::string Code;            // --code
  std::string Invite;          // --invite (deprecated)
  bool PasswordStdin = false;  // --password-stdin
  bool SendCode = false;       // --send-code

  // The first invalid combination as a code-2 Error, or nothing. An invite
  // is reported before anything else.
  std::optional<domain::Error> Validate() const;
};

// The "Zanthera-Reason" reply header of a Connect failure, else "".
std::string remoteReason(const core::Err& err);

// With a reason: "registration-required", "invite-rejected" or
// "invite-required". Without one: the lower-cased text mentions "register",
// "registration" or "invite".
bool NeedsRegistration(const core::Err& err);

// With a reason: "login-code-rejected". Without one: the lower-cased text
// mentions "login code is wrong".
bool IsWrongCode(const core::Err& err);

// Exactly six ASCII digits, untrimmed.
bool LooksLikeCode(std::string_view text);

// Trimmed and upper-cased, then (when 11 bytes with "-" sixth) without that
// dash: exactly ten ASCII letters or digits.
bool LooksLikeInviteCode(std::string_view text);

}  // namespace zanthera::clientlogin
