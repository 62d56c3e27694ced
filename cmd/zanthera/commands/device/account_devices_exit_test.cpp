// The account commands, `devices` and `exit`, run as the program itself
// against the fake control plane on loopback.
//
//   test ──spawn──▶ zanthera --state <tmp>/state … (stdin from a file)
//                       │ Connect over plain HTTP (loopback only)
//                       ▼
//                 fakecontrol::Server 127.0.0.1:<port>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/zanthera/commands/device/devices.h"
#include "cmd/zanthera/commands/device/exit.h"
#include "cmd/zanthera/commands/shared/program_run_test.h"
#include "core/format.h"
#include "core/process.h"
#include "device/session/session.h"
#include "device/tunnel/control/identity.h"
#include "protocol/zantherav1connect/account.connect.h"
#include "protocol/zantherav1connect/auth.connect.h"
#include "protocol/zantherav1connect/device.connect.h"
#include "protocol/zantherav1connect/network.connect.h"
#include "testing/fakecontrol/server.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/temp_dir.h"
#include "testing/support/tmux.h"
#include "zanthera/v1/account.pb.h"
#include "zanthera/v1/auth.pb.h"
#include "zanthera/v1/device.pb.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::cmd {
namespace {

namespace fs = std::filesystem;
namespace stubs = zantherav1connect;
using connect::Code;
using fakecontrol::Reply;

using testutil::ProgramRun;

// Fixture for tests that run the real binary. A test scripts the replies with cp_->On, prepares
// files in state_, starts the program through Run, then checks the exit status, both output
// streams, the requests the fake server recorded and the files left behind. The child shares
// nothing with the test but these files and the loopback connection.
class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    cp_ = fakecontrol::Server::StartHTTP();
    state_ = tmp_ / "state";
    // The mode is set in a separate step because create_directory applies the umask, so the
    // directory's mode would otherwise depend on who runs the test.
    fs::create_directory(state_);
    ::chmod(state_.c_str(), 0700);
  }

  // Runs the program with `args` after "--state <dir>", `input` on stdin,
  // and no proxy, SUDO_* or ZANTHERA_* variables.
  ProgramRun Run(std::vector<std::string> args, const std::string& input = "") {
    // The flag goes after the test's own arguments: {"exit", "US"} becomes `exit US --state
    // <dir>`. It must therefore be accepted behind subcommands and positional arguments. The
    // vector is a by-value copy, so the caller's list stays as it was.
    args.insert(args.end(), {"--state", state_});
    std::vector<std::string> env;
    // An unset variable is skipped, because building a string from the null pointer getenv returns
    // would be undefined behaviour.
    for (const char* keep : {"PATH", "HOME"}) {
      if (const char* v = ::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    }
    return testutil::RunProgram(ZANTHERA_BINARY, args, input, env);
  }

  // Commands run without --control find the server through the address saved here, so callers pass
  // cp_->BaseURL(). The expiry lies an hour ahead, which lets tests expect exactly "Bearer
  // access-1" on account calls and "refresh-1" in the logout request.
  void WriteSession(const std::string& url, const std::string& email = "ann@example.com") {
    clientsession::Session s{.ControlURL = url,
                             .Email = email,
                             .AccountID = "acct_1",
                             .AccessToken = "access-1",
                             .RefreshToken = "refresh-1",
                             .AccessExpiresUnix = core::UnixSeconds(core::WallNow()) + 3600};
    testsupport::WriteAll(SessionPath(), clientsession::EncodeSession(s));
    ::chmod(SessionPath().c_str(), 0600);
  }

  // A registered identity, and a control plane that hands it node tokens.
  void RegisterDevice(const std::string& id) {
    // The identity is created and saved in the same directory that Run passes as --state, so the
    // child loads it from there. A failing ASSERT leaves just this helper, not the test that
    // called it.
    auto identity = zantheraclient::LoadOrCreate(state_);
    ASSERT_TRUE(identity);
    identity->WorkerID = id;
    ASSERT_TRUE(identity->Save(state_));
    v1::GetChallengeResponse challenge;
    challenge.set_nonce(std::string(32, 'n'));
    challenge.set_expires_unix(core::UnixSeconds(core::WallNow()) + 60);
    // Both steps of the node login need a reply: the challenge first, then the token. "node-token"
    // is the value the exit test later expects in the Authorization header, which tells node calls
    // apart from account calls.
    cp_->On(std::string(stubs::kNodeAuthServiceGetChallengeProcedure), Reply::Message(challenge));
    v1::AuthenticateResponse token;
    token.set_access_token("node-token");
    token.set_expires_unix(core::UnixSeconds(core::WallNow()) + 3600);
    cp_->On(std::string(stubs::kNodeAuthServiceAuthenticateProcedure), Reply::Message(token));
  }

  std::string SessionPath() const { return state_ + "/session.json"; }
  // Counts the requests recorded for one procedure. They add up over several runs within a test
  // unless ClearRequests is called in between.
  size_t Calls(std::string_view path) const { return cp_->Requests(path).size(); }

  // Members are destroyed in reverse order, so the server goes away before the directory. Keep
  // tmp_ first: the state path and, in the derived fixture, the tmux socket lie inside it.
  testsupport::TempDir tmp_;
  std::string state_;
  std::unique_ptr<fakecontrol::Server> cp_;
};

// The search moves on by one character after a hit, so overlapping matches count: "aa" occurs
// twice in "aaa". An empty needle matches at each position and at the end, giving size + 1.
size_t Count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

TEST_F(Commands, ThreeWrongPromptedCodesGiveTwoNotesThenTheError) {
  cp_->On(std::string(stubs::kAccountServiceRequestLoginCodeProcedure), Reply::Message(v1::RequestLoginCodeResponse()));
  // The same refusal answers each verification, so the program's own limit on attempts is what
  // ends the run.
  cp_->On(std::string(stubs::kAccountServiceVerifyLoginCodeProcedure),
          Reply::Error(Code::kInvalidArgument, "the code does not match", "login-code-rejected"));
  auto r = Run({"login", "--control", cp_->BaseURL()}, "ann@example.com\n111111\n222222\n333333\n");
  EXPECT_EQ(r.status, 2);
  // Three refusals give two notes: the first two each lead to a new prompt, while the third ends
  // the run and puts the server's message on stderr instead.
  EXPECT_EQ(Count(r.out, "that code didn't match — check the email and try again\n"), 2u) << r.out;
  EXPECT_EQ(r.err, "zanthera: the code does not match\n");
  EXPECT_EQ(Calls(stubs::kAccountServiceVerifyLoginCodeProcedure), 3u);
  auto codes = cp_->Requests(stubs::kAccountServiceVerifyLoginCodeProcedure);
  // Index 2 is the third request. Together with the count of three it shows that each input line
  // after the address was sent as its own attempt.
  EXPECT_EQ(codes.at(2).Decode<v1::VerifyLoginCodeRequest>().code(), "333333");
  EXPECT_FALSE(fs::exists(SessionPath()));
}

TEST_F(Commands, PromptedCodeLoginSavesTheSession) {
  cp_->On(std::string(stubs::kAccountServiceRequestLoginCodeProcedure), Reply::Message(v1::RequestLoginCodeResponse()));
  v1::VerifyLoginCodeResponse ok;
  ok.set_account_id("acct_9");
  ok.mutable_session()->set_access_token("at");
  ok.mutable_session()->set_refresh_token("rt");
  ok.mutable_session()->set_access_expires_unix(1900000000);
  cp_->On(std::string(stubs::kAccountServiceVerifyLoginCodeProcedure), Reply::Message(ok));
  // Not six digits: a note and a new prompt.
  auto r = Run({"login", "--control", cp_->BaseURL()}, "ann@example.com\n12ab56\n654321\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("that doesn't look like a login code — it is the 6 digits from the email.\n"),
            std::string::npos);
  // Both lines are matched as one string, so their order and adjacency are checked too. A search
  // is used rather than equality because stdout also holds the earlier note about the malformed
  // code.
  EXPECT_NE(r.out.find("logged in as ann@example.com\nnext: `sudo zanthera connect` joins this machine to your "
                       "workspace\n"),
            std::string::npos)
      << r.out;
  auto s = clientsession::DecodeSession(testsupport::ReadAll(SessionPath()));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ControlURL, cp_->BaseURL());
  EXPECT_EQ(s->AccountID, "acct_9");
  EXPECT_EQ(s->RefreshToken, "rt");
  // The first verification carries "654321", so "12ab56" was turned down locally. It has the right
  // length but contains letters, and it did not cost a request.
  EXPECT_EQ(
      cp_->Requests(stubs::kAccountServiceVerifyLoginCodeProcedure).at(0).Decode<v1::VerifyLoginCodeRequest>().code(),
      "654321");
}

// A value shaped like ABCDE-12345 is not treated as a mistyped code: instead of a new prompt the
// run ends with status 3 and a reason that points to registration.
TEST_F(Commands, InviteLookingCodeEndsBeforeAnyVerification) {
  cp_->On(std::string(stubs::kAccountServiceRequestLoginCodeProcedure), Reply::Message(v1::RequestLoginCodeResponse()));
  auto r = Run({"--json", "login", "--control", cp_->BaseURL()}, "ann@example.com\nABCDE-12345\n");
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(Calls(stubs::kAccountServiceVerifyLoginCodeProcedure), 0u);
  // Even with --json, text can precede the object on stdout in an interactive login, so parsing
  // starts at the first brace. This holds as long as nothing printed before it contains one.
  auto at = r.out.find("{");
  ASSERT_NE(at, std::string::npos) << r.out;
  auto j = nlohmann::ordered_json::parse(r.out.substr(at));
  EXPECT_EQ(j["data"]["reason"], "registration-required");
  EXPECT_EQ(j["data"]["message"], "account registration is available only on the Web");
}

TEST_F(Commands, PipedPassword) {
  v1::LoginWithPasswordResponse ok;
  ok.set_account_id("acct_2");
  ok.mutable_session()->set_access_token("at");
  cp_->On(std::string(stubs::kAccountServiceLoginWithPasswordProcedure), Reply::Message(ok));
  struct Case {
    std::string input;
    int status;
    std::string sent;  // empty: no call
    std::string err;
  };
  // The cases cover trimming and the limit. "pw\r\n" is sent as "pw"; "\r\n\n" is empty once its
  // line ends are removed and is refused like no input; 4096 bytes are accepted in full, and 4097
  // are refused rather than cut.
  const Case cases[] = {
      {"pw\r\n", 0, "pw", ""},
      {"", 2, "",
       "zanthera: stdin carried no password (echo -n '…' | zanthera login --email you@example.com --password-stdin)\n"},
      {"\r\n\n", 2, "", ""},
      {std::string(4096, 'p'), 0, std::string(4096, 'p'), ""},
      {std::string(4097, 'p'), 2, "", "zanthera: the password on stdin is longer than 4096 bytes\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.size());
    // Without this the requests of earlier cases would still be counted, and the check for exactly
    // one call would fail from the second successful case on.
    cp_->ClearRequests();
    auto r = Run({"login", "--control", cp_->BaseURL(), "--email", "ann@example.com", "--password-stdin"}, c.input);
    EXPECT_EQ(r.status, c.status) << r.err;
    // An empty err means the message is not compared for this case, not that stderr must be empty.
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
    auto sent = cp_->Requests(stubs::kAccountServiceLoginWithPasswordProcedure);
    if (c.sent.empty()) {
      EXPECT_TRUE(sent.empty());
    } else {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].Decode<v1::LoginWithPasswordRequest>().password(), c.sent);
    }
    // Three p's in a row stand for the long passwords made of that letter; ordinary words with one
    // or two p's do not trip the check.
    EXPECT_EQ(r.out.find('p' + std::string("pp")), std::string::npos);  // never echoed
  }
}

// A real terminal: tmux runs a shell that records `stty -a`, runs login
// with a hidden password prompt, and records `stty -a` again.
class TerminalLogin : public Commands {
 protected:
  void SetUp() override {
    // The base part must run first, because Start builds its command line from the server address
    // and the state directory made there.
    Commands::SetUp();
    if (!testsupport::TmuxServer::Available()) ZA_SKIP_MISSING() << "tmux is not installed";
  }
  core::Result<std::string> Tmux(std::vector<std::string> args) { return tmux_.Run(std::move(args)); }
  bool WaitFor(const std::function<bool()>& done) { return testsupport::TmuxServer::Until(done); }
  std::string Pane() { return tmux_.Pane("t"); }
  void Start() {
    // `trap : INT` lets the shell survive Ctrl-C and go on to record the results. A handler is
    // used, not an ignored signal, because a child inherits ignored signals and login would then
    // not be interrupted. `env -i` gives login a bare environment, rc is written before "after",
    // and the final sleep keeps the pane open so that it can still be read.
    const std::string script = "trap : INT; stty -a > " + tmp_ / "before" + "; env -i PATH=/usr/bin:/bin HOME=/root " +
                               ZANTHERA_BINARY + " login --control " + cp_->BaseURL() +
                               " --email ann@example.com --password-stdin --state " + state_ + "; echo $? > " +
                               tmp_ / "rc" + "; stty -a > " + tmp_ / "after" + "; sleep 60";
    ASSERT_TRUE(tmux_.Start("t", script, 120, 20));
    // Keys must not be sent before the prompt is visible: until login turns echo off, the terminal
    // itself would show them and the tests for hidden input would fail.
    ASSERT_TRUE(WaitFor([&] { return Pane().find("password (input hidden):") != std::string::npos; })) << Pane();
  }
  // Built after the base class, so tmp_ already exists when the socket path is formed, and
  // destroyed before it, so the directory outlives this object.
  testsupport::TmuxServer tmux_{tmp_ / "tmux.sock"};
};

TEST_F(TerminalLogin, HiddenPasswordIsNotEchoed) {
  v1::LoginWithPasswordResponse ok;
  ok.mutable_session()->set_access_token("at");
  cp_->On(std::string(stubs::kAccountServiceLoginWithPasswordProcedure), Reply::Message(ok));
  Start();
  // -l sends the text literally, while Enter has to be looked up as a key name. That is why the
  // two go in separate calls.
  ASSERT_TRUE(Tmux({"send-keys", "-t", "t", "-l", "s3cret-word"}));
  ASSERT_TRUE(Tmux({"send-keys", "-t", "t", "Enter"}));
  // The "after" file comes last in the script apart from the sleep, so once it exists the exit
  // status in rc has been written.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(tmp_ / "after"); })) << Pane();
  EXPECT_EQ(testsupport::ReadAll(tmp_ / "rc"), "0\n");
  EXPECT_EQ(Pane().find("s3cret-word"), std::string::npos) << Pane();
  auto sent = cp_->Requests(stubs::kAccountServiceLoginWithPasswordProcedure);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Decode<v1::LoginWithPasswordRequest>().password(), "s3cret-word");
  // `stty -a` lists the terminal's settings, echo among them, so equal listings show that login
  // put back what it changed.
  EXPECT_EQ(testsupport::ReadAll(tmp_ / "before"), testsupport::ReadAll(tmp_ / "after"));
}

TEST_F(TerminalLogin, InterruptRestoresTheTerminal) {
  Start();
  ASSERT_TRUE(Tmux({"send-keys", "-t", "t", "-l", "half"}));
  ASSERT_TRUE(Tmux({"send-keys", "-t", "t", "C-c"}));
  // The shell creates the redirect target empty before stty writes to it, so existence alone is
  // not enough here; the size shows that output has arrived.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(tmp_ / "after") && fs::file_size(tmp_ / "after") > 0; })) << Pane();
  EXPECT_NE(testsupport::ReadAll(tmp_ / "rc"), "0\n");
  EXPECT_EQ(Pane().find("half"), std::string::npos) << Pane();
  EXPECT_EQ(testsupport::ReadAll(tmp_ / "before"), testsupport::ReadAll(tmp_ / "after"));
  // The half-typed password is dropped: interrupting the prompt leads to no request of any kind.
  EXPECT_EQ(cp_->RequestCount(), 0u);
}

TEST_F(Commands, LogoutTwiceKeepsTheRememberedEmail) {
  cp_->On(std::string(stubs::kAccountServiceLogoutProcedure), Reply::Message(v1::LogoutResponse()));
  WriteSession(cp_->BaseURL());
  auto first = Run({"logout"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_TRUE(first.out.starts_with("logged out ann@example.com\ndevice identity kept — ")) << first.out;
  // Logout sends the refresh token, not the access token, so this is the value the server gets to
  // end the session.
  EXPECT_EQ(cp_->Requests(stubs::kAccountServiceLogoutProcedure).at(0).Decode<v1::LogoutRequest>().refresh_token(),
            "refresh-1");
  EXPECT_FALSE(fs::exists(SessionPath()));
  // Logging out without a session is a success with its own message, so scripts can repeat it. The
  // remembered email is stored apart from session.json: it is still found after that file is gone,
  // until --forget-account removes it.
  auto second = Run({"logout"});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, "this device is not logged in\n");
  auto remembered = Run({"--json", "remembered-account"});
  EXPECT_EQ(remembered.status, 0);
  EXPECT_EQ(nlohmann::ordered_json::parse(remembered.out)["data"]["email"], "ann@example.com");
  auto forget = Run({"logout", "--forget-account"});
  EXPECT_EQ(forget.out, "remembered account removed\n");
  EXPECT_EQ(Run({"remembered-account"}).out, "no remembered account\n");
}

TEST_F(Commands, LogoutWithTheControlPlaneDown) {
  // The address is read while the server still runs. After Stop nothing answers there, so the
  // saved session points to a control plane that cannot be reached.
  const std::string url = cp_->BaseURL();
  cp_->Stop();
  WriteSession(url);
  auto r = Run({"logout"});
  // A failed revocation is a warning, not an error: the status stays 0 and the local session is
  // still deleted, so a user can log out while offline.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(
      r.out.starts_with("warning: could not revoke the session server-side\nthe stored tokens are deleted "
                        "locally; they expire on their own\nlogged out ann@example.com\n"))
      << r.out;
  EXPECT_FALSE(fs::exists(SessionPath()));
}

TEST_F(Commands, DeleteAccountFlagMatrixFailsBeforeAnyCall) {
  WriteSession(cp_->BaseURL());
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The cases also fix the order of the checks. With --code alone the missing confirmation is
  // reported; the code's length matters once --confirm is right. The word must match in case, so
  // "delete" is refused, and "12345" is one digit short. A stray argument is refused even when
  // both flags are valid.
  const Case cases[] = {
      {{"--send-code", "--code", "123456"}, "zanthera: --send-code cannot be combined with --confirm or --code\n"},
      {{"--send-code", "--confirm", "DELETE"}, "zanthera: --send-code cannot be combined with --confirm or --code\n"},
      {{"--confirm", "delete", "--code", "123456"},
       "zanthera: account deletion was not confirmed (pass --confirm DELETE only after reviewing the permanent "
       "deletion warning)\n"},
      {{"--code", "123456"},
       "zanthera: account deletion was not confirmed (pass --confirm DELETE only after reviewing the permanent "
       "deletion warning)\n"},
      {{"--confirm", "DELETE", "--code", "12345"},
       "zanthera: account deletion needs the 6-digit email code (request one first with `zanthera delete-account "
       "--send-code`)\n"},
      {{"--confirm", "DELETE", "--code", "123456", "now"},
       "zanthera: unknown command \"now\" for \"zanthera delete-account\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(core::FormatList(c.args));
    std::vector<std::string> args = {"delete-account"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.err);
  }
  // Requests are not cleared between cases, so this one check covers the whole table.
  EXPECT_EQ(cp_->RequestCount(), 0u);
  EXPECT_TRUE(fs::exists(SessionPath()));
}

TEST_F(Commands, DeleteAccountRemovesTheLocalSession) {
  WriteSession(cp_->BaseURL());
  v1::DeleteAccountResponse done;
  done.set_deleted_workspaces(1);
  done.set_deleted_workers(2);
  cp_->On(std::string(stubs::kAccountServiceDeleteAccountProcedure), Reply::Message(done));
  auto r = Run({"delete-account", "--confirm", "DELETE", "--code", "123456"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "account deleted — 1 Workspace(s), 2 Worker(s)\n");
  auto sent = cp_->Requests(stubs::kAccountServiceDeleteAccountProcedure).at(0);
  // Deletion is authorised with the access token from session.json, so that file has to be read
  // before it is removed.
  EXPECT_EQ(sent.headers.Get("Authorization"), "Bearer access-1");
  EXPECT_EQ(sent.Decode<v1::DeleteAccountRequest>().verification_code(), "123456");
  EXPECT_FALSE(fs::exists(SessionPath()));
}

// ---- exit ----

v1::InternetExitPreference Pref() {
  // Desired and actual differ on purpose, so the output must show both: "Worker (current: JP)".
  // The message tests a further rule: the text form leaves it out while the status is "ready", but
  // JSON still carries it.
  v1::InternetExitPreference p;
  p.set_desired_mode(v1::INTERNET_EXIT_MODE_WORKER);
  p.set_actual_mode(v1::INTERNET_EXIT_MODE_EDGE);
  p.set_actual_region("jp");
  p.set_status("ready");
  p.set_status_message("hidden while ready");
  p.set_generation(7);
  p.set_transition_phase("idle");
  return p;
}

TEST_F(Commands, ExitSetsShowsAndCancels) {
  WriteSession(cp_->BaseURL());
  RegisterDevice("dev_self");
  v1::SetInternetExitPreferenceResponse set;
  *set.mutable_exit() = Pref();
  cp_->On(std::string(stubs::kNetworkServiceSetInternetExitPreferenceProcedure), Reply::Message(set));
  v1::GetInternetExitPreferenceResponse get;
  *get.mutable_exit() = Pref();
  cp_->On(std::string(stubs::kNetworkServiceGetInternetExitPreferenceProcedure), Reply::Message(get));
  v1::CancelInternetExitTransitionResponse cancelled;
  *cancelled.mutable_exit() = Pref();
  cp_->On(std::string(stubs::kNetworkServiceCancelInternetExitTransitionProcedure), Reply::Message(cancelled));
  const std::string refresh = state_ + "/internet-exit-refresh.request";

  // The padding and the capital letter test normalisation: "  Worker " becomes the worker mode
  // with an empty region, whereas "US" below becomes the edge mode with region "us".
  auto worker = Run({"exit", "  Worker "});
  ASSERT_EQ(worker.status, 0) << worker.err;
  EXPECT_EQ(worker.out, "Internet region: Worker (current: JP) — ready\n");
  auto sent = cp_->Requests(stubs::kNetworkServiceSetInternetExitPreferenceProcedure);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Decode<v1::SetInternetExitPreferenceRequest>().mode(), v1::INTERNET_EXIT_MODE_WORKER);
  EXPECT_EQ(sent[0].Decode<v1::SetInternetExitPreferenceRequest>().region(), "");
  EXPECT_EQ(sent[0].headers.Get("Authorization"), "Bearer node-token");
  EXPECT_FALSE(fs::exists(refresh));  // no daemon recorded

  // The pid file is what makes a daemon count as recorded. From here on a change leaves a refresh
  // request holding the pid without its line feed, "4242".
  testsupport::WriteAll(state_ + "/wg.pid", "4242\n");
  auto us = Run({"exit", "US"});
  ASSERT_EQ(us.status, 0) << us.err;
  sent = cp_->Requests(stubs::kNetworkServiceSetInternetExitPreferenceProcedure);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].Decode<v1::SetInternetExitPreferenceRequest>().mode(), v1::INTERNET_EXIT_MODE_EDGE);
  EXPECT_EQ(sent[1].Decode<v1::SetInternetExitPreferenceRequest>().region(), "us");
  EXPECT_EQ(testsupport::ReadAll(refresh), "4242");
  // Removed so that the next steps prove something: showing the state must not bring the file
  // back, and cancelling must.
  fs::remove(refresh);

  auto shown = Run({"--json", "exit"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_FALSE(fs::exists(refresh));  // showing asks the daemon for nothing
  auto j = nlohmann::ordered_json::parse(shown.out);
  EXPECT_EQ(j["schema"], "zanthera.cli.exit/v3");
  // The dumped text is compared, so key order counts too. The transition message is empty in the
  // reply and its key is left out, while the empty region list stays as [].
  EXPECT_EQ(j["data"].dump(),
            R"({"desired":"worker","actual":"jp","status":"ready","generation":7,"transition_phase":"idle",)"
            R"("allowed_regions":[],"message":"hidden while ready"})");

  auto cancel = Run({"exit", "--cancel"});
  ASSERT_EQ(cancel.status, 0) << cancel.err;
  // The generation 7 comes from Pref(), so the cancel request names the transition state the
  // control plane reported rather than a number of the program's own.
  EXPECT_EQ(cp_->Requests(stubs::kNetworkServiceCancelInternetExitTransitionProcedure)
                .at(0)
                .Decode<v1::CancelInternetExitTransitionRequest>()
                .generation(),
            7u);
  EXPECT_EQ(testsupport::ReadAll(refresh), "4242");

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // A blank region is not the same as none: `exit` alone shows the state, but "   " is empty after
  // trimming and is refused.
  const Case refusals[] = {
      {{"exit", "--cancel", "us"}, 2, "zanthera: exit --cancel does not accept a region\n"},
      {{"exit", "   "}, 2, "zanthera: exit region is empty\n"},
      {{"exit", "us", "eu"}, 2, "zanthera: accepts at most 1 arg(s), received 2\n"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(core::FormatList(c.args));
    auto r = Run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(Commands, ExitNeedsARegisteredDevice) {
  WriteSession(cp_->BaseURL());
  // The session is valid and just the identity is missing. That gives status 3, as does a missing
  // login, while wrong arguments give 2.
  auto r = Run({"exit"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "zanthera: this Device is not registered\n");
  EXPECT_EQ(cp_->RequestCount(), 0u);
}

TEST(ExitText, HumanForm) {
  struct Case {
    exitCLIState s;
    std::string want;
  };
  // The first case names the current region because it differs from the desired one; in the second
  // they are equal and it is dropped. There the phase "proving" replaces the status "connecting",
  // and both messages follow on their own lines. In the third the phase is empty, so the status is
  // shown, and "ready" hides the message.
  const Case cases[] = {
      {{.Desired = "worker", .Actual = "jp", .Status = "ready", .TransitionPhase = "idle"},
       "Internet region: Worker (current: JP) — ready\n"},
      {{.Desired = "us",
        .Actual = "us",
        .Status = "connecting",
        .TransitionPhase = "proving",
        .TransitionMessage = "checking the new exit",
        .AllowedRegions = {"us", "jp"},
        .Message = "one moment"},
       "Internet region: US — proving\nAvailable: Worker, US, JP\none moment\nchecking the new exit\n"},
      {{.Desired = "worker", .Status = "ready", .Message = "all good"}, "Internet region: Worker — ready\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(exitText(c.s), c.want);
  }
  // A null message is accepted and gives the default state. Empty actual, message and transition
  // message are left out, while the other keys stay with empty or zero values.
  EXPECT_EQ(ToJSON(exitCLIStateFromProto(nullptr)).dump(),
            R"({"desired":"","status":"","generation":0,"transition_phase":"","allowed_regions":[]})");
}

// ---- devices ----

TEST_F(Commands, DevicesListRevokeAndRename) {
  WriteSession(cp_->BaseURL());
  RegisterDevice("dev_self");
  v1::ListDevicesResponse list;
  auto* a = list.add_devices();
  a->set_id("dev_other");
  a->set_overlay_ip("100.96.0.3");
  a->set_platform("linux");
  a->set_state(v1::DEVICE_STATE_ACTIVE);
  a->set_name("laptop");
  auto* b = list.add_devices();
  // This id equals the registered one, which earns the row its "(this device)" mark. The row stays
  // second, so the server's order is kept.
  b->set_id("dev_self");
  b->set_overlay_ip("100.96.0.2");
  b->set_platform("linux");
  b->set_state(static_cast<v1::DeviceState>(9));  // a state this build has no name for
  b->set_name("desk");
  cp_->On(std::string(stubs::kDeviceServiceListDevicesProcedure), Reply::Message(list));

  auto shown = Run({"devices"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  // The id is not padded, so later columns shift with its length. The address fills 16 characters
  // and the platform and state 9 each, which is why "ACTIVE" is followed by three spaces and "9"
  // by eight.
  EXPECT_EQ(shown.out,
            "dev_other  100.96.0.3      linux    ACTIVE   laptop\n"
            "dev_self  100.96.0.2      linux    9        desk  (this device)\n");
  // Device management uses the account's access token, unlike exit, which authenticates with the
  // node token.
  EXPECT_EQ(cp_->Requests(stubs::kDeviceServiceListDevicesProcedure).at(0).headers.Get("Authorization"),
            "Bearer access-1");
  auto json = Run({"devices", "--json"});
  EXPECT_EQ(nlohmann::ordered_json::parse(json.out)["schema"], "zanthera.cli.devices/v1");

  v1::RenameDeviceResponse renamed;
  renamed.mutable_device()->set_id("dev_other");
  renamed.mutable_device()->set_name("客厅电脑");
  // Two duplicate ids give "2 other device(s)" in the note. The rename itself still succeeds,
  // since names need not be unique.
  renamed.add_duplicate_device_ids("dev_x");
  renamed.add_duplicate_device_ids("dev_y");
  cp_->On(std::string(stubs::kDeviceServiceRenameDeviceProcedure), Reply::Message(renamed));
  auto rename = Run({"devices", "rename", "dev_other", "客厅电脑"});
  ASSERT_EQ(rename.status, 0) << rename.err;
  EXPECT_EQ(rename.out,
            "renamed dev_other to 客厅电脑\nnote: 2 other device(s) already use this name — `zanthera devices` tells "
            "them apart by address\n");

  auto missing = Run({"devices", "revoke"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, "zanthera: accepts 1 arg(s), received 0\n");

  cp_->On(std::string(stubs::kDeviceServiceRevokeDeviceProcedure), Reply::Message(v1::RevokeDeviceResponse()));
  auto revoke = Run({"devices", "revoke", "dev_other"});
  ASSERT_EQ(revoke.status, 0) << revoke.err;
  EXPECT_EQ(revoke.out,
            "revoked dev_other\nall account sessions were signed out for safety; run `zanthera login` before the next "
            "account action\n");
  // The server's reply is empty, yet the local session is deleted after a revocation, and the next
  // command therefore fails with status 3 as not logged in.
  EXPECT_FALSE(fs::exists(SessionPath()));
  auto after = Run({"devices"});
  EXPECT_EQ(after.status, 3);
  EXPECT_EQ(after.err, "zanthera: this device is not logged in (run `zanthera login` first)\n");
}

// Names and values a user gives are checked before they travel: nothing
// reaches the control plane, and the program's own message says why.
TEST_F(Commands, MalformedNamesAndValuesAreRefusedBeforeAnyCall) {
  // A session and an identity are in place, so a refusal can come from the value itself and not
  // from a missing login or registration.
  WriteSession(cp_->BaseURL());
  RegisterDevice("dev_self");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // 0xC3 opens a two-byte UTF-8 sequence, but the string ends there, so it is incomplete.
  const std::string bad_utf8 = "caf\xc3";
  // 250 letters plus the 12 bytes of "@example.com" make 262, just above the limit of 254.
  const std::string long_email = std::string(250, 'a') + "@example.com";
  // Some literals are split because a hex escape takes in all hex digits that follow: "\x07desk"
  // would swallow the "de". The bytes C2 9B are valid UTF-8 for U+009B, a control character that
  // terminals may read like ESC [, so a check of single ASCII bytes would miss it.
  const Case cases[] = {
      {{"devices", "rename", "dev_other", "desk\nzanthera: all sessions expired"},
       "zanthera: device name contains a control character\n"},
      {{"devices", "rename", "dev_other",
        "\x1b]0;owned\x07"
        "desk"},
       "zanthera: device name contains a control character\n"},
      {{"devices", "rename", "dev_other",
        "desk\xc2\x9b"
        "2J"},
       "zanthera: device name contains a control character\n"},
      {{"devices", "rename", "dev_other", bad_utf8}, "zanthera: device name is not valid UTF-8\n"},
      {{"devices", "rename", bad_utf8, "desk"}, "zanthera: device id is not valid UTF-8\n"},
      {{"exit", bad_utf8}, "zanthera: exit region is not valid UTF-8\n"},
      {{"exit", "us\x1b[2J"}, "zanthera: exit region contains a control character\n"},
      {{"login", "--email", bad_utf8 + "@example.com", "--send-code"}, "zanthera: e-mail address is not valid UTF-8\n"},
      {{"login", "--email", long_email, "--send-code"}, "zanthera: e-mail address is longer than 254 bytes\n"},
      {{"login", "--email", std::string(10240, 'a') + "@example.com", "--send-code"},
       "zanthera: e-mail address is longer than 254 bytes\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(core::FormatList(c.args));
    auto r = Run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.err.find("libprotobuf"), std::string::npos);
  }
  EXPECT_EQ(Calls(stubs::kDeviceServiceRenameDeviceProcedure), 0u);
  EXPECT_EQ(Calls(stubs::kAccountServiceRequestLoginCodeProcedure), 0u);
  // The total covers the node login too, so the value is checked before even a token is requested.
  EXPECT_EQ(cp_->RequestCount(), 0u);
}

// A name the control plane sends (any device of the account chose it) is
// shown with its control characters escaped, never as terminal commands.
TEST(DevicesText, ControlCharactersAreEscaped) {
  struct Case {
    std::string name;
    std::string shown;
  } cases[] = {
      {"laptop", "laptop"},
      {"客厅电脑", "客厅电脑"},
      {"desk\nzanthera: all sessions expired", "desk\\x0azanthera: all sessions expired"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
      {"csi\xc2\x9b"
       "2J",
       "csi\\u009b2J"},
      {"bad\xff", "bad\xef\xbf\xbd"},
      {"del\x7f", "del\\x7f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    v1::ListDevicesResponse list;
    auto* d = list.add_devices();
    d->set_id("dev_1");
    d->set_overlay_ip("100.96.0.3");
    d->set_platform("linux");
    d->set_state(v1::DEVICE_STATE_ACTIVE);
    d->set_name(c.name);
    // With an empty second argument no row is marked as this device, so the line ends right after
    // the escaped name.
    EXPECT_EQ(devicesText(list, ""), "dev_1  100.96.0.3      linux    ACTIVE   " + c.shown + "\n");
  }
}

TEST_F(Commands, ControlPlaneFailuresKeepTheirReason) {
  WriteSession(cp_->BaseURL());
  // The server's error carries its own reason, "device-limit", which must reach the JSON
  // unchanged. The resource-exhausted code maps to exit status 4, and data.code repeats that
  // number for callers that read just the output.
  cp_->On(std::string(stubs::kDeviceServiceListDevicesProcedure),
          Reply::Error(Code::kResourceExhausted, "too many devices", "device-limit"));
  auto r = Run({"--json", "devices"});
  EXPECT_EQ(r.status, 4);
  auto j = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(j["data"]["reason"], "device-limit");
  EXPECT_EQ(j["data"]["code"], 4);
}

}  // namespace
}  // namespace zanthera::cmd
