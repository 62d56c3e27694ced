// What the protocol's timer events arm, and what each expiry does. The table
// is in timers.h; the device's timer task calls TickTimers every tick.

#include <random>

#include "platform/wireguard/device.h"
#include "platform/wireguard/peer.h"

namespace zanthera::platform::wireguard {
namespace {

std::chrono::nanoseconds Jitter() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::chrono::nanoseconds(rng() % std::chrono::nanoseconds(kRekeyTimeoutJitterMax).count());
}

}  // namespace

void Peer::TimersDataSent() {
  if (!timers.new_handshake.Pending()) timers.new_handshake.Mod(core::MonoNow() + kKeepaliveTimeout + kRekeyTimeout + Jitter());
}

void Peer::TimersDataReceived() {
  if (!timers.send_keepalive.Pending())
    timers.send_keepalive.Mod(core::MonoNow() + kKeepaliveTimeout);
  else
    timers.need_another_keepalive = true;
}

void Peer::TimersAnyAuthenticatedPacketSent() { timers.send_keepalive.Del(); }

void Peer::TimersAnyAuthenticatedPacketReceived() { timers.new_handshake.Del(); }

void Peer::TimersAnyAuthenticatedPacketTraversal() {
  const uint16_t interval = keepalive_interval_.load();
  if (interval > 0) timers.persistent_keepalive.Mod(core::MonoNow() + std::chrono::seconds(interval));
}

void Peer::TimersHandshakeInitiated() {
  timers.retransmit_handshake.Mod(core::MonoNow() + kRekeyTimeout + Jitter());
}

void Peer::TimersHandshakeComplete() {
  timers.retransmit_handshake.Del();
  timers.handshake_attempts = 0;
  timers.sent_last_minute_handshake = false;
  last_handshake_unix_ns = core::UnixNanos(core::WallNow());
}

void Peer::TimersSessionDerived() { timers.zero_key_material.Mod(core::MonoNow() + kRejectAfterTime * 3); }

void Peer::TickTimers(core::MonoTime now) {
  if (!running_.load()) return;
  if (timers.retransmit_handshake.TakeExpired(now)) ExpiredRetransmitHandshake();
  if (timers.send_keepalive.TakeExpired(now)) ExpiredSendKeepalive();
  if (timers.new_handshake.TakeExpired(now)) ExpiredNewHandshake();
  if (timers.zero_key_material.TakeExpired(now)) ExpiredZeroKeyMaterial();
  if (timers.persistent_keepalive.TakeExpired(now)) ExpiredPersistentKeepalive();
}

void Peer::ExpiredRetransmitHandshake() {
  if (timers.handshake_attempts.load() > kMaxTimerHandshakes) {
    device_->Log().Verbosef("peer {}: handshake did not complete after {} attempts, giving up",
                            KeyToBase64(public_key_).substr(0, 8), kMaxTimerHandshakes + 2);
    timers.new_handshake.Del();
    DropStaged();
    if (!timers.zero_key_material.Pending()) timers.zero_key_material.Mod(core::MonoNow() + kRejectAfterTime * 3);
    return;
  }
  ++timers.handshake_attempts;
  if (auto ep = GetEndpoint()) ep->ClearSrc();
  SendHandshakeInitiation(true);
}

void Peer::ExpiredSendKeepalive() {
  SendKeepalive();
  if (timers.need_another_keepalive.exchange(false)) timers.send_keepalive.Mod(core::MonoNow() + kKeepaliveTimeout);
}

void Peer::ExpiredNewHandshake() {
  // Data went out and nothing came back: the session may be dead on the
  // other side, so start over (maybe from a new source address).
  if (auto ep = GetEndpoint()) ep->ClearSrc();
  SendHandshakeInitiation(false);
}

void Peer::ExpiredZeroKeyMaterial() { ZeroKeyMaterial(); }

void Peer::ExpiredPersistentKeepalive() {
  if (keepalive_interval_.load() > 0) SendKeepalive();
}

}  // namespace zanthera::platform::wireguard
