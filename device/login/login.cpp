/*
 * Decides whether the login flags fit together, what a refusal means and what a typed text looks
 * like. Options::Validate runs through its rules in order and returns the first one broken, with a
 * hint. NeedsRegistration and IsWrongCode both ask remoteReason first and search the message text
 * only when it gives nothing. Nothing here keeps state or performs a login.
 */
#include "device/login/login.h"

#include "core/format.h"
#include "protocol/connect/error.h"

namespace zanthera::clientlogin {

namespace {

domain::Error Usage(std::string msg, std::string hint) {
  return domain::New(domain::kCodeUser, std::move(msg)).WithHint(std::move(hint));
}

}  // namespace

// The order decides which message appears: --code with --password-stdin but no address is reported
// as a missing --email, not as a conflict. Options with no flag set are valid.
std::optional<domain::Error> Options::Validate() const {
  const std::string example = std::string("zanthera login --email ") + kExampleEmail;
  if (!Invite.empty()) {
    return domain::New(domain::kCodeUser, "account registration is available only on the Zanthera Web dashboard")
        .WithHint(std::string("open ") + kRegistrationURL + "; use this command only after registration is complete")
        .WithReason("registration-required");
  }
  if (!Code.empty() && Email.empty()) {
    return Usage("--code needs --email: the code was sent to a specific address", example + " --code 123456");
  }
  if (PasswordStdin && Email.empty()) {
    return Usage("--password-stdin needs --email: stdin is busy carrying the password",
                 "echo -n '…' | " + example + " --password-stdin");
  }
  if (PasswordStdin && !Code.empty()) {
    return Usage("--password-stdin is a different login from --code/--invite; pick one",
                 "password accounts are seeded by an operator (control-api set-password) and need no invite");
  }
  if (SendCode && Email.empty()) {
    return Usage("--send-code needs --email: the code must go to a specific address", example + " --send-code");
  }
  // Email is known to be set here, so only the clash between the modes is left to check.
  if (SendCode && (!Code.empty() || PasswordStdin)) {
    return Usage("--send-code only requests a code; it cannot be combined with --code, --invite or --password-stdin",
                 "first `login --email … --send-code`, then `login --email … --code <6-digit>`");
  }
  return std::nullopt;
}

std::string remoteReason(const core::Err& err) {
  return connect::AsConnectError(err) != nullptr ? connect::ReasonOf(err) : std::string();
}

// A reason settles the matter alone: "rate-limited" gives false even if the text says "please
// register first".
bool NeedsRegistration(const core::Err& err) {
  std::string reason = remoteReason(err);
  if (!reason.empty()) {
    return reason == "registration-required" || reason == "invite-rejected" || reason == "invite-required";
  }
  std::string text = core::ToLowerASCII(err.Message());
  // "registration" needs its own search, because it does not contain "register".
  return text.find("register") != std::string::npos || text.find("registration") != std::string::npos ||
         text.find("invite") != std::string::npos;
}

bool IsWrongCode(const core::Err& err) {
  std::string reason = remoteReason(err);
  if (!reason.empty()) return reason == "login-code-rejected";
  return core::ToLowerASCII(err.Message()).find("login code is wrong") != std::string::npos;
}

bool LooksLikeCode(std::string_view text) {
  if (text.size() != 6) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Lengths are in bytes. " abcde-12345 " becomes "ABCDE-12345", 11 bytes, and without its dash the
// ten that pass. "ABCDÉ1234" also has ten bytes, but the two of É fail the character test.
bool LooksLikeInviteCode(std::string_view text) {
  std::string s = core::ToUpperASCII(core::TrimSpace(text));
  if (s.size() == 11 && s[5] == '-') s.erase(5, 1);
  if (s.size() != 10) return false;
  for (char c : s) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace zanthera::clientlogin
