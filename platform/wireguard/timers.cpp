// What the protocol's timer events arm, and what each expiry does (the table
// is in timers.h), and the device's timer task that runs them when due.

#include <random>
#include <thread>

#include "platform/wireguard/device.h"
#include "platform/wireguard/peer.h"

namespace zanthera::platform::wireguard {
namespace {

std::chrono::nanoseconds Jitter() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::chrono::nanoseconds(rng() % std::chrono::nanoseconds(kRekeyTimeoutJitterMax).count());
}

}  // namespace

void Peer::Arm(TimerKind kind, core::MonoTime at) {
  if (timers.Of(kind).Mod(at)) device_->ScheduleTimer(weak_from_this(), kind, DeadlineTimer::Encode(at));
}

void Peer::TimersDataSent() {
  if (!timers.new_handshake.Pending())
    Arm(TimerKind::kNewHandshake, core::MonoNow() + kKeepaliveTimeout + kRekeyTimeout + Jitter());
}

void Peer::TimersDataReceived() {
  if (!timers.send_keepalive.Pending())
    Arm(TimerKind::kSendKeepalive, core::MonoNow() + kKeepaliveTimeout);
  else
    timers.need_another_keepalive = true;
}

void Peer::TimersAnyAuthenticatedPacketSent() { timers.send_keepalive.Del(); }

void Peer::TimersAnyAuthenticatedPacketReceived() { timers.new_handshake.Del(); }

void Peer::TimersAnyAuthenticatedPacketTraversal() {
  const uint16_t interval = keepalive_interval_.load();
  if (interval > 0) Arm(TimerKind::kPersistentKeepalive, core::MonoNow() + std::chrono::seconds(interval));
}

void Peer::TimersHandshakeInitiated() {
  Arm(TimerKind::kRetransmitHandshake, core::MonoNow() + kRekeyTimeout + Jitter());
}

void Peer::TimersHandshakeComplete() {
  timers.retransmit_handshake.Del();
  timers.handshake_attempts = 0;
  timers.sent_last_minute_handshake = false;
  last_handshake_unix_ns = core::UnixNanos(core::WallNow());
}

void Peer::TimersSessionDerived() { Arm(TimerKind::kZeroKeyMaterial, core::MonoNow() + kRejectAfterTime * 3); }

void Peer::RunTimer(TimerKind kind, int64_t due) {
  DeadlineTimer& t = timers.Of(kind);
  for (;;) {
    const int64_t at = t.Due();
    if (at == 0) return;  // cancelled
    if (at > due) {
      // Moved later since it was queued: queue it again for then.
      device_->ScheduleTimer(weak_from_this(), kind, at);
      return;
    }
    if (t.Take(at)) break;
  }
  if (!running_.load()) return;
  switch (kind) {
    case TimerKind::kRetransmitHandshake:
      return ExpiredRetransmitHandshake();
    case TimerKind::kSendKeepalive:
      return ExpiredSendKeepalive();
    case TimerKind::kNewHandshake:
      return ExpiredNewHandshake();
    case TimerKind::kZeroKeyMaterial:
      return ExpiredZeroKeyMaterial();
    case TimerKind::kPersistentKeepalive:
      return ExpiredPersistentKeepalive();
  }
}

void Peer::ExpiredRetransmitHandshake() {
  if (timers.handshake_attempts.load() > kMaxTimerHandshakes) {
    device_->Log().Verbosef("peer {}: handshake did not complete after {} attempts, giving up",
                            KeyToBase64(public_key_).substr(0, 8), kMaxTimerHandshakes + 2);
    timers.new_handshake.Del();
    DropStaged();
    if (!timers.zero_key_material.Pending()) Arm(TimerKind::kZeroKeyMaterial, core::MonoNow() + kRejectAfterTime * 3);
    return;
  }
  ++timers.handshake_attempts;
  if (auto ep = GetEndpoint()) ep->ClearSrc();
  SendHandshakeInitiation(true);
}

void Peer::ExpiredSendKeepalive() {
  SendKeepalive();
  if (timers.need_another_keepalive.exchange(false))
    Arm(TimerKind::kSendKeepalive, core::MonoNow() + kKeepaliveTimeout);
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

void Device::ScheduleTimer(std::weak_ptr<Peer> peer, TimerKind kind, int64_t due) {
  std::lock_guard lock(timer_mu_);
  timer_queue_.push(QueuedTimer{due, std::move(peer), kind});
  // The timer task looks at the queue again before it waits.
  if (std::this_thread::get_id() == timer_thread_) return;
  if (due >= timer_waiting_for_ || due >= alarm_due_) return;
  // An alarm on core's clock rather than an immediate wake-up: the task
  // wakes when the time comes, and a FakeClock sees the due time and runs
  // the task when it moves past it.
  alarm_reg_ = {};
  if (cancel_alarm_) cancel_alarm_();
  auto [ctx, cancel] = core::WithDeadline(done_ctx_, core::MonoTime(std::chrono::nanoseconds(due)));
  alarm_ = ctx;
  cancel_alarm_ = cancel;
  alarm_due_ = due;
  alarm_reg_ = alarm_.OnDone([this] { timer_wake_.Notify(); });
}

void Device::RunTimers() {
  {
    std::lock_guard lock(timer_mu_);
    timer_thread_ = std::this_thread::get_id();
  }
  std::vector<QueuedTimer> due;
  for (;;) {
    std::optional<core::MonoTime> next;
    {
      std::lock_guard lock(timer_mu_);
      const int64_t now = DeadlineTimer::Encode(core::MonoNow());
      if (alarm_due_ <= now) {
        alarm_reg_ = {};
        cancel_alarm_();
        alarm_due_ = INT64_MAX;
      }
      while (!timer_queue_.empty() && timer_queue_.top().due <= now) {
        due.push_back(timer_queue_.top());
        timer_queue_.pop();
      }
      timer_waiting_for_ = due.empty() && !timer_queue_.empty() ? timer_queue_.top().due : INT64_MAX;
      if (due.empty() && !timer_queue_.empty()) next = core::MonoTime(std::chrono::nanoseconds(timer_queue_.top().due));
    }
    if (!due.empty()) {
      for (auto& t : due)
        if (auto p = t.peer.lock()) p->RunTimer(t.kind, t.due);
      due.clear();
      if (done_ctx_.Done()) return;
      continue;  // the handlers may have armed earlier timers
    }
    if (core::Wait(done_ctx_, next, &timer_wake_) == core::Woke::kDone) return;
  }
}

}  // namespace zanthera::platform::wireguard
