/*
 * Computes and checks the password-keyed marks, and reads just enough of a hello record to find
 * the server's random or the TLS version. RunningHmac holds an OpenSSL MAC context: Peek gives the
 * mark for some bytes without moving the state, and Update moves it on. The seal and open
 * functions peek first and update after, and both ends must feed the same bytes in the same order,
 * or later marks stop matching. The two TLS 1.3 checks at the end use no HMAC and rest on the
 * hello parsers at the top.
 */
#include "platform/tls13/shadowtls_wire.h"

#include <algorithm>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "platform/tls13/messages.h"

namespace zanthera::tls13::shadowtls {
namespace {

// Fetched on the first call and shared from then on; C++ makes that first call thread-safe. A null
// result is turned into an error by RunningHmac::New.
EVP_MAC* HmacAlgorithm() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

ByteView View(std::string_view s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

constexpr uint16_t kExtSupportedVersions = 43;
constexpr uint16_t kVersionTls13 = 0x0304;

// The extensions block of a hello record, or nothing when malformed.
std::optional<ByteView> HelloExtensions(ByteView record, uint8_t hs_type) {
  Reader r(record);
  uint8_t type = 0, ht = 0;
  uint16_t version = 0, len = 0;
  uint32_t hs_len = 0;
  // The input must be exactly one record: a length that differs from the bytes left gives nothing.
  if (!r.U8(type) || type != kContentHandshake || !r.U16(version) || !r.U16(len) || len != r.Left()) return {};
  ByteView body, random, sid, exts;
  // The message must lie whole within this record. Bytes after it are ignored, so further
  // handshake messages may share the record.
  if (!r.U8(ht) || ht != hs_type || !r.U24(hs_len) || !r.Take(hs_len, body)) return {};
  Reader h(body);
  if (!h.U16(version) || !h.Take(32, random) || !h.Vec(1, sid)) return {};
  // A client sends lists of suites and compression methods with length prefixes, a server the
  // single value it chose of each, so the two are skipped differently.
  if (hs_type == kHandshakeClientHello) {
    ByteView suites, comp;
    if (!h.Vec(2, suites) || !h.Vec(1, comp)) return {};
  } else {
    uint16_t suite = 0;
    uint8_t comp = 0;
    if (!h.U16(suite) || !h.U8(comp)) return {};
  }
  if (!h.Vec(2, exts)) return {};
  return exts;
}

// The data of extension `want`, or nothing.
std::optional<ByteView> FindExtension(ByteView exts, uint16_t want) {
  Reader e(exts);
  while (!e.Empty()) {
    uint16_t type = 0;
    ByteView data;
    if (!e.U16(type) || !e.Vec(2, data)) return {};
    // The first match ends the walk, and whatever follows it is not parsed.
    if (type == want) return data;
  }
  return {};
}

}  // namespace

struct RunningHmac::Impl {
  EVP_MAC_CTX* ctx = nullptr;
  // OpenSSL accepts null here, so an Impl whose context was never made can be destroyed too.
  ~Impl() { EVP_MAC_CTX_free(ctx); }
};

core::Result<RunningHmac> RunningHmac::New(std::string_view key, ByteView seed, std::string_view suffix) {
  RunningHmac h;
  h.impl_ = std::make_unique<Impl>();
  if (HmacAlgorithm()) h.impl_->ctx = EVP_MAC_CTX_new(HmacAlgorithm());
  if (!h.impl_->ctx) return core::Fail("shadowtls: HMAC is not available");
  // A writable array because the OpenSSL call takes a non-const pointer. `params` points into it,
  // so it has to live until EVP_MAC_init returns.
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // An empty key is refused by the MAC; callers check for one first.
  if (EVP_MAC_init(h.impl_->ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) != 1)
    return core::Fail("shadowtls: HMAC setup failed");
  // Seed first, then suffix: a 32-byte ServerRandom with "C" puts 33 bytes in before any data.
  h.Update(seed);
  h.Update(View(suffix));
  return h;
}

// Duplicates the running state, after which the two go their own ways. `other` must not have been
// moved from, since its impl_ is read here.
RunningHmac::RunningHmac(const RunningHmac& other) : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MAC_CTX_dup(other.impl_->ctx);
}
RunningHmac& RunningHmac::operator=(const RunningHmac& other) {
  if (this != &other) {
    auto fresh = std::make_unique<Impl>();
    fresh->ctx = EVP_MAC_CTX_dup(other.impl_->ctx);
    impl_ = std::move(fresh);
  }
  return *this;
}
// Defaulted here and not in the header, because unique_ptr needs the complete Impl to destroy it.
RunningHmac::RunningHmac(RunningHmac&&) noexcept = default;
RunningHmac& RunningHmac::operator=(RunningHmac&&) noexcept = default;
RunningHmac::~RunningHmac() = default;

void RunningHmac::Update(ByteView data) {
  if (!data.empty()) EVP_MAC_update(impl_->ctx, data.data(), data.size());
}

std::array<uint8_t, kMacLen> RunningHmac::Peek(ByteView data) const {
  std::array<uint8_t, kMacLen> out{};
  // Finalising ends a context, so it is done on a duplicate and the running one can go on.
  EVP_MAC_CTX* c = EVP_MAC_CTX_dup(impl_->ctx);
  if (!c) return out;
  if (!data.empty()) EVP_MAC_update(c, data.data(), data.size());
  unsigned char full[EVP_MAX_MD_SIZE];
  size_t n = 0;
  if (EVP_MAC_final(c, full, &n, sizeof full) == 1 && n >= kMacLen) std::memcpy(out.data(), full, kMacLen);
  EVP_MAC_CTX_free(c);
  return out;
}

// Zeroes the mark's own place before hashing, so the result is the same before and after the mark
// is filled in. With the session id at 39 those are bytes 67 to 70. This HMAC has no seed.
std::array<uint8_t, kMacLen> SessionIdMac(std::string_view password, ByteView hello, size_t sid_offset) {
  Bytes copy(hello.begin(), hello.end());
  if (copy.size() >= sid_offset + kSessionIdLen)
    std::fill_n(copy.begin() + static_cast<ptrdiff_t>(sid_offset + kSessionIdLen - kMacLen), kMacLen, 0);
  auto h = RunningHmac::New(password, {});
  if (!h) return {};
  return h->Peek(copy);
}

std::array<uint8_t, 32> XorKey(std::string_view password, ByteView server_random) {
  std::array<uint8_t, 32> out{};
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  unsigned int n = 0;
  EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
  EVP_DigestUpdate(c, password.data(), password.size());
  EVP_DigestUpdate(c, server_random.data(), server_random.size());
  EVP_DigestFinal_ex(c, out.data(), &n);
  EVP_MD_CTX_free(c);
  return out;
}

void ApplyXor(std::span<uint8_t> data, const std::array<uint8_t, 32>& key) {
  // The key starts over every 32 bytes, so byte 32 uses key[0] again. Applying it twice restores
  // the data. Each call starts at key[0], so a record has to be passed whole.
  for (size_t i = 0; i < data.size(); ++i) data[i] ^= key[i % key.size()];
}

void SealData(RunningHmac& mac, ByteView data, Bytes& out) {
  size_t off = 0;
  // The body runs once even for empty data, which gives a record holding just a mark. 20000 bytes
  // become records of 16384 and 3616 data bytes, with header lengths 16388 and 3620.
  do {
    const size_t n = std::min(kMaxDataPerRecord, data.size() - off);
    ByteView chunk = data.subspan(off, n);
    const auto m = mac.Peek(chunk);
    mac.Update(chunk);
    // The mark goes into the HMAC after its data, and OpenData does the same, so each mark also
    // depends on the marks before it.
    mac.Update(m);
    const size_t len = kMacLen + n;
    out.insert(out.end(),
               {kContentApplicationData, 0x03, 0x03, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)});
    out.insert(out.end(), m.begin(), m.end());
    out.insert(out.end(), chunk.begin(), chunk.end());
    off += n;
  } while (off < data.size());
}

bool OpenData(RunningHmac& mac, ByteView body) {
  if (body.size() < kMacLen) return false;
  ByteView data = body.subspan(kMacLen);
  const auto m = mac.Peek(data);
  // A mismatch leaves `mac` untouched, so the caller can still try the same body against another
  // HMAC, as DataStream::ReadSome does with its leftover handshake records.
  if (CRYPTO_memcmp(m.data(), body.data(), kMacLen) != 0) return false;
  mac.Update(data);
  mac.Update(body.first(kMacLen));
  return true;
}

bool OpenMarked(RunningHmac& mac, ByteView body) {
  if (body.size() < kMacLen) return false;
  ByteView data = body.subspan(kMacLen);
  const auto m = mac.Peek(data);
  if (CRYPTO_memcmp(m.data(), body.data(), kMacLen) != 0) return false;
  // Unlike OpenData, the mark itself is not fed; adding it would put the next record out of step.
  // The data goes in still XORed, as OnServerRecord undoes the XOR after this check.
  mac.Update(data);
  return true;
}

std::optional<Bytes> ServerRandomOf(ByteView record) {
  // Record header, handshake type and length, legacy version, random.
  constexpr size_t kRandomAt = kRecordHeader + 4 + 2;
  // The random starts at 5 + 4 + 2 = 11, so 43 bytes are needed. The size test comes first and
  // keeps the index reads in range.
  if (record.size() < kRandomAt + 32 || record[0] != kContentHandshake || record[5] != kHandshakeServerHello) return {};
  ByteView random = record.subspan(kRandomAt, 32);
  if (IsRetryRandom(random)) return {};
  return Bytes(random.begin(), random.end());
}

bool HelloOffersTls13(ByteView record) {
  auto exts = HelloExtensions(record, kHandshakeClientHello);
  if (!exts) return false;
  auto data = FindExtension(*exts, kExtSupportedVersions);
  if (!data) return false;
  Reader d(*data);
  ByteView list;
  if (!d.Vec(1, list)) return false;
  Reader l(list);
  uint16_t v = 0;
  // Reads two bytes at a time until the list runs out, so TLS 1.3 may stand anywhere among the
  // offered versions.
  while (l.U16(v))
    if (v == kVersionTls13) return true;
  return false;
}

bool ServerHelloSelectsTls13(ByteView record) {
  auto exts = HelloExtensions(record, kHandshakeServerHello);
  if (!exts) return false;
  auto data = FindExtension(*exts, kExtSupportedVersions);
  if (!data) return false;
  Reader d(*data);
  uint16_t v = 0;
  // A server selects a single version without a list length, so the data must be exactly two
  // bytes.
  return d.U16(v) && d.Empty() && v == kVersionTls13;
}

}  // namespace zanthera::tls13::shadowtls
