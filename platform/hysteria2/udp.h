#pragma once
// The UDP relay of a Hysteria2 session: every UDP packet travels as one or
// more QUIC datagrams, each a UDP message
//
//   session id   uint32, big-endian    (one relay session of the client)
//   packet id    uint16, big-endian    (ties the fragments of one packet)
//   fragment id  uint8                 (0 .. count-1)
//   fragment cnt uint8                 (1: not fragmented)
//   addr length  QUIC variable-length integer
//   address      "host:port"           (the target, or the reply's source)
//   payload      the packet's bytes, or this fragment's share of them
//
// A packet too large for one datagram is split into fragments that each
// repeat the header; the receiver puts them back together. Reassembly is
// bounded: at most kMaxReassemblySlots packets wait at once (the oldest
// gives way), a waiting packet is given up after kReassemblyTimeout, and a
// packet never grows beyond kMaxUDPPacket bytes.
//
//   auto relay = hysteria2::OpenUDP(session);          // one relay session
//   co_await relay->WriteTo(packet, "ticket.zaq:1");
//   auto m = co_await relay->ReadFrom(buf);            // m->n, m->from
//
// Thread-safety: one reader (a pending ReadFrom, or TryReadFrom between
// them) and any number of WriteTo calls from any threads; Close from
// anywhere.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/err.h"
#include "platform/hysteria2/client.h"

namespace zanthera::hysteria2 {

inline constexpr size_t kMaxUDPPacket = 65535;
inline constexpr size_t kMaxUDPAddress = 2048;
inline constexpr size_t kMaxReassemblySlots = 8;
inline constexpr std::chrono::milliseconds kReassemblyTimeout{2000};

struct UDPMessage {
  uint32_t session_id = 0;
  uint16_t packet_id = 0;
  uint8_t frag_id = 0;
  uint8_t frag_count = 1;
  std::string address;
  std::vector<std::byte> payload;
};

// The message's wire form.
std::vector<std::byte> EncodeUDPMessage(const UDPMessage& m);

// Parses one datagram. Failures: truncated header or address, an address
// over kMaxUDPAddress bytes, fragment count 0, fragment id >= count.
core::Result<UDPMessage> DecodeUDPMessage(std::span<const std::byte> datagram);

// Splits one packet into datagrams of at most `max_datagram` bytes (one
// when it fits). Failures: a packet over kMaxUDPPacket bytes, an address
// over kMaxUDPAddress bytes, room for no payload in a datagram, more than
// 255 fragments needed.
core::Result<std::vector<std::vector<std::byte>>> FragmentUDP(uint32_t session_id, uint16_t packet_id,
                                                              std::string_view address,
                                                              std::span<const std::byte> payload, size_t max_datagram);

// Puts fragmented packets back together. Not thread-safe.
class Reassembler {
 public:
  using Clock = std::chrono::steady_clock;

  // The whole packet once `m` completes it (or `m` itself when it is not
  // fragmented); nothing while fragments are missing, or when `m` is a
  // duplicate, disagrees with its packet's other fragments, or would make
  // the packet too large (then the packet is given up).
  std::optional<UDPMessage> Feed(UDPMessage m, Clock::time_point now);

  // Packets waiting for fragments.
  size_t Pending() const { return slots_.size(); }
  // Packets given up so far (evicted, timed out, inconsistent, oversize).
  uint64_t Dropped() const { return dropped_; }

 private:
  struct Slot {
    uint32_t session_id = 0;
    uint16_t packet_id = 0;
    uint8_t count = 0;
    uint8_t have = 0;
    size_t bytes = 0;
    std::string address;
    Clock::time_point started;
    std::vector<std::optional<std::vector<std::byte>>> parts;
  };
  void Expire(Clock::time_point now);
  bool RecentlyDone(uint32_t session_id, uint16_t packet_id) const;
  std::vector<Slot> slots_;
  // Packets completed last: late duplicates of their fragments are ignored
  // instead of opening a slot that could never complete.
  std::array<std::optional<std::pair<uint32_t, uint16_t>>, 2 * kMaxReassemblySlots> done_;
  size_t done_next_ = 0;
  uint64_t dropped_ = 0;
};

// One relay session over a client session. Packets are sent with the
// session id chosen at open; received messages of other session ids are
// ignored. The relay keeps the client session alive while it exists.
class UDPConn {
 public:
  virtual ~UDPConn() = default;

  struct Received {
    size_t n = 0;      // bytes placed in the buffer
    std::string from;  // the address the message carried
    bool truncated = false;
  };

  // Sends one packet to `address` ("host:port"), fragmented when it does
  // not fit one datagram. Fails when the session is closed or the packet
  // cannot be sent (too large).
  virtual core::Result<void> WriteTo(std::span<const std::byte> packet, std::string_view address) = 0;

  // The next whole packet. After `timeout` (zero: none) the read fails with
  // net::Timeout(); after Close or the session's end with core::NetClosed().
  virtual asio::awaitable<core::Result<Received>> ReadFrom(std::span<std::byte> buf,
                                                           std::chrono::nanoseconds timeout) = 0;

  // The next whole packet among the datagrams already received, without
  // waiting: nullopt when none is complete yet; failures as ReadFrom's. The
  // reader's own call: not while its ReadFrom is pending.
  virtual core::Result<std::optional<Received>> TryReadFrom(std::span<std::byte> buf) = 0;

  virtual uint32_t SessionID() const = 0;

  // Closes the relay session and its client session.
  virtual void Close() = 0;
};

std::unique_ptr<UDPConn> OpenUDP(std::shared_ptr<Session> session);

}  // namespace zanthera::hysteria2
