/*
 * Runs programs in network namespaces by putting ip netns exec before their argv, either to
 * completion under a deadline or in the background with a piped stdin and a log file. A background
 * child leads its own process group, and its Process keeps the pid until the child is reaped, then
 * only the status. Stop programs before their Namespace is destroyed: deleting the name does not
 * end a network namespace that a process still occupies.
 */
#include "testing/netns/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "core/context.h"
#include "core/os_error.h"
#include "core/process.h"

namespace zanthera::netns {

bool HaveRoot() { return ::geteuid() == 0; }

[[nodiscard]] core::Result<void> PrivateMounts(const std::vector<std::string>& dirs) {
  // Set only once both calls succeed, so a failed first attempt is repeated in full by the next
  // call.
  static bool unshared = false;
  if (!unshared) {
    if (::unshare(CLONE_NEWNS) < 0) return core::Fail(core::ErrnoErr(errno, "unshare", "mount namespace"));
    // A new mount namespace can still share propagation with the old one; without this recursive
    // switch to private, the tmpfs mounts below could show up on the host.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
      return core::Fail(core::ErrnoErr(errno, "mount", "/"));
    unshared = true;
  }
  for (const std::string& d : dirs) {
    std::error_code ec;
    std::filesystem::create_directories(d, ec);
    if (::mount("tmpfs", d.c_str(), "tmpfs", 0, "mode=0755") < 0) return core::Fail(core::ErrnoErr(errno, "mount", d));
  }
  return core::Ok();
}

Process::~Process() { Stop(); }

core::Result<void> Process::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(stdin_fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Fail(core::ErrnoErr(errno, "write", "stdin"));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return core::Ok();
}

// Polls without blocking and reaps: the call that sees the exit stores the status and clears pid_,
// so a number the kernel may reuse is not signalled later. Death by signal is stored as a shell
// does it, SIGTERM (15) giving 143.
bool Process::Running() {
  if (pid_ <= 0) return false;
  int st;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    pid_ = -1;
    return false;
  }
  return true;
}

void Process::CloseInput() {
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
}

int Process::Wait(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (Running() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return pid_ > 0 ? -1 : status_;
}

// Closing the input first lets a program that reads to the end finish by itself. Signals go to the
// negative pid, the process group made in Start, so children of the program get them as well.
int Process::Stop(std::chrono::milliseconds grace) {
  CloseInput();
  if (pid_ <= 0) return status_;
  ::kill(-pid_, SIGTERM);
  const auto end = std::chrono::steady_clock::now() + grace;
  while (Running() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
    status_ = 128 + SIGKILL;
    pid_ = -1;
  }
  return status_;
}

std::string Process::Output() const {
  std::ifstream f(log_path_);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

namespace {

[[nodiscard]] core::Result<std::string> RunFor(const std::vector<std::string>& argv,
                                               std::chrono::milliseconds timeout) {
  auto [ctx, cancel] = core::WithTimeout(core::Background(), timeout);
  auto r = core::RunCombinedOutput(ctx, core::Command{.argv = argv});
  cancel();
  return r;
}

}  // namespace

core::Result<std::unique_ptr<Namespace>> Namespace::Create() {
  // The pid keeps test processes apart and the counter the namespaces within one: process 4711
  // makes za4711n0, then za4711n1.
  static std::atomic<int> counter{0};
  std::string name = fmt::format("za{}n{}", ::getpid(), counter++);
  if (auto r = RunFor({"ip", "netns", "add", name}, std::chrono::seconds(10)); !r)
    return core::Fail(core::Wrap(r.error(), "ip netns add " + name));
  // Owned from here on, so if bringing up lo fails the destructor deletes the namespace again.
  std::unique_ptr<Namespace> ns(new Namespace(name));
  if (auto r = ns->Run({"ip", "link", "set", "lo", "up"}); !r) return std::unexpected(r.error());
  return ns;
}

Namespace::~Namespace() { (void)RunFor({"ip", "netns", "del", name_}, std::chrono::seconds(10)); }

core::Result<std::string> Namespace::Run(const std::vector<std::string>& argv,
                                         std::chrono::milliseconds timeout) const {
  std::vector<std::string> full = {"ip", "netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  return RunFor(full, timeout);
}

core::Result<std::unique_ptr<Process>> Namespace::Start(const std::vector<std::string>& argv,
                                                        const std::string& log_path,
                                                        const std::vector<std::string>& env) const {
  std::vector<std::string> full = {"ip", "netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  const std::string exe = core::LookPath("ip");
  if (exe.empty()) return core::Fail("exec: \"ip\": executable file not found in $PATH");
  int pipefd[2];
  // Close-on-exec keeps the write end out of the programs started here; a stray copy would hold
  // the pipe open, and CloseInput would not deliver the end of input.
  if (::pipe2(pipefd, O_CLOEXEC) < 0) return core::Fail(core::ErrnoErr(errno, "pipe"));
  int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return core::Fail(core::ErrnoErr(errno, "open", log_path));
  // The argument and environment arrays are built before fork, because allocating in the child of
  // a threaded process can deadlock. They point into full and envs, which must not change once the
  // pointers are taken.
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  envs.insert(envs.end(), env.begin(), env.end());
  std::vector<char*> cargv, cenv;
  for (auto& s : full) cargv.push_back(s.data());
  cargv.push_back(nullptr);
  for (auto& s : envs) cenv.push_back(s.data());
  cenv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return core::Fail(core::ErrnoErr(errno, "fork"));
  // Child and parent both call setpgid, so the group exists whichever runs first. If execve fails
  // the child exits with 127, which the caller sees from Wait, not from Start.
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(pipefd[0], 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // The signal mask survives execve; an inherited block on SIGTERM would make Stop wait out its
    // grace and then kill.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(exe.c_str(), cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  ::close(pipefd[0]);
  ::close(out);
  auto p = std::unique_ptr<Process>(new Process());
  p->pid_ = pid;
  p->stdin_fd_ = pipefd[1];
  p->log_path_ = log_path;
  return p;
}

[[nodiscard]] core::Result<void> ConnectVeth(const Namespace& a, const std::string& a_cidr, const Namespace& b,
                                             const std::string& b_cidr) {
  // The peer is created directly in b, so veth1 never appears in a. The names are fixed, so a
  // namespace can be the first end once and the second end once.
  if (auto r = a.Run({"ip", "link", "add", "veth0", "type", "veth", "peer", "name", "veth1", "netns", b.Name()}); !r)
    return core::Fail(core::Wrap(r.error(), "create veth pair"));
  for (auto [ns, dev, cidr] : {std::tuple{&a, "veth0", a_cidr}, std::tuple{&b, "veth1", b_cidr}}) {
    if (auto r = ns->Run({"ip", "addr", "add", cidr, "dev", dev}); !r)
      return core::Fail(core::Wrap(r.error(), "address veth"));
    if (auto r = ns->Run({"ip", "link", "set", dev, "up"}); !r) return core::Fail(core::Wrap(r.error(), "veth up"));
  }
  return core::Ok();
}

bool RunOnThreadIn(const Namespace& ns, const std::function<void()>& fn) {
  bool entered = false;
  // Owner: this function; joined before it returns. Only this thread changes namespace.
  std::thread([&] {
    const int nsfd = ::open(("/run/netns/" + ns.Name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0) return;
    // setns changes the network namespace of the calling thread alone, and a socket keeps the
    // namespace it was opened in after the thread ends.
    entered = ::setns(nsfd, CLONE_NEWNET) == 0;
    ::close(nsfd);
    if (entered) fn();
  }).join();
  return entered;
}

}  // namespace zanthera::netns
