/*
 * Stores typed command-line flags and turns their text into values. The typed methods of FlagSet
 * go through Add, which keeps the new Flag and returns a reference, so that calls such as Short
 * and Require can be chained onto it. A Flag carries its FlagType beside two variants, the current
 * value and the default; Set parses text into the first and marks the flag as changed, and the
 * getters read it back. Type and variant must agree, or std::get throws.
 */
#include "platform/cmdline/flags.h"

#include <cassert>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/format.h"

namespace zanthera::cmdline {

// The word for a flag's value, like string in --state string. Bool has none, as it can be given
// without a value.
std::string_view TypeWord(FlagType type) {
  switch (type) {
    case FlagType::Bool:
      return "";
    case FlagType::String:
      return "string";
    case FlagType::Int64:
      return "int";
    case FlagType::Uint16:
      return "uint16";
    case FlagType::Uint64:
      return "uint";
    case FlagType::Duration:
      return "duration";
    case FlagType::StringList:
      return "strings";
    case FlagType::Uint32:
      return "uint32";
    case FlagType::StringArray:
      return "stringArray";
  }
  // Reached only if type holds no named enumerator.
  return "";
}

// value_ copies def before default_ takes it over. Members are initialised in the order the class
// declares them, so value_ has to stay declared ahead of default_.
Flag::Flag(std::string name, FlagType type, Value def, std::string usage)
    : name_(std::move(name)), type_(type), value_(def), default_(std::move(def)), usage_(std::move(usage)) {}

Flag& Flag::Short(char c) {
  short_ = c;
  return *this;
}

Flag& Flag::Hide() {
  hidden_ = true;
  return *this;
}

Flag& Flag::Deprecate(std::string notice) {
  deprecated_ = std::move(notice);
  return *this;
}

// Only records the demand; nothing is checked here.
Flag& Flag::Require() {
  required_ = true;
  return *this;
}

namespace {

// Only these exact spellings count; yes, tRUE or an empty text give nullopt.
std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return std::nullopt;
}

template <class T>
core::Result<T> ParseNumber(std::string_view s) {
  if (auto v = core::ParseDecimal<T>(s)) return *v;
  // Sorts a refused text into two errors: digits with an optional leading minus mean the number
  // did not fit, anything else is no number. For uint16, 70000 is out of range and z is not a
  // whole number. Empty text and a lone minus are ruled out here because the loop would let them
  // pass.
  bool digits = !s.empty() && s != "-";
  for (size_t i = 0; i < s.size(); ++i) {
    if (!(s[i] >= '0' && s[i] <= '9') && !(i == 0 && s[i] == '-')) digits = false;
  }
  return core::Fail(digits ? "value out of range" : "not a whole number");
}

}  // namespace

// Parsing comes before assignment in each case, so a bad text leaves the old value and the changed
// mark as they were.
core::Result<void> Flag::Set(std::string_view text) {
  switch (type_) {
    case FlagType::Bool: {
      auto b = ParseBool(text);
      if (!b) return core::Fail("not a boolean (true or false)");
      value_ = *b;
      break;
    }
    case FlagType::String:
      value_ = std::string(text);
      break;
    case FlagType::Int64: {
      ZA_ASSIGN_OR_RETURN(int64_t v, ParseNumber<int64_t>(text));
      value_ = v;
      break;
    }
    case FlagType::Uint16: {
      ZA_ASSIGN_OR_RETURN(uint16_t v, ParseNumber<uint16_t>(text));
      value_ = v;
      break;
    }
    case FlagType::Uint64: {
      ZA_ASSIGN_OR_RETURN(uint64_t v, ParseNumber<uint64_t>(text));
      value_ = v;
      break;
    }
    case FlagType::Duration: {
      ZA_ASSIGN_OR_RETURN(auto d, core::ParseDuration(text));
      value_ = d;
      break;
    }
    case FlagType::StringList: {
      std::vector<std::string> items;
      // The first use replaces the default list and later ones append: --tag a,b and then --tag c
      // give a, b, c.
      if (changed_) items = std::get<std::vector<std::string>>(value_);
      // Empty text adds no item but still marks the flag as changed, so it can clear a default
      // list.
      if (!text.empty()) {
        size_t start = 0;
        while (true) {
          size_t comma = text.find(',', start);
          // Empty pieces are kept: a,,b gives three items, and a trailing comma adds an empty last
          // one.
          items.emplace_back(text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
          if (comma == std::string_view::npos) break;
          start = comma + 1;
        }
      }
      value_ = std::move(items);
      break;
    }
    case FlagType::Uint32: {
      ZA_ASSIGN_OR_RETURN(uint32_t v, ParseNumber<uint32_t>(text));
      value_ = v;
      break;
    }
    case FlagType::StringArray: {
      std::vector<std::string> items;
      if (changed_) items = std::get<std::vector<std::string>>(value_);
      // Unlike StringList, the text is kept whole: a,b is one item, and an empty text adds an
      // empty item.
      items.emplace_back(text);
      value_ = std::move(items);
      break;
    }
  }
  changed_ = true;
  return core::Ok();
}

bool Flag::BoolValue() const { return std::get<bool>(value_); }
const std::string& Flag::StringValue() const { return std::get<std::string>(value_); }
int64_t Flag::Int64Value() const { return std::get<int64_t>(value_); }
uint16_t Flag::Uint16Value() const { return std::get<uint16_t>(value_); }
uint64_t Flag::Uint64Value() const { return std::get<uint64_t>(value_); }
std::chrono::nanoseconds Flag::DurationValue() const { return std::get<std::chrono::nanoseconds>(value_); }
// Serves StringList and StringArray alike. The reference points into the flag, so a later Set
// changes what it shows.
const std::vector<std::string>& Flag::StringListValue() const { return std::get<std::vector<std::string>>(value_); }
uint32_t Flag::Uint32Value() const { return std::get<uint32_t>(value_); }

// Works from default_, so the text stays the same after parsing. False, zero and empty defaults
// give an empty text.
std::string Flag::DefaultText() const {
  switch (type_) {
    case FlagType::Bool:
      return std::get<bool>(default_) ? "true" : "";
    case FlagType::String: {
      const auto& s = std::get<std::string>(default_);
      return s.empty() ? "" : core::Quote(s);
    }
    case FlagType::Int64: {
      auto v = std::get<int64_t>(default_);
      return v ? std::to_string(v) : "";
    }
    case FlagType::Uint16: {
      auto v = std::get<uint16_t>(default_);
      return v ? std::to_string(v) : "";
    }
    case FlagType::Uint64: {
      auto v = std::get<uint64_t>(default_);
      return v ? std::to_string(v) : "";
    }
    case FlagType::Duration: {
      auto v = std::get<std::chrono::nanoseconds>(default_);
      return v.count() ? core::FormatDuration(v) : "";
    }
    case FlagType::Uint32: {
      auto v = std::get<uint32_t>(default_);
      return v ? std::to_string(v) : "";
    }
    case FlagType::StringList:
    case FlagType::StringArray: {
      const auto& v = std::get<std::vector<std::string>>(default_);
      if (v.empty()) return "";
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + v[i];
      return out + "]";
    }
  }
  return "";
}

Flag& FlagSet::Add(std::string name, FlagType type, Flag::Value def, std::string usage) {
  // Two flags of one name in one set is a mistake in the program, not input.
  assert(Lookup(name) == nullptr);
  // Each Flag is its own heap object, so references returned earlier stay valid as more flags are
  // added.
  flags_.push_back(std::make_unique<Flag>(std::move(name), type, std::move(def), std::move(usage)));
  return *flags_.back();
}

Flag& FlagSet::Bool(std::string name, bool def, std::string usage) {
  return Add(std::move(name), FlagType::Bool, def, std::move(usage));
}
Flag& FlagSet::String(std::string name, std::string def, std::string usage) {
  return Add(std::move(name), FlagType::String, std::move(def), std::move(usage));
}
Flag& FlagSet::Int64(std::string name, int64_t def, std::string usage) {
  return Add(std::move(name), FlagType::Int64, def, std::move(usage));
}
Flag& FlagSet::Uint16(std::string name, uint16_t def, std::string usage) {
  return Add(std::move(name), FlagType::Uint16, def, std::move(usage));
}
Flag& FlagSet::Uint64(std::string name, uint64_t def, std::string usage) {
  return Add(std::move(name), FlagType::Uint64, def, std::move(usage));
}
Flag& FlagSet::Duration(std::string name, std::chrono::nanoseconds def, std::string usage) {
  return Add(std::move(name), FlagType::Duration, def, std::move(usage));
}
Flag& FlagSet::StringList(std::string name, std::vector<std::string> def, std::string usage) {
  return Add(std::move(name), FlagType::StringList, std::move(def), std::move(usage));
}

Flag& FlagSet::Uint32(std::string name, uint32_t def, std::string usage) {
  return Add(std::move(name), FlagType::Uint32, def, std::move(usage));
}
Flag& FlagSet::StringArray(std::string name, std::vector<std::string> def, std::string usage) {
  return Add(std::move(name), FlagType::StringArray, std::move(def), std::move(usage));
}

// Returns null when no name matches exactly; the flag stays owned by the set.
Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f->Name() == name) return f.get();
  }
  return nullptr;
}

Flag* FlagSet::LookupShort(char c) const {
  // Keeps 0 from matching a flag whose shorthand is 0.
  if (c == 0) return nullptr;
  for (const auto& f : flags_) {
    if (f->Shorthand() == c) return f.get();
  }
  return nullptr;
}

}  // namespace zanthera::cmdline
