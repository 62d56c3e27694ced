/*
 * Cuts text into lines and fields in one forward pass each, returning views that are valid only
 * while the caller's text lives.
 */
#include "cmd/zanthera/host/host_text.h"

namespace zanthera::cmd {

namespace {
constexpr std::string_view kBlank = " \t\r\n\v\f";
}  // namespace

std::vector<std::string_view> TextLines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    out.push_back(text.substr(pos, nl - pos));
    // For "a\n" pos becomes 2, the size, so no empty line is added.
    pos = nl + 1;
  }
  return out;
}

std::vector<std::string_view> TextFields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < line.size()) {
    size_t b = line.find_first_not_of(kBlank, pos);
    // Only blanks are left, so no empty field is added.
    if (b == std::string_view::npos) break;
    size_t e = line.find_first_of(kBlank, b);
    if (e == std::string_view::npos) e = line.size();
    out.push_back(line.substr(b, e - b));
    pos = e;
  }
  return out;
}

}  // namespace zanthera::cmd
