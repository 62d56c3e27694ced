#pragma once
// Reading a stored JSON record the way a strict decoder does: an absent or
// null key leaves the field as it was, a value of the wrong type makes the
// whole record fail to decode, naming the first such key.
//
//   JSONRecord r(json);
//   r.String("phase", rec.phase);
//   r.Int("pid", rec.pid);
//   if (auto by = r.Object("by")) by->String("version", rec.version), ...;
//   ZA_RETURN_IF_ERROR(r.Result());   // "cannot decode pid"
//
// A JSONRecord refers to the JSON value it reads; keep that alive.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/err.h"
#include "core/json.h"

namespace zanthera::core {

class JSONRecord {
 public:
  // `object` must be a JSON object (check is_object() first).
  explicit JSONRecord(const ordered_json& object) : j_(object) {}

  void String(const char* key, std::string& out);
  void Bool(const char* key, bool& out);
  // Integers that fit int64_t; a fraction or a larger number is the wrong type.
  void Int(const char* key, int64_t& out);
  // As above; `out` stays empty when the key is absent or null.
  void Int(const char* key, std::optional<int64_t>& out);
  // Non-negative integers that fit the field; a negative, fractional or
  // larger number is the wrong type.
  void Uint(const char* key, uint64_t& out);
  void Uint(const char* key, uint32_t& out);

  // The nested object at `key`, or nothing when it is absent, null or (a
  // fault of this record) not an object. Its own faults are its own: check
  // its Result() too.
  std::optional<JSONRecord> Object(const char* key);

  // Every member of this object, each of which must itself be an object; a
  // member of another type is left out and makes this record fail.
  std::vector<std::pair<std::string, JSONRecord>> Objects();

  // The elements of the array at `key`, each of which must be an object;
  // empty when the key is absent or null. Something other than an array, or
  // an element that is no object, makes this record fail naming `key`.
  std::vector<JSONRecord> ObjectList(const char* key);

  // Ok, or "cannot decode <key>" for the first key of the wrong type.
  [[nodiscard]] core::Result<void> Result() const;

 private:
  const ordered_json* Get(const char* key) const;
  void Bad(std::string_view key);

  const ordered_json& j_;
  std::optional<std::string> bad_;
};

// A JSON array of strings; anything else fails with "not a list of texts".
[[nodiscard]] Result<std::vector<std::string>> StringList(const ordered_json& value);

}  // namespace zanthera::core
