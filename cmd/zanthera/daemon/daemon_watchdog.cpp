#include "cmd/zanthera/daemon/daemon_watchdog.h"

#include <cxxabi.h>
#include <dirent.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/format.h"
#include "core/log.h"

namespace zanthera::cmd {

uint64_t reconcileProgressState::begin(core::MonoTime now, std::string label) {
  std::lock_guard lock(mu_);
  ++generation_;
  running_ = true;
  startedAt_ = now;
  label_ = std::move(label);
  return generation_;
}

void reconcileProgressState::complete(uint64_t generation) {
  std::lock_guard lock(mu_);
  if (generation != generation_) return;
  running_ = false;
  startedAt_ = core::MonoTime{};
  label_.clear();
}

bool reconcileProgressState::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

reconcileProgressState::stall reconcileProgressState::stalled(core::MonoTime now,
                                                              std::chrono::nanoseconds limit) const {
  std::lock_guard lock(mu_);
  if (!running_ || now < startedAt_ || now - startedAt_ < limit) return {};
  return stall{.generation = generation_,
               .started = startedAt_,
               .label = label_,
               .elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - startedAt_),
               .stalled = true};
}

}  // namespace zanthera::cmd

// ---- Stacks of every thread
//
// The dumping thread names one other thread at a time in `g_request` and
// sends it kDumpSignalOffset above SIGRTMIN with tgkill; that thread's
// handler sees its own tid in the request, records its return addresses
// with backtrace (loaded once beforehand, so the handler never allocates)
// and publishes the count. The dumping thread waits a bounded real time for
// the count: a thread that never answers is listed without frames. A
// request that went unanswered is never freed, since its thread may still
// write into it later.

namespace zanthera::cmd {
namespace {

constexpr int kDumpSignalOffset = 7;
constexpr int kMaxFrames = 64;
// Real time, not core's clock: the dump runs on the fatal path, also under a
// test's FakeClock, and must not depend on anyone advancing time.
constexpr std::chrono::milliseconds kThreadAnswerWait{250};

struct stackRequest {
  pid_t tid = 0;
  std::atomic<int> frames{-1};
  void* pcs[kMaxFrames] = {};
};

std::atomic<stackRequest*> g_request{nullptr};

void onDumpSignal(int) {
  int saved = errno;
  stackRequest* req = g_request.load(std::memory_order_acquire);
  if (req != nullptr && req->tid == static_cast<pid_t>(syscall(SYS_gettid))) {
    int n = backtrace(req->pcs, kMaxFrames);
    req->frames.store(n, std::memory_order_release);
  }
  errno = saved;
}

int dumpSignal() { return SIGRTMIN + kDumpSignalOffset; }

void installDumpHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    void* warm[2];
    backtrace(warm, 2);  // loads the unwinder outside any signal handler
    struct sigaction sa {};
    sa.sa_handler = onDumpSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(dumpSignal(), &sa, nullptr);
  });
}

std::vector<pid_t> processThreads() {
  std::vector<pid_t> out;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    long tid = std::strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0' && tid > 0) out.push_back(static_cast<pid_t>(tid));
  }
  closedir(dir);
  std::sort(out.begin(), out.end());
  return out;
}

std::string threadName(pid_t tid) {
  std::ifstream in(fmt::format("/proc/self/task/{}/comm", tid));
  std::string name;
  std::getline(in, name);
  return name;
}

// "binary(mangled+0x1f) [0x...]" with the symbol demangled where it can be.
std::string frameText(const char* symbol) {
  std::string text = symbol;
  auto open = text.find('(');
  auto plus = text.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return text;
  std::string mangled = text.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> plain(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                               std::free);
  if (status != 0 || !plain) return text;
  return text.substr(0, open + 1) + plain.get() + text.substr(plus);
}

void appendFrames(std::string& out, void* const* pcs, int n) {
  char** symbols = backtrace_symbols(pcs, n);
  for (int i = 0; i < n; ++i) {
    out += "  ";
    out += symbols != nullptr ? frameText(symbols[i]) : fmt::format("{}", pcs[i]);
    out += '\n';
  }
  std::free(symbols);
}

// Asks `tid` for its stack; the frames are appended to `out`, or false when
// it gave no answer in time.
bool askThread(pid_t tid, std::string& out) {
  auto* req = new stackRequest;
  req->tid = tid;
  g_request.store(req, std::memory_order_release);
  if (syscall(SYS_tgkill, getpid(), tid, dumpSignal()) != 0) {
    g_request.store(nullptr, std::memory_order_release);
    delete req;  // no signal went out, so nobody will write into it
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + kThreadAnswerWait;
  int n = -1;
  while ((n = req->frames.load(std::memory_order_acquire)) < 0 && std::chrono::steady_clock::now() < deadline) {
    struct timespec pause {
      0, 200'000
    };
    nanosleep(&pause, nullptr);
  }
  g_request.store(nullptr, std::memory_order_release);
  if (n < 0) return false;  // left allocated: its thread may still answer
  appendFrames(out, req->pcs, n);
  delete req;
  return true;
}

}  // namespace

std::string dumpAllThreadStacks(size_t limit) {
  static std::mutex serial;
  std::lock_guard lock(serial);
  installDumpHandler();
  pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  std::string out;
  for (pid_t tid : processThreads()) {
    if (out.size() >= limit) break;
    out += fmt::format("thread {} ({}){}:\n", tid, threadName(tid), tid == self ? " [dumping]" : "");
    if (tid == self) {
      void* pcs[kMaxFrames];
      appendFrames(out, pcs, backtrace(pcs, kMaxFrames));
    } else if (!askThread(tid, out)) {
      out += "  no answer\n";
    }
    out += '\n';
  }
  if (out.size() > limit) out.resize(limit);
  return out;
}

// ---- The watchdog task

void watchReconcileProgress(const core::Context& stop, reconcileProgressState& state, std::chrono::nanoseconds limit,
                            std::chrono::nanoseconds interval, const stalledReconcileHandler& handler) {
  core::Ticker ticker(interval);
  // While no pass runs there is nothing to find: a pass that begins after
  // an idle check cannot have run for `limit` before idle + limit, so the
  // task sleeps until then instead of waking at every tick (the first tick
  // after the sleep keeps the ticker's phase).
  std::optional<core::MonoTime> idle;
  if (!state.running()) idle = core::MonoNow();
  for (;;) {
    if (idle && core::Wait(stop, core::Later(*idle, limit)) == core::Woke::kDone) return;
    if (ticker.Wait(stop) == core::Woke::kDone) return;
    const core::MonoTime at = core::MonoNow();
    auto found = state.stalled(at, limit);
    if (!found.stalled) {
      idle.reset();
      if (!state.running()) idle = at;
      continue;
    }
    handler(found);
    return;
  }
}

void handleStalledReconcile(uint64_t generation, core::MonoTime started, const std::string& label,
                            std::chrono::nanoseconds elapsed, bool supervised) {
  (void)started;
  std::string dump = dumpAllThreadStacks(kStallStackDumpLimit);
  auto rounded = std::chrono::round<std::chrono::seconds>(elapsed);
  std::string took = core::FormatDuration(rounded);
  if (supervised) {
    core::LogLines(
        fmt::format("fatal: reconciliation pass {} ({}) made no progress for {}; exiting for supervisor restart\n{}",
                    generation, label, took, dump));
    _exit(kStalledReconcileExitStatus);
  }
  core::LogLines(
      fmt::format("error: reconciliation pass {} ({}) made no progress for {}; no boot supervisor owns this "
                  "process, so automatic restart is unavailable\n{}",
                  generation, label, took, dump));
}

progressWatchdog::progressWatchdog(reconcileProgressState& state, std::chrono::nanoseconds limit,
                                   std::chrono::nanoseconds interval, bool supervised)
    : progressWatchdog(state, limit, interval, [supervised](const reconcileProgressState::stall& s) {
        handleStalledReconcile(s.generation, s.started, s.label, s.elapsed, supervised);
      }) {}

progressWatchdog::progressWatchdog(reconcileProgressState& state, std::chrono::nanoseconds limit,
                                   std::chrono::nanoseconds interval, stalledReconcileHandler handler) {
  auto [ctx, cancel] = core::WithCancel(core::Background());
  ctx_ = ctx;
  cancel_ = std::move(cancel);
  // The task is owned by this object and joined by stop().
  task_ = std::thread(
      [](core::Context stop, reconcileProgressState* st, std::chrono::nanoseconds lim, std::chrono::nanoseconds every,
         stalledReconcileHandler fire) { watchReconcileProgress(stop, *st, lim, every, fire); },
      ctx_, &state, limit, interval, std::move(handler));
}

progressWatchdog::~progressWatchdog() { stop(); }

void progressWatchdog::stop() {
  if (cancel_) cancel_();
  if (task_.joinable()) task_.join();
}

}  // namespace zanthera::cmd
