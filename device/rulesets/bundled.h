#pragma once
// The built-in rule-set files, compiled from data/rulesets at build time and
// embedded with their SHA-256.
//
//   for (const auto& f : rulesets::BundledFiles())
//     Install(f.name, f.data, f.sha256);
//
// The data is static and immutable.

#include <cstdint>
#include <span>
#include <string_view>

namespace zanthera::rulesets {

// The rule-set version of every built-in file.
inline constexpr uint64_t kBundledVersion = 20260731;

struct BundledFile {
  std::string_view name;                // "geosite-cn.srs"
  std::span<const unsigned char> data;  // the compiled file
  std::string_view sha256;              // lower-case hexadecimal, 64 characters
};

// All built-in files, sorted by name.
std::span<const BundledFile> BundledFiles();

}  // namespace zanthera::rulesets
