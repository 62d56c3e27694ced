#pragma once
// TmuxServer: a real terminal for tests. A tmux server of the test's own
// (its socket in a directory the test owns, no configuration file) runs a
// shell command in a pane; the test types into it with send-keys and reads
// the screen back.
//
//   testsupport::TmuxServer tmux(dir / "tmux.sock");
//   ASSERT_TRUE(tmux.Start("m", "stty -a >before; zanthera; stty -a >after; sleep 60"));
//   ASSERT_TRUE(tmux.PaneShows("m", "q to quit"));
//   ASSERT_TRUE(tmux.Keys("m", {"Down", "Enter"}));
//
// Every tmux call ends within 10 s; every wait is bounded. The server is
// killed when the value ends. Not thread-safe.

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/err.h"
#include "core/process.h"

namespace zanthera::testsupport {

class TmuxServer {
 public:
  explicit TmuxServer(std::string socket) : socket_(std::move(socket)) {}
  ~TmuxServer() { (void)Run({"kill-server"}); }
  TmuxServer(const TmuxServer&) = delete;
  TmuxServer& operator=(const TmuxServer&) = delete;

  // Whether tmux is installed (scripts/packages.d/cli.txt).
  static bool Available() { return !core::LookPath("tmux").empty(); }

  // One tmux command on this server; its output.
  core::Result<std::string> Run(std::vector<std::string> args) const {
    std::vector<std::string> argv = {"tmux", "-S", socket_, "-f", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto [ctx, cancel] = core::WithTimeout(core::Background(), std::chrono::seconds(10));
    auto out = core::RunCombinedOutput(ctx, core::Command{.argv = argv});
    cancel();
    return out;
  }

  // A new session running `script` with sh in a pane of `cols` x `rows`.
  core::Result<void> Start(const std::string& session, const std::string& script, int cols = 120, int rows = 60) {
    auto r = Run({"new-session", "-d", "-s", session, "-x", std::to_string(cols), "-y", std::to_string(rows), "sh",
                  "-c", script});
    if (!r) return core::Fail(r.error());
    return core::Ok();
  }

  // The screen of the session's pane; with `escapes`, with its attributes.
  std::string Pane(const std::string& session, bool escapes = false) const {
    std::vector<std::string> args = {"capture-pane", "-p", "-t", session};
    if (escapes) args.insert(args.begin() + 2, "-e");
    return Run(args).value_or("");
  }

  // "1" while the pane's cursor is visible, "0" while it is hidden.
  std::string CursorFlag(const std::string& session) const {
    auto r = Run({"display-message", "-p", "-t", session, "#{cursor_flag}"});
    return r ? std::string(r->substr(0, r->find('\n'))) : "";
  }

  // Waits up to `limit` until the pane shows `text`.
  bool PaneShows(const std::string& session, const std::string& text,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    return Until([&] { return Pane(session).find(text) != std::string::npos; }, limit);
  }

  // Key names as send-keys takes them ("Enter", "Down", "C-c", "q").
  core::Result<void> Keys(const std::string& session, const std::vector<std::string>& keys) const {
    std::vector<std::string> args = {"send-keys", "-t", session};
    args.insert(args.end(), keys.begin(), keys.end());
    auto r = Run(args);
    if (!r) return core::Fail(r.error());
    return core::Ok();
  }

  // Text typed as it is, not read as key names.
  core::Result<void> Type(const std::string& session, const std::string& text) const {
    auto r = Run({"send-keys", "-t", session, "-l", text});
    if (!r) return core::Fail(r.error());
    return core::Ok();
  }

  // Polls `done` every 50 ms for at most `limit`; its last answer.
  static bool Until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
  }

 private:
  std::string socket_;
};

}  // namespace zanthera::testsupport
