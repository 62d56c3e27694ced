/*
 * Walks text one code point at a time, either to refuse it on the way in or to rewrite it on the
 * way out. The checks build on each other, from encoding to control characters to length, and the
 * first failure is returned.
 */
#include "cmd/zanthera/commands/shared/user_text.h"

#include <fmt/format.h>

#include "core/utf8.h"
#include "foundations/domain/error.h"

namespace zanthera::cmd {

namespace {

bool IsControl(char32_t r) { return r < 0x20 || (r >= 0x7f && r <= 0x9f); }

}  // namespace

core::Result<void> checkUTF8(std::string_view what, std::string_view value) {
  if (!core::ValidUTF8(value)) return core::Fail(domain::Newf(domain::kCodeUser, "{} is not valid UTF-8", what));
  return core::Ok();
}

core::Result<void> checkUserText(std::string_view what, std::string_view value) {
  // Must come first: the loop below decodes runes and relies on well-formed input.
  ZA_RETURN_IF_ERROR(checkUTF8(what, value));
  for (size_t i = 0; i < value.size();) {
    auto [r, len] = core::DecodeRune(value, i);
    if (IsControl(r)) {
      return core::Fail(domain::Newf(domain::kCodeUser, "{} contains a control character", what));
    }
    i += len;
  }
  return core::Ok();
}

core::Result<void> checkEmail(std::string_view email) {
  ZA_RETURN_IF_ERROR(checkUserText("e-mail address", email));
  // Counts bytes, not characters, so a two-byte letter uses up two of the 254.
  if (email.size() > kMaxEmailBytes) {
    return core::Fail(domain::Newf(domain::kCodeUser, "e-mail address is longer than {} bytes", kMaxEmailBytes));
  }
  return core::Ok();
}

std::string terminalSafe(std::string_view text) {
  const std::string valid = core::ToValidUTF8(text);
  std::string out;
  out.reserve(valid.size());
  for (size_t i = 0; i < valid.size();) {
    auto [r, len] = core::DecodeRune(valid, i);
    if (r < 0x20 || r == 0x7f) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else if (r >= 0x80 && r <= 0x9f) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else {
      out.append(valid, i, len);
    }
    i += len;
  }
  return out;
}

}  // namespace zanthera::cmd
