#pragma once
// The ShadowTLS v3 wire pieces that client and server share: the password
// HMAC in the ClientHello's session id, the marks on the records the
// handshake server sends, and the data records that follow the handshake.
//
//   session id = 28 random bytes, then the first 4 bytes of
//                HMAC-SHA1(password, ClientHello with those 4 bytes zero)
//   handshake: each application-data record the handshake server sends is
//              XORed with SHA-256(password || ServerRandom) and prefixed
//              with 4 bytes of the running HMAC keyed with the password
//              and seeded with ServerRandom
//   data:      (5-byte record header)(4-byte HMAC)(data), the HMAC running
//              over ServerRandom + "C" (client to server) or "S" (server
//              to client), each frame's data and then its own 4 bytes
//
//   auto c = tls13::shadowtls::RunningHmac::New(password, server_random, "C");
//   Bytes rec = tls13::shadowtls::SealData(*c, payload);   // one or more records
//   bool ok = tls13::shadowtls::OpenData(*s, record_body); // the body: HMAC then data
//
// No Asio in this header. A RunningHmac is a value owned by one direction;
// not thread-safe.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/err.h"
#include "platform/tls13/keys.h"

namespace zanthera::tls13::shadowtls {

inline constexpr size_t kMacLen = 4;
inline constexpr size_t kSessionIdLen = 32;
// Data bytes per record the writers put in one data record.
inline constexpr size_t kMaxDataPerRecord = 16384;

// HMAC-SHA1 keyed with the password, fed as a stream goes by. Copyable
// (a copy continues from the same state).
class RunningHmac {
 public:
  // Keyed with `key`, then fed `seed` and `suffix`.
  static core::Result<RunningHmac> New(std::string_view key, ByteView seed, std::string_view suffix = {});
  RunningHmac(const RunningHmac& other);
  RunningHmac& operator=(const RunningHmac& other);
  RunningHmac(RunningHmac&&) noexcept;
  RunningHmac& operator=(RunningHmac&&) noexcept;
  ~RunningHmac();

  void Update(ByteView data);
  // The first 4 bytes of the HMAC over everything fed so far and `data`;
  // the state stays as it was.
  std::array<uint8_t, kMacLen> Peek(ByteView data) const;

  struct Impl;

 private:
  RunningHmac() = default;
  std::unique_ptr<Impl> impl_;
};

// The 4-byte mark of a ClientHello (handshake message, header included;
// no record header) whose session id starts at `sid_offset`: HMAC-SHA1 of
// the hello with the session id's last 4 bytes zero.
std::array<uint8_t, kMacLen> SessionIdMac(std::string_view password, ByteView hello, size_t sid_offset);

// SHA-256(password || server_random): the XOR key of the handshake marks.
std::array<uint8_t, 32> XorKey(std::string_view password, ByteView server_random);
// XORs `data` with `key` repeated from its first byte.
void ApplyXor(std::span<uint8_t> data, const std::array<uint8_t, 32>& key);

// Appends `data` as data records (each at most kMaxDataPerRecord data
// bytes; an empty `data` gives one record with no data) marked with `mac`,
// which moves on.
void SealData(RunningHmac& mac, ByteView data, Bytes& out);
inline Bytes SealData(RunningHmac& mac, ByteView data) {
  Bytes out;
  SealData(mac, data, out);
  return out;
}

// Checks a data record's body (the 4-byte HMAC, then the data) against
// `mac`; on success `mac` moves on past it. Constant time in the HMAC.
bool OpenData(RunningHmac& mac, ByteView body);

// Checks a marked handshake record's body against the handshake `mac`
// (fed only the data, not its own mark); on success `mac` moves on.
bool OpenMarked(RunningHmac& mac, ByteView body);

// The ServerRandom of a handshake record that starts with a ServerHello;
// nothing for other records and for a HelloRetryRequest (whose random is
// a fixed value; the real ServerHello follows it).
std::optional<Bytes> ServerRandomOf(ByteView record);

// Whether a handshake record holding a ClientHello offers TLS 1.3, and a
// ServerHello record selects it (supported_versions); both false for
// anything malformed.
bool HelloOffersTls13(ByteView record);
bool ServerHelloSelectsTls13(ByteView record);

}  // namespace zanthera::tls13::shadowtls
