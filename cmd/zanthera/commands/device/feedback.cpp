/*
 * Reads one piece of text from a descriptor, checks it, sends it under the stored session and
 * prints the receipt. The report reference is checked before the text is read, and the text before
 * the session is loaded, so refused input never leads to a request. The descriptor comes from
 * FeedbackInput and serves both the terminal test and the read. Refused text becomes a user error
 * with a hint, a failed read a platform error, and a failed submission goes through remoteErr.
 */
#include "cmd/zanthera/commands/device/feedback.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <fmt/format.h>

#include "cmd/zanthera/commands/device/doctor_bundle.h"
#include "cmd/zanthera/commands/device/remote_err.h"
#include "cmd/zanthera/commands/shared/cli_runtime.h"
#include "cmd/zanthera/host/program_identity.h"
#include "cmd/zanthera/host/state_dir.h"
#include "common/feedback/normalize.h"
#include "common/feedback/read_input.h"
#include "core/json.h"
#include "core/os_error.h"
#include "device/control/bearer.h"
#include "device/control/transport.h"
#include "foundations/domain/error.h"
#include "foundations/domain/id.h"
#include "protocol/zantherav1connect/device.connect.h"
#include "zanthera/v1/device.pb.h"

namespace zanthera::cmd {

namespace {

using core::Fail;
using core::Result;

constexpr char kRetainHint[] = "send only the product feedback you want Zanthera to retain";

// Keeps the message of the refusal and adds the hint; used for text turned down by either
// ReadInput or Normalize.
domain::Error Refused(const core::Err& err) {
  return domain::New(domain::kCodeUser, err.Message()).WithHint(kRetainHint);
}

Result<void> RunFeedback(const cmdline::Invocation& inv) {
  const std::string report = inv.String("diagnostic-report");
  if (!report.empty()) {
    auto id = domain::ParseID(report);
    // Parsing is not enough: an id such as "fdbk_..." can be well formed, so the kind must be
    // "diag" as well. An empty value skips this check and is sent as no link.
    if (!id || id->kind != "diag") {
      return Fail(domain::New(domain::kCodeUser, "--diagnostic-report requires a diagnostic report reference"));
    }
  }
  const int fd = FeedbackInput();
  // The prompt goes to standard error so that standard output holds just the result, which keeps
  // JSON output parseable. With --stdin it is left out even at a terminal.
  if (!inv.Bool("stdin") && feedbackReaderIsTerminal(fd)) (void)inv.cmd.Err()(kFeedbackPrompt);
  auto raw = clientfeedback::ReadInput(fd);
  if (!raw) {
    // A failed read carries its errno; anything else is the text refused.
    if (core::ErrnoOf(raw.error()) != 0) return Fail(domain::New(domain::kCodePlatform, raw.error().Message()));
    return Fail(Refused(raw.error()));
  }
  auto text = clientfeedback::Normalize(*raw);
  if (!text) return Fail(Refused(text.error()));

  ZA_ASSIGN_OR_RETURN(const std::string dir, stateDirFor(inv));
  ZA_ASSIGN_OR_RETURN(auto session, sessionStore(dir).load(inv.ctx, false));
  connect::Request<v1::SubmitFeedbackRequest> req;
  req.message.set_client_version(programVersion());
  req.message.set_platform(kDiagnosticPlatform);
  req.message.set_content(*text);
  req.message.set_diagnostic_report_id(report);
  auto devices =
      zantherav1connect::NewDeviceServiceClient(clientcontrol::CommandLineTransport().Client(), session.ControlURL);
  auto r = devices.SubmitFeedback(inv.ctx, clientcontrol::Bearer(req, session.AccessToken));
  if (!r) {
    // Comes before the return because this call is what records a rejected account in the state
    // directory.
    noteAccountRejection(inv.ctx, dir, r.error());
    return Fail(remoteErr(r.error()));
  }
  const auto& receipt = r->message;
  core::ordered_json data = core::ordered_json::object();
  data["feedback_id"] = receipt.feedback_id();
  data["received_unix"] = receipt.received_unix();
  data["expires_unix"] = receipt.expires_unix();
  return commandRuntime(inv).EmitJSON(kFeedbackSchema, data, [&] {
    (void)inv.cmd.Out()(fmt::format("feedback sent — reference {}\n", receipt.feedback_id()));
    (void)inv.cmd.Out()(
        "Zanthera keeps only your newest 100 feedback messages; this one expires automatically after 90 days\n");
  });
}

}  // namespace

// Called when the command runs, not when it is built, so a replacement set in between takes
// effect.
core::Seam<int()> FeedbackInput{[] { return STDIN_FILENO; }};

bool feedbackReaderIsTerminal(int fd) {
  struct stat st {};
  // The order matters: st_mode is looked at only after fstat has filled it.
  return fd >= 0 && ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

std::unique_ptr<cmdline::Command> feedbackCmd() {
  auto c = std::make_unique<cmdline::Command>("feedback");
  c->SetShort("Send product feedback to Zanthera");
  c->SetLong(
      "Send only the text you enter. Zanthera does not attach logs, files, your current directory, environment "
      "variables, or command history.\nDo not include passwords, tokens, private keys, or personal information. "
      "Feedback is linked to your signed-in account, keeps only the newest 100 messages, and expires after 90 "
      "days.");
  // The text cannot be given as words on the command line; it has to come through the input
  // descriptor.
  c->SetArgs(cmdline::NoArgs());
  c->Flags().Bool("stdin", false, "read feedback from stdin without an interactive prompt");
  c->Flags().String("diagnostic-report", "", "link feedback to a diagnostic report you already sent");
  addStateFlag(*c);
  c->SetRun(RunFeedback);
  return c;
}

}  // namespace zanthera::cmd
