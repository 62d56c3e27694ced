/*
 * Keeps two indexes in step under one lock: for each family a hash map per prefix length, from
 * masked address to peer, and for each peer a list of its entries. Changes update both while
 * holding the lock exclusively, and refresh the list of used lengths when a map becomes empty or
 * stops being so. A lookup masks the address for one used length after another, longest first, and
 * takes the first hit.
 */
#include "platform/wireguard/allowed_ips.h"

#include <algorithm>
#include <mutex>

#include "platform/wireguard/peer.h"

namespace zanthera::platform::wireguard {

AllowedIPs::Key16 AllowedIPs::MaskedKey(const uint8_t* addr, size_t len, int bits) {
  uint8_t b[16] = {};
  for (size_t i = 0; i < len; ++i) b[i] = addr[i];
  Key16 k;
  for (int i = 0; i < 8; ++i) k.hi = k.hi << 8 | b[i];
  for (int i = 8; i < 16; ++i) k.lo = k.lo << 8 | b[i];
  // Addresses are left-aligned in the 128 bits, so one mask serves both families.
  if (bits <= 0) return {};
  if (bits < 64) {
    k.hi &= ~uint64_t{0} << (64 - bits);
    k.lo = 0;
  } else if (bits < 128) {
    // A shift by 64 is undefined in C++, so length 64 is handled apart. Length 128 skips both
    // branches and keeps the whole key.
    k.lo &= bits == 64 ? 0 : ~uint64_t{0} << (128 - bits);
  }
  return k;
}

void AllowedIPs::Family::RebuildLengths() {
  lengths.clear();
  // Walking down from the longest gives the descending order that LookupLocked relies on.
  for (int l = static_cast<int>(by_length.size()) - 1; l >= 0; --l)
    if (!by_length[l].empty()) lengths.push_back(l);
}

// The caller holds mu_ exclusively. The last entry fills the gap, so lists keep no order, and a
// peer whose list runs empty is dropped from the map.
void AllowedIPs::UnlistLocked(Peer* peer, const Entry& entry) {
  auto it = by_peer_.find(peer);
  if (it == by_peer_.end()) return;
  auto& list = it->second;
  if (auto pos = std::find(list.begin(), list.end(), entry); pos != list.end()) {
    *pos = list.back();
    list.pop_back();
  }
  if (list.empty()) by_peer_.erase(it);
}

void AllowedIPs::Insert(const core::IPPrefix& prefix, Peer* peer) {
  if (!prefix.IsValid() || peer == nullptr) return;
  const core::IPAddr& a = prefix.Addr();
  const Entry entry{MaskedKey(a.data(), a.size(), prefix.Bits()), static_cast<uint8_t>(prefix.Bits()), a.size() == 16};
  std::unique_lock lock(mu_);
  Family& f = FamilyOf(a.size());
  auto& m = f.by_length[prefix.Bits()];
  // Must be read before try_emplace, which fills the map.
  const bool was_empty = m.empty();
  auto [it, inserted] = m.try_emplace(entry.key, peer);
  if (!inserted) {
    // Already listed for this peer; going on would list the entry twice.
    if (it->second == peer) return;
    // The old owner's list is corrected while it->second still names that owner.
    UnlistLocked(it->second, entry);
    it->second = peer;
  }
  by_peer_[peer].push_back(entry);
  if (was_empty) f.RebuildLengths();
}

void AllowedIPs::Remove(const core::IPPrefix& prefix, Peer* peer) {
  if (!prefix.IsValid()) return;
  const core::IPAddr& a = prefix.Addr();
  const Entry entry{MaskedKey(a.data(), a.size(), prefix.Bits()), static_cast<uint8_t>(prefix.Bits()), a.size() == 16};
  std::unique_lock lock(mu_);
  Family& f = FamilyOf(a.size());
  auto& m = f.by_length[prefix.Bits()];
  auto it = m.find(entry.key);
  if (it == m.end() || it->second != peer) return;
  m.erase(it);
  UnlistLocked(peer, entry);
  if (m.empty()) f.RebuildLengths();
}

void AllowedIPs::RemoveByPeer(Peer* peer) {
  std::unique_lock lock(mu_);
  auto it = by_peer_.find(peer);
  if (it == by_peer_.end()) return;
  bool emptied4 = false, emptied6 = false;
  // Lengths are rebuilt after the loop, at most once per family, however many maps run empty.
  for (const Entry& e : it->second) {
    Family& f = e.v6 ? v6_ : v4_;
    auto& m = f.by_length[e.bits];
    m.erase(e.key);
    if (m.empty()) (e.v6 ? emptied6 : emptied4) = true;
  }
  by_peer_.erase(it);
  if (emptied4) v4_.RebuildLengths();
  if (emptied6) v6_.RebuildLengths();
}

std::vector<core::IPPrefix> AllowedIPs::EntriesForPeer(Peer* peer) const {
  // Copied under the lock, so that sorting and conversion do not hold up writers.
  std::vector<Entry> entries;
  {
    std::shared_lock lock(mu_);
    auto it = by_peer_.find(peer);
    if (it == by_peer_.end()) return {};
    entries = it->second;
  }
  // IPv4 first, each family longest first, then by address.
  std::sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) {
    if (x.v6 != y.v6) return !x.v6;
    if (x.bits != y.bits) return x.bits > y.bits;
    return x.key.hi != y.key.hi ? x.key.hi < y.key.hi : x.key.lo < y.key.lo;
  });
  std::vector<core::IPPrefix> out;
  out.reserve(entries.size());
  for (const Entry& e : entries) {
    uint8_t b[16];
    // Undoes the packing of MaskedKey, most significant byte first; an IPv4 address ends up in the
    // first four bytes.
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(e.key.hi >> (56 - 8 * i));
    for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<uint8_t>(e.key.lo >> (56 - 8 * i));
    out.emplace_back(e.v6 ? core::IPAddr::FromBytes16(b) : core::IPAddr::FromBytes4(b), e.bits);
  }
  return out;
}

Peer* AllowedIPs::Lookup(const uint8_t* addr, size_t len) const {
  std::shared_lock lock(mu_);
  return LookupLocked(addr, len);
}

std::shared_ptr<Peer> AllowedIPs::LookupShared(const uint8_t* addr, size_t len) const {
  std::shared_lock lock(mu_);
  Peer* p = LookupLocked(addr, len);
  return p ? p->shared_from_this() : nullptr;
}

void AllowedIPs::Clear() {
  std::unique_lock lock(mu_);
  for (Family* f : {&v4_, &v6_}) {
    for (auto& m : f->by_length) m.clear();
    f->lengths.clear();
  }
  by_peer_.clear();
}

Peer* AllowedIPs::LookupLocked(const uint8_t* addr, size_t len) const {
  if (len != 4 && len != 16) return nullptr;
  const Family& f = len == 4 ? v4_ : v6_;
  for (int bits : f.lengths) {
    const auto& m = f.by_length[bits];
    auto it = m.find(MaskedKey(addr, len, bits));
    if (it != m.end()) return it->second;
  }
  return nullptr;
}

Peer* AllowedIPs::Lookup(const core::IPAddr& addr) const { return Lookup(addr.data(), addr.size()); }

}  // namespace zanthera::platform::wireguard
