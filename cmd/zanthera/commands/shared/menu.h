#pragma once
// The interactive menu: what a bare `zanthera` in a terminal (or `menu`)
// shows instead of the help text. Every entry is a submenu or one command
// line of the ordinary command tree, run on a fresh root exactly as if it
// had been typed; then the menu waits for Enter and shows the list again.
// The lists follow the live state (side, session, daemon, routing profile)
// and are rebuilt every time they are shown. Drawing, keys and prompts are
// package clientmenu's.
//
//   auto menu = cmd::menuCmd(cmd::newRoot);   // the program layer hands in its root
//   ZA_RETURN_IF_ERROR(cmd::runMenu(cmd::newRoot));
//
// Unreadable state never fails the menu: it falls back to the
// not-logged-in list, the reduced header and the default marks. Owns the
// terminal while it runs; not thread-safe.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/err.h"
#include "platform/cmdline/command.h"

namespace zanthera::cmd {

// Builds the program's root command, afresh for every entry run.
using rootFactory = std::function<std::unique_ptr<cmdline::Command>()>;

// One row of a list.
struct item {
  std::string label;
  std::vector<std::string> args;           // the command line, without the program name
  std::function<std::vector<item>()> sub;  // set: the row opens this submenu
  std::string prompt;                      // asked first; the answer becomes the last argument
  bool needsRoot = false;
  bool back = false;
  bool quit = false;
};

// The lists, built from the state directory of this process (--state is
// not seen here: ZANTHERA_STATE_DIR, else the invoking user's home).
std::vector<item> rootMenu();  // the Worker's or the device's main list
std::vector<item> deviceMenu();
std::vector<item> workerMenu();
std::vector<item> networkMenu();
std::vector<item> shellProxyMenu();
std::vector<item> routingMenu();

// The e-mail of the session stored in `state_dir`; "" on any failure.
std::string sessionEmail(const std::string& state_dir);

// Title and subtitle of the main list.
std::pair<std::string, std::string> menuHeader();

// The chosen row, or none (quit, end of input).
[[nodiscard]] core::Result<std::optional<item>> selectItem(std::string_view title, std::string_view subtitle,
                                                           const std::vector<item>& items);

// Runs one entry: its prompt, the root note instead of a root entry for an
// ordinary user, else the command line on a fresh root bound to its own
// interrupt (the first Ctrl-C cancels the command, not the menu), its
// failure on standard error, then the wait for Enter.
void runItem(std::string_view label, const std::vector<std::string>& args,
             const std::function<std::vector<item>()>& sub, std::string_view prompt, bool needs_root,
             const rootFactory& new_root);

// The submenu loop of `entry` until Back or quit.
[[nodiscard]] core::Result<void> runSubmenu(const item& entry, const rootFactory& new_root);

// The main loop until Quit.
[[nodiscard]] core::Result<void> runMenu(const rootFactory& new_root);

// `menu`: runMenu on a terminal; otherwise code 2 "the menu needs a
// terminal".
std::unique_ptr<cmdline::Command> menuCmd(rootFactory new_root);

}  // namespace zanthera::cmd
