#pragma once
// TLS 1.3 key schedule and record protection (RFC 8446 sections 5 and 7).
//
//   auto suite = tls13::FindSuite(0x1301);
//   auto early = tls13::HkdfExtract(*suite, {}, zeros);
//   auto key = tls13::TrafficKeysFor(*suite, client_hs_secret);
//   tls13::RecordProtector out(*suite, *key);
//   auto rec = out.Seal(tls13::kContentHandshake, finished);   // one full record
//   tls13::RecordProtector in(*suite, *peer_key);
//   auto opened = in.Open(record);   // {content type, plaintext} or "bad record MAC"
//
// No Asio and no OpenSSL in this header. Not thread-safe: one protector per
// direction, used by one task at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/err.h"

namespace zanthera::tls13 {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline constexpr uint8_t kContentChangeCipherSpec = 20;
inline constexpr uint8_t kContentAlert = 21;
inline constexpr uint8_t kContentHandshake = 22;
inline constexpr uint8_t kContentApplicationData = 23;

inline constexpr size_t kRecordHeader = 5;
inline constexpr size_t kMaxPlaintext = 1 << 14;
// A protected record's body: plaintext, content type and at most 255 bytes
// of padding and tag (RFC 8446 5.2).
inline constexpr size_t kMaxCiphertext = kMaxPlaintext + 256;

enum class Aead { kAes128Gcm, kAes256Gcm, kChaCha20Poly1305 };
enum class Hash { kSha256, kSha384 };

struct Suite {
  uint16_t id;
  const char* name;
  Aead aead;
  Hash hash;
  size_t key_len;
  size_t hash_len;
};

// The three suites this client offers, in its order of preference.
std::span<const Suite> Suites();
// The suite with this code point, or null.
const Suite* FindSuite(uint16_t id);

// The hash of `data` with the suite's hash.
Bytes Digest(const Suite& s, ByteView data);
Bytes Hmac(const Suite& s, ByteView key, ByteView data);

// HKDF-Extract(salt, ikm); an empty salt is hash_len zero bytes.
Bytes HkdfExtract(const Suite& s, ByteView salt, ByteView ikm);
// HKDF-Expand-Label(secret, "tls13 " + label, context, length).
Bytes HkdfExpandLabel(const Suite& s, ByteView secret, std::string_view label, ByteView context, size_t length);
// Derive-Secret(secret, label, transcript hash): the hash is given already.
Bytes DeriveSecret(const Suite& s, ByteView secret, std::string_view label, ByteView transcript_hash);

struct TrafficKeys {
  Bytes key;
  Bytes iv;  // 12 bytes
};
TrafficKeys TrafficKeysFor(const Suite& s, ByteView traffic_secret);
// The Finished verify_data for `base_key` over the transcript hash.
Bytes FinishedMac(const Suite& s, ByteView base_key, ByteView transcript_hash);

struct OpenedRecord {
  uint8_t type;
  Bytes plaintext;
};

// Seals and opens the records of one direction; the sequence number counts
// up with each record.
class RecordProtector {
 public:
  RecordProtector(const Suite& s, const TrafficKeys& keys);
  ~RecordProtector();
  RecordProtector(const RecordProtector&) = delete;
  RecordProtector& operator=(const RecordProtector&) = delete;

  // One record of outer type application_data carrying `plaintext` (at most
  // kMaxPlaintext bytes) of inner type `type`.
  core::Result<Bytes> Seal(uint8_t type, ByteView plaintext);
  // Opens one whole record (header included). Fails with "bad record MAC"
  // on a forged or reordered record, "record overflow" on an oversized one,
  // "unexpected message" when the inner content type is missing.
  core::Result<OpenedRecord> Open(ByteView record);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zanthera::tls13
