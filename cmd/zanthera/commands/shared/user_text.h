#pragma once
// Checks of the text a user hands to a command before it travels (protobuf
// strings must be UTF-8; names are shown on other devices' terminals), and
// the safe form of text from the control plane or an agent for a terminal.
//
//   ZA_RETURN_IF_ERROR(checkUserText("device name", inv.args[1]));
//   out += terminalSafe(device.name());
//
// Pure functions, thread-safe.

#include <string>
#include <string_view>

#include "core/err.h"

namespace zanthera::cmd {

// Code 2 "<what> is not valid UTF-8" when `value` is not well-formed UTF-8,
// else code 2 "<what> contains a control character" when it holds one (C0,
// DEL or C1). Neither message repeats the value.
[[nodiscard]] core::Result<void> checkUserText(std::string_view what, std::string_view value);

// Code 2 "<what> is not valid UTF-8" only: for text whose tabs and line
// feeds are the user's to give (a command line, a note).
[[nodiscard]] core::Result<void> checkUTF8(std::string_view what, std::string_view value);

// The longest e-mail address a mail path carries.
inline constexpr size_t kMaxEmailBytes = 254;

// checkUserText("e-mail address"), then code 2 "e-mail address is longer
// than 254 bytes".
[[nodiscard]] core::Result<void> checkEmail(std::string_view email);

// `text` for a terminal: malformed bytes as U+FFFD and every control
// character (C0, DEL, C1) written as \xNN or \u00NN, so that a name cannot
// move the cursor, recolour or rewrite the screen.
std::string terminalSafe(std::string_view text);

}  // namespace zanthera::cmd
