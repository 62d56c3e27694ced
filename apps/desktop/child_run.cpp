/*
 * Runs a child process to its end and returns its exit code or signal with what it wrote.
 * run_child opens the output files, hands their descriptors to the spawn, blocks in wait_child and
 * reads the files back after the child has been reaped. Calls share no state here, and each file
 * closes with the UniqueFd that holds it.
 */
#include "apps/desktop/child_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "core/env.h"
#include "core/os_error.h"
#include "core/process.h"

namespace zanthera::desktop {

namespace {

std::string TempDirectory() {
  auto dir = core::Getenv("TMPDIR");
  if (dir && !dir->empty()) return *dir;
  return "/tmp";
}

core::Result<core::UniqueFd> Dup(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(core::ErrnoErr(errno, "dup"));
  return core::UniqueFd(copy);
}

}  // namespace

core::Result<core::UniqueFd> anonymous_temp_file() {
  const std::string dir = TempDirectory();
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return core::UniqueFd(fd);
  // A file system without O_TMPFILE: the C library's own unlinked file.
  std::FILE* f = std::tmpfile();
  if (!f) return std::unexpected(core::ErrnoErr(errno, "create temporary file", dir));
  // fclose closes the stream's own descriptor, and an unlinked file lives just as long as
  // something holds it open, so the copy is made first.
  auto copy = Dup(::fileno(f));
  std::fclose(f);
  return copy;
}

core::Result<std::string> read_from_start(int fd) {
  std::string out;
  char buf[65536];
  off_t at = 0;
  for (;;) {
    // pread takes its own offset, so it doesn't matter where the writes left the file position.
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(core::ErrnoErr(errno, "read child output"));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

core::Result<ChildEnd> wait_child(pid_t pid, std::optional<SteadyTime> deadline) {
  int status = 0;
  if (!deadline) {
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return std::unexpected(core::ErrnoErr(errno, "wait"));
    }
    return ChildEnd{status, false};
  }
  for (;;) {
    // The child is checked before the clock, so one that has already ended is reported with its
    // own status even when the deadline has passed.
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return ChildEnd{status, false};
    if (got < 0 && errno != EINTR) return std::unexpected(core::ErrnoErr(errno, "wait"));
    const auto now = std::chrono::steady_clock::now();
    if (now < *deadline) {
      // With 10 ms left the sleep asks for 10 ms rather than the full 25, which keeps the kill
      // close to the deadline.
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kChildPollInterval, *deadline - now));
      continue;
    }
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    // SIGKILL doesn't reap, so this blocking wait collects the child and leaves no zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return ChildEnd{status, true};
  }
}

core::Result<ChildResult> run_child(const ChildRun& run) {
  ZA_ASSIGN_OR_RETURN(core::UniqueFd out, anonymous_temp_file());
  core::UniqueFd err;
  if (!run.merge_output) {
    ZA_ASSIGN_OR_RETURN(err, anonymous_temp_file());
  }
  core::SpawnSpec spec;
  spec.path = run.path;
  spec.argv = run.argv;
  spec.env = run.env;
  spec.stdin_fd = run.stdin_fd;
  spec.stdout_fd = out.fd;
  spec.stderr_fd = run.merge_output ? out.fd : err.fd;
  auto pid = core::SpawnProcess(spec);
  if (!pid) {
    if (run.spawn_failed) run.spawn_failed(pid.error());
    return std::unexpected(pid.error());
  }
  ZA_ASSIGN_OR_RETURN(ChildEnd end, wait_child(*pid, run.deadline));
  ChildResult r;
  r.expired = end.expired;
  if (WIFEXITED(end.status)) {
    r.code = WEXITSTATUS(end.status);
  } else if (WIFSIGNALED(end.status)) {
    r.signal = WTERMSIG(end.status);
  }
  // An expired run returns before the files are read, so out and err stay empty.
  if (r.expired) return r;
  ZA_ASSIGN_OR_RETURN(r.out, read_from_start(out.fd));
  if (!run.merge_output) {
    ZA_ASSIGN_OR_RETURN(r.err, read_from_start(err.fd));
  }
  return r;
}

void reap_in_background(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

std::vector<std::string> sidecar_environment() {
  std::vector<std::string> env;
  for (std::string& entry : core::Environ()) {
    // An inherited value is dropped so that the list holds one entry of that name. The "=" in the
    // prefix keeps longer names that merely begin alike.
    if (!entry.starts_with("ZANTHERA_MANAGED_BY=")) env.push_back(std::move(entry));
  }
  env.emplace_back("ZANTHERA_MANAGED_BY=desktop-app");
  return env;
}

}  // namespace zanthera::desktop
