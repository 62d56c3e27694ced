#pragma once
// Private to the Hysteria2 client and the test server built on it: the
// ngtcp2 and nghttp3 plumbing both ends of a connection share.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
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
// `emit`. Then records the send time for the pacer.
WriteResult WritePackets(Endpoint& e, const std::function<void(const uint8_t*, size_t)>& emit);

}  // namespace zanthera::hysteria2::detail
