#pragma once
// The canonical form of domain names, shared by route rule validation and
// evaluation, the engine configuration and the user rule parser, so that
// every comparison sees one spelling.
//
//   NormalizeDomain("Bücher.Example.")   -> "xn--bcher-kva.example"
//   NormalizeDomain("a..b")              -> invalid IDNA domain "a..b": empty label
//
// Pure functions, thread-safe.

#include <string>
#include <string_view>

#include "core/err.h"

namespace zanthera::networkpolicy {

// The ASCII form of `text` by UTS 46 lookup processing (non-transitional,
// STD3 rules, hyphen, CONTEXTJ and bidi checks, no DNS length limits), with
// one trailing "." removed and letters lowercased. Failures (no
// "networkpolicy: " prefix, callers add their context):
//   "domain is empty or has surrounding whitespace"
//   "invalid IDNA domain %q: %w"            (the IDNA failure as the cause)
//   "invalid IDNA domain %q: empty label"   (leading dot, "..", two trailing dots)
[[nodiscard]] core::Result<std::string> NormalizeDomain(std::string_view text);

// The longest name and label DNS carries.
inline constexpr size_t kMaxDomainBytes = 253;
inline constexpr size_t kMaxLabelBytes = 63;

// Checks a canonical (ASCII) name against DNS's limits: "domain is longer
// than 253 bytes" or "domain has a label longer than 63 bytes". The name is
// not repeated in the message: it may be any length.
[[nodiscard]] core::Result<void> CheckDomainLength(std::string_view ascii);

// True when `text` is already its own canonical form and plain ASCII: lower
// case letters, digits, "-" and ".", non-empty labels, no hyphen at a label's
// ends or in positions 3 and 4. NormalizeDomain(text) == text for such names,
// so hot paths may compare them without normalising.
bool IsCanonicalASCIIName(std::string_view text);

// Unicode lowercase, one code point at a time (simple case mapping); bytes
// that are not UTF-8 become U+FFFD, so such a text never equals its lowercase.
std::string LowercaseUnicode(std::string_view text);

}  // namespace zanthera::networkpolicy
