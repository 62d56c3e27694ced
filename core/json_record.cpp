/*
 * Typed reads from one JSON object that gather faults instead of returning them. Each reader looks
 * its key up through Get, writes the field only if the type fits, and otherwise reports to Bad.
 * Callers read all their fields first and ask Result() once at the end.
 */
#include "core/json_record.h"

namespace zanthera::core {

// Absent and null both give null here, which is how every keyed reader comes to treat them alike.
const ordered_json* JSONRecord::Get(const char* key) const {
  auto it = j_.find(key);
  if (it == j_.end() || it->is_null()) return nullptr;
  return &*it;
}

// Later faults are ignored, so the key named is the first in the order of the calls, not of the
// text.
void JSONRecord::Bad(std::string_view key) {
  if (!bad_) bad_ = std::string(key);
}

void JSONRecord::String(const char* key, std::string& out) {
  if (const auto* v = Get(key)) {
    if (v->is_string()) {
      out = v->get<std::string>();
    } else {
      Bad(key);
    }
  }
}

void JSONRecord::Bool(const char* key, bool& out) {
  if (const auto* v = Get(key)) {
    if (v->is_boolean()) {
      out = v->get<bool>();
    } else {
      Bad(key);
    }
  }
}

void JSONRecord::Int(const char* key, std::optional<int64_t>& out) {
  if (const auto* v = Get(key)) {
    // is_number_integer() is also true for unsigned values. Without the upper bound,
    // 9223372036854775808 would turn negative in the conversion.
    if (v->is_number_integer() && (!v->is_number_unsigned() || v->get<uint64_t>() <= INT64_MAX)) {
      out = v->get<int64_t>();
    } else {
      Bad(key);
    }
  }
}

void JSONRecord::Int(const char* key, int64_t& out) {
  std::optional<int64_t> v;
  Int(key, v);
  if (v) out = *v;
}

void JSONRecord::Uint(const char* key, uint64_t& out) {
  if (const auto* v = Get(key)) {
    // The parser stores non-negative integers as unsigned; the signed branch below serves values
    // set from signed integers in code.
    if (v->is_number_unsigned()) {
      out = v->get<uint64_t>();
    } else if (v->is_number_integer() && v->get<int64_t>() >= 0) {
      out = static_cast<uint64_t>(v->get<int64_t>());
    } else {
      Bad(key);
    }
  }
}

void JSONRecord::Uint(const char* key, uint32_t& out) {
  // Starting from `out` means that an absent, null or mistyped key writes the field's own value
  // back.
  uint64_t wide = out;
  Uint(key, wide);
  if (wide > UINT32_MAX) {
    Bad(key);
  } else {
    out = static_cast<uint32_t>(wide);
  }
}

std::optional<JSONRecord> JSONRecord::Object(const char* key) {
  if (const auto* v = Get(key)) {
    if (v->is_object()) return JSONRecord(*v);
    Bad(key);
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, JSONRecord>> JSONRecord::Objects() {
  std::vector<std::pair<std::string, JSONRecord>> out;
  for (const auto& [name, value] : j_.items()) {
    if (value.is_object()) {
      out.emplace_back(name, JSONRecord(value));
    } else {
      Bad(name);
    }
  }
  return out;
}

std::vector<JSONRecord> JSONRecord::ObjectList(const char* key) {
  std::vector<JSONRecord> out;
  const auto* v = Get(key);
  if (!v) return out;
  if (!v->is_array()) {
    Bad(key);
    return out;
  }
  for (const auto& e : *v) {
    if (e.is_object()) {
      // The new record refers to the element inside the array, not to a copy.
      out.emplace_back(e);
    } else {
      Bad(key);
    }
  }
  return out;
}

core::Result<void> JSONRecord::Result() const {
  if (bad_) return Fail("cannot decode " + *bad_);
  return Ok();
}

[[nodiscard]] Result<std::vector<std::string>> StringList(const ordered_json& value) {
  if (!value.is_array()) return Fail("not a list of texts");
  std::vector<std::string> out;
  for (const auto& v : value) {
    if (!v.is_string()) return Fail("not a list of texts");
    out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace zanthera::core
