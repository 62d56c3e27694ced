#pragma once
// Reading the fields of a stored JSON record the way a strict decoder does:
// absent or null keys leave the field alone, a value of the wrong type makes
// the whole record fail to decode. Internal to the state packages.

#include <cstdint>
#include <optional>
#include <string>

#include "packages/core/err.h"
#include "packages/core/json.h"

namespace zanthera::clientstate::detail {

class Fields {
 public:
  explicit Fields(const core::ordered_json& object) : j_(object) {}

  void String(const char* key, std::string& out) {
    if (const auto* v = Get(key)) {
      if (v->is_string()) {
        out = v->get<std::string>();
      } else {
        Bad(key);
      }
    }
  }
  void Bool(const char* key, bool& out) {
    if (const auto* v = Get(key)) {
      if (v->is_boolean()) {
        out = v->get<bool>();
      } else {
        Bad(key);
      }
    }
  }
  void Int(const char* key, int64_t& out) {
    if (const auto* v = Get(key)) {
      if (v->is_number_integer() && (v->is_number_unsigned() ? v->get<uint64_t>() <= INT64_MAX : true)) {
        out = v->get<int64_t>();
      } else {
        Bad(key);
      }
    }
  }
  void Uint(const char* key, uint64_t& out) {
    if (const auto* v = Get(key)) {
      if (v->is_number_unsigned()) {
        out = v->get<uint64_t>();
      } else if (v->is_number_integer() && v->get<int64_t>() >= 0) {
        out = static_cast<uint64_t>(v->get<int64_t>());
      } else {
        Bad(key);
      }
    }
  }
  void Uint32(const char* key, uint32_t& out) {
    uint64_t wide = out;
    Uint(key, wide);
    if (wide > UINT32_MAX) {
      Bad(key);
    } else {
      out = static_cast<uint32_t>(wide);
    }
  }
  std::optional<core::ordered_json> Array(const char* key) {
    if (const auto* v = Get(key)) {
      if (v->is_array()) return *v;
      Bad(key);
    }
    return std::nullopt;
  }
  std::optional<core::ordered_json> Object(const char* key) {
    if (const auto* v = Get(key)) {
      if (v->is_object()) return *v;
      Bad(key);
    }
    return std::nullopt;
  }
  void Bad(const char* key) {
    if (!bad_) bad_ = std::string(key);
  }

  // Ok, or "cannot decode <key>" for the first key of the wrong type.
  core::Result<void> Result() const {
    if (bad_) return core::Fail("cannot decode " + *bad_);
    return core::Ok();
  }

 private:
  const core::ordered_json* Get(const char* key) const {
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  const core::ordered_json& j_;
  std::optional<std::string> bad_;
};

}  // namespace zanthera::clientstate::detail
