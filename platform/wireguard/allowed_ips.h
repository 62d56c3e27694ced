#pragma once
// AllowedIPs: the table from IP prefixes to peers that routes outgoing
// packets (longest matching prefix of the destination) and checks the source
// of decrypted ones.
//
//   table.Insert(*core::IPPrefix::Parse("10.0.0.0/8"), peer);
//   Peer* p = table.Lookup(packet_dst_bytes, 4);
//
// A prefix belongs to one peer at a time: inserting it for another peer moves
// it. Prefixes are stored masked. Each peer's prefixes are also listed by
// peer, so listing or removing them costs what the peer has, not the table.
// Thread-safe: lookups share a reader lock, changes take it exclusively.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "core/ip.h"

namespace zanthera::platform::wireguard {

class Peer;

class AllowedIPs {
 public:
  // Maps `prefix` (masked first) to `peer`, replacing an earlier owner.
  // Invalid prefixes are ignored.
  void Insert(const core::IPPrefix& prefix, Peer* peer);
  // Removes `prefix` when `peer` owns it.
  void Remove(const core::IPPrefix& prefix, Peer* peer);
  // Removes every prefix of `peer`.
  void RemoveByPeer(Peer* peer);
  // The prefixes of `peer`, IPv4 first, each family longest first.
  std::vector<core::IPPrefix> EntriesForPeer(Peer* peer) const;
  // The peer of the longest prefix containing the address (`len` is 4 or 16
  // bytes at `addr`), or null.
  Peer* Lookup(const uint8_t* addr, size_t len) const;
  Peer* Lookup(const core::IPAddr& addr) const;
  // Like Lookup, but takes a reference while the table still holds the
  // peer, so a peer removed at the same time cannot vanish under the caller.
  // (Removal holds its own reference until the peer's prefixes are gone.)
  std::shared_ptr<Peer> LookupShared(const uint8_t* addr, size_t len) const;
  // Removes everything.
  void Clear();

 private:
  struct Key16 {
    uint64_t hi = 0, lo = 0;
    bool operator==(const Key16&) const = default;
  };
  struct Key16Hash {
    size_t operator()(const Key16& k) const { return std::hash<uint64_t>()(k.hi * 0x9E3779B97F4A7C15ull ^ k.lo); }
  };
  // One map per prefix length; `lengths` lists the lengths in use, longest
  // first, so a lookup probes only those.
  struct Family {
    std::vector<std::unordered_map<Key16, Peer*, Key16Hash>> by_length;
    std::vector<int> lengths;
    explicit Family(int bits) : by_length(bits + 1) {}
    void RebuildLengths();
  };
  // One prefix as the per-peer list holds it.
  struct Entry {
    Key16 key;
    uint8_t bits = 0;
    bool v6 = false;
    bool operator==(const Entry&) const = default;
  };
  Peer* LookupLocked(const uint8_t* addr, size_t len) const;
  static Key16 MaskedKey(const uint8_t* addr, size_t len, int bits);
  Family& FamilyOf(size_t len) { return len == 4 ? v4_ : v6_; }
  void UnlistLocked(Peer* peer, const Entry& entry);

  mutable std::shared_mutex mu_;
  Family v4_{32};                                          // guarded by mu_
  Family v6_{128};                                         // guarded by mu_
  std::unordered_map<Peer*, std::vector<Entry>> by_peer_;  // guarded by mu_
};

}  // namespace zanthera::platform::wireguard
