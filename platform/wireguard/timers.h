#pragma once
// The protocol's timers, as deadlines on the monotonic clock (core's clock
// seam, so a core::FakeClock drives them). The device's timer task sleeps
// until the earliest due time and wakes early only when a deadline moves
// earlier than that; it never polls.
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
// A deadline is one atomic, so arming from the data path takes no lock; only
// a deadline that moves earlier (or is set from none) is handed to the timer
// task's queue, and entries there that no longer match their deadline are
// dropped or moved on when they come up.

#include <atomic>
#include <cstdint>

#include "core/clock.h"

namespace zanthera::platform::wireguard {

enum class TimerKind : uint8_t {
  kRetransmitHandshake,
  kSendKeepalive,
  kNewHandshake,
  kZeroKeyMaterial,
  kPersistentKeepalive,
};

class DeadlineTimer {
 public:
  // Nanoseconds of MonoTime; never 0, which means unset.
  static int64_t Encode(core::MonoTime t) {
    const int64_t v = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    return v == 0 ? 1 : v;
  }
  // Sets the deadline. True when it is earlier than the one before, or there
  // was none: the timer task must then hear of it.
  bool Mod(core::MonoTime at) {
    const int64_t v = Encode(at);
    const int64_t old = at_.exchange(v, std::memory_order_acq_rel);
    return old == 0 || v < old;
  }
  void Del() { at_.store(0, std::memory_order_release); }
  bool Pending() const { return at_.load(std::memory_order_acquire) != 0; }
  // The deadline (Encode form), 0 when unset.
  int64_t Due() const { return at_.load(std::memory_order_acquire); }
  // Disarms it if the deadline is still `due`; true then (the caller runs it).
  bool Take(int64_t due) { return at_.compare_exchange_strong(due, 0, std::memory_order_acq_rel); }

 private:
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

  DeadlineTimer& Of(TimerKind k) {
    switch (k) {
      case TimerKind::kRetransmitHandshake:
        return retransmit_handshake;
      case TimerKind::kSendKeepalive:
        return send_keepalive;
      case TimerKind::kNewHandshake:
        return new_handshake;
      case TimerKind::kZeroKeyMaterial:
        return zero_key_material;
      case TimerKind::kPersistentKeepalive:
        break;
    }
    return persistent_keepalive;
  }

  void StopAll() {
    retransmit_handshake.Del();
    send_keepalive.Del();
    new_handshake.Del();
    zero_key_material.Del();
    persistent_keepalive.Del();
  }
};

}  // namespace zanthera::platform::wireguard
