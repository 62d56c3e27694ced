/*
 * Orders version texts along two separate paths. Compare splits each text into three int64 numbers
 * and an optional pre-release, leaves 0 for what doesn't parse, and so gives an order for any
 * input without asking Valid first. CompareStrict parses both texts with ParseStrict, keeps the
 * numbers as text, and gives no result if either is refused. Both cut pre-releases with
 * Identifiers and compare digits with CompareDigitRuns, but only the first path compares text
 * identifiers by CompareNatural.
 */
#include "foundations/versioncheck/versioncheck.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

#include <re2/re2.h>

#include "core/format.h"

namespace zanthera::versioncheck {

namespace {

const RE2& Pattern() {
  static const RE2 re(R"(^v?[0-9]+\.[0-9]+\.[0-9]+(?:-[0-9A-Za-z.-]+)?(?:\+[0-9A-Za-z.-]+)?$)");
  return re;
}

struct Split {
  int64_t major = 0, minor = 0, patch = 0;
  std::optional<std::string_view> pre;
};

std::optional<int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // Allow a sign, as a signed decimal parse does.
  std::string_view digits = s;
  bool neg = false;
  if (digits.front() == '+' || digits.front() == '-') {
    neg = digits.front() == '-';
    digits.remove_prefix(1);
  }
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // from_chars stops at the first non-digit and reports overflow in ec, so the pointer check
  // refuses "3.4" and the ec check refuses twenty nines.
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return neg ? -v : v;
}

Split SplitVersion(std::string_view v) {
  v = core::TrimSpace(v);
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  // The build part goes before the dash is looked for, so "1.2.3+a-b" has no pre-release.
  if (auto plus = v.find('+'); plus != std::string_view::npos) v = v.substr(0, plus);
  Split s;
  if (auto dash = v.find('-'); dash != std::string_view::npos) {
    s.pre = v.substr(dash + 1);
    v = v.substr(0, dash);
  }
  std::string_view parts[3];
  int n = 0;
  while (n < 2) {
    auto dot = v.find('.');
    if (dot == std::string_view::npos) break;
    parts[n++] = v.substr(0, dot);
    v.remove_prefix(dot + 1);
  }
  parts[n++] = v;
  int64_t* fields[3] = {&s.major, &s.minor, &s.patch};
  for (int i = 0; i < n; ++i) {
    auto parsed = ParseInt(parts[i]);
    // Later parts are skipped too, so "x.5.1" counts as 0.0.0, not 0.5.1.
    if (!parsed) break;
    *fields[i] = *parsed;
  }
  return s;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// string_view::compare promises only the sign of its result; callers return exactly -1, 0 or 1.
int Sign(int v) { return (v > 0) - (v < 0); }

// Takes digits only. With leading zeros gone, the longer run is the larger number, and runs of
// equal length order by value when compared as text: "007" becomes "7" and comes before "10".
// Nothing is converted, so nothing overflows.
int CompareDigitRuns(std::string_view x, std::string_view y) {
  auto strip = [](std::string_view s) {
    while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
    return s;
  };
  x = strip(x);
  y = strip(y);
  if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  return Sign(x.compare(y));
}

// Cuts both texts into runs of digits and of other characters and compares them pairwise. "rc10"
// and "rc9" tie on "rc", then 10 beats 9; "rc1" and "rcx" differ at once, as "rc" is a prefix of
// "rcx". next_run reads the first character, so neither text may be empty there.
int CompareNatural(std::string_view x, std::string_view y) {
  auto next_run = [](std::string_view& s) {
    bool digits = IsDigit(s.front());
    size_t i = 1;
    while (i < s.size() && IsDigit(s[i]) == digits) ++i;
    std::string_view run = s.substr(0, i);
    s.remove_prefix(i);
    return run;
  };
  while (!x.empty() && !y.empty()) {
    std::string_view rx = next_run(x), ry = next_run(y);
    int c = (IsDigit(rx.front()) && IsDigit(ry.front())) ? CompareDigitRuns(rx, ry) : Sign(rx.compare(ry));
    if (c) return c;
  }
  if (x.empty() && !y.empty()) return -1;
  if (!x.empty() && y.empty()) return 1;
  return 0;
}

int CompareIdentifier(std::string_view x, std::string_view y) {
  bool xn = AllDigits(x), yn = AllDigits(y);
  if (xn && yn) return CompareDigitRuns(x, y);
  if (xn) return -1;
  if (yn) return 1;
  return CompareNatural(x, y);
}

// Returns at least one entry: "" gives one empty identifier and "rc..1" gives "rc", "" and "1".
std::vector<std::string_view> Identifiers(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    auto dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

int ComparePrerelease(std::string_view a, std::string_view b) {
  auto xa = Identifiers(a), xb = Identifiers(b);
  size_t n = std::min(xa.size(), xb.size());
  for (size_t i = 0; i < n; ++i) {
    if (int c = CompareIdentifier(xa[i], xb[i])) return c;
  }
  if (xa.size() == xb.size()) return 0;
  return xa.size() < xb.size() ? -1 : 1;
}

// The views point into the parsed text, which must outlive them. An empty pre means no
// pre-release, since ParseStrict refuses an empty identifier such as the one in "1.0.0-".
struct Strict {
  std::string_view core[3];
  std::vector<std::string_view> pre;
};

bool IdentifierChars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsDigit(c) && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && c != '-') return false;
  }
  return true;
}

bool NumberWithoutLeadingZero(std::string_view s) { return AllDigits(s) && (s.size() == 1 || s.front() != '0'); }

std::optional<Strict> ParseStrict(std::string_view v) {
  Strict out;
  if (auto plus = v.find('+'); plus != std::string_view::npos) {
    for (std::string_view id : Identifiers(v.substr(plus + 1))) {
      if (!IdentifierChars(id)) return std::nullopt;
    }
    v = v.substr(0, plus);
  }
  if (auto dash = v.find('-'); dash != std::string_view::npos) {
    out.pre = Identifiers(v.substr(dash + 1));
    for (std::string_view id : out.pre) {
      // Only an all-digit identifier is barred from a leading zero: "01" fails, "0a" passes.
      if (!IdentifierChars(id) || (AllDigits(id) && !NumberWithoutLeadingZero(id))) return std::nullopt;
    }
    v = v.substr(0, dash);
  }
  auto parts = Identifiers(v);
  if (parts.size() != 3) return std::nullopt;
  for (size_t i = 0; i < 3; ++i) {
    if (!NumberWithoutLeadingZero(parts[i])) return std::nullopt;
    out.core[i] = parts[i];
  }
  return out;
}

int CompareStrictIdentifier(std::string_view x, std::string_view y) {
  bool xn = AllDigits(x), yn = AllDigits(y);
  if (xn && yn) return CompareDigitRuns(x, y);
  if (xn) return -1;
  if (yn) return 1;
  return Sign(x.compare(y));
}

}  // namespace

bool ValidStrict(std::string_view version) { return ParseStrict(version).has_value(); }

std::optional<int> CompareStrict(std::string_view a, std::string_view b) {
  auto x = ParseStrict(a), y = ParseStrict(b);
  if (!x || !y) return std::nullopt;
  for (size_t i = 0; i < 3; ++i) {
    if (int c = CompareDigitRuns(x->core[i], y->core[i])) return c;
  }
  // Past this line both have a pre-release or neither has; with neither, n is 0 and the sizes tie.
  if (x->pre.empty() != y->pre.empty()) return x->pre.empty() ? 1 : -1;
  size_t n = std::min(x->pre.size(), y->pre.size());
  for (size_t i = 0; i < n; ++i) {
    if (int c = CompareStrictIdentifier(x->pre[i], y->pre[i])) return c;
  }
  if (x->pre.size() == y->pre.size()) return 0;
  return x->pre.size() < y->pre.size() ? -1 : 1;
}

bool Valid(std::string_view version) {
  std::string_view t = core::TrimSpace(version);
  return RE2::FullMatch(re2::StringPiece(t.data(), t.size()), Pattern());
}

int Compare(std::string_view a, std::string_view b) {
  Split x = SplitVersion(a), y = SplitVersion(b);
  if (x.major != y.major) return x.major < y.major ? -1 : 1;
  if (x.minor != y.minor) return x.minor < y.minor ? -1 : 1;
  if (x.patch != y.patch) return x.patch < y.patch ? -1 : 1;
  if (x.pre == y.pre) return 0;
  if (!x.pre) return 1;
  if (!y.pre) return -1;
  return ComparePrerelease(*x.pre, *y.pre);
}

}  // namespace zanthera::versioncheck
