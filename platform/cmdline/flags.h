#pragma once
// Flags of the command line: typed values with their help texts, held by the
// command that declares them.
//
//   cmdline::FlagSet& f = cmd.Flags();
//   f.String("state", "", "state directory (default ~/.zanthera)");
//   f.Bool("force", false, "replace a running daemon").Short('f');
//   f.StringList("dns", {}, "resolvers, comma-separated (repeatable)").Hide();
//   ...
//   inv.String("state");   // in the command's action
//
// A flag keeps its parsed value itself, so a command tree can be built,
// executed and thrown away without any variable outliving it. Values are set
// by the parser only (Set); `Changed` tells a value given on the command line
// from the default.
//
// Not thread-safe: a command tree belongs to the one flow that executes it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/err.h"

namespace zanthera::cmdline {

// StringList splits each occurrence at commas; StringArray takes each
// occurrence whole, commas included.
enum class FlagType { Bool, String, Int64, Uint16, Uint64, Duration, StringList, Uint32, StringArray };

// The word help texts show after a flag that takes a value ("" for a bool).
std::string_view TypeWord(FlagType type);

class Flag {
 public:
  using Value = std::variant<bool, std::string, int64_t, uint16_t, uint64_t, std::chrono::nanoseconds,
                             std::vector<std::string>, uint32_t>;

  Flag(std::string name, FlagType type, Value def, std::string usage);

  const std::string& Name() const { return name_; }
  char Shorthand() const { return short_; }
  FlagType Type() const { return type_; }
  const std::string& Usage() const { return usage_; }
  bool Hidden() const { return hidden_ || !deprecated_.empty(); }
  const std::string& Deprecated() const { return deprecated_; }
  bool Required() const { return required_; }
  // Given on the command line at least once.
  bool Changed() const { return changed_; }
  // A bool needs no value; every other type takes one.
  bool TakesValue() const { return type_ != FlagType::Bool; }

  // Settings, chainable while the command is built.
  Flag& Short(char c);
  Flag& Hide();
  // Hidden, and using it prints "Flag --NAME has been deprecated, NOTICE" on
  // the command's error output.
  Flag& Deprecate(std::string notice);
  // Execution fails with "required flag(s) ... not set" when it is not given.
  Flag& Require();

  // Parses one occurrence. Bools take 1, 0, t, f, T, F, true, false, TRUE,
  // FALSE, True, False. A list takes comma-separated items and adds them to
  // what earlier occurrences gave (the default is dropped by the first); an
  // array adds each occurrence as one item.
  // Failure: the reason alone ("not a whole number", time: invalid duration
  // "x", ...); the parser adds the flag.
  [[nodiscard]] core::Result<void> Set(std::string_view text);

  bool BoolValue() const;
  const std::string& StringValue() const;
  int64_t Int64Value() const;
  uint16_t Uint16Value() const;
  uint64_t Uint64Value() const;
  std::chrono::nanoseconds DurationValue() const;
  // The items of a StringList or a StringArray.
  const std::vector<std::string>& StringListValue() const;
  uint32_t Uint32Value() const;

  // The default as help shows it, or "" when it is the type's zero value.
  std::string DefaultText() const;

 private:
  std::string name_;
  char short_ = 0;
  FlagType type_;
  Value value_;
  Value default_;
  std::string usage_;
  std::string deprecated_;
  bool hidden_ = false;
  bool required_ = false;
  bool changed_ = false;
};

class FlagSet {
 public:
  Flag& Bool(std::string name, bool def, std::string usage);
  Flag& String(std::string name, std::string def, std::string usage);
  Flag& Int64(std::string name, int64_t def, std::string usage);
  Flag& Uint16(std::string name, uint16_t def, std::string usage);
  Flag& Uint64(std::string name, uint64_t def, std::string usage);
  Flag& Duration(std::string name, std::chrono::nanoseconds def, std::string usage);
  Flag& StringList(std::string name, std::vector<std::string> def, std::string usage);
  Flag& Uint32(std::string name, uint32_t def, std::string usage);
  Flag& StringArray(std::string name, std::vector<std::string> def, std::string usage);

  // The flag of that long name or shorthand, or null.
  Flag* Lookup(std::string_view name) const;
  Flag* LookupShort(char c) const;
  // In declaration order.
  const std::vector<std::unique_ptr<Flag>>& All() const { return flags_; }

 private:
  Flag& Add(std::string name, FlagType type, Flag::Value def, std::string usage);
  std::vector<std::unique_ptr<Flag>> flags_;
};

}  // namespace zanthera::cmdline
