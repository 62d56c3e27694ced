/*
 * Implements the account commands against the account service and the session store in the state
 * directory. Login settles an email and a server URL, exchanges a password or an emailed code for
 * tokens, and saves the lot as one session. Logout and account deletion start from that stored
 * session, including the server URL in it, so they talk to the server that issued the tokens. The
 * remembered email is kept apart from the session: logout can leave it behind, and the next login
 * offers it as the default. Prompts share one buffering line reader, while passwords are read from
 * the descriptor directly.
 */
#include "cmd/zanthera/commands/device/account.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/zanthera/commands/device/remote_err.h"
#include "cmd/zanthera/commands/shared/cli_runtime.h"
#include "cmd/zanthera/commands/shared/hidden_input.h"
#include "cmd/zanthera/commands/shared/user_text.h"
#include "cmd/zanthera/host/state_dir.h"
#include "core/env.h"
#include "core/format.h"
#include "core/os_error.h"
#include "device/control/bearer.h"
#include "device/control/resolver.h"
#include "device/control/transport.h"
#include "device/login/login.h"
#include "device/session/session.h"
#include "foundations/domain/error.h"
#include "foundations/securefile/securefile.h"
#include "protocol/zantherav1connect/account.connect.h"
#include "zanthera/v1/account.pb.h"

namespace zanthera::cmd {

namespace {

using cmdline::Command;
using cmdline::Invocation;
using core::Fail;
using core::Ok;
using core::Result;

// Bounds the memory an endless line can take in LineReader.
constexpr size_t kLineLimit = 64 * 1024;
constexpr char kWrongCodeNote[] = "that code didn't match — check the email and try again\n";
constexpr char kNotACodeNote[] = "that doesn't look like a login code — it is the 6 digits from the email.\n";
constexpr char kCodeLabel[] = "6-digit code from the email";

// A failed write is ignored on purpose, so a closed standard output does not fail a command whose
// real work succeeds.
void Say(const Invocation& inv, std::string_view text) { (void)inv.cmd.Out()(text); }

std::string RegistrationHint() {
  return fmt::format("finish registration at {}, then run `zanthera login` again", clientlogin::kRegistrationURL);
}

// Login passes the URL it selected; logout and deletion pass the one saved in the session.
zantherav1connect::AccountServiceClient Accounts(const std::string& base_url) {
  return zantherav1connect::NewAccountServiceClient(clientcontrol::CommandLineTransport().Client(), base_url);
}

// Prints "<label>: " and reads the trimmed answer.
Result<std::string> ReadLine(const Invocation& inv, LineReader& in, std::string_view label) {
  Say(inv, std::string(label) + ": ");
  auto line = in.Next();
  // End of input becomes a user error here, while an empty line is returned as an empty string and
  // left to the caller to judge.
  if (!line) return Fail(domain::New(domain::kCodeUser, "reading input: " + line.error().Message()));
  return std::string(core::TrimSpace(*line));
}

domain::Error NeedsCode(const std::string& email) {
  return domain::New(domain::kCodeUser, "login needs the 6-digit code emailed to " + email);
}

// Until the answer is six digits: an invite code ends the command, anything
// else asks again.
Result<std::string> ReadLoginCode(const Invocation& inv, LineReader& in, const std::string& email, std::string answer) {
  while (true) {
    // Tested before the login code, because an invite means the person wants to register and
    // asking again would not help.
    if (clientlogin::LooksLikeInviteCode(answer)) {
      return Fail(domain::New(domain::kCodePermission, "account registration is available only on the Web")
                      .WithReason("registration-required")
                      .WithHint(RegistrationHint()));
    }
    if (clientlogin::LooksLikeCode(answer)) return answer;
    Say(inv, kNotACodeNote);
    ZA_ASSIGN_OR_RETURN(answer, ReadLine(inv, in, kCodeLabel));
    // Applies to answers read in this loop only; the answer passed in is not tested for being
    // empty. This gives a person a way out of the repeated prompt.
    if (answer.empty()) return Fail(NeedsCode(email));
  }
}

// On a terminal it reads one line with echo off and prompts on standard error, which keeps
// standard output free of the prompt. From a pipe or file it takes the whole input.
Result<std::string> ReadLoginPassword(const core::Context& ctx) {
  if (::isatty(STDIN_FILENO) == 1) {
    (void)core::StderrOutput()("password (input hidden): ");
    auto line = ReadHiddenLine(ctx, STDIN_FILENO, kPasswordLimit,
                               domain::Newf(domain::kCodeUser, "the password is longer than {} bytes", kPasswordLimit));
    (void)core::StderrOutput()("\n");
    if (!line) {
      // A domain error, such as the one for a password over the limit, already has its code and is
      // passed on; anything else is wrapped as a platform error.
      if (domain::Find(line.error())) return line;
      return Fail(domain::New(domain::kCodePlatform, line.error().Message()));
    }
    while (!line->empty() && line->back() == '\r') line->pop_back();
    return line;
  }
  return readPipedPassword(STDIN_FILENO);
}

// ---- login ----

Result<void> RunLogin(const Invocation& inv) {
  ZA_ASSIGN_OR_RETURN(std::string dir, stateDirFor(inv));
  clientlogin::Options opts{.Email = inv.String("email"),
                            .Code = inv.String("code"),
                            .Invite = inv.String("invite"),
                            .PasswordStdin = inv.Bool("password-stdin"),
                            .SendCode = inv.Bool("send-code")};
  // Contradictory flags are refused before anything is read from the user or sent to the server.
  if (auto refusal = opts.Validate()) return Fail(*refusal);
  // An empty email is let through because the prompt below fills it in and checks it then.
  if (!opts.Email.empty()) ZA_RETURN_IF_ERROR(checkEmail(opts.Email));
  ZA_RETURN_IF_ERROR(checkUserText("login code", opts.Code));
  ZA_RETURN_IF_ERROR(checkUserText("invite", opts.Invite));
  auto store = sessionStore(dir);
  // One reader serves the whole command: it may hold input beyond the current line, which a second
  // reader on the same descriptor would miss.
  LineReader in(STDIN_FILENO);

  std::string email = opts.Email;
  if (email.empty()) {
    std::string remembered = store.RememberedEmail();
    Say(inv, remembered.empty() ? std::string("email: ") : fmt::format("email [{}]: ", remembered));
    auto line = in.Next();
    if (!line) return Fail(domain::New(domain::kCodeUser, "reading email: " + line.error().Message()));
    email = std::string(core::TrimSpace(*line));
    // Just pressing Enter accepts the address shown in brackets. The check that follows sees the
    // final value, typed or remembered.
    if (email.empty()) email = remembered;
    ZA_RETURN_IF_ERROR(checkEmail(email));
  }

  std::string url = inv.String("control");
  // The flag's default comes from ZANTHERA_CONTROL_URL, so this is empty only when neither the
  // flag nor the variable gives a URL; then the resolver picks one.
  if (url.empty())
    url = clientcontrol::CommandLineResolver(clientcontrol::CommandLineTransport()).Select(inv.ctx).first;
  auto accounts = Accounts(url);
  auto request_code = [&]() -> Result<void> {
    Say(inv, "requesting a login code …\n");
    connect::Request<v1::RequestLoginCodeRequest> req;
    req.message.set_email(email);
    auto r = accounts.RequestLoginCode(inv.ctx, req);
    if (!r) return Fail(remoteErr(r.error()));
    Say(inv, fmt::format("done — a 6-digit code is on its way to {} (give it a minute; check spam too)\n", email));
    return Ok();
  };

  // Ends after the email is sent, with no session saved. A second run with --code does the
  // verification and logs in.
  if (opts.SendCode) {
    ZA_RETURN_IF_ERROR(request_code());
    Say(inv, fmt::format("next: `zanthera login --email {} --code <6-digit>` finishes without prompts\n", email));
    return Ok();
  }

  // Both branches below fill these two, so the session is built and saved in one place.
  std::string account_id;
  v1::Session tokens;
  if (opts.PasswordStdin) {
    // Reads the descriptor past `in`, so no prompt may have gone through `in` before this point,
    // or buffered input would be lost to the password.
    ZA_ASSIGN_OR_RETURN(std::string password, ReadLoginPassword(inv.ctx));
    // Refused locally, so an empty pipe does not cost a login attempt at the server.
    if (password.empty()) {
      return Fail(domain::New(domain::kCodeUser, "stdin carried no password")
                      .WithHint(fmt::format("echo -n '…' | zanthera login --email {} --password-stdin",
                                            clientlogin::kExampleEmail)));
    }
    connect::Request<v1::LoginWithPasswordRequest> req;
    req.message.set_email(email);
    req.message.set_password(password);
    auto r = accounts.LoginWithPassword(inv.ctx, req);
    if (!r) return Fail(remoteErr(r.error()));
    account_id = r->message.account_id();
    tokens = r->message.session();
  } else {
    std::string code = opts.Code;
    // Has to be taken before the prompt overwrites `code`; it later decides whether retries are
    // allowed and which error is shown.
    const bool prompted = code.empty();
    if (prompted) {
      Say(inv, "requesting a login code …\n");
      connect::Request<v1::RequestLoginCodeRequest> req;
      req.message.set_email(email);
      auto sent = accounts.RequestLoginCode(inv.ctx, req);
      if (!sent) return Fail(remoteErr(sent.error()));
      Say(inv, fmt::format("done — a 6-digit code is on its way to {} (give it a minute; check spam too)\n", email));
      Say(inv, "code: ");
      auto line = in.Next();
      if (!line) return Fail(domain::New(domain::kCodeUser, "reading code: " + line.error().Message()));
      ZA_ASSIGN_OR_RETURN(code, ReadLoginCode(inv, in, email, std::string(core::TrimSpace(*line))));
    }
    auto verify = [&](const std::string& c) {
      connect::Request<v1::VerifyLoginCodeRequest> req;
      req.message.set_email(email);
      req.message.set_code(c);
      return accounts.VerifyLoginCode(inv.ctx, req);
    };
    auto r = verify(code);
    // At most two retries, so three verifications in all, and only for a person at the prompt. Two
    // wrong codes and then a right one leave the loop with success; any error other than a wrong
    // code leaves it at once. The same emailed code stays in use, since nothing here requests a
    // new one.
    for (int retry = 0; prompted && retry < 2 && !r && clientlogin::IsWrongCode(r.error()); ++retry) {
      Say(inv, kWrongCodeNote);
      ZA_ASSIGN_OR_RETURN(std::string answer, ReadLine(inv, in, kCodeLabel));
      if (answer.empty()) return Fail(NeedsCode(email));
      ZA_ASSIGN_OR_RETURN(code, ReadLoginCode(inv, in, email, answer));
      r = verify(code);
    }
    if (!r) {
      // A missing account is tested first because no other code would help; the person has to
      // register.
      if (clientlogin::NeedsRegistration(r.error())) {
        return Fail(domain::New(domain::kCodePermission, "no Zanthera account was found for this email")
                        .WithReason("registration-required")
                        .WithHint(RegistrationHint()));
      }
      // Only for a code given by flag, where no retry took place. A prompted login that runs out
      // of retries falls through to the server's own error.
      if (!prompted && clientlogin::IsWrongCode(r.error())) {
        return Fail(domain::New(domain::kCodeUser, "that login code was not accepted")
                        .WithReason("login-code-rejected")
                        .WithHint("check the email and try again — or run login without --code to get a fresh code"));
      }
      return Fail(remoteErr(r.error()));
    }
    account_id = r->message.account_id();
    tokens = r->message.session();
  }

  // The URL is stored with the tokens because they are later presented to that same server.
  clientsession::Session s{.ControlURL = url,
                           .Email = email,
                           .AccountID = account_id,
                           .AccessToken = tokens.access_token(),
                           .RefreshToken = tokens.refresh_token(),
                           .AccessExpiresUnix = tokens.access_expires_unix()};
  // The lock is waited for without a deadline of its own: only an interrupt
  // ends the wait.
  ZA_RETURN_IF_ERROR(store.Save(inv.ctx, s));
  Say(inv, fmt::format("logged in as {}\n", email));
  Say(inv, fmt::format("next: `{}` joins this machine to your workspace\n", "sudo zanthera connect"));
  return Ok();
}

// ---- logout ----

Result<void> RemoveRemembered(const clientsession::Store& store) {
  auto r = store.RemoveRemembered();
  if (!r) return Fail(domain::New(domain::kCodePlatform, "remove remembered account: " + r.error().Message()));
  return Ok();
}

// The email is remembered first, then the server is asked to revoke the session, then the local
// copy is removed. Each step uses the session read at the start, so the later ones do not depend
// on the file.
Result<void> RunLogout(const Invocation& inv) {
  ZA_ASSIGN_OR_RETURN(std::string dir, stateDirFor(inv));
  auto store = sessionStore(dir);
  const bool forget = inv.Bool("forget-account");
  auto data = securefile::ReadFile(dir + "/" + clientsession::kSessionFile);
  if (!data) {
    // Only a missing file means logged out. Any other read error stops here, before anything is
    // deleted.
    if (!core::IsErrno(data.error(), ENOENT)) {
      return Fail(domain::New(domain::kCodePlatform, "read session: " + data.error().Message()));
    }
    if (!forget) {
      Say(inv, "this device is not logged in\n");
      return Ok();
    }
    // Even without a session the remembered email may still exist, so --forget-account is
    // honoured.
    ZA_RETURN_IF_ERROR(RemoveRemembered(store));
    Say(inv, "remembered account removed\n");
    return Ok();
  }
  // A file that does not decode is treated as an empty session: there is no token to revoke, and
  // the command goes on to remove the file.
  clientsession::Session s = clientsession::DecodeSession(*data).value_or(clientsession::Session{});
  // Done while the session is still in place, so if this fails the command can simply be run
  // again.
  if (!forget) ZA_RETURN_IF_ERROR(store.Remember(s.Email));
  // Revoking needs both the token and the server it belongs to. A failure only prints a warning,
  // so a device that is offline can still log out.
  if (!s.RefreshToken.empty() && !s.ControlURL.empty()) {
    connect::Request<v1::LogoutRequest> req;
    req.message.set_refresh_token(s.RefreshToken);
    if (!Accounts(s.ControlURL).Logout(inv.ctx, req)) {
      Say(inv, "warning: could not revoke the session server-side\n");
      Say(inv, "the stored tokens are deleted locally; they expire on their own\n");
    }
  }
  if (auto r = store.Remove(inv.ctx); !r) {
    return Fail(domain::New(domain::kCodePlatform, "remove session: " + r.error().Message()));
  }
  // Comes last, so the remembered email goes only once the session has been removed.
  if (forget) ZA_RETURN_IF_ERROR(RemoveRemembered(store));
  Say(inv, s.Email.empty() ? std::string("logged out\n") : fmt::format("logged out {}\n", s.Email));
  Say(inv,
      "device identity kept — `zanthera login` signs back in without re-registering; a different account "
      "re-registers on `sudo zanthera connect`\n");
  return Ok();
}

// ---- delete-account ----

Result<void> RunDeleteAccount(const Invocation& inv) {
  // Works in two runs: --send-code has a code emailed, then --code with --confirm DELETE carries
  // out the deletion. The flags are checked before the session is loaded, so a malformed call
  // makes no request.
  const bool send_code = inv.Bool("send-code");
  const std::string& code = inv.String("code");
  const std::string& confirm = inv.String("confirm");
  if (send_code) {
    if (!confirm.empty() || !code.empty()) {
      return Fail(domain::New(domain::kCodeUser, "--send-code cannot be combined with --confirm or --code"));
    }
  } else {
    // The comparison is exact, so `delete` in lower case does not count as confirmation.
    if (confirm != "DELETE") {
      return Fail(domain::New(domain::kCodeUser, "account deletion was not confirmed")
                      .WithHint("pass --confirm DELETE only after reviewing the permanent deletion warning"));
    }
    if (!clientlogin::LooksLikeCode(code)) {
      return Fail(domain::New(domain::kCodeUser, "account deletion needs the 6-digit email code")
                      .WithHint("request one first with `zanthera delete-account --send-code`"));
    }
  }
  ZA_ASSIGN_OR_RETURN(std::string dir, stateDirFor(inv));
  auto store = sessionStore(dir);
  // Both runs need a stored session: its URL names the server and its access token authorises the
  // request.
  ZA_ASSIGN_OR_RETURN(clientsession::Session s, store.load(inv.ctx, false));
  auto accounts = Accounts(s.ControlURL);
  if (send_code) {
    connect::Request<v1::RequestAccountDeletionCodeRequest> req;
    auto r = accounts.RequestAccountDeletionCode(inv.ctx, clientcontrol::Bearer(req, s.AccessToken));
    if (!r) return Fail(remoteErr(r.error()));
    Say(inv, fmt::format("a 6-digit account deletion code was sent to {}; it expires in 10 minutes\n", s.Email));
    return Ok();
  }
  connect::Request<v1::DeleteAccountRequest> req;
  req.message.set_confirmation("DELETE");
  req.message.set_verification_code(code);
  auto r = accounts.DeleteAccount(inv.ctx, clientcontrol::Bearer(req, s.AccessToken));
  if (!r) return Fail(remoteErr(r.error()));
  // The account no longer exists on the server at this point, so a local failure gets a message
  // that says so and does not invite a second deletion.
  if (auto f = store.ForgetDeleted(inv.ctx, &s); !f) {
    return Fail(domain::New(domain::kCodePlatform,
                            "account was deleted, but local credentials could not be removed: " + f.error().Message())
                    .WithHint("use Sign out to remove the now-invalid local session"));
  }
  Say(inv, fmt::format("account deleted — {} Workspace(s), {} Worker(s)\n", r->message.deleted_workspaces(),
                       r->message.deleted_workers()));
  return Ok();
}

}  // namespace

// ---- line input ----

Result<std::string> LineReader::Next() {
  while (true) {
    // Buffered lines are served before reading again: after one read of "a\nb\n" the first call
    // returns "a" and the second returns "b" without touching the descriptor.
    auto nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    // Reached only when the buffer holds no newline, so it limits an unfinished line. A read that
    // completes the line is accepted even if it takes the buffer past the limit.
    if (buf_.size() > kLineLimit) return Fail("line too long");
    // Input that ends without a newline is reported as EOF; the leftover text is not returned as a
    // line.
    if (eof_) return Fail("EOF");
    char chunk[4096];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(core::ErrnoErr(errno, "read", "/dev/stdin"));
    if (n == 0) {
      // Remembered so that later calls fail with EOF straight away instead of reading again.
      eof_ = true;
      continue;
    }
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

// Reads to the end of input, not just one line, so line breaks inside the password are kept.
Result<std::string> readPipedPassword(int fd) {
  std::string data;
  char chunk[1024];
  // One byte past the limit tells a long password from one that fits.
  while (data.size() <= kPasswordLimit) {
    // The loop condition keeps this size at 1 or more. That matters because a read of zero bytes
    // would return 0 and look like the end of input.
    ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, kPasswordLimit + 1 - data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(domain::New(domain::kCodePlatform, core::ErrnoErr(errno, "read", "/dev/stdin").Message()));
    if (n == 0) break;
    data.append(chunk, static_cast<size_t>(n));
  }
  // Checked before line endings are trimmed, so a trailing newline counts towards the limit.
  if (data.size() > kPasswordLimit) {
    return Fail(domain::Newf(domain::kCodeUser, "the password on stdin is longer than {} bytes", kPasswordLimit));
  }
  while (!data.empty() && (data.back() == '\r' || data.back() == '\n')) data.pop_back();
  // Only trailing CR and LF have been dropped; spaces may belong to the password and stay.
  return data;
}

// ---- constructors ----

std::unique_ptr<Command> loginCmd() {
  auto c = std::make_unique<Command>("login");
  c->SetShort("Log in to Zanthera with an emailed one-time code");
  c->SetLong(
      fmt::format("Log in to an existing Zanthera account with an emailed one-time code.\n\nNew accounts are created "
                  "on the Web: {}",
                  clientlogin::kRegistrationURL));
  c->SetExample(
      "  zanthera login\n"
      "  # without prompts, for graphical front ends and scripts:\n"
      "  zanthera login --email you@example.com --send-code\n"
      "  zanthera login --email you@example.com --code 123456");
  auto& f = c->Flags();
  // The variable is read when the command is built, and an explicit --control replaces it.
  f.String("control", core::Getenv("ZANTHERA_CONTROL_URL").value_or(""),
           "pin a specific control plane URL (default: automatic)");
  f.String("email", "", "account email (prompted when omitted)");
  f.String("code", "", "6-digit code a previous run emailed (skips the prompts; needs --email)");
  // Still accepted, so older invocations parse and get directed to the Web.
  f.String("invite", "", "deprecated: registration is available only on the Web")
      .Deprecate(std::string("register at ") + clientlogin::kRegistrationURL);
  f.Bool("password-stdin", false, "read an operator-set account password from stdin (needs --email)");
  f.Bool("send-code", false, "only email the login code and exit, no prompts (needs --email); finish with --code");
  addStateFlag(*c);
  c->SetRun(RunLogin);
  return c;
}

std::unique_ptr<Command> logoutCmd() {
  auto c = std::make_unique<Command>("logout");
  c->SetShort("Log out of this device (the tunnel keeps running until `zanthera disconnect`)");
  // Off by default, which is why an ordinary logout leaves the email to be offered at the next
  // login.
  c->Flags().Bool("forget-account", false, "also remove the remembered email from this device");
  addStateFlag(*c);
  c->SetRun(RunLogout);
  return c;
}

std::unique_ptr<Command> deleteAccountCmd() {
  auto c = std::make_unique<Command>("delete-account");
  c->SetShort("Permanently delete your Zanthera account and hosted data");
  // A stray word on the line is an error instead of being silently ignored by a destructive
  // command.
  c->SetArgs(cmdline::NoArgs());
  auto& f = c->Flags();
  f.Bool("send-code", false, "email a short-lived account deletion code");
  f.String("code", "", "6-digit account deletion code from email");
  // The default is empty, so deletion cannot go ahead unless the word is given explicitly.
  f.String("confirm", "", "type DELETE to confirm permanent account deletion");
  addStateFlag(*c);
  c->SetRun(RunDeleteAccount);
  return c;
}

std::unique_ptr<Command> rememberedAccountCmd() {
  auto c = std::make_unique<Command>("remembered-account");
  c->SetShort("Show the email that login offers").SetHidden(true);
  addStateFlag(*c, true);
  c->SetRun([](const Invocation& inv) -> Result<void> {
    ZA_ASSIGN_OR_RETURN(std::string dir, stateDirFor(inv));
    std::string email = sessionStore(dir).RememberedEmail();
    // Starts as an explicit object so that having no email gives `{}`; a default-constructed value
    // would be null.
    nlohmann::ordered_json status = nlohmann::ordered_json::object();
    // The key is left out when nothing is remembered, so readers should test for its presence, not
    // for an empty string.
    if (!email.empty()) status["email"] = email;
    return commandRuntime(inv).EmitJSON("zanthera.cli.remembered-account/v1", status, [&] {
      Say(inv, email.empty() ? std::string("no remembered account\n") : email + "\n");
    });
  });
  auto& forget = c->AddCommand(std::make_unique<Command>("forget"));
  forget.SetShort("Remove the remembered email without changing the current session");
  forget.SetRun([](const Invocation& inv) -> Result<void> {
    // Resolves the state directory like its parent, though it adds no state flag of its own.
    ZA_ASSIGN_OR_RETURN(std::string dir, stateDirFor(inv));
    // Does not load the session, so this works the same whether or not the device is logged in.
    return RemoveRemembered(sessionStore(dir));
  });
  return c;
}

}  // namespace zanthera::cmd
