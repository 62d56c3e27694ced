#pragma once
// Splitting the text that host tools print (init scripts, nft listings,
// gsettings output) into lines and blank-separated fields.
//
//   for (std::string_view line : cmd::TextLines(listing)) ... cmd::TextFields(line) ...
//
// The views point into the text given. Pure functions.

#include <string_view>
#include <vector>

namespace zanthera::cmd {

// The lines of `text` without their newlines; a final newline adds no
// empty line.
std::vector<std::string_view> TextLines(std::string_view text);

// The runs of non-blank characters of `line` (blank: space, tab, CR, LF,
// VT, FF).
std::vector<std::string_view> TextFields(std::string_view line);

}  // namespace zanthera::cmd
