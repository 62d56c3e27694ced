/*
 * Puts OpenSSL's Ed25519 calls behind plain byte arrays. A seed becomes a 64-byte key once its
 * public half is derived; signing loads only the first 32 bytes of that key, and verifying needs
 * only the public key. Each call builds its own OpenSSL objects, which the unique_ptr deleters
 * free on every return path, so calls share no state here.
 */
#include "device/tunnel/control/ed25519.h"

#include <cstring>
#include <memory>

#include <openssl/evp.h>

#include "core/random.h"

namespace zanthera::zantheraclient {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Reads exactly 32 bytes, so a whole 64-byte key may be passed as well: its seed comes first. The
// result is null when OpenSSL refuses.
Pkey PrivateKey(const uint8_t* seed) { return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32)); }

}  // namespace

core::Result<Ed25519Key> Ed25519FromSeed(std::span<const uint8_t, 32> seed) {
  Pkey pk = PrivateKey(seed.data());
  if (!pk) return core::Fail("ed25519: cannot load the private key");
  Ed25519Key out{};
  std::memcpy(out.data(), seed.data(), 32);
  size_t len = 32;
  if (EVP_PKEY_get_raw_public_key(pk.get(), out.data() + 32, &len) != 1 || len != 32) {
    return core::Fail("ed25519: cannot derive the public key");
  }
  return out;
}

core::Result<Ed25519Key> GenerateEd25519() {
  std::array<uint8_t, 32> seed{};
  ZA_RETURN_IF_ERROR(core::FillRandom(seed.data(), seed.size()));
  auto key = Ed25519FromSeed(seed);
  // Runs whether or not the derivation succeeded, so this copy of the seed is wiped before either
  // result is returned.
  OPENSSL_cleanse(seed.data(), seed.size());
  return key;
}

core::Result<Ed25519Signature> SignEd25519(const Ed25519Key& key, std::string_view message) {
  Pkey pk = PrivateKey(key.data());
  MdCtx ctx(EVP_MD_CTX_new());
  Ed25519Signature sig{};
  size_t len = sig.size();
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL rejects a digest
  // named here.
  if (!pk || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pk.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1 ||
      len != sig.size()) {
    return core::Fail("ed25519: cannot sign");
  }
  return sig;
}

bool VerifyEd25519(const Ed25519Public& public_key, std::string_view message, std::span<const uint8_t> signature) {
  Pkey pk(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  // A setup failure and a bad signature both come out as false.
  return pk && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pk.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace zanthera::zantheraclient
