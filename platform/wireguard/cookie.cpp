/*
 * Authenticates handshake messages by the 32 bytes at their end, mac1 then mac2, and limits how
 * many each source may have accepted. The generator writes both fields on the sending side, and
 * the checker recomputes them on the receiving side. A cookie is a MAC of the source bytes under a
 * random secret, so the checker stores nothing per source. It travels encrypted in a reply, and
 * the generator then keys mac2 with it. Each class guards its state with its own mutex.
 */
#include "platform/wireguard/cookie.h"

#include <algorithm>
#include <cstring>

#include "platform/wireguard/noise.h"

namespace zanthera::platform::wireguard {
namespace {

constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

}  // namespace

void CookieChecker::Init(const Key& our_public) {
  std::lock_guard lock(mu_);
  mac1_key_ = Blake2s({AsBytes(kLabelMac1), our_public});
  encryption_key_ = Blake2s({AsBytes(kLabelCookie), our_public});
  // Cookies handed out under the former key stop verifying, since CheckMAC2 refuses everything
  // until CreateReply draws a new secret.
  secret_set_.reset();
}

bool CookieChecker::CheckMAC1(std::span<const uint8_t> message) const {
  if (message.size() < 32) return false;
  const size_t off = message.size() - 32;
  Hash32 key;
  {
    std::lock_guard lock(mu_);
    key = mac1_key_;
  }
  Mac16 mac = Mac(key, message.first(off));
  return ConstantTimeEqual(mac, message.subspan(off, 16));
}

// The caller must hold mu_, as this may replace the secret, which invalidates every cookie made
// from the old one.
Mac16 CookieChecker::CookieLocked(std::span<const uint8_t> source) {
  const core::MonoTime now = core::MonoNow();
  if (!secret_set_ || now - *secret_set_ > kCookieRefreshTime) {
    RandomBytes(secret_);
    secret_set_ = now;
  }
  return Mac(secret_, source);
}

bool CookieChecker::CheckMAC2(std::span<const uint8_t> message, std::span<const uint8_t> source) {
  if (message.size() < 32) return false;
  Mac16 cookie;
  {
    std::lock_guard lock(mu_);
    // Tested before CookieLocked, which would otherwise draw a fresh secret that no sender's
    // cookie can match.
    if (!secret_set_ || core::MonoNow() - *secret_set_ > kCookieRefreshTime) return false;
    cookie = CookieLocked(source);
  }
  const size_t off = message.size() - 16;
  Mac16 mac = Mac(cookie, message.first(off));
  return ConstantTimeEqual(mac, message.subspan(off, 16));
}

// `message` must hold at least 32 bytes, because its mac1 is located from the end.
std::array<uint8_t, kMessageCookieReplySize> CookieChecker::CreateReply(std::span<const uint8_t> message,
                                                                        uint32_t receiver_index,
                                                                        std::span<const uint8_t> source) {
  std::array<uint8_t, kMessageCookieReplySize> out{};
  out[0] = kMessageCookieReplyType;
  WriteLE32(out.data() + msg::kCookieReceiver, receiver_index);
  std::array<uint8_t, kXNonceSize> nonce;
  RandomBytes(nonce);
  std::memcpy(out.data() + msg::kCookieNonce, nonce.data(), nonce.size());
  std::lock_guard lock(mu_);
  Mac16 cookie = CookieLocked(source);
  // The reply is bound to the mac1 of the message it answers.
  XAeadSeal(std::span<uint8_t>(out).subspan(msg::kCookieData, 32), encryption_key_, nonce, cookie,
            message.subspan(message.size() - 32, 16));
  return out;
}

void CookieGenerator::Init(const Key& peer_public) {
  std::lock_guard lock(mu_);
  mac1_key_ = Blake2s({AsBytes(kLabelMac1), peer_public});
  encryption_key_ = Blake2s({AsBytes(kLabelCookie), peer_public});
  cookie_set_.reset();
  last_mac1_.reset();
}

void CookieGenerator::AddMacs(std::span<uint8_t> message) {
  // In a 148-byte initiation mac1 starts at 116 and mac2 at 132. Mac2 also covers mac1, so mac1
  // has to be written first.
  const size_t mac1_off = message.size() - 32, mac2_off = message.size() - 16;
  std::lock_guard lock(mu_);
  Mac16 mac1 = Mac(mac1_key_, message.first(mac1_off));
  std::memcpy(message.data() + mac1_off, mac1.data(), 16);
  last_mac1_ = mac1;
  if (cookie_set_ && core::MonoNow() - *cookie_set_ < kCookieRefreshTime) {
    Mac16 mac2 = Mac(cookie_, message.first(mac2_off));
    std::memcpy(message.data() + mac2_off, mac2.data(), 16);
  } else {
    std::memset(message.data() + mac2_off, 0, 16);
  }
}

bool CookieGenerator::ConsumeReply(std::span<const uint8_t, kMessageCookieReplySize> reply) {
  std::lock_guard lock(mu_);
  if (!last_mac1_) return false;
  std::array<uint8_t, kXNonceSize> nonce;
  std::memcpy(nonce.data(), reply.data() + msg::kCookieNonce, nonce.size());
  Mac16 cookie;
  // A reply that fails to open leaves last_mac1_ in place, so a genuine one can still be accepted;
  // success clears it, so each sent message admits one cookie at most.
  if (!XAeadOpen(cookie, encryption_key_, nonce, reply.subspan(msg::kCookieData, 32), *last_mac1_)) return false;
  cookie_ = cookie;
  cookie_set_ = core::MonoNow();
  last_mac1_.reset();
  return true;
}

bool HandshakeRateLimiter::Allow(std::span<const uint8_t> source, core::MonoTime now) {
  // Tokens are nanoseconds: 20 per second makes a message cost 50,000,000, and a burst of 5 caps a
  // bucket at 250,000,000.
  constexpr int64_t kCost = 1'000'000'000 / kHandshakesPerSecond;
  constexpr int64_t kMax = kCost * kHandshakeBurst;
  std::lock_guard lock(mu_);
  if (now - last_sweep_ > std::chrono::seconds(1)) {
    // A bucket refills in 250 ms, so dropping one idle for over a second forgets no debt.
    std::erase_if(buckets_, [&](const auto& kv) { return now - kv.second.last > std::chrono::seconds(1); });
    last_sweep_ = now;
  }
  const std::string key(source.begin(), source.end());
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    if (buckets_.size() >= kMaxSources) return false;
    buckets_.emplace(key, Bucket{kMax - kCost, now});
    return true;
  }
  Bucket& b = it->second;
  b.tokens_ns =
      std::min(kMax, b.tokens_ns + std::chrono::duration_cast<std::chrono::nanoseconds>(now - b.last).count());
  // Updated on refusal too, since the elapsed time is already credited and would otherwise count
  // twice.
  b.last = now;
  if (b.tokens_ns < kCost) return false;
  b.tokens_ns -= kCost;
  return true;
}

}  // namespace zanthera::platform::wireguard
