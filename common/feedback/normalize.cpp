#include "common/feedback/normalize.h"

#include <array>
#include <memory>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/utf8.h"

namespace zanthera::clientfeedback {

namespace {

// Unicode's white space (the White_Space property), which users paste around
// text as often as blanks and newlines.
bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The rune that ends at s[end-1] (s is valid UTF-8) and its length.
std::pair<char32_t, size_t> LastRune(std::string_view s, size_t end) {
  size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  auto [r, len] = core::DecodeRune(s, start);
  return {r, end - start};
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    auto [r, len] = core::DecodeRune(s, begin);
    if (!IsSpace(r)) break;
    begin += len;
  }
  size_t end = s.size();
  while (end > begin) {
    auto [r, len] = LastRune(s, end);
    if (!IsSpace(r)) break;
    end -= len;
  }
  return s.substr(begin, end - begin);
}

bool HasControl(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [r, len] = core::DecodeRune(s, i);
    if (r != '\n' && r != '\t' && (r <= 0x1F || (r >= 0x7F && r <= 0x9F))) return true;
    i += len;
  }
  return false;
}

const std::array<std::unique_ptr<RE2>, 3>& CredentialPatterns() {
  static const std::array<std::unique_ptr<RE2>, 3> patterns = {
      // The header of a PEM private-key block of any kind.
      std::make_unique<RE2>(R"((?i)-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----)"),
      // A pasted HTTP bearer authorisation header with its token.
      std::make_unique<RE2>(R"((?i)authorization\s*:\s*bearer\s+\S+)"),
      // A compact JSON Web Token; "eyJ" is the encoding of `{"`.
      std::make_unique<RE2>(R"(\beyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\b)"),
  };
  return patterns;
}

}  // namespace

core::Result<std::string> Normalize(std::string_view text) {
  if (!core::ValidUTF8(text)) return core::Fail("feedback must be valid UTF-8 text");
  std::string_view trimmed = TrimUnicodeSpace(text);
  if (trimmed.empty() || trimmed.size() > kMaxFeedbackBytes) {
    return core::Fail(fmt::format("feedback must be between 1 and {} bytes", kMaxFeedbackBytes));
  }
  if (HasControl(trimmed)) return core::Fail("feedback contains unsupported control characters");
  for (const auto& re : CredentialPatterns()) {
    if (RE2::PartialMatch(trimmed, *re)) return core::Fail("feedback appears to contain a credential or private key");
  }
  return std::string(trimmed);
}

}  // namespace zanthera::clientfeedback
