/*
 * Rebuilds a JSON object under the caller's spelling of its keys, comparing each member with every
 * key until one matches exactly. Values are copied, so the result does not depend on the input
 * staying alive.
 */
#include "core/json_fold.h"

#include <string>

#include "core/format.h"

namespace zanthera::core {

namespace {

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLowerASCII(a[i]) != ToLowerASCII(b[i])) return false;
  }
  return true;
}

}  // namespace

Result<ordered_json> FoldKeys(const ordered_json& object, std::span<const std::string_view> keys, UnknownKeys unknown) {
  if (!object.is_object()) return Fail(std::string("json: cannot decode ") + object.type_name() + " into an object");
  ordered_json out = ordered_json::object();
  for (const auto& [member, value] : object.items()) {
    const std::string_view* match = nullptr;
    for (const auto& key : keys) {
      // An exact match beats a folded one: a record may have keys that
      // differ only in case.
      if (key == member) {
        match = &key;
        break;
      }
      // Only the first folded match is kept, but the search goes on in case an exact one follows.
      if (!match && EqualFoldASCII(key, member)) match = &key;
    }
    if (!match) {
      if (unknown == UnknownKeys::kRefuse) return Fail("json: unknown field \"" + member + "\"");
      continue;
    }
    std::string name(*match);
    // Erasing first moves a repeated key to the end: {"name":1,"port":2,"NAME":3} becomes
    // {"port":2,"name":3}.
    out.erase(name);
    out[name] = value;
  }
  return out;
}

}  // namespace zanthera::core
