#pragma once
// Runs the program (or a copy under another name) as a child for the tests
// of its entry and commands: standard input from a string, standard output
// and standard error captured apart, the exit status (128 + signal when a
// signal ended it).

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "core/process.h"
#include "testing/support/temp_dir.h"

namespace zanthera::cmd::testutil {

struct ProgramRun {
  int status = -1;
  std::string out, err;
};

// `argv` without the program name; `env` unset: inherited; `as` unset: this
// process's identity.
inline ProgramRun RunProgram(const std::string& path, const std::vector<std::string>& argv,
                             const std::string& input = "",
                             const std::optional<std::vector<std::string>>& env = std::nullopt,
                             const std::optional<core::Credentials>& as = std::nullopt) {
  testsupport::TempDir dir;
  testsupport::WriteAll(dir / "in", input);
  int in_fd = ::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
  int out_fd = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err_fd = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  core::SpawnSpec spec;
  spec.path = path;
  spec.argv = {path};
  spec.argv.insert(spec.argv.end(), argv.begin(), argv.end());
  spec.env = env;
  spec.stdin_fd = in_fd;
  spec.stdout_fd = out_fd;
  spec.stderr_fd = err_fd;
  spec.credentials = as;
  auto pid = core::SpawnProcess(spec);
  ::close(in_fd);
  ::close(out_fd);
  ::close(err_fd);
  ProgramRun r;
  if (!pid) return r;
  int status = 0;
  ::waitpid(*pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = testsupport::ReadAll(dir / "out");
  r.err = testsupport::ReadAll(dir / "err");
  return r;
}

}  // namespace zanthera::cmd::testutil
