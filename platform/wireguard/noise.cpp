/*
 * Runs both ends of the WireGuard key handshake on raw message buffers. Each side keeps a running
 * hash and a chaining key; every public value, ciphertext and shared secret is folded in using the
 * same order on both sides, so one differing byte makes the next AEAD open fail. The initiator
 * calls CreateInitiation and then ConsumeResponse; the responder calls OpenInitiation,
 * ConsumeInitiation and CreateResponse. Both finish with DeriveSession, which turns the chaining
 * key into two transport keys. The steps work on local copies and write to the Handshake only once
 * they have succeeded.
 */
#include "platform/wireguard/noise.h"

#include <algorithm>
#include <cstring>

namespace zanthera::platform::wireguard {
namespace {

// Both strings are hashed byte for byte into the starting state, so changing a single character
// makes every handshake with other implementations fail.
constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";

struct Initial {
  Key chain_key;
  Hash32 hash;
  Initial() {
    chain_key = Blake2s({AsBytes(kConstruction)});
    hash = Blake2s({chain_key, AsBytes(kIdentifier)});
  }
};

// The starting values depend only on constants, so they are hashed once, on first use, and shared
// by all handshakes. Callers copy them before mixing.
const Initial& Init() {
  static const Initial init;
  return init;
}

// Replaces h with the hash of the old h followed by data, so the result depends on everything
// mixed so far and on its order.
void MixHash(Hash32& h, Bytes data) { h = Blake2s({h, data}); }

}  // namespace

// The top byte is widened to unsigned first: as a promoted int, a value of 0x80 or more shifted by
// 24 would reach the sign bit.
uint32_t ReadLE32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }
void WriteLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t ReadLE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
void WriteLE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Big-endian output makes byte-wise comparison agree with time order, which the replay check in
// ConsumeInitiation relies on.
Tai64n Tai64nOf(core::WallTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const uint64_t secs = 0x400000000000000aull + static_cast<uint64_t>(ns / 1'000'000'000);
  const uint32_t nanos = static_cast<uint32_t>(ns % 1'000'000'000);
  Tai64n out;
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(nanos >> (24 - 8 * i));
  return out;
}

// Clear covers only what belongs to one handshake. These two keys outlive it and are reused by the
// next, so they are wiped only here.
Handshake::~Handshake() {
  Clear();
  Wipe(precomputed_static_static);
  Wipe(preshared_key);
}

void Handshake::Clear() {
  Wipe(local_ephemeral);
  Wipe(remote_ephemeral);
  Wipe(chain_key);
  Wipe(hash);
  local_index = 0;
  state = State::kZeroed;
}

bool CreateInitiation(const StaticIdentity& self, Handshake& hs, uint32_t local_index, core::WallTime now,
                      std::span<uint8_t, kMessageInitiationSize> out) {
  // Checked before anything is written, so this refusal leaves the buffer untouched as well.
  if (!self.present || IsZero(hs.precomputed_static_static)) return false;
  std::fill(out.begin(), out.end(), 0);
  out[msg::kType] = kMessageInitiationType;
  WriteLE32(out.data() + msg::kSender, local_index);

  Hash32 hash = Init().hash;
  Key chain = Init().chain_key;
  Key eph = GeneratePrivateKey();
  Key dh, key;
  // Wipes the secrets on the early return as well as on success.
  WipeOnExit wipe{hash, chain, eph, dh, key};
  // The responder's public key goes in first. OpenInitiation mixes in its own key at this point,
  // so a message meant for another device does not decrypt there.
  MixHash(hash, hs.remote_static);

  Key eph_pub = PublicKeyOf(eph);
  std::memcpy(out.data() + msg::kInitEphemeral, eph_pub.data(), 32);
  Kdf1(chain, chain, eph_pub);
  MixHash(hash, eph_pub);

  if (!SharedSecret(dh, eph, hs.remote_static)) return false;
  Kdf2(chain, key, chain, dh);
  // 48 bytes are the 32-byte key plus a 16-byte tag. Counter 0 can be used each time because every
  // seal has a key freshly derived from the chain. The hash is the associated data, tying the
  // ciphertext to all that came before.
  AeadSeal(out.subspan(msg::kInitStatic, 48), key, 0, self.public_key, hash);
  // The ciphertext is hashed, not the plaintext, so both sides mix in the same wire bytes.
  MixHash(hash, out.subspan(msg::kInitStatic, 48));

  Kdf2(chain, key, chain, hs.precomputed_static_static);
  const Tai64n ts = Tai64nOf(now);
  // 12 bytes of timestamp plus the 16-byte tag, ending at offset 88 + 28 = 116.
  AeadSeal(out.subspan(msg::kInitTimestamp, 28), key, 0, ts, hash);
  MixHash(hash, out.subspan(msg::kInitTimestamp, 28));

  hs.hash = hash;
  hs.chain_key = chain;
  hs.local_ephemeral = eph;
  hs.local_index = local_index;
  hs.state = Handshake::State::kInitiationCreated;
  return true;
}

// Needs no peer state, since the sender is unknown until its static key is decrypted. The caller
// can then use remote_static to pick the Handshake to pass to ConsumeInitiation.
std::optional<InitiationState> OpenInitiation(const StaticIdentity& self,
                                              std::span<const uint8_t, kMessageInitiationSize> in) {
  if (!self.present || in[msg::kType] != kMessageInitiationType) return std::nullopt;
  InitiationState st;
  st.sender = ReadLE32(in.data() + msg::kSender);
  std::memcpy(st.remote_ephemeral.data(), in.data() + msg::kInitEphemeral, 32);
  st.hash = Init().hash;
  st.chain_key = Init().chain_key;
  MixHash(st.hash, self.public_key);
  Kdf1(st.chain_key, st.chain_key, st.remote_ephemeral);
  MixHash(st.hash, st.remote_ephemeral);
  Key dh, key;
  WipeOnExit wipe{dh, key};
  // Gives the same secret the initiator got from its ephemeral private key and our public key.
  if (!SharedSecret(dh, self.private_key, st.remote_ephemeral)) return std::nullopt;
  Kdf2(st.chain_key, key, st.chain_key, dh);
  if (!AeadOpen(st.remote_static, key, 0, in.subspan(msg::kInitStatic, 48), st.hash)) return std::nullopt;
  MixHash(st.hash, in.subspan(msg::kInitStatic, 48));
  return st;
}

bool ConsumeInitiation(const InitiationState& st, Handshake& hs, std::span<const uint8_t, kMessageInitiationSize> in,
                       core::MonoTime now) {
  if (IsZero(hs.precomputed_static_static)) return false;
  // Works on copies, so st stays usable if this attempt is refused.
  Key chain = st.chain_key, key;
  Hash32 hash = st.hash;
  WipeOnExit wipe{chain, key, hash};
  Kdf2(chain, key, chain, hs.precomputed_static_static);
  Tai64n ts;
  if (!AeadOpen(ts, key, 0, in.subspan(msg::kInitTimestamp, 28), hash)) return false;
  MixHash(hash, in.subspan(msg::kInitTimestamp, 28));
  // A replayed initiation carries an old timestamp; a flood of fresh ones is
  // cut by the rate limit.
  if (!std::lexicographical_compare(hs.last_timestamp.begin(), hs.last_timestamp.end(), ts.begin(), ts.end()))
    return false;
  // A refusal here does not record the timestamp, so the same message can still be accepted once
  // the interval has passed. The first initiation has no earlier time to compare with.
  if (hs.last_initiation_consumption && now - *hs.last_initiation_consumption < kHandshakeInitiationRate) return false;

  hs.hash = hash;
  hs.chain_key = chain;
  hs.remote_ephemeral = st.remote_ephemeral;
  hs.remote_index = st.sender;
  hs.last_timestamp = ts;
  hs.last_initiation_consumption = now;
  hs.state = Handshake::State::kInitiationConsumed;
  return true;
}

bool CreateResponse(Handshake& hs, uint32_t local_index, std::span<uint8_t, kMessageResponseSize> out) {
  if (hs.state != Handshake::State::kInitiationConsumed) return false;
  std::fill(out.begin(), out.end(), 0);
  out[msg::kType] = kMessageResponseType;
  WriteLE32(out.data() + msg::kSender, local_index);
  // Echoes the index the initiator chose for itself.
  WriteLE32(out.data() + msg::kRespReceiver, hs.remote_index);

  Hash32 hash = hs.hash;
  Key chain = hs.chain_key;
  Key eph = GeneratePrivateKey();
  Key dh, tau, key;
  WipeOnExit wipe{hash, chain, eph, dh, tau, key};
  Key eph_pub = PublicKeyOf(eph);
  std::memcpy(out.data() + msg::kRespEphemeral, eph_pub.data(), 32);
  Kdf1(chain, chain, eph_pub);
  MixHash(hash, eph_pub);
  // The first secret joins the two ephemeral keys, the second our ephemeral with the initiator's
  // static key. ConsumeResponse must mix them in this same order.
  if (!SharedSecret(dh, eph, hs.remote_ephemeral)) return false;
  Kdf1(chain, chain, dh);
  if (!SharedSecret(dh, eph, hs.remote_static)) return false;
  Kdf1(chain, chain, dh);
  Kdf3(chain, tau, key, chain, hs.preshared_key);
  MixHash(hash, tau);
  // Nothing is encrypted, so the 16 bytes are just the tag. It proves that the responder reached
  // the same chain, preshared key included.
  AeadSeal(out.subspan(msg::kRespEmpty, 16), key, 0, {}, hash);
  MixHash(hash, out.subspan(msg::kRespEmpty, 16));

  hs.hash = hash;
  hs.chain_key = chain;
  hs.local_ephemeral = eph;
  hs.local_index = local_index;
  hs.state = Handshake::State::kResponseCreated;
  return true;
}

bool ConsumeResponse(const StaticIdentity& self, Handshake& hs, std::span<const uint8_t, kMessageResponseSize> in) {
  if (!self.present || hs.state != Handshake::State::kInitiationCreated) return false;
  Key eph_remote;
  std::memcpy(eph_remote.data(), in.data() + msg::kRespEphemeral, 32);
  Hash32 hash = hs.hash;
  Key chain = hs.chain_key;
  Key dh, tau, key;
  WipeOnExit wipe{hash, chain, dh, tau, key};
  Kdf1(chain, chain, eph_remote);
  MixHash(hash, eph_remote);
  if (!SharedSecret(dh, hs.local_ephemeral, eph_remote)) return false;
  Kdf1(chain, chain, dh);
  if (!SharedSecret(dh, self.private_key, eph_remote)) return false;
  Kdf1(chain, chain, dh);
  Kdf3(chain, tau, key, chain, hs.preshared_key);
  MixHash(hash, tau);
  // An array cannot have length zero, so one unused byte gives the empty output span a valid
  // address.
  uint8_t empty[1];
  if (!AeadOpen(std::span<uint8_t>(empty, 0), key, 0, in.subspan(msg::kRespEmpty, 16), hash)) return false;
  MixHash(hash, in.subspan(msg::kRespEmpty, 16));

  hs.hash = hash;
  hs.chain_key = chain;
  // The responder's index is first learned here; DeriveSession passes it on as the session's
  // remote index.
  hs.remote_index = ReadLE32(in.data() + msg::kSender);
  hs.state = Handshake::State::kResponseConsumed;
  return true;
}

std::optional<SessionKeys> DeriveSession(Handshake& hs) {
  SessionKeys k;
  if (hs.state == Handshake::State::kResponseConsumed) {
    // The first output is the initiator's sending key and the second its receiving key; the
    // responder's branch swaps them so that the two ends match.
    Kdf2(k.send, k.recv, hs.chain_key, {});
    k.is_initiator = true;
  } else if (hs.state == Handshake::State::kResponseCreated) {
    Kdf2(k.recv, k.send, hs.chain_key, {});
    k.is_initiator = false;
  } else {
    return std::nullopt;
  }
  k.local_index = hs.local_index;
  k.remote_index = hs.remote_index;
  // Must follow the copy of local_index, which Clear resets. With the state zeroed, a second call
  // returns nullopt, so one handshake yields one session.
  hs.Clear();
  return k;
}

}  // namespace zanthera::platform::wireguard
