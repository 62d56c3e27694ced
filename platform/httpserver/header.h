#pragma once
// Header: the fields of an HTTP message head, in the order they were added,
// their names compared without regard to ASCII case.
//
//   httpserver::Header h;
//   h.Set("Content-Type", "application/json");
//   h.Add("Vary", "Accept");
//   std::string t = h.Get("content-type");   // "application/json"
//
// A plain value; not thread-safe.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zanthera::httpserver {

// True when `a` and `b` are equal without regard to ASCII case.
bool EqualFold(std::string_view a, std::string_view b);

class Header {
 public:
  // The first value of `name`, or "" when there is none.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string> Values(std::string_view name) const;
  // Replaces every value of `name` with `value`.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

}  // namespace zanthera::httpserver
