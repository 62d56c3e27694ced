#include "cmd/zanthera/host/user_command.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core/os_error.h"
#include "core/process.h"
#include "core/unique_fd.h"

namespace zanthera::cmd {

namespace {

constexpr size_t kMaxUserCommandOutput = 1 << 20;

// The supplementary groups of `who`, as initgroups would set them; read
// before the fork, since the child may only make system calls.
std::vector<gid_t> GroupsOf(const userIdentity& who) {
  int n = 32;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  for (int attempt = 0; attempt < 4; ++attempt) {
    int want = n;
    if (::getgrouplist(who.name.c_str(), who.gid, groups.data(), &want) >= 0) {
      groups.resize(static_cast<size_t>(want));
      return groups;
    }
    n = std::max(want, n * 2);
    groups.resize(static_cast<size_t>(n));
  }
  return {who.gid};
}

// The child after fork: async-signal-safe calls only. A failure before the
// exec sends its errno through `report` and ends the child.
[[noreturn]] void BecomeAndExec(const userIdentity& who, const std::vector<gid_t>& groups, const char* path,
                                char* const* argv, char* const* envp, int out, int report) {
  auto fail = [report](int e) {
    (void)!::write(report, &e, sizeof e);
    ::_exit(127);
  };
  ::setpgid(0, 0);
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) fail(errno);
  // Nothing but the three streams reaches the program; the report pipe
  // closes at the exec.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) fail(errno);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
  if (::setgroups(groups.size(), groups.data()) != 0) fail(errno);
  if (::setgid(who.gid) != 0) fail(errno);
  if (::setuid(who.uid) != 0) fail(errno);
  if (who.uid != 0 && (::setuid(0) == 0 || ::setgid(0) == 0)) fail(EPERM);
  if (who.home.empty() || ::chdir(who.home.c_str()) != 0) {
    if (::chdir("/") != 0) fail(errno);
  }
  ::execve(path, argv, envp);
  fail(errno);
  ::_exit(127);
}

std::string EndText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    return WTERMSIG(status) == SIGKILL ? std::string("signal: killed") : fmt::format("signal: {}", WTERMSIG(status));
  }
  return "exit status unknown";
}

}  // namespace

core::Result<std::string> runAsUser(const core::Context& ctx, const userIdentity& who, const std::string& path,
                                    const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  if (argv.empty()) return core::Fail("exec: no command");
  ZA_RETURN_IF_ERROR(core::CheckContext(ctx));
  const std::vector<gid_t> groups = GroupsOf(who);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int out_pipe[2], report_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return core::Fail(core::ErrnoErr(errno, "pipe"));
  core::UniqueFd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(report_pipe, O_CLOEXEC) != 0) return core::Fail(core::ErrnoErr(errno, "pipe"));
  core::UniqueFd report_r(report_pipe[0]), report_w(report_pipe[1]);

  const pid_t pid = ::fork();
  if (pid < 0) return core::Fail(core::ErrnoErr(errno, "fork/exec", path));
  if (pid == 0) BecomeAndExec(who, groups, path.c_str(), args.data(), envp.data(), out_w.fd, report_w.fd);
  // Also here, so that a kill of the group cannot come before the child
  // has made it.
  ::setpgid(pid, pid);
  out_w.Close();
  report_w.Close();

  int child_errno = 0;
  ssize_t got;
  while ((got = ::read(report_r.fd, &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return core::Fail(core::ErrnoErr(child_errno, "fork/exec", path));
  }

  ::fcntl(out_r.fd, F_SETFL, O_NONBLOCK);
  std::string output;
  bool exited = false, killed = false, out_open = true;
  int status = 0;
  char buf[16384];
  for (;;) {
    if (!exited && ::waitpid(pid, &status, WNOHANG) == pid) exited = true;
    if (!killed && !exited && ctx.Done()) {
      ::kill(-pid, SIGKILL);
      killed = true;
    }
    if (exited && !out_open) break;
    pollfd p{out_r.fd, POLLIN, 0};
    // After the exit only what is buffered is read: something the program
    // left running with the pipe open must not hold the call.
    const int pr = out_open ? ::poll(&p, 1, exited ? 0 : 20) : 0;
    bool read_any = false;
    if (pr > 0) {
      const ssize_t n = ::read(out_r.fd, buf, sizeof buf);
      if (n > 0) {
        const size_t room = kMaxUserCommandOutput - std::min(output.size(), kMaxUserCommandOutput);
        output.append(buf, std::min(static_cast<size_t>(n), room));
        read_any = true;
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        out_open = false;
      }
    } else if (!out_open && !exited) {
      // The program closed its output but runs on: wait for it by time.
      struct timespec pause {
        0, 20'000'000
      };
      ::nanosleep(&pause, nullptr);
    }
    if (exited && !read_any) break;
  }
  if (killed) ::kill(-pid, SIGKILL);

  const core::ProcessFailure failure{WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                                     WIFSIGNALED(status) ? WTERMSIG(status) : 0, output};
  if (killed) {
    const core::Err why = ctx.Err().value_or(core::Canceled());
    return core::Fail(core::Err::WithPayload(why.Message(), failure, {why}));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return output;
  return core::Fail(core::Err::WithPayload(EndText(status), failure));
}

}  // namespace zanthera::cmd
