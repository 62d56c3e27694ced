#pragma once
// Ed25519 (RFC 8032, pure form) for the device's API key.
//
// A key is kept in its standard 64-byte form: the 32-byte seed followed by the
// 32-byte public key.
//
//   ZA_ASSIGN_OR_RETURN(auto key, GenerateEd25519());
//   auto sig = SignEd25519(key, nonce);   // 64 bytes, no context, no pre-hash
//
// OpenSSL does the arithmetic. Thread-safe.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/err.h"

namespace zanthera::zantheraclient {

using Ed25519Key = std::array<uint8_t, 64>;  // seed || public key
using Ed25519Public = std::array<uint8_t, 32>;
using Ed25519Signature = std::array<uint8_t, 64>;

// The 64-byte key of a 32-byte seed (the public half derived from it).
// Failure: OpenSSL's refusal, "ed25519: <what>".
[[nodiscard]] core::Result<Ed25519Key> Ed25519FromSeed(std::span<const uint8_t, 32> seed);

// A fresh key from the system's secure random source.
[[nodiscard]] core::Result<Ed25519Key> GenerateEd25519();

// The signature of `message` by the key's seed. The stored public half is not
// consulted (it is recomputed), so a key whose halves disagree still signs as
// its seed.
[[nodiscard]] core::Result<Ed25519Signature> SignEd25519(const Ed25519Key& key, std::string_view message);

// True when `signature` is a valid signature of `message` by `public_key`.
bool VerifyEd25519(const Ed25519Public& public_key, std::string_view message, std::span<const uint8_t> signature);

}  // namespace zanthera::zantheraclient
