/*
 * Implements the TLS 1.3 key schedule and record protection on top of libcrypto. A suite from a
 * fixed table selects the hash, AEAD and key size for the rest. Secrets pass through HKDF, built
 * here from HMAC, and end as a traffic key and IV, which a RecordProtector copies and uses to seal
 * or open records. Its sequence number feeds every nonce, so records must be opened in the order
 * they were sealed.
 */
#include "platform/tls13/keys.h"

#include <array>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

namespace zanthera::tls13 {
namespace {

// The last two columns are the AEAD key length and the hash length in bytes. The hash length must
// equal the output size of the digest Md() picks, because derived secrets are cut to it.
constexpr std::array<Suite, 3> kSuites = {{
    {0x1301, "TLS_AES_128_GCM_SHA256", Aead::kAes128Gcm, Hash::kSha256, 16, 32},
    {0x1302, "TLS_AES_256_GCM_SHA384", Aead::kAes256Gcm, Hash::kSha384, 32, 48},
    {0x1303, "TLS_CHACHA20_POLY1305_SHA256", Aead::kChaCha20Poly1305, Hash::kSha256, 32, 32},
}};

constexpr size_t kTag = 16;
constexpr size_t kIv = 12;

// Any hash other than SHA-256 maps to SHA-384, so a further hash needs its own case here.
const EVP_MD* Md(const Suite& s) { return s.hash == Hash::kSha256 ? EVP_sha256() : EVP_sha384(); }

const EVP_CIPHER* Cipher(const Suite& s) {
  switch (s.aead) {
    case Aead::kAes128Gcm:
      return EVP_aes_128_gcm();
    case Aead::kAes256Gcm:
      return EVP_aes_256_gcm();
    case Aead::kChaCha20Poly1305:
      return EVP_chacha20_poly1305();
  }
  return nullptr;
}

// libcrypto fails these only on allocation failure or a broken build; there
// is nothing a caller could do about either.
void Must(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("tls13: libcrypto ") + what + " failed");
}

}  // namespace

std::span<const Suite> Suites() { return kSuites; }

// Returns null for an unknown id. A non-null result points into the static table and so stays
// valid for the life of the program.
const Suite* FindSuite(uint16_t id) {
  for (const auto& s : kSuites)
    if (s.id == id) return &s;
  return nullptr;
}

Bytes Digest(const Suite& s, ByteView data) {
  // The buffer starts at libcrypto's largest digest size and is trimmed to the length actually
  // written.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  Must(EVP_Digest(data.data(), data.size(), out.data(), &len, Md(s), nullptr) == 1, "digest");
  out.resize(len);
  return out;
}

Bytes Hmac(const Suite& s, ByteView key, ByteView data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  // An empty view may hold a null pointer, which libcrypto's HMAC calls can take to mean that no
  // key is being set. A real address with length zero avoids that.
  static const uint8_t kEmpty = 0;
  Must(HMAC(Md(s), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()), data.data(), data.size(),
            out.data(), &len) != nullptr,
       "HMAC");
  out.resize(len);
  return out;
}

Bytes HkdfExtract(const Suite& s, ByteView salt, ByteView ikm) {
  // HKDF-Extract is HMAC(salt, ikm).
  Bytes zeros(s.hash_len, 0);
  return Hmac(s, salt.empty() ? ByteView(zeros) : salt, ikm);
}

Bytes HkdfExpandLabel(const Suite& s, ByteView secret, std::string_view label, ByteView context, size_t length) {
  // HkdfLabel: uint16 length, opaque label<7..255> ("tls13 " + label),
  // opaque context<0..255>.
  Bytes info;
  // For the label "iv" with length 12 and no context, info is 00 0c, 08, the eight bytes of "tls13
  // iv", then 00. Label and context sizes go into one byte each, so a label may have at most 249
  // bytes and a context at most 255.
  info.push_back(static_cast<uint8_t>(length >> 8));
  info.push_back(static_cast<uint8_t>(length));
  info.push_back(static_cast<uint8_t>(6 + label.size()));
  for (char c : std::string_view("tls13 ")) info.push_back(static_cast<uint8_t>(c));
  for (char c : label) info.push_back(static_cast<uint8_t>(c));
  info.push_back(static_cast<uint8_t>(context.size()));
  info.insert(info.end(), context.begin(), context.end());

  // HKDF-Expand: T(i) = HMAC(secret, T(i-1) | info | i).
  Bytes out, t;
  // Each round adds one hash length of output, and the last is cut to fit: 48 bytes under SHA-256
  // take two rounds, 64 bytes trimmed to 48. The one-byte counter limits a request to 255 rounds.
  for (uint8_t i = 1; out.size() < length; ++i) {
    Bytes block = t;
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(i);
    t = Hmac(s, secret, block);
    out.insert(out.end(), t.begin(), t.end());
  }
  out.resize(length);
  return out;
}

// Expects the finished transcript hash, not the messages. The result is one hash long, so it can
// itself serve as a secret for further derivation.
Bytes DeriveSecret(const Suite& s, ByteView secret, std::string_view label, ByteView transcript_hash) {
  return HkdfExpandLabel(s, secret, label, transcript_hash, s.hash_len);
}

TrafficKeys TrafficKeysFor(const Suite& s, ByteView traffic_secret) {
  return {HkdfExpandLabel(s, traffic_secret, "key", {}, s.key_len), HkdfExpandLabel(s, traffic_secret, "iv", {}, kIv)};
}

Bytes FinishedMac(const Suite& s, ByteView base_key, ByteView transcript_hash) {
  Bytes finished_key = HkdfExpandLabel(s, base_key, "finished", {}, s.hash_len);
  return Hmac(s, finished_key, transcript_hash);
}

struct RecordProtector::Impl {
  // Not owned: the suite must outlive the protector, as entries of the static table do.
  const Suite* suite;
  TrafficKeys keys;
  // Seal and Open advance this same counter, so one object should serve a single direction under a
  // single key.
  uint64_t seq = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~Impl() { EVP_CIPHER_CTX_free(ctx); }

  std::array<uint8_t, kIv> Nonce() const {
    std::array<uint8_t, kIv> n{};
    for (size_t i = 0; i < kIv; ++i) n[i] = keys.iv[i];
    // XORs the big-endian sequence number into the last eight IV bytes, leaving the first four as
    // they are. With seq 0x0102, n[11] is XORed with 02 and n[10] with 01. A nonce must not repeat
    // under one key, hence the counter.
    for (int i = 0; i < 8; ++i) n[kIv - 1 - i] ^= static_cast<uint8_t>(seq >> (8 * i));
    return n;
  }
};

RecordProtector::RecordProtector(const Suite& s, const TrafficKeys& keys) : impl_(std::make_unique<Impl>()) {
  impl_->suite = &s;
  impl_->keys = keys;
  Must(impl_->ctx != nullptr, "cipher context");
}

RecordProtector::~RecordProtector() = default;

core::Result<Bytes> RecordProtector::Seal(uint8_t type, ByteView plaintext) {
  if (plaintext.size() > kMaxPlaintext) return core::Fail("tls13: record plaintext too long");
  // The content type byte and the tag count towards the length: 300 bytes of plaintext give 317,
  // written to the header as 01 3d.
  const size_t body = plaintext.size() + 1 + kTag;
  Bytes rec(kRecordHeader + body);
  rec[0] = kContentApplicationData;
  rec[1] = 0x03;
  rec[2] = 0x03;
  rec[3] = static_cast<uint8_t>(body >> 8);
  rec[4] = static_cast<uint8_t>(body);
  Bytes inner(plaintext.begin(), plaintext.end());
  inner.push_back(type);

  auto nonce = impl_->Nonce();
  EVP_CIPHER_CTX* c = impl_->ctx;
  int len = 0;
  // The cipher is set first so that the IV length can be fixed before key and nonce are loaded.
  // The update with a null output authenticates the header without encrypting it, so the header
  // must already be complete. Ciphertext is as long as inner, which puts the tag right behind it.
  Must(EVP_EncryptInit_ex(c, Cipher(*impl_->suite), nullptr, nullptr, nullptr) == 1 &&
           EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, kIv, nullptr) == 1 &&
           EVP_EncryptInit_ex(c, nullptr, nullptr, impl_->keys.key.data(), nonce.data()) == 1 &&
           EVP_EncryptUpdate(c, nullptr, &len, rec.data(), kRecordHeader) == 1 &&
           EVP_EncryptUpdate(c, rec.data() + kRecordHeader, &len, inner.data(), static_cast<int>(inner.size())) == 1 &&
           EVP_EncryptFinal_ex(c, rec.data() + kRecordHeader + len, &len) == 1 &&
           EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTag, rec.data() + kRecordHeader + inner.size()) == 1,
       "seal");
  ++impl_->seq;
  return rec;
}

core::Result<OpenedRecord> RecordProtector::Open(ByteView record) {
  if (record.size() < kRecordHeader) return core::Fail("tls13: record truncated");
  const size_t body = record.size() - kRecordHeader;
  if (body != (size_t{record[3]} << 8 | record[4])) return core::Fail("tls13: record length mismatch");
  if (body > kMaxCiphertext) return core::Fail("tls13: record overflow");
  if (record[0] != kContentApplicationData) return core::Fail("tls13: unexpected message");
  // Room for the tag and at least a type byte; this also keeps the subtraction of kTag below from
  // wrapping.
  if (body < kTag + 1) return core::Fail("tls13: bad record MAC");

  auto nonce = impl_->Nonce();
  EVP_CIPHER_CTX* c = impl_->ctx;
  const size_t ct = body - kTag;
  Bytes inner(ct);
  Bytes tag(record.begin() + kRecordHeader + ct, record.end());
  int len = 0;
  Must(EVP_DecryptInit_ex(c, Cipher(*impl_->suite), nullptr, nullptr, nullptr) == 1 &&
           EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, kIv, nullptr) == 1 &&
           EVP_DecryptInit_ex(c, nullptr, nullptr, impl_->keys.key.data(), nonce.data()) == 1 &&
           EVP_DecryptUpdate(c, nullptr, &len, record.data(), kRecordHeader) == 1 &&
           EVP_DecryptUpdate(c, inner.data(), &len, record.data() + kRecordHeader, static_cast<int>(ct)) == 1 &&
           EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTag, tag.data()) == 1,
       "open");
  // The tag is checked only here, so inner must not be used before this succeeds. A mismatch comes
  // from the input and is returned as an error, not thrown, and leaves the sequence number
  // unchanged.
  if (EVP_DecryptFinal_ex(c, inner.data() + len, &len) != 1) return core::Fail("tls13: bad record MAC");
  ++impl_->seq;

  // Strip the zero padding; the last non-zero byte is the content type.
  while (!inner.empty() && inner.back() == 0) inner.pop_back();
  if (inner.empty()) return core::Fail("tls13: unexpected message: record without content type");
  uint8_t type = inner.back();
  inner.pop_back();
  // Checked after stripping, so padding does not count towards the plaintext limit.
  if (inner.size() > kMaxPlaintext) return core::Fail("tls13: record overflow");
  return OpenedRecord{type, std::move(inner)};
}

}  // namespace zanthera::tls13
