#pragma once
// The protocol's timers, as deadlines on the monotonic clock that the
// device's timer task checks every tick.
//
// The data path only reports events (Peer::Timers* in peer.h); the rules of
// what each event arms or cancels, and what each expiry does, live in
// timers.cpp:
//
//   event                        arms / cancels
//   data sent                    new_handshake (keepalive + rekey timeout), unless armed
//   data received                send_keepalive (keepalive timeout), unless armed
//   any authenticated sent       cancels send_keepalive
//   any authenticated received   cancels new_handshake
//   any authenticated traversal  persistent_keepalive, when configured
//   handshake initiated          retransmit_handshake (rekey timeout + jitter)
//   handshake complete           cancels retransmit_handshake
//   session derived              zero_key_material (3 x reject-after-time)
//
// A deadline is one atomic, so arming from the data path takes no lock.

#include <atomic>
#include <cstdint>

#include "packages/core/clock.h"

namespace zanthera::platform::wireguard {

class DeadlineTimer {
 public:
  void Mod(core::MonoTime at) { at_.store(Encode(at), std::memory_order_relaxed); }
  void Del() { at_.store(0, std::memory_order_relaxed); }
  bool Pending() const { return at_.load(std::memory_order_relaxed) != 0; }
  // True once, when the deadline has passed; disarms it.
  bool TakeExpired(core::MonoTime now) {
    int64_t at = at_.load(std::memory_order_relaxed);
    if (at == 0 || Encode(now) < at) return false;
    return at_.compare_exchange_strong(at, 0);
  }

 private:
  static int64_t Encode(core::MonoTime t) {
    const int64_t v = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    return v == 0 ? 1 : v;
  }
  std::atomic<int64_t> at_{0};
};

struct PeerTimers {
  DeadlineTimer retransmit_handshake;
  DeadlineTimer send_keepalive;
  DeadlineTimer new_handshake;
  DeadlineTimer zero_key_material;
  DeadlineTimer persistent_keepalive;
  std::atomic<int> handshake_attempts{0};
  std::atomic<bool> need_another_keepalive{false};
  std::atomic<bool> sent_last_minute_handshake{false};

  void StopAll() {
    retransmit_handshake.Del();
    send_keepalive.Del();
    new_handshake.Del();
    zero_key_material.Del();
    persistent_keepalive.Del();
  }
};

}  // namespace zanthera::platform::wireguard
