#pragma once

// The whole desktop program under a test: one run with its output kept, the
// shell log it writes, its preferences file, xdotool, and a copy of the
// program beside a sidecar script that answers recorded envelopes. For the
// tests that run inside testing/desktop-session (their own display, bus
// and XDG directories).

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "apps/desktop/testing/x11_windows.h"
#include "core/context.h"
#include "core/process.h"

namespace zanthera::desktop::testing {

using namespace std::chrono_literals;

inline std::string ReadFileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One run of the program, its stderr kept in a file.
class DesktopRun {
 public:
  explicit DesktopRun(std::vector<std::string> args, std::vector<std::string> env_changes = {},
                      std::string program = ZA_DESKTOP_PROGRAM) {
    static int counter = 0;
    err_path_ = std::filesystem::temp_directory_path() /
                ("za-desktop-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + ".err");
    int err_fd = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    core::SpawnSpec spec;
    spec.path = program;
    spec.argv = {spec.path};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      bool replaced = false;
      for (const std::string& change : env_changes) {
        std::string key = change.substr(0, change.find('=') + 1);
        if (entry.rfind(key, 0) == 0 ||
            (change.back() == '-' && entry.rfind(change.substr(0, change.size() - 1) + "=", 0) == 0))
          replaced = true;
      }
      if (!replaced) env.push_back(entry);
    }
    for (const std::string& change : env_changes) {
      if (change.back() != '-') env.push_back(change);
    }
    spec.env = env;
    spec.stderr_fd = err_fd;
    spec.stdout_fd = err_fd;
    auto pid = core::SpawnProcess(spec);
    ::close(err_fd);
    if (pid) pid_ = *pid;
  }
  ~DesktopRun() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      Wait(5s);
    }
    std::filesystem::remove(err_path_);
  }

  bool Started() const { return pid_ > 0; }

  // The exit status, or nullopt when the program still runs after `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(20ms);
    }
    return status_;
  }

  std::string Stderr() const { return ReadFileText(err_path_); }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path err_path_;
};

// Whether a window of that title is shown (with `shown` false: gone) within
// `limit`; the default is for a start, which on a loaded machine takes a
// WebKit program many seconds.
inline bool WaitShown(const std::string& title, bool shown, std::chrono::milliseconds limit = 60s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (ShownWindows(title).empty() != shown) return true;
    std::this_thread::sleep_for(50ms);
  }
  return ShownWindows(title).empty() != shown;
}

// The shell log of the programs this test starts (their XDG_DATA_HOME is
// the session's).
inline std::string ShellLogText() {
  const char* data = std::getenv("XDG_DATA_HOME");
  return ReadFileText(std::string(data ? data : "") + "/com.zanthera.desktop/logs/zanthera-shell.log");
}

// The messages of the log's lines with that stored event name.
inline std::vector<std::string> LogMessages(const std::string& event) {
  std::vector<std::string> out;
  std::istringstream in(ShellLogText());
  const std::string key = "\"event\":\"" + event + "\",\"message\":\"";
  for (std::string line; std::getline(in, line);) {
    auto at = line.find(key);
    if (at == std::string::npos) continue;
    std::string rest = line.substr(at + key.size());
    out.push_back(rest.substr(0, rest.rfind("\"}")));
  }
  return out;
}

inline std::string PreferencesFile() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  return std::string(config ? config : "") + "/com.zanthera.desktop/desktop-preferences.json";
}

inline void WritePreferences(const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(PreferencesFile()).parent_path());
  std::ofstream(PreferencesFile()) << text;
}

inline bool WaitLog(const std::string& event, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (!LogMessages(event).empty()) return true;
    std::this_thread::sleep_for(250ms);
  }
  return false;
}

inline std::string Xdotool(std::vector<std::string> args) {
  core::Command cmd;
  cmd.argv = {"xdotool"};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  auto out = core::RunCombinedOutput(core::Background(), cmd);
  if (!out) return "";
  std::string s = *out;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A copy of the program beside a sidecar script that answers from recorded
// envelopes (by the whole argument line) and records every line it ran.
class StubbedProgram {
 public:
  explicit StubbedProgram(const std::vector<std::pair<std::string, std::string>>& answers) {
    char tmpl[] = "/tmp/za-page.XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::filesystem::copy_file(ZA_DESKTOP_PROGRAM, dir_ / "zanthera-desktop");
    std::ofstream sidecar(dir_ / "zanthera");
    sidecar << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << (dir_ / "ran").string() << "'\ncase \"$*\" in\n";
    for (const auto& [line, envelope] : answers) {
      sidecar << "  '" << line << "') cat <<'EOF'\n" << envelope << "\nEOF\n    exit 0;;\n";
    }
    sidecar << "  *) echo '{\"schema\":\"zanthera.cli.error/v1\",\"data\":{\"code\":2,\"message\":\"not recorded\"}}'; "
               "exit 2;;\n"
               "esac\n";
    sidecar.close();
    std::filesystem::permissions(dir_ / "zanthera", std::filesystem::perms::owner_all);
  }
  ~StubbedProgram() { std::filesystem::remove_all(dir_); }
  std::string Program() const { return (dir_ / "zanthera-desktop").string(); }
  // The argument lines the sidecar ran, in order.
  std::vector<std::string> Ran() const {
    std::vector<std::string> out;
    std::istringstream in(ReadFileText((dir_ / "ran").string()));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::filesystem::path dir_;
};

inline std::string StatusEnvelope(const std::string& data) {
  return R"({"schema":"zanthera.cli.device-status/v1","contract_version":"0.4","execution_scope":"device","data":)" +
         data + "}";
}

// The number of activity entries in the shell log so far.
inline size_t Entries() { return LogMessages("renderer_activity").size(); }

// Waits for an activity entry "#<n> " + `what`, whatever its number and
// elapsed time, among those after the first `since`.
inline bool WaitEntry(const std::string& what, size_t since, std::chrono::seconds limit = 60s) {
  const std::regex entry("#[0-9]{4} " + what + "( [0-9]+ms)?");
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    const auto all = LogMessages("renderer_activity");
    for (size_t i = since; i < all.size(); ++i) {
      if (std::regex_match(all[i], entry)) return true;
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// Stops every web process a desktop program of this build starts (or one
// whose executable's path begins with `program`, a copy's directory), for
// the life of the object: their pages hang, heartbeats and all, as a page in
// an endless loop would. The stopped processes are killed at the end.
class PageFreezer {
 public:
  explicit PageFreezer(std::string program = std::filesystem::canonical(ZA_DESKTOP_PROGRAM).string())
      : program_(std::move(program)), thread_([this] { Run(); }) {}
  ~PageFreezer() {
    done_ = true;
    thread_.join();
    for (pid_t pid : stopped_) ::kill(pid, SIGKILL);
  }

 private:
  static pid_t ParentOf(pid_t pid) {
    std::istringstream in(ReadFileText("/proc/" + std::to_string(pid) + "/stat"));
    std::string text = in.str();
    auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    return parent;
  }
  // A file renamed over the program leaves its link as "<path> (deleted)",
  // which still begins with the path.
  static bool UnderDesktop(pid_t pid, const std::string& program) {
    for (int depth = 0; depth < 8 && pid > 1; ++depth) {
      std::error_code ec;
      const std::string exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
      if (!ec && exe.rfind(program, 0) == 0) return true;
      pid = ParentOf(pid);
    }
    return false;
  }
  void Run() {
    const std::string& program = program_;
    // Bounded by the test's own waits; the flag ends it.
    while (!done_) {
      for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        if (std::find(stopped_.begin(), stopped_.end(), pid) != stopped_.end()) continue;
        std::string comm = ReadFileText("/proc/" + name + "/comm");
        if (comm.rfind("WebKitWebProces", 0) != 0 || !UnderDesktop(ParentOf(pid), program)) continue;
        if (::kill(pid, SIGSTOP) == 0) stopped_.push_back(pid);
      }
      std::this_thread::sleep_for(100ms);
    }
  }
  std::string program_;
  std::atomic<bool> done_{false};
  std::vector<pid_t> stopped_;
  std::thread thread_;
};

}  // namespace zanthera::desktop::testing
