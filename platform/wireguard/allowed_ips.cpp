#include "platform/wireguard/allowed_ips.h"

#include "platform/wireguard/peer.h"

#include <algorithm>
#include <mutex>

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
    k.lo &= bits == 64 ? 0 : ~uint64_t{0} << (128 - bits);
  }
  return k;
}

void AllowedIPs::Family::RebuildLengths() {
  lengths.clear();
  for (int l = static_cast<int>(by_length.size()) - 1; l >= 0; --l)
    if (!by_length[l].empty()) lengths.push_back(l);
}

void AllowedIPs::Insert(const core::IPPrefix& prefix, Peer* peer) {
  if (!prefix.IsValid() || peer == nullptr) return;
  const core::IPAddr& a = prefix.Addr();
  std::unique_lock lock(mu_);
  Family& f = FamilyOf(a.size());
  auto& m = f.by_length[prefix.Bits()];
  const bool was_empty = m.empty();
  m[MaskedKey(a.data(), a.size(), prefix.Bits())] = peer;
  if (was_empty) f.RebuildLengths();
}

void AllowedIPs::Remove(const core::IPPrefix& prefix, Peer* peer) {
  if (!prefix.IsValid()) return;
  const core::IPAddr& a = prefix.Addr();
  std::unique_lock lock(mu_);
  Family& f = FamilyOf(a.size());
  auto& m = f.by_length[prefix.Bits()];
  auto it = m.find(MaskedKey(a.data(), a.size(), prefix.Bits()));
  if (it == m.end() || it->second != peer) return;
  m.erase(it);
  if (m.empty()) f.RebuildLengths();
}

void AllowedIPs::RemoveByPeer(Peer* peer) {
  std::unique_lock lock(mu_);
  for (Family* f : {&v4_, &v6_}) {
    for (auto& m : f->by_length) std::erase_if(m, [&](const auto& kv) { return kv.second == peer; });
    f->RebuildLengths();
  }
}

std::vector<core::IPPrefix> AllowedIPs::EntriesForPeer(Peer* peer) const {
  std::vector<core::IPPrefix> out;
  std::shared_lock lock(mu_);
  for (const Family* f : {&v4_, &v6_}) {
    const bool is4 = f == &v4_;
    for (int len : f->lengths) {
      std::vector<core::IPPrefix> group;
      for (const auto& [k, p] : f->by_length[len]) {
        if (p != peer) continue;
        uint8_t b[16];
        for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(k.hi >> (56 - 8 * i));
        for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<uint8_t>(k.lo >> (56 - 8 * i));
        group.emplace_back(is4 ? core::IPAddr::FromBytes4(b) : core::IPAddr::FromBytes16(b), len);
      }
      std::sort(group.begin(), group.end(),
                [](const core::IPPrefix& x, const core::IPPrefix& y) { return x.Addr() < y.Addr(); });
      out.insert(out.end(), group.begin(), group.end());
    }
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
