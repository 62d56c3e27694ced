#pragma once
// FoldKeys: the members of a JSON object matched to a record's keys without
// regard to case, as the stores and APIs that accept hand-edited or
// foreign-cased JSON read them.
//
//   constexpr std::string_view kKeys[] = {"name", "port", "expires_at"};
//   ZA_ASSIGN_OR_RETURN(ordered_json folded, FoldKeys(object, kKeys, UnknownKeys::kRefuse));
//   JSONRecord r(folded);
//   r.String("name", rule.name);
//
// Only ASCII letters fold. Nested objects are folded by their own reader with
// their own keys. Parse the text with ParseJSON, which already refuses
// anything after the one value.

#include <span>
#include <string_view>

#include "core/err.h"
#include "core/json.h"

namespace zanthera::core {

enum class UnknownKeys {
  kIgnore,  // a member that matches no key is dropped
  kRefuse,  // it fails the whole object
};

// `object`'s members renamed to the key each matches; when several members
// match one key the later one wins. A
// member that matches no key is dropped or, with kRefuse, fails
// `json: unknown field "<member>"`. Not an object: "json: cannot decode
// <type> into an object".
[[nodiscard]] Result<ordered_json> FoldKeys(const ordered_json& object, std::span<const std::string_view> keys,
                                            UnknownKeys unknown);

}  // namespace zanthera::core
