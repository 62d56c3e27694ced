/*
 * Makes ephemeral key pairs and derives shared secrets through libcrypto's EVP interface. Generate
 * creates the private key and encodes its public half once; Agree decodes the peer's bytes into a
 * key of the same group and derives from the two. Agree builds a new context per call and leaves
 * the share unchanged.
 */
#include "platform/tls13/keyshare.h"

#include <fmt/format.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

namespace zanthera::tls13 {
namespace {

// A P-256 share is the byte 0x04 and two 32-byte coordinates, 65 in all. Every group but X25519
// gets that size, so Generate has to filter the group first.
size_t ShareSize(uint16_t group) { return group == kGroupX25519 ? 32 : 65; }

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

Pkey NewKey(uint16_t group) {
  if (group == kGroupX25519) return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}

// An empty key of the group's kind, to take a peer's encoded public key.
Pkey PeerTemplate(uint16_t group) {
  // X25519 has no parameters, so a typed empty key is enough. A P-256 key needs its curve set
  // before it can decode a point, hence the parameter generation below.
  if (group == kGroupX25519) {
    EVP_PKEY* raw = EVP_PKEY_new();
    if (raw && EVP_PKEY_set_type(raw, EVP_PKEY_X25519) != 1) {
      EVP_PKEY_free(raw);
      raw = nullptr;
    }
    return Pkey(raw);
  }
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* params = nullptr;
  if (!ctx || EVP_PKEY_paramgen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx.get(), NID_X9_62_prime256v1) != 1 ||
      EVP_PKEY_paramgen(ctx.get(), &params) != 1)
    return nullptr;
  return Pkey(params);
}

}  // namespace

struct KeyShare::Impl {
  Pkey key;
};

KeyShare::KeyShare(uint16_t group, std::unique_ptr<Impl> impl, Bytes pub)
    : group_(group), impl_(std::move(impl)), public_(std::move(pub)) {}
// Defined here because destroying impl_ needs the complete Impl type.
KeyShare::~KeyShare() = default;

core::Result<std::unique_ptr<KeyShare>> KeyShare::Generate(uint16_t group) {
  if (group != kGroupX25519 && group != kGroupP256)
    return core::Fail(fmt::format("tls13: unsupported group 0x{:04x}", group));
  auto impl = std::make_unique<Impl>();
  impl->key = NewKey(group);
  if (!impl->key) return core::Fail("tls13: generate key share failed");
  unsigned char* pub = nullptr;
  // libcrypto allocates pub and returns 0 on failure, so the size check covers both errors. The
  // buffer is copied and then freed with OPENSSL_free.
  size_t n = EVP_PKEY_get1_encoded_public_key(impl->key.get(), &pub);
  if (n != ShareSize(group)) {
    OPENSSL_free(pub);
    return core::Fail("tls13: generate key share failed");
  }
  Bytes out(pub, pub + n);
  OPENSSL_free(pub);
  return std::unique_ptr<KeyShare>(new KeyShare(group, std::move(impl), std::move(out)));
}

core::Result<Bytes> KeyShare::Agree(ByteView peer) const {
  auto invalid = [] { return core::Fail("tls13: invalid key share"); };
  // Must come before the read of peer[0], since it also refuses an empty share.
  if (peer.size() != ShareSize(group_)) return invalid();
  // Only uncompressed points are allowed in TLS 1.3.
  if (group_ == kGroupP256 && peer[0] != 0x04) return invalid();
  Pkey theirs = PeerTemplate(group_);
  if (!theirs || EVP_PKEY_set1_encoded_public_key(theirs.get(), peer.data(), peer.size()) != 1) return invalid();
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, impl_->key.get(), nullptr));
  size_t len = 0;
  // Deriving into a null buffer just reports the size needed.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1)
    return invalid();
  Bytes secret(len);
  // libcrypto fails an X25519 derivation whose result is all zeros.
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1) return invalid();
  secret.resize(len);
  bool zero = true;
  for (uint8_t b : secret) zero = zero && b == 0;
  if (zero) return invalid();
  return secret;
}

}  // namespace zanthera::tls13
