#pragma once
// The account commands: `login`, `logout`, `delete-account` and the hidden
// `remembered-account`. They change the account session in session.json
// (through the session store, under session.lock) and never touch the
// tunnel or the device identity.
//
//   root.AddCommand(cmd::loginCmd());
//
// Prompts read standard input through one buffered line reader per run;
// passwords are never echoed, printed or stored.

#include <memory>
#include <string>

#include "core/context.h"
#include "core/err.h"
#include "platform/cmdline/command.h"

namespace zanthera::cmd {

// The longest password accepted on standard input.
inline constexpr size_t kPasswordLimit = 4096;

std::unique_ptr<cmdline::Command> loginCmd();
std::unique_ptr<cmdline::Command> logoutCmd();
std::unique_ptr<cmdline::Command> deleteAccountCmd();
std::unique_ptr<cmdline::Command> rememberedAccountCmd();

// Lines of a descriptor, read through one buffer. Lines longer than 64 KiB
// are refused rather than cut.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line without its line feed; "EOF" at the end of input, also
  // when the last line has no line feed.
  [[nodiscard]] core::Result<std::string> Next();

 private:
  int fd_;
  std::string buf_;
  bool eof_ = false;
};

// A password piped on `fd`: read to its end, at most kPasswordLimit bytes
// (more: code 2), every trailing CR and LF removed.
[[nodiscard]] core::Result<std::string> readPipedPassword(int fd);

}  // namespace zanthera::cmd
