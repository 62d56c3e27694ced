#pragma once
// FakeIPStore: the two-way map between names and the fake addresses that
// stand for them. The engine's "fakeip" server answers A and AAAA from it,
// and the router turns a connection to a fake address back into its name.
//
//   auto store = dns::FakeIPStore::ForRanges("198.18.0.0/15", "fc00::/18");
//   auto a = (*store)->AddressFor("example.com", false);   // 198.18.0.1
//   (*store)->NameOf(*a);                                   // "example.com"
//
// A name keeps its address for as long as it is in use (looked up either
// way); when a family's range (or its capacity) is full, the least recently
// used name gives its address up to the new one. The process keeps one store
// per pair of ranges, so a rebuilt engine finds the addresses its clients
// were given before and still connect to.
//
// Thread-safe.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/err.h"
#include "core/ip.h"

namespace zanthera::dns {

class FakeIPStore {
 public:
  // Names kept per family by the process's stores.
  static constexpr size_t kDefaultCapacity = 65536;

  // The process's store for these ranges (each "" or a prefix text),
  // created on first use and kept until the process ends. Failure: the
  // prefix parser's message, or "fakeip: range X is too small" for a range
  // without a usable address (its first and, for IPv4, last are never used).
  static core::Result<std::shared_ptr<FakeIPStore>> ForRanges(std::string_view inet4_range,
                                                              std::string_view inet6_range);

  // A store of its own (tests, or a host that wants a private one); same
  // failures. `capacity` bounds the names kept per family (at least 1).
  static core::Result<std::shared_ptr<FakeIPStore>> New(std::string_view inet4_range, std::string_view inet6_range,
                                                        size_t capacity = kDefaultCapacity);

  // The address standing for `name` (compared in lower case, final dot
  // ignored) in IPv6 or IPv4, allocated on first use. Nothing when that
  // family has no range.
  std::optional<core::IPAddr> AddressFor(std::string_view name, bool ipv6);

  // The name `addr` stands for (IPv4-mapped IPv6 counts as IPv4), or nothing
  // when it stands for none now.
  std::optional<std::string> NameOf(const core::IPAddr& addr);

  // Whether `addr` is inside one of the store's ranges.
  bool Contains(const core::IPAddr& addr) const;

  // How many names the family holds now.
  size_t Size(bool ipv6) const;

 private:
  struct Pool {
    core::IPPrefix range;  // invalid: no range for this family
    uint64_t limit = 0;    // offsets 1..limit are handed out
    uint64_t next = 1;     // the next never-used offset
    struct Entry {
      std::string name;
      uint64_t offset;
    };
    std::list<Entry> lru;  // most recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> by_name;
    std::unordered_map<uint64_t, std::list<Entry>::iterator> by_offset;
  };
  FakeIPStore() = default;
  static core::Result<void> InitPool(Pool& pool, std::string_view text, int bits, size_t capacity);
  Pool& PoolFor(bool ipv6) { return ipv6 ? v6_ : v4_; }

  mutable std::mutex mu_;
  Pool v4_;  // guarded by mu_ (the range and limit are fixed at construction)
  Pool v6_;  // guarded by mu_
};

}  // namespace zanthera::dns
