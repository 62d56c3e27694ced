#pragma once
// The device's `feedback` command: one piece of product feedback, typed at
// a prompt or piped in, sent with SubmitFeedback of DeviceService under the
// account session, optionally linked to a diagnostic report sent before.
//
//   root.AddCommand(cmd::feedbackCmd());
//   // echo "the tray icon flickers" | zanthera feedback --diagnostic-report diag_01J...
//
// The text is read bounded (clientfeedback::ReadInput) and checked whole
// after trimming (clientfeedback::Normalize); nothing is sent that was cut.

#include <memory>

#include "core/seam.h"
#include "platform/cmdline/command.h"

namespace zanthera::cmd {

inline constexpr char kFeedbackSchema[] = "zanthera.cli.feedback/v1";
inline constexpr char kFeedbackPrompt[] = "Enter feedback, then press Ctrl-D (Ctrl-Z then Enter on Windows):\n";

// True exactly when `fd` is open and a character device (a terminal, or a
// device such as /dev/null); false for pipes, regular files, and when it
// cannot be inspected. Shared with the Worker's feedback command.
bool feedbackReaderIsTerminal(int fd);

// The descriptor the command reads its text from (standard input).
extern core::Seam<int()> FeedbackInput;

std::unique_ptr<cmdline::Command> feedbackCmd();

}  // namespace zanthera::cmd
