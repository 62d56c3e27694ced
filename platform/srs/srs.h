#pragma once
// Compiled rule-set files: reading, writing and the compact matchers.
//
// A file is "SRS", version byte 1 and one zlib stream holding the body that
// FORMAT.md describes. Reading checks every count and length against the
// bytes that remain, inflates at most kMaxBodyBytes (into one buffer of
// the body's size) and charges what each part decodes to against
// DecodeLimit(body size) before allocating it, in time linear in the body,
// so a damaged or hostile file gives an error, never a large allocation.
//
//   auto set = srs::Read(bytes);               // Result<RuleSet>
//   for (const auto& r : set->rules)
//     if (auto* d = std::get_if<srs::DefaultRule>(&r.value))
//       d->domain_set.Match("www.example.com");
//
// Values are immutable after construction and safe to share between threads.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/err.h"
#include "core/ip.h"

namespace zanthera::srs {

inline constexpr uint8_t kVersion = 1;
inline constexpr size_t kMaxBodyBytes = size_t{16} << 20;
inline constexpr int kMaxDepth = 8;

// The memory a body may decode to: a multiple of its size (front-coded
// names and the containers of short strings legitimately grow several
// times), at least kDecodeSlack for small files, and never more than
// kMaxDecodedBytes. A body over it is refused with "srs: ... expand the
// rule set past ...".
inline constexpr uint64_t kMaxDecodeExpansion = 32;
inline constexpr uint64_t kDecodeSlack = uint64_t{1} << 20;
inline constexpr uint64_t kMaxDecodedBytes = uint64_t{64} << 20;
constexpr uint64_t DecodeLimit(uint64_t body_bytes) {
  const uint64_t by_size = body_bytes * kMaxDecodeExpansion + kDecodeSlack;
  return by_size < kMaxDecodedBytes ? by_size : kMaxDecodedBytes;
}

// What the regexps of one rule set may take once a matcher has compiled
// them (RE2), which is far more than their text: about 2 KiB each and 48
// bytes for each instruction of its program ("(abcdefghij){1000}", 18 bytes
// of text, is 12,004 instructions and some 570 KB). A matcher charges each
// regexp as it compiles it and refuses the set past kMaxRegexBytes.
inline constexpr uint64_t kMaxRegexBytes = uint64_t{32} << 20;
constexpr uint64_t RegexBytes(int program_size) {
  return 2048 + 48 * static_cast<uint64_t>(program_size > 0 ? program_size : 0);
}

// Exact names and dot-boundary suffixes, stored reversed in one sorted
// buffer.
class DomainSet {
 public:
  enum Flags : uint8_t { kExact = 1, kSuffix = 2 };

  class Builder {
   public:
    void AddExact(std::string_view name) { entries_.push_back({Reverse(name), kExact}); }
    void AddSuffix(std::string_view name) { entries_.push_back({Reverse(name), kSuffix}); }
    DomainSet Build();

   private:
    static std::string Reverse(std::string_view s) { return {s.rbegin(), s.rend()}; }
    std::vector<std::pair<std::string, uint8_t>> entries_;
  };

  DomainSet() = default;

  bool Match(std::string_view host) const;
  size_t size() const { return flags_.size(); }
  bool empty() const { return flags_.empty(); }

  // Entries in order, names forwards, for tests and tools.
  std::vector<std::pair<std::string, uint8_t>> Entries() const;

  bool operator==(const DomainSet&) const = default;

 private:
  friend class BodyCodec;
  std::string_view At(size_t i) const {
    return std::string_view(names_).substr(offsets_[i], offsets_[i + 1] - offsets_[i]);
  }
  // Index of the entry equal to `reversed`, or size().
  size_t Find(std::string_view reversed) const;
  // Fills index_ from the entries; every constructor of a set calls it last.
  void BuildIndex();

  std::string names_;              // reversed names, concatenated
  std::vector<uint32_t> offsets_;  // size()+1 offsets into names_ (empty when no entry)
  std::vector<uint8_t> flags_;
  // Open-addressing hash table of entry indexes (a power of two, at most
  // half full), so that a lookup costs a probe or two instead of a binary
  // search through the names. Derived from the entries, never stored.
  std::vector<uint32_t> index_;
};

// Merged inclusive address ranges per family.
class AddressSet {
 public:
  struct V6 {
    uint64_t hi = 0, lo = 0;
    auto operator<=>(const V6&) const = default;
  };
  struct Range4 {
    uint32_t first = 0, last = 0;
    bool operator==(const Range4&) const = default;
  };
  struct Range6 {
    V6 first, last;
    bool operator==(const Range6&) const = default;
  };

  class Builder {
   public:
    // Host bits of the prefix are ignored. Invalid prefixes are skipped.
    void Add(const core::IPPrefix& prefix);
    void AddRange4(uint32_t first, uint32_t last) { v4_.push_back({first, last}); }
    void AddRange6(V6 first, V6 last) { v6_.push_back({first, last}); }
    AddressSet Build();

   private:
    std::vector<Range4> v4_;
    std::vector<Range6> v6_;
  };

  AddressSet() = default;

  bool Contains(const core::IPAddr& a) const;
  bool empty() const { return v4_.empty() && v6_.empty(); }
  const std::vector<Range4>& Ranges4() const { return v4_; }
  const std::vector<Range6>& Ranges6() const { return v6_; }

  bool operator==(const AddressSet&) const = default;

 private:
  friend class BodyCodec;
  std::vector<Range4> v4_;
  std::vector<Range6> v6_;
};

struct DefaultRule {
  std::vector<std::string> domains;
  std::vector<std::string> domain_suffixes;
  std::vector<std::string> domain_keywords;
  std::vector<std::string> domain_regexes;
  std::vector<std::string> ip_prefixes;
  DomainSet domain_set;
  AddressSet address_set;
  bool invert = false;
  bool operator==(const DefaultRule&) const = default;
};

struct Rule;

enum class LogicalMode : uint8_t { kAnd = 0, kOr = 1 };

struct LogicalRule {
  LogicalMode mode = LogicalMode::kAnd;
  bool invert = false;
  std::vector<Rule> rules;
  bool operator==(const LogicalRule&) const;
};

struct Rule {
  std::variant<DefaultRule, LogicalRule> value;
  bool operator==(const Rule&) const = default;
};

struct RuleSet {
  std::vector<Rule> rules;
  bool operator==(const RuleSet&) const = default;
};

// The uncompressed body, and back. DecodeBody refuses anything FORMAT.md
// does not allow, including bytes after the last rule.
std::string EncodeBody(const RuleSet& set);
[[nodiscard]] core::Result<RuleSet> DecodeBody(std::string_view body);

// A whole file, compressed at zlib's best level.
[[nodiscard]] core::Result<std::string> Write(const RuleSet& set);
[[nodiscard]] core::Result<RuleSet> Read(std::string_view file);

// The body of a file, inflated and bounded, without decoding it.
[[nodiscard]] core::Result<std::string> Inflate(std::string_view file);

}  // namespace zanthera::srs
