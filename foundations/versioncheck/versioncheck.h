#pragma once
// Version strings and their order.
//
// Versions look like semantic versions ("v0.2.176+50697214", "1.2.3-rc.10").
// The order differs from strict semantic versioning where callers rely on it:
// text identifiers of a pre-release compare in natural order (rc10 after
// rc9), numbers of any length compare by value, and comparing never fails.
//
//   if (!versioncheck::Valid(min) || versioncheck::Compare(kVersion, min) < 0) refuse();
//
// Thread-safe.

#include <optional>
#include <string_view>

namespace zanthera::versioncheck {

// True when the trimmed text matches
// ^v?[0-9]+\.[0-9]+\.[0-9]+(?:-[0-9A-Za-z.-]+)?(?:\+[0-9A-Za-z.-]+)?$
bool Valid(std::string_view version);

// -1, 0 or 1 as a orders before, equal to or after b. Build metadata is
// ignored; unparsable numbers count as 0. Accepts any text.
int Compare(std::string_view a, std::string_view b);

// Strict semantic versioning 2.0: "MAJOR.MINOR.PATCH", an optional
// pre-release and optional build metadata, no "v", no blanks, no leading
// zeros in numbers. Numbers of any length compare by value.
bool ValidStrict(std::string_view version);

// The precedence of two strict versions (-1, 0, 1): a pre-release orders
// before its release, its identifiers compare one by one (numbers by value
// and before text, text in ASCII order, a shorter list first when all else
// is equal); build metadata is ignored. Nullopt when either is not strict.
std::optional<int> CompareStrict(std::string_view a, std::string_view b);

}  // namespace zanthera::versioncheck
