#pragma once
// TLS 1.3 handshake messages of the client: the ClientHello it sends and the
// ServerHello (or HelloRetryRequest) it reads (RFC 8446 4.1).
//
//   tls13::ClientHelloParams p{.random = r, .session_id = Bytes(32), .server_name = "edge.example"};
//   p.shares.push_back({tls13::kGroupX25519, share->Public()});
//   Bytes hello = tls13::BuildClientHello(p);   // handshake header included
//   // the session id sits at kClientHelloSessionIdOffset: the ShadowTLS
//   // layer overwrites it after computing its HMAC over the hello
//   auto sh = tls13::ParseServerHello(body, p.session_id);

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/err.h"
#include "platform/tls13/keys.h"

namespace zanthera::tls13 {

inline constexpr uint8_t kHandshakeClientHello = 1;
inline constexpr uint8_t kHandshakeServerHello = 2;

// Where the 32-byte legacy session id starts in a built ClientHello (the
// 4-byte handshake header, version, random and the id's length byte).
inline constexpr size_t kClientHelloSessionIdOffset = 4 + 2 + 32 + 1;

struct OfferedShare {
  uint16_t group;
  Bytes key_exchange;
};

struct ClientHelloParams {
  Bytes random;      // 32 bytes
  Bytes session_id;  // 32 bytes (compatibility mode)
  std::string server_name;
  std::vector<std::string> alpn;
  std::vector<uint16_t> suites;  // empty: every suite of Suites()
  std::vector<uint16_t> groups;  // supported_groups; empty: X25519, P-256
  std::vector<OfferedShare> shares;
  Bytes cookie;  // echoed from a HelloRetryRequest
};

// The whole handshake message, header included.
Bytes BuildClientHello(const ClientHelloParams& p);

struct ServerHello {
  bool retry = false;  // a HelloRetryRequest
  Bytes random;
  uint16_t suite = 0;
  // The server's share group, or the group a retry asks for (0: a retry
  // that keeps the offered share and asks only for its cookie back).
  uint16_t group = 0;
  Bytes key_exchange;  // empty for a retry
  Bytes cookie;        // a retry's cookie, if any
};

// Parses a ServerHello body (after the 4-byte header). Refuses a server
// that does not select TLS 1.3 ("tls13: server does not support TLS 1.3"),
// a session id other than ours, a suite outside `offered_suites`, a
// downgrade marker and malformed or duplicate extensions.
core::Result<ServerHello> ParseServerHello(ByteView body, ByteView session_id,
                                           const std::vector<uint16_t>& offered_suites);

// Whether a ServerHello's random is the fixed value that makes it a
// HelloRetryRequest.
bool IsRetryRandom(ByteView random);

// Handshake messages taken from the records that carry them: a message may
// span several records and a record may hold several messages. A header
// that declares a body over the caller's limit fails as soon as it is
// there, so the buffer never holds more than one record beyond a limit.
//
//   buf.Append(record_body);
//   auto m = buf.Next(kMaxHandshakeMessage);   // Result<optional<Bytes>>
//
// Not thread-safe.
class HandshakeBuffer {
 public:
  void Append(ByteView b) { b_.insert(b_.end(), b.begin(), b.end()); }
  // The next whole message, header included; nullopt while it is still
  // incomplete. Fails with "tls13: handshake message too large" when the
  // next message's body would be longer than `max_body`.
  core::Result<std::optional<Bytes>> Next(size_t max_body);
  // The type of the next message, once its first byte is there.
  std::optional<uint8_t> NextType() const { return b_.empty() ? std::nullopt : std::optional<uint8_t>(b_[0]); }
  // No part of a message is left.
  bool Empty() const { return b_.empty(); }

 private:
  Bytes b_;
};

// A cursor over peer bytes: every read is bounded by what is left.
class Reader {
 public:
  explicit Reader(ByteView b) : b_(b) {}
  bool U8(uint8_t& v);
  bool U16(uint16_t& v);
  bool U24(uint32_t& v);
  bool Take(size_t n, ByteView& v);
  // A vector with a 1-, 2- or 3-byte length prefix.
  bool Vec(size_t len_bytes, ByteView& v);
  bool Empty() const { return b_.empty(); }
  size_t Left() const { return b_.size(); }

 private:
  ByteView b_;
};

}  // namespace zanthera::tls13
