/*
 * Turns domain names as people write them into the lower-case ASCII form used for matching, and
 * offers checks on that form. NormalizeDomain rejects surrounding space, converts through ToASCII
 * and then deals with empty labels itself; ToASCII answers ordinary host names without ICU and
 * hands the rest to one shared UTS 46 processor. Length is not part of normalization, so callers
 * that need the limits run CheckDomainLength on the result.
 */
#include "device/networkpolicy/domain_name.h"

#include <memory>
#include <optional>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/uidna.h>

#include "core/format.h"
#include "core/utf8.h"

namespace zanthera::networkpolicy {

namespace {

// Lookup settings: non-transitional, STD3 ASCII rules, joiner and bidi checks.
// ICU always applies the hyphen checks.
constexpr uint32_t kIDNAOptions =
    UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_USE_STD3_RULES | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ;

// No DNS length limits, and empty labels are reported below in our own words.
constexpr uint32_t kIgnoredErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

struct IDNACloser {
  void operator()(UIDNA* u) const { uidna_close(u); }
};

// The instance is immutable and safe to use from several threads at once.
const UIDNA* Processor() {
  // Opened once, on first use, and kept. If ICU cannot open it the pointer stays null, and ToASCII
  // reports that as an error for names that need ICU.
  static const std::unique_ptr<UIDNA, IDNACloser> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* u = uidna_openUTS46(kIDNAOptions, &status);
    return std::unique_ptr<UIDNA, IDNACloser>(U_SUCCESS(status) ? u : nullptr);
  }();
  return idna.get();
}

// The first of ICU's error bits, in words.
std::string DescribeIDNAErrors(uint32_t errors) {
  static constexpr std::pair<uint32_t, const char*> kTexts[] = {
      {UIDNA_ERROR_LEADING_HYPHEN, "label begins with a hyphen"},
      {UIDNA_ERROR_TRAILING_HYPHEN, "label ends with a hyphen"},
      {UIDNA_ERROR_HYPHEN_3_4, "label has hyphens in positions 3 and 4"},
      {UIDNA_ERROR_LEADING_COMBINING_MARK, "label begins with a combining mark"},
      {UIDNA_ERROR_DISALLOWED, "disallowed code point"},
      {UIDNA_ERROR_PUNYCODE, "invalid punycode"},
      {UIDNA_ERROR_LABEL_HAS_DOT, "label contains a dot"},
      {UIDNA_ERROR_INVALID_ACE_LABEL, "invalid ACE label"},
      {UIDNA_ERROR_BIDI, "bidirectional rule violated"},
      {UIDNA_ERROR_CONTEXTJ, "joiner rule violated"},
      {UIDNA_ERROR_CONTEXTO_PUNCTUATION, "context rule violated"},
      {UIDNA_ERROR_CONTEXTO_DIGITS, "context rule violated"},
  };
  // The table order decides which problem is named when several bits are set: a leading hyphen is
  // reported before a disallowed code point.
  for (const auto& [bit, text] : kTexts) {
    if (errors & bit) return std::string("idna: ") + text;
  }
  // Reached for a bit the table does not list. The caller passes a non-zero value.
  return fmt::format("idna: error {:#x}", errors);
}

bool IsLDH(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Most names are plain ASCII host names, for which UTS 46 processing is only
// lowercasing. This returns that result when `text` is such a name, so the
// common case skips ICU; any label that ICU would check further (hyphen
// rules, "xn--" labels) or any other character takes the full path.
std::optional<std::string> PlainASCIIName(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t label_start = 0;
  // Runs one step past the end so that the last label, which has no dot after it, is checked like
  // the others.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      std::string_view label = text.substr(label_start, i - label_start);
      // Empty labels pass on purpose; NormalizeDomain reports them after the conversion.
      if (!label.empty()) {
        if (label.front() == '-' || label.back() == '-') return std::nullopt;
        // "xn--abc" and "ab--c" both have hyphens in third and fourth place and go to ICU. The
        // size test comes first so that the indexes exist.
        if (label.size() >= 4 && label[2] == '-' && label[3] == '-') return std::nullopt;
      }
      label_start = i + 1;
      if (i == text.size()) break;
    }
    char c = text[i];
    if (!IsLDH(c)) return std::nullopt;
    out += c;
  }
  return core::ToLowerASCII(out);
}

[[nodiscard]] core::Result<std::string> ToASCII(std::string_view text) {
  using core::Fail;
  if (auto plain = PlainASCIIName(text)) return *plain;
  const UIDNA* idna = Processor();
  if (!idna) return Fail("idna: processor unavailable");
  // A first guess at the size that usually saves a second call; the loop below corrects it when it
  // is too small.
  std::string out(text.size() * 4 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Must be reset for each attempt, since ICU functions do nothing when they are handed a status
    // that already holds a failure.
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t n = uidna_nameToASCII_UTF8(idna, text.data(), static_cast<int32_t>(text.size()), out.data(),
                                       static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      // On overflow ICU returns the length it needs. One more byte leaves room for the terminator.
      out.assign(static_cast<size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return Fail(std::string("idna: ") + u_errorName(status));
    // Problems with the name itself are reported in info.errors while status still says success,
    // so both have to be checked.
    if (uint32_t errors = info.errors & ~kIgnoredErrors; errors != 0) return Fail(DescribeIDNAErrors(errors));
    out.resize(static_cast<size_t>(n));
    return out;
  }
  return Fail("idna: output does not fit");
}

// Expects a valid code point and does not check for surrogates. U+00FC, for example, falls in the
// two-byte range and becomes 0xC3 0xBC.
void AppendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Unicode White_Space at either end of the text.
bool HasSurroundingSpace(std::string_view text) {
  // The text must not be empty, or size() - 1 below would wrap around; NormalizeDomain tests that
  // first.
  auto [first, first_len] = core::DecodeRune(text, 0);
  if (first_len != 0 && u_isUWhiteSpace(static_cast<UChar32>(first))) return true;
  // The last rune starts at the last byte that is not a continuation byte.
  size_t i = text.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  auto [last, last_len] = core::DecodeRune(text, i);
  // The decoded rune has to end exactly at the end of the text. Otherwise stray continuation bytes
  // follow it, and it is not the last character.
  return last_len == text.size() - i && u_isUWhiteSpace(static_cast<UChar32>(last));
}

}  // namespace

// Stricter than PlainASCIIName: capitals, empty labels and a trailing dot are refused. Labels in
// "xn--" form are refused as well, so false does not mean that the name is invalid.
bool IsCanonicalASCIIName(std::string_view text) {
  if (text.empty()) return false;
  size_t label_start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      std::string_view label = text.substr(label_start, i - label_start);
      if (label.empty() || label.front() == '-' || label.back() == '-') return false;
      if (label.size() >= 4 && label[2] == '-' && label[3] == '-') return false;
      label_start = i + 1;
      continue;
    }
    char c = text[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// Maps one code point at a time and applies no domain rules. The result can differ in byte length
// from the input.
std::string LowercaseUnicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out += core::ToLowerASCII(text[i]);
      ++i;
      continue;
    }
    auto [rune, len] = core::DecodeRune(text, i);
    if (len == 0) {
      // An undecodable byte becomes U+FFFD, and decoding resumes at the next byte, so bad input
      // cannot stall the loop.
      AppendUTF8(out, 0xFFFD);
      ++i;
      continue;
    }
    AppendUTF8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(rune))));
    i += len;
  }
  return out;
}

[[nodiscard]] core::Result<std::string> NormalizeDomain(std::string_view text) {
  using core::Fail;
  if (text.empty() || HasSurroundingSpace(text)) {
    return Fail("domain is empty or has surrounding whitespace");
  }
  auto ascii = ToASCII(text);
  if (!ascii) {
    return std::unexpected(
        core::WrapAs(ascii.error(), "invalid IDNA domain " + core::Quote(text) + ": " + ascii.error().Message()));
  }
  std::string name = std::move(*ascii);
  // One trailing dot is the root and is dropped: "example.com." gives "example.com". With two dots
  // one remains, and the next check refuses the name, as it does for "." alone.
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty() || name.front() == '.' || name.back() == '.' || name.find("..") != std::string::npos) {
    return Fail("invalid IDNA domain " + core::Quote(text) + ": empty label");
  }
  return core::ToLowerASCII(name);
}

// Counts bytes, so it has to be given the ASCII form; a name in Unicode would be measured wrongly.
core::Result<void> CheckDomainLength(std::string_view ascii) {
  if (ascii.size() > kMaxDomainBytes) {
    return core::Fail(core::Err(fmt::format("domain is longer than {} bytes", kMaxDomainBytes)));
  }
  // The last label ends at size(), which moves start past the end and stops the loop. Empty labels
  // have length zero and pass.
  for (size_t start = 0; start <= ascii.size();) {
    size_t dot = ascii.find('.', start);
    if (dot == std::string_view::npos) dot = ascii.size();
    if (dot - start > kMaxLabelBytes) {
      return core::Fail(core::Err(fmt::format("domain has a label longer than {} bytes", kMaxLabelBytes)));
    }
    start = dot + 1;
  }
  return core::Ok();
}

}  // namespace zanthera::networkpolicy
