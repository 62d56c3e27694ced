#pragma once
// Writing a record's keys that are left out when empty: a value equal to its
// type's own empty one ("", 0, false, an empty list) writes no key at all,
// so a reader sees only what the record carries.
//
//   core::PutUnlessEmpty(j, "account", st.account);       // no key for ""
//   core::PutUnlessEmpty(j, "session_expired", false);    // no key
//
// Keys keep the order they are put in (ordered_json); the text is written
// by EncodeJSON (json.h) as every other record is.

#include <string>
#include <string_view>

#include "core/json.h"

namespace zanthera::core {

// Sets `key` to `value` unless `value == T{}`. REQUIRES: T converts to JSON.
template <class T>
void PutUnlessEmpty(ordered_json& j, std::string_view key, const T& value) {
  if (value != T{}) j[std::string(key)] = value;
}

}  // namespace zanthera::core
