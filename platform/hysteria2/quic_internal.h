#pragma once
// Private to the Hysteria2 client and the test server built on it: the
// ngtcp2 and nghttp3 plumbing both ends of a connection share.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>

#include "platform/net/addr.h"

namespace zanthera::hysteria2::detail {

// The largest UDP payload either end sends.
inline constexpr size_t kMaxPacket = 1452;

ngtcp2_tstamp Now();
socklen_t ToSockaddr(const net::AddrPort& a, sockaddr_storage* ss);
nghttp3_nv Header(std::string_view name, std::string_view value);

// The QUIC and HTTP/3 state of one connection. Both libraries' callbacks get
// it as their user data; the owner derives from it.
struct Endpoint {
  ngtcp2_conn* conn = nullptr;
  nghttp3_conn* h3 = nullptr;
  std::deque<std::vector<std::byte>> dq;  // datagrams waiting for room
  // The buffers of datagrams that went out, at most max_spent (the owner's
  // choice; 0: none kept), for the owner to fill with new ones instead of
  // allocating.
  std::vector<std::vector<std::byte>> spent;
  size_t max_spent = 0;
  // Since when datagrams have waited without one going out (0: they go out
  // or none waits); WritePackets keeps it.
  ngtcp2_tstamp blocked_since = 0;
};

// How long datagrams may wait without one going out before the connection
// counts as stalled. ngtcp2 arms no probe timer for packets that carry only
// datagrams (nothing in them is retransmitted): when a window full of them
// is lost, or the ACK of the last ones, no ACK ever comes back, the window
// stays shut and nothing else may be sent, so the connection would sit
// until its idle timeout. Far longer than a round trip with its probes.
inline constexpr ngtcp2_duration kStallLimit = 2 * NGTCP2_SECONDS;

// When the connection counts as stalled: kStallLimit after datagrams began
// to wait in vain; UINT64_MAX while they go out.
inline ngtcp2_tstamp StallDeadline(const Endpoint& e) {
  return e.blocked_since == 0 ? UINT64_MAX : e.blocked_since + kStallLimit;
}

// Packets written in a row, kept for one batched send: up to kPackets of
// at most kMaxPacket bytes each, in one buffer, each slot with `headroom`
// bytes before its packet (for a prefix the sender puts there in place,
// such as an obfuscation salt). Not thread-safe.
class PacketBatch {
 public:
  static constexpr size_t kPackets = 64;
  explicit PacketBatch(size_t headroom = 0) : headroom_(headroom), buf_(kPackets * (headroom + kMaxPacket)) {
    spans_.reserve(kPackets);
    framed_.reserve(kPackets);
  }
  bool Full() const { return spans_.size() == kPackets; }
  bool Empty() const { return spans_.empty(); }
  // Where the next packet is written: kMaxPacket bytes, the same ones
  // until Commit. REQUIRES: !Full().
  std::span<uint8_t> Room() {
    return {reinterpret_cast<uint8_t*>(buf_.data() + spans_.size() * Stride() + headroom_), kMaxPacket};
  }
  // The first `n` bytes of Room() are the next packet. REQUIRES: n <=
  // kMaxPacket, !Full().
  void Commit(size_t n) {
    std::byte* slot = buf_.data() + spans_.size() * Stride();
    spans_.emplace_back(slot + headroom_, n);
    framed_.emplace_back(slot, headroom_ + n);
  }
  // `n` must not exceed kMaxPacket, nor the batch be full.
  void Add(const uint8_t* p, size_t n) {
    std::memcpy(Room().data(), p, n);
    Commit(n);
  }
  // The packets, in order.
  std::span<const std::span<const std::byte>> Spans() const { return spans_; }
  // The packets with their headroom in front, in order: the prefix's
  // bytes are the caller's to fill.
  std::span<const std::span<std::byte>> Framed() const { return framed_; }
  size_t Headroom() const { return headroom_; }
  void Clear() {
    spans_.clear();
    framed_.clear();
  }

 private:
  size_t Stride() const { return headroom_ + kMaxPacket; }
  size_t headroom_;
  std::vector<std::byte> buf_;
  std::vector<std::span<const std::byte>> spans_;
  std::vector<std::span<std::byte>> framed_;
};

// Where WritePackets puts what it writes. Room() is where the next packet
// is built: at least kMaxPacket bytes, and the same bytes until Commit (a
// packet may be built over several calls). Commit(n) hands over its first
// `n` bytes as one packet to send.
class PacketSink {
 public:
  virtual std::span<uint8_t> Room() = 0;
  virtual void Commit(size_t n) = 0;

 protected:
  ~PacketSink() = default;
};

// The crypto, randomness and connection-ID callbacks, and those that hand
// stream events to HTTP/3 (recv_stream_data included); user data must be an
// Endpoint. Server or client initial callbacks are the caller's.
void SetCommonCallbacks(ngtcp2_callbacks& cb);

// The payload room of one datagram: what one full packet leaves (short
// header, a 20-byte connection ID, packet number, AEAD tag, frame header),
// capped by the peer's limit; 0 when the peer takes no datagrams.
size_t DatagramRoom(ngtcp2_conn* conn);

struct WriteResult {
  int liberr = 0;  // an ngtcp2 error, or 0
  int h3err = 0;   // an nghttp3 error, or 0
};

// Writes what the connection may send now, at most one send quantum
// (pacing): waiting datagrams first, then stream data, each packet built
// in `sink`'s room and committed there. Then records the send time for the
// pacer, and in blocked_since whether datagrams wait without one having
// gone out.
WriteResult WritePackets(Endpoint& e, PacketSink& sink);

// As above, each packet built in a buffer of its own and given to `emit`.
WriteResult WritePackets(Endpoint& e, const std::function<void(const uint8_t*, size_t)>& emit);

}  // namespace zanthera::hysteria2::detail
