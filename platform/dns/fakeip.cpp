#include "platform/dns/fakeip.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "core/format.h"

namespace zanthera::dns {

namespace {

std::string NormalName(std::string_view name) {
  std::string out = core::ToLowerASCII(name);
  // Drops one trailing dot, so "a.test." and "A.test" share an entry.
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// The range's base with `offset` added to its low 64 bits.
core::IPAddr AddressAt(const core::IPPrefix& range, uint64_t offset) {
  std::array<uint8_t, 16> b{};
  const core::IPAddr base = range.Masked().Addr();
  const size_t n = base.size();
  std::copy(base.data(), base.data() + n, b.begin());
  uint64_t carry = offset;
  for (size_t i = n; i-- > 0 && carry != 0;) {
    uint64_t sum = b[i] + (carry & 0xff);
    b[i] = static_cast<uint8_t>(sum);
    carry = (carry >> 8) + (sum >> 8);
  }
  return n == 4 ? core::IPAddr::FromBytes4(b.data()) : core::IPAddr::FromBytes16(b.data());
}

// How far `addr` is from the range's base, when that fits in 64 bits.
std::optional<uint64_t> OffsetOf(const core::IPPrefix& range, const core::IPAddr& addr) {
  const core::IPAddr base = range.Masked().Addr();
  const size_t n = base.size();
  if (addr.size() != n) return std::nullopt;
  // Subtract byte by byte from the end; bytes above the low eight must agree.
  uint64_t value = 0;
  int borrow = 0;
  for (size_t i = n; i-- > 0;) {
    int d = int(addr.data()[i]) - int(base.data()[i]) - borrow;
    borrow = d < 0;
    if (d < 0) d += 256;
    if (n - 1 - i < 8) {
      value |= uint64_t(d) << (8 * (n - 1 - i));
    } else if (d != 0) {
      return std::nullopt;
    }
  }
  // A borrow left over means that the address lies below the base.
  if (borrow) return std::nullopt;
  return value;
}

}  // namespace

core::Result<void> FakeIPStore::InitPool(Pool& pool, std::string_view text, int bits, size_t capacity) {
  // An empty text leaves the range invalid, which turns this family off: AddressFor and NameOf
  // then return nothing.
  if (text.empty()) return core::Ok();
  auto prefix = core::IPPrefix::Parse(text);
  if (!prefix) return core::Fail(prefix.error());
  if (prefix->Addr().BitLen() != bits) {
    return core::Fail(fmt::format("fakeip: range {} is not an IPv{} range", text, bits == 32 ? 4 : 6));
  }
  int host_bits = bits - prefix->Bits();
  // The first address (and IPv4's broadcast address) is never handed out.
  uint64_t usable = host_bits >= 63 ? (uint64_t{1} << 62) : (uint64_t{1} << host_bits) - (bits == 32 ? 2 : 1);
  // An IPv4 /15 has 17 host bits and 131072 - 2 = 131070 usable addresses. A /31 gives 2 - 2 = 0,
  // and for a /32 the subtraction wraps, so host_bits is tested as well. Wide IPv6 ranges are
  // capped at 2^62, which keeps the shift within 64 bits.
  if (host_bits == 0 || usable == 0 || usable > (uint64_t{1} << 62)) {
    return core::Fail(fmt::format("fakeip: range {} is too small", text));
  }
  pool.range = prefix->Masked();
  // The highest offset handed out. A capacity of 0 counts as 1.
  pool.limit = std::min<uint64_t>(usable, std::max<size_t>(capacity, 1));
  return core::Ok();
}

core::Result<std::shared_ptr<FakeIPStore>> FakeIPStore::New(std::string_view inet4_range, std::string_view inet6_range,
                                                            size_t capacity) {
  std::shared_ptr<FakeIPStore> store(new FakeIPStore());
  ZA_RETURN_IF_ERROR(InitPool(store->v4_, inet4_range, 32, capacity));
  ZA_RETURN_IF_ERROR(InitPool(store->v6_, inet6_range, 128, capacity));
  return store;
}

core::Result<std::shared_ptr<FakeIPStore>> FakeIPStore::ForRanges(std::string_view inet4_range,
                                                                  std::string_view inet6_range) {
  static std::mutex registry_mu;
  // Allocated and never freed, so it stays usable while other static objects are destroyed at
  // exit.
  static auto* registry = new std::map<std::pair<std::string, std::string>, std::shared_ptr<FakeIPStore>>();
  ZA_ASSIGN_OR_RETURN(auto fresh, New(inet4_range, inet6_range));
  // Keyed by the canonical ranges, so "198.18.0.1/15" and "198.18.0.0/15"
  // share one store.
  auto key = std::pair{fresh->v4_.range.IsValid() ? fresh->v4_.range.String() : std::string(),
                       fresh->v6_.range.IsValid() ? fresh->v6_.range.String() : std::string()};
  std::lock_guard lock(registry_mu);
  // If the key is already there, the existing store is returned with its mappings and the new one
  // is dropped.
  auto [it, inserted] = registry->try_emplace(std::move(key), std::move(fresh));
  return it->second;
}

std::optional<core::IPAddr> FakeIPStore::AddressFor(std::string_view name, bool ipv6) {
  std::string key = NormalName(name);
  std::lock_guard lock(mu_);
  Pool& pool = PoolFor(ipv6);
  if (!pool.range.IsValid()) return std::nullopt;
  if (auto it = pool.by_name.find(key); it != pool.by_name.end()) {
    // splice moves the node to the front without invalidating the iterators that both maps hold.
    pool.lru.splice(pool.lru.begin(), pool.lru, it->second);
    return AddressAt(pool.range, it->second->offset);
  }
  uint64_t offset;
  if (pool.next <= pool.limit) {
    offset = pool.next++;
  } else {
    // Full: the least recently used name gives its address up.
    auto& victim = pool.lru.back();
    // victim refers to the list node, so the offset is copied and both map entries are erased
    // before pop_back destroys it.
    offset = victim.offset;
    pool.by_name.erase(victim.name);
    pool.by_offset.erase(offset);
    pool.lru.pop_back();
  }
  // The list entry comes first because the maps store its iterator; key is copied here and moved
  // only afterwards.
  pool.lru.push_front({key, offset});
  pool.by_name.emplace(std::move(key), pool.lru.begin());
  pool.by_offset.emplace(offset, pool.lru.begin());
  return AddressAt(pool.range, offset);
}

std::optional<std::string> FakeIPStore::NameOf(const core::IPAddr& addr) {
  core::IPAddr a = addr.Unmap().WithZone("");
  std::lock_guard lock(mu_);
  Pool& pool = PoolFor(a.Is6());
  if (!pool.range.IsValid() || !pool.range.Contains(a)) return std::nullopt;
  auto offset = OffsetOf(pool.range, a);
  if (!offset) return std::nullopt;
  auto it = pool.by_offset.find(*offset);
  if (it == pool.by_offset.end()) return std::nullopt;
  // A lookup by address also renews the entry, so a name still in use this way is not the next to
  // lose its address.
  pool.lru.splice(pool.lru.begin(), pool.lru, it->second);
  return it->second->name;
}

bool FakeIPStore::Contains(const core::IPAddr& addr) const {
  core::IPAddr a = addr.Unmap().WithZone("");
  // The ranges never change after construction; no lock needed.
  const Pool& pool = a.Is6() ? v6_ : v4_;
  return pool.range.IsValid() && pool.range.Contains(a);
}

size_t FakeIPStore::Size(bool ipv6) const {
  std::lock_guard lock(mu_);
  return (ipv6 ? v6_ : v4_).lru.size();
}

}  // namespace zanthera::dns
