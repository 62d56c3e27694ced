#pragma once
// The TUN inbound's TCP translation table: each flow of an application
// (its source and original destination) gets a port of ours, n, under which
// the kernel's own TCP stack sees it as 172.19.0.2:n -> 172.19.0.1:L (or the
// IPv6 pair), so that the engine's listener on L accepts it and can ask the
// table where the flow was going.
//
//   TunNatTable nat(4096);
//   TunNatOutcome what;
//   auto n = nat.Outbound(key, flags, &what);  // a port, or none (no SYN; what.refused: full of live flows)
//   auto key = nat.Lookup(n);                     // the reverse direction and the listener
//
// Bounded: at most `capacity` flows. A new flow (a SYN) in a full table
// takes the place of the least recently used flow that never completed its
// handshake or is closing (the caller resets it: the outcome says how when
// the application already holds it for open); when every flow is
// established the SYN is refused (the caller answers it with a reset): a
// live flow is never dropped. A flow leaves the table at a reset from either side, and once
// both sides sent their FIN, with the segment that acknowledges the last
// one. Ports are reused in the order they were freed, so a port the kernel
// may still hold in TIME_WAIT is given out last.
//
// Thread-safe (one mutex guards the whole table).

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/ip.h"

namespace zanthera::engine {

struct TunFlowKey {
  core::IPAddr src, dst;
  uint16_t sport = 0, dport = 0;
  bool operator==(const TunFlowKey&) const = default;
};

// The sequence numbers of a reset from the kernel's end of a flow to its
// application (what the listener would send next, what it acknowledged).
struct TunReset {
  uint32_t seq = 0, ack = 0;
};

// What a new flow did to the table besides taking a port.
struct TunNatOutcome {
  bool refused = false;             // the SYN found every flow established
  std::optional<uint16_t> evicted;  // the port of the flow that gave way
  TunFlowKey evicted_key;           // and its ends
  // Set when the listener's SYN-ACK already reached that flow's
  // application, which then holds the connection for open: unless the
  // engine's end of it is reset, the application must get this reset.
  std::optional<TunReset> evicted_reset;
};

class TunNatTable {
 public:
  // Ports [first_port, first_port + port_count) are given out; port_count
  // must be at least `capacity`.
  explicit TunNatTable(size_t capacity = 4096, uint16_t first_port = 10000, size_t port_count = 16384);

  // The port of the application's packet with TCP `flags` from key.src to
  // key.dst. A SYN without ACK starts a flow when there is none; any other
  // packet of an unknown flow gets none (it is dropped). A FIN marks the
  // flow as closing (first to go when room is needed). A SYN that a table
  // full of established flows cannot take gets none and sets
  // `outcome->refused`; one that pushed a half-open or closing flow out
  // names that flow's port in `outcome->evicted` (its connection is the
  // caller's to end).
  std::optional<uint16_t> Outbound(const TunFlowKey& key, uint8_t flags, TunNatOutcome* outcome = nullptr);

  // The flow behind port `n` for a packet of the kernel's side with TCP
  // `flags` (its FIN marks the flow closing too). The SYN-ACK's `seq` and
  // `ack` are kept until the application's ACK establishes the flow.
  std::optional<TunFlowKey> Inbound(uint16_t n, uint8_t flags, uint32_t seq = 0, uint32_t ack = 0);

  // The flow behind port `n` without touching it (the listener's lookup).
  std::optional<TunFlowKey> Lookup(uint16_t n) const;

  size_t Size() const;
  size_t Capacity() const { return capacity_; }
  // Flows evicted to make room since the table was made.
  uint64_t Evictions() const;
  // SYNs refused because every flow was established.
  uint64_t Refusals() const;

 private:
  struct KeyHash {
    size_t operator()(const TunFlowKey& k) const;
  };
  enum class State { kHalfOpen, kEstablished, kClosing };
  struct Slot {
    TunFlowKey key;
    State state = State::kHalfOpen;
    bool used = false;
    bool fin_out = false, fin_in = false;  // each side's FIN seen
    std::optional<TunReset> answered;      // half-open: the SYN-ACK passed
    std::list<uint16_t>::iterator lru;     // in weak_ or live_
  };

  Slot* SlotOf(uint16_t n);
  const Slot* SlotOf(uint16_t n) const;
  void MoveLocked(uint16_t n, Slot& s, State to);
  void FreeLocked(uint16_t n);
  // Marks a segment of one side (`out`: the application's) and tells
  // whether it ends the flow: a reset, or the acknowledgment that follows
  // both FINs.
  bool EndsFlowLocked(Slot& s, bool out, uint8_t flags);

  const size_t capacity_;
  const uint16_t first_;
  mutable std::mutex mu_;    // guards everything below
  std::vector<Slot> slots_;  // by n - first_
  std::unordered_map<TunFlowKey, uint16_t, KeyHash> by_key_;
  std::list<uint16_t> weak_;  // half-open and closing flows, least recently used first
  std::list<uint16_t> live_;  // established flows, least recently used first
  std::list<uint16_t> free_;  // free ports, longest free first
  uint64_t evictions_ = 0;
  uint64_t refusals_ = 0;
};

}  // namespace zanthera::engine
