// `feedback` as a user runs it: the program itself, its input a pipe, a
// file, /dev/null or a real terminal (tmux), against a fake control plane
// on loopback.

#include "cmd/zanthera/commands/device/feedback.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/process.h"
#include "device/session/session.h"
#include "foundations/domain/id.h"
#include "protocol/zantherav1connect/account.connect.h"
#include "protocol/zantherav1connect/device.connect.h"
#include "testing/fakecontrol/server.h"
#include "testing/support/temp_dir.h"
#include "testing/support/tmux.h"
#include "testing/support/wait.h"
#include "zanthera/v1/device.pb.h"

namespace zanthera::cmd {
namespace {

using namespace std::chrono_literals;

// The refusals are spelled out here and not taken from the program's code, so a change of wording
// there fails these tests.
constexpr char kSizeRefusal[] = "feedback must be between 1 and 4096 bytes";
constexpr char kReportRefusal[] = "--diagnostic-report requires a diagnostic report reference";
// The procedure path is the key both for setting the fake's reply and for looking up the requests
// it received.
const std::string kSubmit(zantherav1connect::kDeviceServiceSubmitFeedbackProcedure);
const std::string kRefresh(zantherav1connect::kAccountServiceRefreshSessionProcedure);

struct FeedbackRun {
  // Stays -1 when the program could not be started, a value no exit code or signal produces.
  int status = -1;
  std::string out, err;
};

// kPipe reaches end of input after the text, while kOpenPipe keeps its write end open, so a
// program that reads to the end would hang on it.
enum class Input { kPipe, kFile, kDevNull, kOpenPipe };

// Gives each test its own fake control plane and home directory, with a device that is already
// logged in. Invoke runs the real binary against them, and Sent tells what reached the server.
class Feedback : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = home_ / ".zanthera";
    ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0);
    clientsession::Session s{.ControlURL = cp_->BaseURL(), .AccessToken = "acc-token", .RefreshToken = "ref-token"};
    // An hour ahead, so the access token is still valid and expiry gives no reason for a refresh.
    // The rejected-session test relies on this when it expects the submission to be the first
    // request.
    s.AccessExpiresUnix = core::UnixSeconds(core::WallNow()) + 3600;
    testsupport::WriteAll(state_ + "/session.json", clientsession::EncodeSession(s));
    ::chmod((state_ + "/session.json").c_str(), 0600);
    v1::SubmitFeedbackResponse receipt;
    receipt.set_feedback_id("fdbk_01J9Z3NDEKTSV4RRFFQ69G5FAV");
    receipt.set_received_unix(1760000000);
    receipt.set_expires_unix(1767776000);
    // The default reply for every test; a test that needs another one calls On again for the same
    // procedure.
    cp_->On(kSubmit, fakecontrol::Reply::Message(receipt));
  }

  // HOME points into the temporary directory, so a lookup through it does not land in the home of
  // whoever runs the tests.
  std::vector<std::string> Env() const { return {"PATH=/usr/bin:/bin", "HOME=" + home_.Path(), "LANG=C"}; }

  // The program with `args` (after "feedback") and the input given;
  // killed after 20 s.
  FeedbackRun Invoke(Input kind, const std::string& input, std::vector<std::string> args = {}) {
    // Lives as long as this call, so both output files must be read before it returns.
    testsupport::TempDir io;
    int in_fd = -1, hold = -1;
    switch (kind) {
      case Input::kFile:
        testsupport::WriteAll(io / "in", input);
        in_fd = ::open((io / "in").c_str(), O_RDONLY | O_CLOEXEC);
        break;
      case Input::kDevNull:
        in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        break;
      case Input::kPipe:
      case Input::kOpenPipe: {
        int fds[2];
        // O_CLOEXEC keeps the write end out of the program, so the test alone decides when the
        // input ends.
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        EXPECT_LT(input.size(), 60000u);  // what a pipe holds without a reader
        // The whole input is written before the program starts, so one larger than the pipe's
        // buffer would block here with nobody to drain it.
        EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
        in_fd = fds[0];
        if (kind == Input::kOpenPipe) {
          hold = fds[1];  // never closed while it runs: a read would wait forever
        } else {
          ::close(fds[1]);
        }
        break;
      }
    }
    int out_fd = ::open((io / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    int err_fd = ::open((io / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    // The extra arguments go after --state, so {"--json"} runs `feedback --state <dir> --json`.
    core::SpawnSpec spec{.path = ZANTHERA_BINARY, .argv = {ZANTHERA_BINARY, "feedback", "--state", state_}};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = Env();
    spec.stdin_fd = in_fd;
    spec.stdout_fd = out_fd;
    spec.stderr_fd = err_fd;
    auto pid = core::SpawnProcess(spec);
    ::close(in_fd);
    ::close(out_fd);
    ::close(err_fd);
    FeedbackRun r;
    if (!pid) return r;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // WNOHANG returns 0 while the program is still running. A plain blocking wait could hang the
    // test for good if the program read from the open pipe.
    while (::waitpid(*pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(*pid, SIGKILL);
        ::waitpid(*pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    // Closed only once the program has ended; closing it sooner would give a read its end of input
    // and hide that the program was reading.
    if (hold >= 0) ::close(hold);
    // A normal exit gives its own code, a signal gives 128 plus its number. A run killed at the
    // deadline therefore shows as 128 + 9 = 137, which matches no expected status.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = testsupport::ReadAll(io / "out");
    r.err = testsupport::ReadAll(io / "err");
    return r;
  }

  // Decodes the submissions recorded since the last ClearRequests, in the order the fake returns
  // them.
  std::vector<v1::SubmitFeedbackRequest> Sent() const {
    std::vector<v1::SubmitFeedbackRequest> sent;
    for (const auto& r : cp_->Requests(kSubmit)) sent.push_back(r.Decode<v1::SubmitFeedbackRequest>());
    return sent;
  }

  // Started with the fixture, before SetUp, because SetUp writes its address into the session
  // file.
  std::unique_ptr<fakecontrol::Server> cp_ = fakecontrol::Server::StartHTTP();
  testsupport::TempDir home_;
  std::string state_;
};

// Runs the program once per row and compares exit status, standard error, prompt and the submitted
// request. Rows with status 2 must leave the control plane untouched.
TEST_F(Feedback, ReadsChecksAndSends) {
  // Exactly the largest size accepted; the rows add blanks around it, or one more byte, to test
  // both sides of the limit.
  const std::string max(4096, 'a');
  // One valid ULID reused with the prefixes "diag_" and "fdbk_" and with none, so those rows
  // differ in kind alone and not in whether the ULID is well formed.
  const std::string ulid = domain::ParseID("fdbk_01J9Z3NDEKTSV4RRFFQ69G5FAV")->ulid.String();
  const std::string prompt = kFeedbackPrompt;
  struct Case {
    const char* name;
    Input input;
    std::string text;
    std::vector<std::string> args;
    int status;
    // nullopt means that no request may arrive, which is different from a request with empty
    // content.
    std::optional<std::string> sent;  // the content that reached the control plane
    // An empty string is found in any text, so successful rows make no demand on standard error
    // here beyond the prompt check.
    std::string err;                  // what standard error holds (a part of it)
    bool prompted = false;
  };
  const Case cases[] = {
      {"piped", Input::kPipe, "the tray icon flickers\n", {}, 0, "the tray icon flickers", ""},
      {"piped with --stdin", Input::kPipe, "with stdin", {"--stdin"}, 0, "with stdin", ""},
      {"4096 bytes after trimming", Input::kFile, "  \n" + max + "\n\n", {}, 0, max, ""},
      {"4097 bytes", Input::kFile, max + "a", {}, 2, std::nullopt, kSizeRefusal},
      {"the limit and more behind a blank is refused, not cut",
       Input::kFile,
       max + " tail",
       {},
       2,
       std::nullopt,
       kSizeRefusal},
      {"blanks and line feeds only", Input::kPipe, "  \n\n \n", {}, 2, std::nullopt, kSizeRefusal},
      {"a carriage return inside",
       Input::kPipe,
       "one\rtwo",
       {},
       2,
       std::nullopt,
       "feedback contains unsupported control characters"},
      {"tabs and line feeds inside stay, the edges are trimmed",
       Input::kPipe,
       "\n  col\tumn\nnext line \t\n",
       {},
       0,
       "col\tumn\nnext line",
       ""},
      {"a credential",
       Input::kPipe,
       "Authorization: Bearer abcdefghijklmnop",
       {},
       2,
       std::nullopt,
       "feedback appears to contain a credential or private key"},
      {"a linked report",
       Input::kPipe,
       "see the report",
       {"--diagnostic-report", "diag_" + ulid},
       0,
       "see the report",
       ""},
      // Refused before anything is read: the input stays open and unread.
      {"a feedback id as report",
       Input::kOpenPipe,
       "never read",
       {"--diagnostic-report", "fdbk_" + ulid},
       2,
       std::nullopt,
       kReportRefusal},
      {"a bare ULID as report",
       Input::kOpenPipe,
       "never read",
       {"--diagnostic-report", ulid},
       2,
       std::nullopt,
       kReportRefusal},
      {"a malformed ULID",
       Input::kOpenPipe,
       "never read",
       {"--diagnostic-report", "diag_01J9Z3"},
       2,
       std::nullopt,
       kReportRefusal},
      // A character device prompts, and yields nothing to send.
      {"/dev/null", Input::kDevNull, "", {}, 2, std::nullopt, kSizeRefusal, true},
      {"/dev/null with --stdin", Input::kDevNull, "", {"--stdin"}, 2, std::nullopt, kSizeRefusal, false},
      {"an argument", Input::kPipe, "text", {"extra"}, 2, std::nullopt, "unknown command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, Sent would also return the submissions of earlier rows and the count of one
    // would fail.
    cp_->ClearRequests();
    FeedbackRun r = Invoke(c.input, c.text, c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // Checks both directions: the prompt must appear where it is expected and must be absent
    // elsewhere.
    EXPECT_EQ(r.err.find(prompt) != std::string::npos, c.prompted) << r.err;
    EXPECT_EQ(r.out.find(prompt), std::string::npos) << r.out;
    auto sent = Sent();
    if (!c.sent) {
      EXPECT_TRUE(sent.empty());
      // The hint belongs to refused text. A bad report reference or an extra argument fails before
      // any text is read, so those rows are left out.
      if (c.status == 2 && c.err != kReportRefusal && std::string(c.err) != "unknown command") {
        EXPECT_NE(r.err.find("send only the product feedback you want Zanthera to retain"), std::string::npos) << r.err;
      }
      continue;
    }
    // An ASSERT because sent[0] is read next; a failure here ends the whole test, including the
    // rows that follow.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].content(), *c.sent);
    EXPECT_EQ(sent[0].platform(), "linux/amd64");
    EXPECT_FALSE(sent[0].client_version().empty());
    const auto it = std::find(c.args.begin(), c.args.end(), "--diagnostic-report");
    // The expected id is the argument after the flag, "diag_" plus the ULID in the linked row;
    // without the flag the field must be empty.
    EXPECT_EQ(sent[0].diagnostic_report_id(), it == c.args.end() ? "" : *(it + 1));
    EXPECT_EQ(cp_->Requests(kSubmit).at(0).headers.Get("Authorization"), "Bearer acc-token");
    EXPECT_EQ(r.out,
              "feedback sent — reference fdbk_01J9Z3NDEKTSV4RRFFQ69G5FAV\n"
              "Zanthera keeps only your newest 100 feedback messages; this one expires automatically after 90 days\n");
  }
}

// Compares the output byte for byte, so key order, indentation and the final line feed are all
// part of what is promised to scripts.
TEST_F(Feedback, PrintsTheReceiptAsJSON) {
  FeedbackRun r = Invoke(Input::kPipe, "json please", {"--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n  \"schema\": \"zanthera.cli.feedback/v1\",\n  \"contract_version\": \"0.4\",\n"
            "  \"execution_scope\": \"device\",\n  \"data\": {\n"
            "    \"feedback_id\": \"fdbk_01J9Z3NDEKTSV4RRFFQ69G5FAV\",\n    \"received_unix\": 1760000000,\n"
            "    \"expires_unix\": 1767776000\n  }\n}\n");
}

// The submission is refused, the refresh that follows is refused too, and the stored session must
// then carry the time of rejection.
TEST_F(Feedback, ARejectedSessionIsMarkedBeforeTheError) {
  // Takes the place of the receipt set up in SetUp.
  cp_->On(kSubmit, fakecontrol::Reply::Error(connect::Code::kPermissionDenied, "account suspended", "account-locked"));
  cp_->On(kRefresh, fakecontrol::Reply::Error(connect::Code::kUnauthenticated, "refresh token revoked"));
  FeedbackRun r = Invoke(Input::kPipe, "hello");
  EXPECT_EQ(r.status, 3) << r.err;
  // The user is told why the submission failed, although the refresh failed after it with a
  // message of its own.
  EXPECT_NE(r.err.find("account suspended"), std::string::npos) << r.err;
  auto order = cp_->Requests();
  // The count is asserted first because both entries are indexed below; it also shows that neither
  // call was repeated.
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0].path, kSubmit);
  EXPECT_EQ(order[1].path, kRefresh);
  // Read back from disk, since the mark was made by another process and a later command would find
  // it there.
  auto session = clientsession::DecodeSession(testsupport::ReadAll(state_ + "/session.json"));
  ASSERT_TRUE(session.has_value());
  EXPECT_GT(session->RejectedUnix, 0);

  // Without a session nothing is sent.
  ASSERT_EQ(::unlink((state_ + "/session.json").c_str()), 0);
  // Drops the two requests of the first run, so the count of zero below speaks for the second run
  // alone.
  cp_->ClearRequests();
  FeedbackRun none = Invoke(Input::kPipe, "hello");
  EXPECT_EQ(none.status, 3);
  EXPECT_NE(none.err.find("this device is not logged in"), std::string::npos) << none.err;
  EXPECT_EQ(cp_->RequestCount(), 0u);
}

TEST_F(Feedback, ATerminalGetsThePromptOnStandardError) {
  // A missing tmux fails the test and does not skip it, so this case cannot go unrun unnoticed.
  if (!testsupport::TmuxServer::Available()) GTEST_FAIL() << "tmux is not installed";
  testsupport::TmuxServer tmux(home_ / "tmux.sock");
  // Standard input stays the tmux terminal while both outputs go to files, so they can be compared
  // exactly. The status file is written after the program ends and so doubles as the sign that it
  // is done. The sleep keeps the pane alive afterwards.
  std::string script = "env -i PATH=/usr/bin:/bin HOME=" + home_.Path() + " " + ZANTHERA_BINARY + " feedback --state " +
                       state_ + " >" + (home_ / "out") + " 2>" + (home_ / "err") + "; echo exit=$? >" +
                       (home_ / "status") + "; sleep 60";
  ASSERT_TRUE(tmux.Start("f", script).has_value());
  // Typing waits until the prompt is in the file, which shows that the program is up; position 0
  // means nothing was printed ahead of it.
  ASSERT_TRUE(testsupport::WaitFor([&] { return testsupport::ReadAll(home_ / "err").find(kFeedbackPrompt) == 0; }))
      << testsupport::ReadAll(home_ / "err");
  ASSERT_TRUE(tmux.Keys("f", {"-l", "typed at a terminal"}).has_value());
  // Enter comes first because a terminal treats Ctrl-D as end of input only at the start of a
  // line; after unfinished text it would merely hand that text over.
  ASSERT_TRUE(tmux.Keys("f", {"Enter", "C-d"}).has_value());
  ASSERT_TRUE(testsupport::WaitFor([&] { return !testsupport::ReadAll(home_ / "status").empty(); }));
  EXPECT_EQ(testsupport::ReadAll(home_ / "status"), "exit=0\n") << testsupport::ReadAll(home_ / "err");
  // Equality, not a search: the prompt appears once and nothing else is written to standard error.
  EXPECT_EQ(testsupport::ReadAll(home_ / "err"), kFeedbackPrompt);
  EXPECT_TRUE(testsupport::ReadAll(home_ / "out").starts_with("feedback sent — reference fdbk_"));
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  // The line feed from Enter is gone because the text is trimmed before it is sent.
  EXPECT_EQ(sent[0].content(), "typed at a terminal");
}

// Calls the check directly on a pipe, a regular file, a character device, an invalid number and a
// closed descriptor.
TEST(FeedbackReaderIsTerminal, OnlyCharacterDevices) {
  testsupport::TempDir dir;
  testsupport::WriteAll(dir / "file", "x");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int file = ::open((dir / "file").c_str(), O_RDONLY);
  int null = ::open("/dev/null", O_RDONLY);
  EXPECT_FALSE(feedbackReaderIsTerminal(fds[0]));
  EXPECT_FALSE(feedbackReaderIsTerminal(file));
  EXPECT_TRUE(feedbackReaderIsTerminal(null));
  EXPECT_FALSE(feedbackReaderIsTerminal(-1));
  for (int fd : {fds[0], fds[1], file, null}) ::close(fd);
  // The variable still holds the old number, and nothing was opened since to reuse it, so fstat
  // fails and the answer turns from true to false.
  EXPECT_FALSE(feedbackReaderIsTerminal(null));  // closed
}

}  // namespace
}  // namespace zanthera::cmd
