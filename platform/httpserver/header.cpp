/*
 * Keeps header fields as name and value pairs in the order they were added, found by a linear scan
 * that ignores ASCII case. A name may occur several times: Add keeps earlier fields, while Set
 * replaces them all.
 */
#include "platform/httpserver/header.h"

#include <algorithm>

#include "core/format.h"

namespace zanthera::httpserver {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (core::ToLowerASCII(a[i]) != core::ToLowerASCII(b[i])) return false;
  }
  return true;
}

// Gives the first match; an absent field and an empty one look alike here, and Has tells them
// apart.
std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return EqualFold(f.first, name); });
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

void Header::Set(std::string_view name, std::string_view value) {
  // Runs before `value` is copied, so `value` must not point into a field being replaced.
  Del(name);
  Add(name, value);
}

void Header::Add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

}  // namespace zanthera::httpserver
