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

// Buffers of sent datagrams an endpoint keeps for reuse.
inline constexpr size_t kMaxSpent = 64;

// The QUIC and HTTP/3 state of one connection. Both libraries' callbacks get
// it as their user data; the owner derives from it.
struct Endpoint {
  ngtcp2_conn* conn = nullptr;
  nghttp3_conn* h3 = nullptr;
  std::deque<std::vector<std::byte>> dq;  // datagrams waiting for room
  // The buffers of datagrams that went out, at most kMaxSpent, for the
  // owner to fill with new ones instead of allocating.
  std::vector<std::vector<std::byte>> spent;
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
// at most kMaxPacket bytes each, in one buffer.
class PacketBatch {
 public:
  static constexpr size_t kPackets = 64;
  PacketBatch() : buf_(kPackets * kMaxPacket) { spans_.reserve(kPackets); }
  bool Full() const { return spans_.size() == kPackets; }
  bool Empty() const { return spans_.empty(); }
  // `n` must not exceed kMaxPacket, nor the batch be full.
  void Add(const uint8_t* p, size_t n) {
    std::byte* at = buf_.data() + spans_.size() * kMaxPacket;
    std::memcpy(at, p, n);
    spans_.emplace_back(at, n);
  }
  std::span<const std::span<const std::byte>> Spans() const { return spans_; }
  void Clear() { spans_.clear(); }

 private:
  std::vector<std::byte> buf_;
  std::vector<std::span<const std::byte>> spans_;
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
// (pacing): waiting datagrams first, then stream data. Each packet goes to
// `emit`. Then records the send time for the pacer, and in blocked_since
// whether datagrams wait without one having gone out.
WriteResult WritePackets(Endpoint& e, const std::function<void(const uint8_t*, size_t)>& emit);

}  // namespace zanthera::hysteria2::detail
