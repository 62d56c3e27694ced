#pragma once
// The full-screen terminal menu, its numbered fallback, and line prompts.
//
//   if (clientmenu::Interactive()) {
//     auto [row, ok] = clientmenu::Select("zanthera", "connected to ws_…",
//                                         {{"Status", false}, {"Routing", true}});
//     if (ok) Run(row);
//   }
//   auto name = clientmenu::Prompt("service name");
//
// Select draws on standard output and reads standard input's terminal in raw
// mode: arrow keys or j/k move (wrapping at both ends), enter runs the
// selected row, the row's key jumps to it at once, and q, Ctrl-C, Ctrl-D or
// the end of input quit. The terminal's mode and the cursor are restored on
// every way out. Where raw mode cannot be set (input is not a terminal), it
// asks for a row number instead. The menu reports no errors.
//
// Not thread-safe: one menu at a time owns the terminal.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/err.h"

namespace zanthera::clientmenu {

struct Entry {
  std::string Label;
  bool Submenu = false;  // shown with " ›"
};

// Row i has key i; rows after the 32nd have none.
inline constexpr std::string_view kKeys = "123456789abcdefghilmnoprstuvwxyz";

// True when standard input and standard output are both terminals.
bool Interactive();

// The chosen row and true, or -1 and false (no entries, quit, end of input).
std::pair<int, bool> Select(std::string_view title, std::string_view subtitle, const std::vector<Entry>& entries);

// Prints "<label>: " and returns the next line of standard input, trimmed of
// blanks. Input that ends before a newline fails with "unexpected end of
// input"; a failed read with its errno text. Reads byte by byte, so nothing
// after the newline is taken from later readers.
core::Result<std::string> Prompt(std::string_view label);

// Prompt with the question printed exactly as given (no ": " added), for
// questions that end in their own choices, such as "Go on? [y/N] ".
core::Result<std::string> Ask(std::string_view question);

namespace detail {

enum class Action { kUp, kDown, kEnter, kJump, kQuit, kIgnore };

struct Key {
  Action action = Action::kIgnore;
  int row = -1;  // for kJump: the row of the key
};

// The next key from `fd` (see Select).
Key ReadKey(int fd);

// One screen of the menu, "\r\n" line ends, with `selected` in reverse video.
std::string Screen(std::string_view title, std::string_view subtitle, const std::vector<Entry>& entries,
                   size_t selected);

// Select and Prompt on the given descriptors.
std::pair<int, bool> SelectOn(int in, int out, std::string_view title, std::string_view subtitle,
                              const std::vector<Entry>& entries);
core::Result<std::string> PromptOn(int in, int out, std::string_view label);
core::Result<std::string> AskOn(int in, int out, std::string_view question);

}  // namespace detail

}  // namespace zanthera::clientmenu
