/*
 * Builds, matches, encodes and decodes rule sets, and wraps the encoded body in a short header
 * plus a zlib stream. Writing goes from EncodeBody through compression in Write; reading goes the
 * other way, Inflate first and then DecodeBody. BodyCodec holds both halves of the body format:
 * static Put functions append to a string, while the decoding half walks one view with a cursor
 * and a memory budget shared by its getters. DomainSet and AddressSet reach the same sorted,
 * merged form whether a Builder or the decoder fills them, and their lookups and the front coding
 * depend on that form.
 */
#include "platform/srs/srs.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace zanthera::srs {
namespace {

using core::Fail;
using core::Result;

constexpr std::string_view kMagic = "SRS";

// The range 1 to 3 is kExact, kSuffix or both. Zero is refused because such an entry could match
// nothing, and higher values would carry bits that Match does not test.
bool ValidFlags(uint8_t f) { return f >= 1 && f <= 3; }

}  // namespace

// Defined here rather than defaulted in the class, because Rule is still incomplete where the
// header declares LogicalRule and comparing the vector needs the full type. The order of the
// nested rules counts.
bool LogicalRule::operator==(const LogicalRule& o) const {
  return mode == o.mode && invert == o.invert && rules == o.rules;
}

// ---- DomainSet ----

DomainSet DomainSet::Builder::Build() {
  // Sorting brings equal names together for the merge below and gives the ascending order that
  // GetDomainSet insists on. Names are already reversed here, so those sharing a domain ending
  // share a prefix.
  std::sort(entries_.begin(), entries_.end());
  DomainSet set;
  for (size_t i = 0; i < entries_.size(); ++i) {
    const auto& [name, flag] = entries_[i];
    // A repeated name becomes one entry with its flags combined: the same name added as exact (1)
    // and as suffix (2) is stored once with 3.
    if (!set.flags_.empty() && set.At(set.flags_.size() - 1) == name) {
      set.flags_.back() |= flag;
      continue;
    }
    // The leading zero lets At(i) take a length from two neighbouring offsets without a special
    // case for the first name. It is added only with the first entry, so an empty built set equals
    // a default-constructed one.
    if (set.offsets_.empty()) set.offsets_.push_back(0);
    set.names_ += name;
    set.offsets_.push_back(static_cast<uint32_t>(set.names_.size()));
    set.flags_.push_back(flag);
  }
  // Leaves the builder empty, so it can collect another set.
  entries_.clear();
  set.BuildIndex();
  return set;
}

namespace {

// FNV-1a: short names, and an attacker gains nothing from collisions but a
// longer probe in a table they cannot grow.
uint64_t HashName(std::string_view s) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

// Marks a free slot in the index; a probe that reaches it knows the name is absent.
constexpr uint32_t kNoEntry = std::numeric_limits<uint32_t>::max();

}  // namespace

// Rebuilds the table from nothing, inserting entries in order. The result depends only on the
// entries, which matters because the defaulted operator== compares index_ too.
void DomainSet::BuildIndex() {
  index_.clear();
  if (flags_.empty()) return;
  // Picks the smallest power of two that is at least twice the entry count: 5 entries need 10 and
  // get 16 slots. The power of two lets a mask replace the modulo, and the spare slots end each
  // probe.
  size_t slots = 1;
  while (slots < flags_.size() * 2) slots <<= 1;
  index_.assign(slots, kNoEntry);
  for (size_t i = 0; i < flags_.size(); ++i) {
    // Linear probing: a taken slot sends the entry to the next one, wrapping at the end. Find has
    // to step in the same way or it would miss displaced entries.
    size_t slot = HashName(At(i)) & (slots - 1);
    while (index_[slot] != kNoEntry) slot = (slot + 1) & (slots - 1);
    index_[slot] = static_cast<uint32_t>(i);
  }
}

size_t DomainSet::Find(std::string_view reversed) const {
  // Without this return an empty table would give a mask of all ones, and the loop would read
  // slots that do not exist.
  if (index_.empty()) return flags_.size();
  const size_t mask = index_.size() - 1;
  // The table is at most half full, so a probe always reaches an empty slot.
  for (size_t slot = HashName(reversed) & mask;; slot = (slot + 1) & mask) {
    uint32_t i = index_[slot];
    if (i == kNoEntry) return flags_.size();
    if (At(i) == reversed) return i;
  }
}

bool DomainSet::Match(std::string_view host) const {
  if (flags_.empty() || host.empty()) return false;
  // Host names fit the stack; anything longer still works, on the heap.
  char buf[256];
  std::string heap;
  char* out = buf;
  if (host.size() > sizeof buf) {
    heap.resize(host.size());
    out = heap.data();
  }
  std::reverse_copy(host.begin(), host.end(), out);
  const std::string_view rev(out, host.size());
  size_t i = Find(rev);
  // On the full name either flag is enough, so a suffix entry matches its own name as well as the
  // names below it.
  if (i < flags_.size() && (flags_[i] & (kExact | kSuffix)) != 0) return true;
  // Every proper dot-boundary suffix of the host: the reversed host up to a ".".
  for (size_t pos = rev.find('.'); pos != std::string::npos; pos = rev.find('.', pos + 1)) {
    size_t j = Find(rev.substr(0, pos));
    if (j < flags_.size() && (flags_[j] & kSuffix) != 0) return true;
  }
  return false;
}

// Turns the names forwards again but keeps the stored order, which is that of the reversed names
// and so not alphabetical in the output.
std::vector<std::pair<std::string, uint8_t>> DomainSet::Entries() const {
  std::vector<std::pair<std::string, uint8_t>> out;
  for (size_t i = 0; i < flags_.size(); ++i) {
    auto r = At(i);
    out.emplace_back(std::string(r.rbegin(), r.rend()), flags_[i]);
  }
  return out;
}

// ---- AddressSet ----

namespace {

// Reads 16 bytes, most significant first, so that comparing hi and then lo orders addresses
// numerically.
AddressSet::V6 V6From(const uint8_t* b) {
  AddressSet::V6 v;
  for (int i = 0; i < 8; ++i) v.hi = (v.hi << 8) | b[i];
  for (int i = 8; i < 16; ++i) v.lo = (v.lo << 8) | b[i];
  return v;
}

// Carries from lo into hi. The highest address wraps to zero, so callers test for it before asking
// for its successor.
AddressSet::V6 Next(AddressSet::V6 v) {
  if (++v.lo == 0) ++v.hi;
  return v;
}

// Sorts by start and joins ranges that overlap or touch: 10-20, 21-30 and 15-18 become 10-30. Each
// input range must have first <= last. The output is ascending with a gap between neighbours,
// which Contains and GetAddressSet rely on.
template <class R, class Less, class Succ>
std::vector<R> Merge(std::vector<R> in, Less less, Succ succ, decltype(R::first) max) {
  std::sort(in.begin(), in.end(), [&](const R& a, const R& b) { return less(a.first, b.first); });
  std::vector<R> out;
  for (const auto& r : in) {
    // The test for max comes first because succ would wrap there, and a range reaching the top
    // would look as if it ended before everything else.
    if (!out.empty() && (out.back().last == max || !less(succ(out.back().last), r.first))) {
      // A range lying inside the previous one must not shorten it, so the end only moves up.
      if (less(out.back().last, r.last)) out.back().last = r.last;
      continue;
    }
    out.push_back(r);
  }
  return out;
}

}  // namespace

void AddressSet::Builder::Add(const core::IPPrefix& prefix) {
  if (!prefix.IsValid()) return;
  core::IPPrefix p = prefix.Masked();
  // Number of free low bits: 8 for an IPv4 /24, whose range is then first to first | 255.
  int host = p.Addr().BitLen() - p.Bits();
  if (p.Addr().Is4()) {
    auto b = p.Addr().As4();
    uint32_t first = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    // A /0 has 32 host bits, and shifting a 32-bit value by 32 is undefined, so the full span is
    // written out.
    uint32_t span = host == 32 ? ~uint32_t{0} : (uint32_t{1} << host) - 1;
    v4_.push_back({first, first | span});
  } else {
    V6 first = V6From(p.Addr().As16().data());
    V6 last = first;
    // With 64 or more host bits the low half is entirely free and the rest spill into hi: a /48
    // has 80, so lo is all ones and the low 16 bits of hi are set. Exactly 64 leaves hi unchanged,
    // and 128 is split off because a shift by 64 is undefined.
    if (host >= 64) {
      last.lo = ~uint64_t{0};
      last.hi |= host == 128 ? ~uint64_t{0} : (uint64_t{1} << (host - 64)) - 1;
    } else if (host > 0) {
      last.lo |= (uint64_t{1} << host) - 1;
    }
    v6_.push_back({first, last});
  }
}

AddressSet AddressSet::Builder::Build() {
  AddressSet set;
  // AddRange4 and AddRange6 accept their bounds unchecked; reversed ranges are dropped here since
  // Merge assumes first <= last.
  std::erase_if(v4_, [](const Range4& r) { return r.first > r.last; });
  std::erase_if(v6_, [](const Range6& r) { return r.last < r.first; });
  set.v4_ = Merge(
      std::move(v4_), std::less<uint32_t>(), [](uint32_t v) { return v + 1; }, ~uint32_t{0});
  set.v6_ = Merge(std::move(v6_), std::less<V6>(), Next, V6{~uint64_t{0}, ~uint64_t{0}});
  // A moved-from vector has an unspecified value, so both are cleared explicitly before the
  // builder is used again.
  v4_.clear();
  v6_.clear();
  return set;
}

bool AddressSet::Contains(const core::IPAddr& a) const {
  if (a.Is4()) {
    auto b = a.As4();
    uint32_t v = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    // Finds the first range starting after v; because ranges are sorted and disjoint, only the one
    // before it can hold v. With 10-20 and 40-50, address 30 lands on 40-50, steps back to 10-20
    // and fails against its end.
    auto it = std::upper_bound(v4_.begin(), v4_.end(), v, [](uint32_t x, const Range4& r) { return x < r.first; });
    return it != v4_.begin() && v <= std::prev(it)->last;
  }
  if (a.Is6()) {
    V6 v = V6From(a.As16().data());
    auto it = std::upper_bound(v6_.begin(), v6_.end(), v, [](const V6& x, const Range6& r) { return x < r.first; });
    return it != v6_.begin() && v <= std::prev(it)->last;
  }
  return false;
}

// ---- Body ----

class BodyCodec {
 public:
  // Encoding.
  static void PutVarint(std::string& out, uint64_t v) {
    // Seven bits per byte, lowest group first, with the high bit set while more follow: 300
    // becomes AC 02.
    while (v >= 0x80) {
      out.push_back(static_cast<char>((v & 0x7f) | 0x80));
      v >>= 7;
    }
    out.push_back(static_cast<char>(v));
  }
  static void PutString(std::string& out, std::string_view s) {
    PutVarint(out, s.size());
    out += s;
  }
  static void PutStrings(std::string& out, const std::vector<std::string>& list) {
    PutVarint(out, list.size());
    for (const auto& s : list) PutString(out, s);
  }
  // Most significant byte first, the order in which Be reads it back.
  static void Put32(std::string& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
  }
  static void Put64(std::string& out, uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
  }
  static void PutDomainSet(std::string& out, const DomainSet& set) {
    PutVarint(out, set.size());
    std::string_view prev;
    for (size_t i = 0; i < set.size(); ++i) {
      auto name = set.At(i);
      // Front coding: a name is stored as the length it shares with its predecessor plus the
      // remainder. After "moc.a", the name "moc.b" is written as shared 4 and "b". Sorted order is
      // what makes these shared starts long.
      size_t shared = 0;
      while (shared < prev.size() && shared < name.size() && prev[shared] == name[shared]) ++shared;
      out.push_back(static_cast<char>(set.flags_[i]));
      PutVarint(out, shared);
      PutString(out, name.substr(shared));
      prev = name;
    }
  }
  static void PutAddressSet(std::string& out, const AddressSet& set) {
    PutVarint(out, set.v4_.size());
    for (const auto& r : set.v4_) {
      Put32(out, r.first);
      Put32(out, r.last);
    }
    PutVarint(out, set.v6_.size());
    for (const auto& r : set.v6_) {
      Put64(out, r.first.hi);
      Put64(out, r.first.lo);
      Put64(out, r.last.hi);
      Put64(out, r.last.lo);
    }
  }
  static void PutRule(std::string& out, const Rule& rule) {
    if (const auto* d = std::get_if<DefaultRule>(&rule.value)) {
      // The leading byte tells the kinds apart, 0 for a default rule and 1 for a logical one. The
      // fields carry no tags, so their order here must match GetRule exactly.
      out.push_back(0);
      PutStrings(out, d->domains);
      PutStrings(out, d->domain_suffixes);
      PutStrings(out, d->domain_keywords);
      PutStrings(out, d->domain_regexes);
      PutStrings(out, d->ip_prefixes);
      PutDomainSet(out, d->domain_set);
      PutAddressSet(out, d->address_set);
      out.push_back(d->invert ? 1 : 0);
      return;
    }
    const auto& l = std::get<LogicalRule>(rule.value);
    out.push_back(1);
    out.push_back(static_cast<char>(l.mode));
    out.push_back(l.invert ? 1 : 0);
    PutVarint(out, l.rules.size());
    for (const auto& r : l.rules) PutRule(out, r);
  }

  // Decoding.
  explicit BodyCodec(std::string_view in) : in_(in), limit_(DecodeLimit(in.size())), left_(limit_) {}

  Result<RuleSet> Decode() {
    RuleSet set;
    // A rule takes at least its kind byte, hence the minimum of 1.
    ZA_ASSIGN_OR_RETURN(uint64_t n, Count(1, sizeof(Rule), "rules"));
    set.rules.reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
      ZA_ASSIGN_OR_RETURN(Rule r, GetRule(0));
      set.rules.push_back(std::move(r));
    }
    if (pos_ != in_.size()) {
      return Fail(fmt::format("srs: {} trailing bytes after the last rule", in_.size() - pos_));
    }
    return set;
  }

 private:
  // Cannot wrap, because pos_ advances only after a check that the bytes are there.
  size_t Left() const { return in_.size() - pos_; }

  Result<uint8_t> Byte(std::string_view what) {
    if (Left() < 1) return Truncated(what);
    return static_cast<uint8_t>(in_[pos_++]);
  }

  std::unexpected<core::Err> Truncated(std::string_view what) const {
    return Fail(fmt::format("srs: body truncated in {} at offset {}", what, pos_));
  }

  Result<uint64_t> Varint(std::string_view what) {
    uint64_t v = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (Left() < 1) return Truncated(what);
      uint8_t b = static_cast<uint8_t>(in_[pos_++]);
      // The tenth byte has room for just bit 63, so a value above 1, including one with the
      // continuation bit, would overflow 64 bits and is refused.
      if (shift == 63 && b > 1) break;
      v |= uint64_t{b & 0x7fu} << shift;
      if ((b & 0x80) == 0) return v;
    }
    return Fail(fmt::format("srs: varint too long in {} at offset {}", what, pos_));
  }

  // Takes `bytes` of decoded memory from what the body may decode to,
  // before they are allocated: a few bytes of body can stand for far more
  // in memory (an empty string, a front-coded name sharing all of the
  // previous one).
  Result<void> Charge(uint64_t bytes, std::string_view what) {
    // Comparing before subtracting keeps left_ from wrapping. Charges are not given back, so the
    // limit covers the sum over the whole body.
    if (bytes > left_) {
      return Fail(fmt::format("srs: {} expand the rule set past the {} bytes a {} byte body may decode to", what,
                              limit_, in_.size()));
    }
    left_ -= bytes;
    return {};
  }

  // A count of items of at least `least` bytes each, checked against the
  // bytes left so that nothing is reserved for data that is not there, and
  // `cost` bytes of memory each, charged before they are reserved.
  Result<uint64_t> Count(uint64_t least, uint64_t cost, std::string_view what) {
    ZA_ASSIGN_OR_RETURN(uint64_t n, Varint(what));
    // Dividing the bytes left avoids the overflow that n * least could hit with a huge count. With
    // 20 bytes left and 8 per item, a count of 3 is refused. It also bounds n before the
    // multiplication by cost.
    if (n > Left() / least) {
      return Fail(fmt::format("srs: {} count {} exceeds the {} bytes left", what, n, Left()));
    }
    ZA_RETURN_IF_ERROR(Charge(n * cost, what));
    return n;
  }

  Result<std::string_view> Bytes(std::string_view what) {
    ZA_ASSIGN_OR_RETURN(uint64_t n, Varint(what));
    if (n > Left()) return Fail(fmt::format("srs: {} length {} exceeds the {} bytes left", what, n, Left()));
    // The view points into the body and copies nothing; callers that keep the text must copy it.
    auto s = in_.substr(pos_, n);
    pos_ += n;
    return s;
  }

  Result<std::vector<std::string>> Strings(std::string_view what) {
    ZA_ASSIGN_OR_RETURN(uint64_t n, Count(1, sizeof(std::string), what));
    std::vector<std::string> out;
    out.reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
      ZA_ASSIGN_OR_RETURN(std::string_view s, Bytes(what));
      // Count has charged for the string objects; this adds their text, before the copy is made.
      ZA_RETURN_IF_ERROR(Charge(s.size(), what));
      out.emplace_back(s);
    }
    return out;
  }

  Result<bool> Flag(std::string_view what) {
    ZA_ASSIGN_OR_RETURN(uint8_t b, Byte(what));
    // Refusing values above 1 leaves each flag a single encoding.
    if (b > 1) return Fail(fmt::format("srs: bad {} flag {}", what, b));
    return b == 1;
  }

  // Reads without a bounds check. Callers must have had Count confirm the full width of the items,
  // 8 bytes per IPv4 range and 32 per IPv6 range.
  uint64_t Be(size_t bytes) {
    uint64_t v = 0;
    for (size_t i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(in_[pos_++]);
    return v;
  }

  Result<DomainSet> GetDomainSet() {
    // An entry's offset, flags and up to four index slots.
    constexpr uint64_t kEntryCost = sizeof(uint32_t) + 1 + 4 * sizeof(uint32_t);
    // The smallest entry is three bytes: flags, a one-byte shared length and a one-byte remainder
    // length.
    ZA_ASSIGN_OR_RETURN(uint64_t n, Count(3, kEntryCost, "domain set entries"));
    DomainSet set;
    std::string prev;
    for (uint64_t i = 0; i < n; ++i) {
      ZA_ASSIGN_OR_RETURN(uint8_t flags, Byte("domain set"));
      if (!ValidFlags(flags)) return Fail(fmt::format("srs: bad domain set flags {}", flags));
      ZA_ASSIGN_OR_RETURN(uint64_t shared, Varint("domain set"));
      if (shared > prev.size())
        return Fail(fmt::format("srs: domain set entry {} shares more than its predecessor", i));
      ZA_ASSIGN_OR_RETURN(std::string_view rest, Bytes("domain set"));
      // Charges the full name rather than the bytes read, since names_ stores each name whole.
      ZA_RETURN_IF_ERROR(Charge(shared + rest.size(), "domain set names"));
      // Both names start with the same `shared` bytes, so the order is
      // that of what follows them; the name is then built in place.
      if (i > 0 && !(std::string_view(prev).substr(shared) < rest)) {
        return Fail(fmt::format("srs: domain set entry {} is out of order", i));
      }
      // Keeps the common start and appends the remainder: "moc.a" with shared 4 and "b" gives
      // "moc.b". The order check above has to run first, as it needs the old tail of prev.
      prev.resize(shared);
      prev += rest;
      // Offsets are 32-bit, so the total is checked before the cast below could cut it short.
      if (set.names_.size() + prev.size() > std::numeric_limits<uint32_t>::max()) {
        return Fail("srs: domain set too large");
      }
      if (set.offsets_.empty()) set.offsets_.push_back(0);
      set.names_ += prev;
      set.offsets_.push_back(static_cast<uint32_t>(set.names_.size()));
      set.flags_.push_back(flags);
    }
    // Runs once all entries are in, as the table size follows from their number. Its memory is
    // already part of kEntryCost.
    set.BuildIndex();
    return set;
  }

  Result<AddressSet> GetAddressSet() {
    AddressSet set;
    ZA_ASSIGN_OR_RETURN(uint64_t n4, Count(8, sizeof(AddressSet::Range4), "IPv4 ranges"));
    set.v4_.reserve(n4);
    for (uint64_t i = 0; i < n4; ++i) {
      // Braced initialisers are evaluated left to right, so the first Be call reliably reads the
      // start and the second the end.
      AddressSet::Range4 r{static_cast<uint32_t>(Be(4)), static_cast<uint32_t>(Be(4))};
      // Accepts only what Merge would produce: after 10-20, a range from 22 passes but one from 21
      // is refused because it should have been joined. Nothing may follow a range ending at the
      // highest address, and testing that first keeps last + 1 from wrapping to 0.
      if (r.last < r.first ||
          (!set.v4_.empty() && (set.v4_.back().last == ~uint32_t{0} || r.first <= set.v4_.back().last + 1))) {
        return Fail(fmt::format("srs: IPv4 range {} is out of order or not merged", i));
      }
      set.v4_.push_back(r);
    }
    ZA_ASSIGN_OR_RETURN(uint64_t n6, Count(32, sizeof(AddressSet::Range6), "IPv6 ranges"));
    set.v6_.reserve(n6);
    for (uint64_t i = 0; i < n6; ++i) {
      AddressSet::Range6 r;
      r.first.hi = Be(8);
      r.first.lo = Be(8);
      r.last.hi = Be(8);
      r.last.lo = Be(8);
      if (r.last < r.first) return Fail(fmt::format("srs: IPv6 range {} ends before it starts", i));
      if (!set.v6_.empty()) {
        const auto& prev = set.v6_.back().last;
        // The same rule as for IPv4, with the highest address tested before Next would wrap.
        if (prev == AddressSet::V6{~uint64_t{0}, ~uint64_t{0}} || !(Next(prev) < r.first)) {
          return Fail(fmt::format("srs: IPv6 range {} is out of order or not merged", i));
        }
      }
      set.v6_.push_back(r);
    }
    return set;
  }

  // Reads one rule and, for a logical rule, its children by recursion. The depth is 0 for
  // top-level rules and grows by one per level.
  Result<Rule> GetRule(int depth) {
    ZA_ASSIGN_OR_RETURN(uint8_t kind, Byte("rule"));
    if (kind == 0) {
      DefaultRule d;
      ZA_ASSIGN_OR_RETURN(d.domains, Strings("domains"));
      ZA_ASSIGN_OR_RETURN(d.domain_suffixes, Strings("domain suffixes"));
      ZA_ASSIGN_OR_RETURN(d.domain_keywords, Strings("keywords"));
      ZA_ASSIGN_OR_RETURN(d.domain_regexes, Strings("regexps"));
      ZA_ASSIGN_OR_RETURN(d.ip_prefixes, Strings("IP prefixes"));
      ZA_ASSIGN_OR_RETURN(d.domain_set, GetDomainSet());
      ZA_ASSIGN_OR_RETURN(d.address_set, GetAddressSet());
      ZA_ASSIGN_OR_RETURN(d.invert, Flag("invert"));
      return Rule{std::move(d)};
    }
    if (kind != 1) return Fail(fmt::format("srs: unknown rule kind {}", kind));
    // Bounds the recursion and so the stack. With kMaxDepth at 8, a logical rule at depth 6 is
    // accepted and one at depth 7 is refused, so depth 7 can hold only default rules.
    if (depth + 1 >= kMaxDepth) return Fail(fmt::format("srs: logical rules nested deeper than {}", kMaxDepth));
    LogicalRule l;
    ZA_ASSIGN_OR_RETURN(uint8_t mode, Byte("logical rule"));
    if (mode > 1) return Fail(fmt::format("srs: unknown logical mode {}", mode));
    l.mode = static_cast<LogicalMode>(mode);
    ZA_ASSIGN_OR_RETURN(l.invert, Flag("invert"));
    ZA_ASSIGN_OR_RETURN(uint64_t n, Count(1, sizeof(Rule), "logical rules"));
    l.rules.reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
      ZA_ASSIGN_OR_RETURN(Rule r, GetRule(depth + 1));
      l.rules.push_back(std::move(r));
    }
    return Rule{std::move(l)};
  }

  std::string_view in_;
  size_t pos_ = 0;
  // Must stay declared before left_: members are initialised in declaration order, and left_
  // starts from this value. A 1,000 byte body may decode to 32,000 + 1,048,576 bytes.
  const uint64_t limit_;  // what this body may decode to, in bytes
  uint64_t left_;         // of limit_, not yet charged
};

// An empty rule set still encodes to one byte, the zero count, so a body of no bytes does not
// decode.
std::string EncodeBody(const RuleSet& set) {
  std::string out;
  BodyCodec::PutVarint(out, set.rules.size());
  for (const auto& r : set.rules) BodyCodec::PutRule(out, r);
  return out;
}

Result<RuleSet> DecodeBody(std::string_view body) { return BodyCodec(body).Decode(); }

// ---- Files ----

Result<std::string> Write(const RuleSet& set) {
  std::string body = EncodeBody(set);
  // The same cap that Inflate applies, so an oversized set fails when written rather than when
  // read.
  if (body.size() > kMaxBodyBytes) {
    return Fail(fmt::format("srs: body of {} bytes exceeds the {} byte limit", body.size(), kMaxBodyBytes));
  }
  // Worst-case compressed size. compress2 takes it as the room available and overwrites it with
  // the size used, which the final resize trims to.
  uLongf bound = compressBound(static_cast<uLong>(body.size()));
  std::string out(kMagic);
  out.push_back(static_cast<char>(kVersion));
  size_t head = out.size();
  out.resize(head + bound);
  int rc = compress2(reinterpret_cast<Bytef*>(out.data() + head), &bound, reinterpret_cast<const Bytef*>(body.data()),
                     static_cast<uLong>(body.size()), Z_BEST_COMPRESSION);
  if (rc != Z_OK) return Fail(fmt::format("srs: compress: zlib error {}", rc));
  out.resize(head + bound);
  return out;
}

namespace {

// Runs the zlib stream to its end. With `out` null it only measures the
// body (through a small scratch buffer), refusing one past the cap; with
// `out` it writes the body, whose size the first run gave, there.
Result<size_t> RunInflate(std::string_view stream, char* out, size_t out_size) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return Fail("srs: inflate: cannot initialise zlib");
  // Releases the zlib state on each return below; it is declared after inflateInit has succeeded,
  // so there is something to release.
  struct End {
    z_stream* zs;
    ~End() { inflateEnd(zs); }
  } end{&zs};
  // The const_cast only satisfies the type of next_in; inflate reads its input and does not write
  // to it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  zs.avail_in = static_cast<uInt>(stream.size());

  constexpr size_t kChunk = 64 * 1024;
  // When measuring, each round overwrites this buffer, so memory use stays at 64 KiB whatever the
  // body size.
  std::string scratch(out == nullptr ? kChunk : 0, '\0');
  size_t total = 0;
  for (;;) {
    // One byte beyond the cap tells a body that is too long from one that
    // ends exactly at it.
    size_t room = out == nullptr ? std::min(kChunk, kMaxBodyBytes + 1 - total) : out_size - total;
    zs.next_out = reinterpret_cast<Bytef*>(out == nullptr ? scratch.data() : out + total);
    zs.avail_out = static_cast<uInt>(room);
    int rc = inflate(&zs, Z_NO_FLUSH);
    total += room - zs.avail_out;
    if (total > kMaxBodyBytes) {
      return Fail(fmt::format("srs: body exceeds the {} byte limit", kMaxBodyBytes));
    }
    if (rc == Z_STREAM_END) break;
    // Input used up while output room remains means the stream stopped before its end marker. If
    // the output is full instead, zlib may still hold data, so the loop goes round again.
    if (rc == Z_BUF_ERROR || (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0)) {
      return Fail("srs: truncated compressed stream");
    }
    if (rc != Z_OK) {
      // zlib can leave msg null, for instance when a stream asks for a preset dictionary, hence
      // the fallback text.
      return Fail(fmt::format("srs: corrupt compressed stream: {}", zs.msg != nullptr ? zs.msg : "zlib error"));
    }
  }
  if (zs.avail_in != 0) return Fail(fmt::format("srs: {} trailing bytes after the compressed stream", zs.avail_in));
  return total;
}

}  // namespace

Result<std::string> Inflate(std::string_view file) {
  // The length test covers the magic and the version byte, so reading the version below stays in
  // bounds.
  if (file.size() < kMagic.size() + 1 || file.substr(0, kMagic.size()) != kMagic) {
    return Fail("srs: not a rule-set file (bad magic)");
  }
  uint8_t version = static_cast<uint8_t>(file[kMagic.size()]);
  if (version != kVersion) return Fail(fmt::format("srs: unsupported format version {}", version));
  std::string_view stream = file.substr(kMagic.size() + 1);
  // zlib counts input in a uInt, and RunInflate casts the size to it unchecked.
  if (stream.size() > std::numeric_limits<uInt>::max()) return Fail("srs: file too large");

  // Measured first, so that the body is one allocation of its own size
  // rather than a buffer grown (and copied) up to twice that.
  ZA_ASSIGN_OR_RETURN(size_t size, RunInflate(stream, nullptr, 0));
  std::string body(size, '\0');
  // The second run decompresses again from the start, this time into the exact-size buffer; an
  // empty body has nothing to write.
  if (size > 0) ZA_RETURN_IF_ERROR(RunInflate(stream, body.data(), body.size()));
  return body;
}

Result<RuleSet> Read(std::string_view file) {
  ZA_ASSIGN_OR_RETURN(std::string body, Inflate(file));
  // The decoded rules own copies of their text, so the inflated body can be freed on return.
  return DecodeBody(body);
}

}  // namespace zanthera::srs
