#include "core/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "core/format.h"
#include "core/os_error.h"
#include "core/unique_fd.h"

extern char** environ;

namespace zanthera::core {

Seam<Result<std::string>(const Context&, const Command&)> RunCommand{RunCombinedOutput};
Seam<int(struct ::pollfd*, unsigned long, int)> detail::Poll{
    [](struct ::pollfd* fds, unsigned long n, int timeout_ms) { return ::poll(fds, n, timeout_ms); }};

// write(2) to a pipe whose reader may be gone, without the SIGPIPE that
// would end a program that does not ignore it: the signal is blocked for
// this thread and, when this write raised it, taken before unblocking.
ssize_t WriteNoSignal(int fd, const void* data, size_t size) {
  sigset_t pipe_set, old_mask, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n = ::write(fd, data, size);
  int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    struct timespec zero {};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = saved;
  return n;
}

namespace {

using Fd = UniqueFd;

bool IsExecutable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string ExitText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* name = sig == SIGKILL   ? "killed"
                       : sig == SIGTERM ? "terminated"
                       : sig == SIGINT  ? "interrupt"
                       : sig == SIGSEGV ? "segmentation fault"
                       : sig == SIGABRT ? "aborted"
                                        : nullptr;
    return name ? fmt::format("signal: {}", name) : fmt::format("signal: {}", sig);
  }
  return "exit status unknown";
}

}  // namespace

std::string LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return IsExecutable(name) ? name : std::string();
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = dir + "/" + name;
      if (IsExecutable(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return {};
}

namespace {

// The child's side of a spawn under other credentials: only calls that are
// safe between fork and exec. Identity changes use the raw system calls, so
// they apply to this (the only) thread without libc's cross-thread relay.
[[noreturn]] void ExecAs(const SpawnSpec& child, char* const* argv, char* const* envp, int report_fd) {
  auto fail = [report_fd](int err) {
    (void)!::write(report_fd, &err, sizeof err);
    ::_exit(127);
  };
  sigset_t none;
  sigemptyset(&none);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (child.group == SpawnSpec::Group::kNewSession ? ::setsid() < 0 : ::setpgid(0, 0) != 0) fail(errno);
  const int streams[3] = {child.stdin_fd, child.stdout_fd, child.stderr_fd};
  for (int target = 0; target < 3; ++target) {
    int fd = streams[target];
    if (fd < 0) {
      fd = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
      if (fd < 0) fail(errno);
    }
    if (fd != target && ::dup2(fd, target) < 0) fail(errno);
  }
  const Credentials& as = *child.credentials;
  if (::syscall(SYS_setgroups, as.groups.size(), as.groups.data()) != 0) fail(errno);
  if (::syscall(SYS_setresgid, as.gid, as.gid, as.gid) != 0) fail(errno);
  if (::syscall(SYS_setresuid, as.uid, as.uid, as.uid) != 0) fail(errno);
  // Entered as the new user, with that user's rights.
  if (!child.dir.empty() && ::chdir(child.dir.c_str()) != 0) fail(errno);
  // Nothing but the three streams reaches the program; the report pipe
  // closes with the exec.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) fail(errno);
  ::execve(child.path.c_str(), argv, envp);
  fail(errno);
  ::_exit(127);
}

Result<pid_t> SpawnWithCredentials(const SpawnSpec& child, char* const* argv, char* const* envp) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Fail(ErrnoErr(errno, "fork/exec", child.path));
  UniqueFd report_r(report[0]), report_w(report[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return Fail(ErrnoErr(errno, "fork/exec", child.path));
  if (pid == 0) ExecAs(child, argv, envp, report_w.fd);
  report_w.Close();
  int err = 0;
  ssize_t n;
  while ((n = ::read(report_r.fd, &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof err)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Fail(ErrnoErr(err, "fork/exec", child.path));
  }
  return pid;
}

}  // namespace

Result<pid_t> SpawnProcess(const SpawnSpec& child) {
  std::vector<char*> argv;
  for (const auto& a : child.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (child.env) {
    for (const auto& e : *child.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  if (child.credentials) return SpawnWithCredentials(child, argv.data(), child.env ? envp.data() : environ);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  auto stream = [&](int fd, int target, int flags) {
    if (fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, fd, target);
    } else {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", flags, 0);
    }
  };
  stream(child.stdin_fd, 0, O_RDONLY);
  stream(child.stdout_fd, 1, O_WRONLY);
  stream(child.stderr_fd, 2, O_WRONLY);
  if (!child.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, child.dir.c_str());
  // Nothing but the three streams reaches the child, whether or not its
  // creator remembered O_CLOEXEC (a lock descriptor must never travel).
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (child.group == SpawnSpec::Group::kNewSession) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (child.group == SpawnSpec::Group::kNewProcessGroup) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, child.path.c_str(), &actions, &attr, argv.data(), child.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(ErrnoErr(rc, "fork/exec", child.path));
  return pid;
}

namespace {

// tcsetpgrp from a group that is not in the foreground raises SIGTTOU;
// holding it blocked lets the caller take its terminal back.
void SetForeground(int fd, pid_t group) {
  sigset_t ttou, old;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  pthread_sigmask(SIG_BLOCK, &ttou, &old);
  (void)::tcsetpgrp(fd, group);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

Result<void> RunAttached(const Context& ctx, const SpawnSpec& child, int terminal_fd) {
  ZA_RETURN_IF_ERROR(CheckContext(ctx));
  SpawnSpec spec = child;
  spec.group = SpawnSpec::Group::kNewProcessGroup;
  pid_t own_group = ::getpgrp();
  bool hand_over = terminal_fd >= 0 && ::isatty(terminal_fd) == 1 && ::tcgetpgrp(terminal_fd) == own_group;
  ZA_ASSIGN_OR_RETURN(pid_t pid, SpawnProcess(spec));
  if (hand_over) SetForeground(terminal_fd, pid);

  // The kill may come from another thread at any time until the child is
  // reaped; `reaped` keeps it from reaching a recycled process id.
  struct Shared {
    std::mutex mu;
    bool reaped = false;
    bool killed = false;
  };
  auto shared = std::make_shared<Shared>();
  auto reg = ctx.OnDone([shared, pid] {
    std::lock_guard lock(shared->mu);
    if (shared->reaped) return;
    shared->killed = true;
    ::kill(-pid, SIGKILL);
  });
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  int status = 0;
  {
    std::lock_guard lock(shared->mu);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    shared->reaped = true;
  }
  if (hand_over) SetForeground(terminal_fd, own_group);

  ProcessFailure f{WIFEXITED(status) ? WEXITSTATUS(status) : -1, WIFSIGNALED(status) ? WTERMSIG(status) : 0, {}};
  bool killed = false;
  {
    std::lock_guard lock(shared->mu);
    killed = shared->killed;
  }
  if (killed) {
    auto why = ctx.Err().value_or(Canceled());
    return Fail(Err::WithPayload(why.Message(), std::move(f), {why}));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Ok();
  return Fail(Err::WithPayload(ExitText(status), std::move(f)));
}

namespace {

// A pseudo-terminal's two ends, both close-on-exec: the reading side and the
// side a child writes to. Raw mode keeps the bytes as the child wrote them
// (no carriage return added before a line feed).
Result<std::pair<Fd, Fd>> OpenRawTerminal() {
  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (master.fd < 0) return Fail(ErrnoErr(errno, "posix_openpt"));
  if (::grantpt(master.fd) != 0) return Fail(ErrnoErr(errno, "grantpt"));
  if (::unlockpt(master.fd) != 0) return Fail(ErrnoErr(errno, "unlockpt"));
  char name[128];
  if (int e = ::ptsname_r(master.fd, name, sizeof name); e != 0) return Fail(ErrnoErr(e, "ptsname"));
  Fd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (slave.fd < 0) return Fail(ErrnoErr(errno, "open", name));
  struct termios tio {};
  if (::tcgetattr(slave.fd, &tio) == 0) {
    ::cfmakeraw(&tio);
    ::tcsetattr(slave.fd, TCSANOW, &tio);
  }
  return std::pair<Fd, Fd>{std::move(master), std::move(slave)};
}

}  // namespace

Result<std::string> RunCombinedOutput(const Context& ctx, const Command& cmd) {
  if (cmd.argv.empty()) return Fail("exec: no command");
  ZA_RETURN_IF_ERROR(CheckContext(ctx));
  std::string program = LookPath(cmd.argv[0]);
  if (program.empty()) {
    return Fail(fmt::format("exec: {}: executable file not found in $PATH", Quote(cmd.argv[0])));
  }

  Fd out_r, out_w;
  if (cmd.terminal) {
    ZA_ASSIGN_OR_RETURN(auto ends, OpenRawTerminal());
    out_r = std::move(ends.first);
    out_w = std::move(ends.second);
  } else {
    int out_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Fail(ErrnoErr(errno, "pipe"));
    out_r = Fd(out_pipe[0]);
    out_w = Fd(out_pipe[1]);
  }
  int in_pipe[2] = {-1, -1};
  if (cmd.stdin_data && ::pipe2(in_pipe, O_CLOEXEC) != 0) return Fail(ErrnoErr(errno, "pipe"));
  Fd in_r(in_pipe[0]), in_w(in_pipe[1]);
  // A wake-up pipe for the Context's end, so the poll loop below reacts at once.
  int wake_pipe[2];
  if (::pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(ErrnoErr(errno, "pipe"));
  Fd wake_r(wake_pipe[0]), wake_w(wake_pipe[1]);

  SpawnSpec child{.path = program,
                  .argv = cmd.argv,
                  .env = cmd.env,
                  .dir = cmd.dir,
                  .stdin_fd = cmd.stdin_data ? in_r.fd : -1,
                  .stdout_fd = out_w.fd,
                  .stderr_fd = cmd.stdout_only ? -1 : out_w.fd,
                  .credentials = cmd.credentials};
  ZA_ASSIGN_OR_RETURN(pid_t pid, SpawnProcess(child));
  out_w.Close();
  in_r.Close();

  auto reg = ctx.OnDone([fd = wake_w.fd] { (void)!::write(fd, "x", 1); });

  std::string output;
  size_t in_off = 0;
  if (cmd.stdin_data) ::fcntl(in_w.fd, F_SETFL, O_NONBLOCK);
  if (cmd.stdin_data && cmd.stdin_data->empty()) in_w.Close();
  bool killed = false;
  int poll_errno = 0;
  bool exited = false;
  int status = 0;
  char buf[16384];
  bool out_open = true;
  for (;;) {
    if (!exited) {
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) exited = true;
    }
    if (exited && !out_open) break;
    pollfd fds[3];
    int n = 0;
    int out_idx = -1, in_idx = -1;
    if (out_open) {
      out_idx = n;
      fds[n++] = {out_r.fd, POLLIN, 0};
    }
    if (in_w.fd >= 0) {
      in_idx = n;
      fds[n++] = {in_w.fd, POLLOUT, 0};
    }
    fds[n++] = {wake_r.fd, POLLIN, 0};
    // After the child exits, only drain what is already buffered: a
    // grandchild that kept the pipe open must not hold us.
    int timeout_ms = exited ? 0 : 20;
    int pr = detail::Poll(fds, static_cast<unsigned long>(n), timeout_ms);
    if (pr < 0 && errno != EINTR) {
      // Without poll the output cannot be drained, so the child could block
      // for good: end the group and report why.
      poll_errno = errno;
      ::kill(-pid, SIGKILL);
      killed = true;
      break;
    }
    if (!killed && ctx.Done()) {
      ::kill(-pid, SIGKILL);
      killed = true;
    }
    bool read_any = false;
    if (out_idx >= 0 && (fds[out_idx].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t r = ::read(out_r.fd, buf, sizeof buf);
      if (r > 0) {
        size_t room = cmd.max_output > output.size() ? cmd.max_output - output.size() : 0;
        output.append(buf, std::min(room, static_cast<size_t>(r)));
        read_any = true;
      } else if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) {
        out_open = false;
      }
    }
    if (in_idx >= 0 && (fds[in_idx].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = WriteNoSignal(in_w.fd, cmd.stdin_data->data() + in_off, cmd.stdin_data->size() - in_off);
      if (w > 0) in_off += static_cast<size_t>(w);
      if (w < 0 && errno != EAGAIN && errno != EINTR) in_w.Close();
      if (in_off >= cmd.stdin_data->size()) in_w.Close();
    }
    if (exited && !read_any) break;
  }
  // Blocks only for a child that was killed just now or has exited.
  if (!exited) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // Make sure nothing of the group outlives a cancelled run (or any run,
  // when the caller asked for that).
  if (killed || cmd.end_group) ::kill(-pid, SIGKILL);

  if (poll_errno != 0) {
    Err why = ErrnoErr(poll_errno, "poll");
    ProcessFailure f{-1, WIFSIGNALED(status) ? WTERMSIG(status) : 0, std::move(output)};
    return Fail(Err::WithPayload(why.Message(), std::move(f), {why}));
  }
  if (killed) {
    auto why = ctx.Err().value_or(Canceled());
    ProcessFailure f{-1, WIFSIGNALED(status) ? WTERMSIG(status) : 0, std::move(output)};
    return Fail(Err::WithPayload(why.Message(), std::move(f), {why}));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return output;
  ProcessFailure f{WIFEXITED(status) ? WEXITSTATUS(status) : -1, WIFSIGNALED(status) ? WTERMSIG(status) : 0,
                   std::move(output)};
  return Fail(Err::WithPayload(ExitText(status), std::move(f)));
}

}  // namespace zanthera::core
