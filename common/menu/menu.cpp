#include "common/menu/menu.h"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

#include <fmt/format.h>

#include "core/format.h"
#include "core/os_error.h"
#include "core/output.h"

namespace zanthera::clientmenu {

namespace {

constexpr std::string_view kHideCursor = "\033[?25l";
constexpr std::string_view kShowCursor = "\033[?25h";
constexpr std::string_view kClear = "\033[H\033[2J";
constexpr std::string_view kDim = "\033[2m";
constexpr std::string_view kReverse = "\033[7m";
constexpr std::string_view kReset = "\033[0m";

// Writes everything, ignoring failures: a menu whose terminal went away has
// nobody left to tell.
void Put(int fd, std::string_view s) { (void)core::WriteAll(fd, s); }

// One byte, or nothing at the end of input or on a failed read. Reads that
// are interrupted or would block are retried.
std::optional<char> ReadByte(int fd) {
  for (;;) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n == 1) return c;
    if (n == 0) return std::nullopt;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return std::nullopt;
      continue;
    }
    return std::nullopt;
  }
}

// What a signal that ends the process while the terminal is raw must put
// back; written before the handlers are installed, read only by them.
struct rawTerminal {
  int in = -1;
  int out = -1;
  termios saved{};
};
rawTerminal g_raw;
volatile sig_atomic_t g_raw_active = 0;

constexpr int kEndingSignals[] = {SIGTERM, SIGHUP, SIGINT};

// Puts the terminal's mode and the cursor back, then lets the signal do
// what it would have done: only async-signal-safe calls.
void RestoreAndRaise(int sig) {
  if (g_raw_active) {
    ::tcsetattr(g_raw.in, TCSANOW, &g_raw.saved);
    (void)!::write(g_raw.out, kShowCursor.data(), kShowCursor.size());
    g_raw_active = 0;
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Raw mode on `in` for one scope; the saved mode comes back when it ends,
// and also when a terminating signal (SIGTERM, SIGHUP, a SIGINT sent from
// outside) ends the process meanwhile, so the shell gets its terminal back.
class RawMode {
 public:
  RawMode(int in, int out) : fd_(in) {
    if (::tcgetattr(in, &saved_) != 0) return;
    termios raw = saved_;
    ::cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    g_raw = rawTerminal{.in = in, .out = out, .saved = saved_};
    struct sigaction sa {};
    sa.sa_handler = RestoreAndRaise;
    sigemptyset(&sa.sa_mask);
    for (int sig : kEndingSignals) sigaddset(&sa.sa_mask, sig);
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) ::sigaction(kEndingSignals[i], &sa, &previous_[i]);
    g_raw_active = 1;
    active_ = ::tcsetattr(in, TCSANOW, &raw) == 0;
    if (!active_) Unhook();
  }
  ~RawMode() {
    if (!active_) return;
    ::tcsetattr(fd_, TCSANOW, &saved_);
    Unhook();
  }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  bool Active() const { return active_; }

 private:
  void Unhook() {
    g_raw_active = 0;
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) ::sigaction(kEndingSignals[i], &previous_[i], nullptr);
  }

  int fd_;
  termios saved_{};
  struct sigaction previous_[std::size(kEndingSignals)]{};
  bool active_ = false;
};

std::string JumpHint(size_t rows) {
  size_t n = std::min(rows, kKeys.size());
  if (n >= 2 && n <= 9) return fmt::format("1-{} to jump · ", n);
  if (n > 9) return fmt::format("1-9 or a-{} to jump · ", kKeys[n - 1]);
  return "";
}

std::pair<int, bool> Numbered(int in, int out, std::string_view title, std::string_view subtitle,
                              const std::vector<Entry>& entries) {
  for (;;) {
    std::string screen(kClear);
    screen += title;
    screen += '\n';
    if (!subtitle.empty()) {
      screen += subtitle;
      screen += '\n';
    }
    screen += '\n';
    for (size_t i = 0; i < entries.size(); ++i) screen += fmt::format("  {}. {}\n", i + 1, entries[i].Label);
    Put(out, screen);
    auto answer = detail::PromptOn(in, out, "\nchoose a number (or q to quit)");
    if (!answer || answer->empty() || *answer == "q") return {-1, false};
    auto n = core::ParseDecimal<int>(*answer);
    if (n && *n >= 1 && static_cast<size_t>(*n) <= entries.size()) return {*n - 1, true};
  }
}

}  // namespace

bool Interactive() { return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1; }

std::pair<int, bool> Select(std::string_view title, std::string_view subtitle, const std::vector<Entry>& entries) {
  return detail::SelectOn(STDIN_FILENO, STDOUT_FILENO, title, subtitle, entries);
}

core::Result<std::string> Prompt(std::string_view label) {
  return detail::PromptOn(STDIN_FILENO, STDOUT_FILENO, label);
}

core::Result<std::string> Ask(std::string_view question) {
  return detail::AskOn(STDIN_FILENO, STDOUT_FILENO, question);
}

namespace detail {

Key ReadKey(int fd) {
  auto c = ReadByte(fd);
  if (!c || *c == '\x03' || *c == '\x04' || *c == 'q') return {Action::kQuit};
  if (*c == '\r' || *c == '\n') return {Action::kEnter};
  if (*c == 'k') return {Action::kUp};
  if (*c == 'j') return {Action::kDown};
  if (*c == '\x1b') {
    auto second = ReadByte(fd);
    if (!second) return {Action::kQuit};
    if (*second != '[' && *second != 'O') return {Action::kIgnore};
    auto third = ReadByte(fd);
    if (!third) return {Action::kQuit};
    if (*third == 'A') return {Action::kUp};
    if (*third == 'B') return {Action::kDown};
    return {Action::kIgnore};
  }
  auto pos = kKeys.find(*c);
  if (pos != std::string_view::npos) return {Action::kJump, static_cast<int>(pos)};
  return {Action::kIgnore};
}

std::string Screen(std::string_view title, std::string_view subtitle, const std::vector<Entry>& entries,
                   size_t selected) {
  std::string s(kClear);
  s += title;
  s += "\r\n";
  if (!subtitle.empty()) {
    s += kDim;
    s += subtitle;
    s += kReset;
    s += "\r\n";
  }
  s += "\r\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    char key = i < kKeys.size() ? kKeys[i] : ' ';
    std::string row = fmt::format("  {}. {}", key, entries[i].Label);
    if (entries[i].Submenu) row += " ›";
    if (i == selected) {
      s += kReverse;
      s += row;
      s += kReset;
    } else {
      s += row;
    }
    s += "\r\n";
  }
  s += "\r\n";
  s += kDim;
  s += "↑↓ or j/k to move · enter to run · ";
  s += JumpHint(entries.size());
  s += "q to quit";
  s += kReset;
  s += "\r\n";
  return s;
}

std::pair<int, bool> SelectOn(int in, int out, std::string_view title, std::string_view subtitle,
                              const std::vector<Entry>& entries) {
  if (entries.empty()) return {-1, false};
  std::pair<int, bool> result;
  {
    RawMode raw(in, out);
    if (!raw.Active()) return Numbered(in, out, title, subtitle, entries);
    Put(out, kHideCursor);
    size_t selected = 0;
    const size_t n = entries.size();
    for (;;) {
      Put(out, Screen(title, subtitle, entries, selected));
      Key key = ReadKey(in);
      if (key.action == Action::kUp) {
        selected = selected == 0 ? n - 1 : selected - 1;
      } else if (key.action == Action::kDown) {
        selected = selected + 1 == n ? 0 : selected + 1;
      } else if (key.action == Action::kEnter) {
        result = {static_cast<int>(selected), true};
        break;
      } else if (key.action == Action::kJump && static_cast<size_t>(key.row) < n) {
        result = {key.row, true};
        break;
      } else if (key.action == Action::kQuit) {
        result = {-1, false};
        break;
      }
    }
  }  // the terminal's mode is back before the cursor is shown
  Put(out, kShowCursor);
  return result;
}

core::Result<std::string> PromptOn(int in, int out, std::string_view label) {
  return AskOn(in, out, std::string(label) + ": ");
}

core::Result<std::string> AskOn(int in, int out, std::string_view question) {
  Put(out, std::string(question));
  std::string line;
  for (;;) {
    char c;
    ssize_t n = ::read(in, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Fail(core::ErrnoErr(errno, "read"));
    if (n == 0) return core::Fail("unexpected end of input");
    if (c == '\n') break;
    line += c;
  }
  return std::string(core::TrimSpace(line));
}

}  // namespace detail

}  // namespace zanthera::clientmenu
