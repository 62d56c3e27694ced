#pragma once
// Headers: an ordered list of HTTP header fields with case-insensitive names.
//
// HTTP field names are case-insensitive on the wire, so every lookup here
// ignores letter case; the spelling of the first Add/Set is what is sent.
//
//   Headers h;
//   h.Set("Authorization", "Bearer " + token);
//   std::string reason = reply.Get("zanthera-reason");   // finds "Zanthera-Reason"
//
// Thread-safety: a plain value; concurrent reads are safe, writes are not.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zanthera::http {

// True when the two names are equal ignoring ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);

// The standard reason phrase of an HTTP status ("Service Unavailable" for
// 503); empty for a code without one.
std::string_view ReasonPhrase(int status);

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Field> fields);

  // Appends one field, keeping any earlier values of the same name.
  void Add(std::string name, std::string value);

  // Replaces every value of `name` with this one value.
  void Set(std::string name, std::string value);

  // Removes every value of `name`.
  void Del(std::string_view name);

  // The first value of `name`, or empty text.
  std::string Get(std::string_view name) const;

  // Every value of `name`, in order.
  std::vector<std::string> Values(std::string_view name) const;

  bool Has(std::string_view name) const;

  const std::vector<Field>& Fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace zanthera::http
