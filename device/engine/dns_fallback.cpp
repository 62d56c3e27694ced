/*
 * Answers one DNS query from two transports: the primary is asked at once, the fallback when a
 * delay has passed or the primary has failed, and the first success wins. Start looks up both
 * transports and must run before Exchange. Exchange is the single reader of a small channel; the
 * two askers, the timer and the end of the caller's context each post an event there, while
 * results travel beside it in a shared, locked Race. The state is shared by pointer because a
 * losing asker may still be running when Exchange returns.
 */
#include "device/engine/dns_fallback.h"

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/format.h"
#include "platform/engine/logger.h"

namespace zanthera::clientengine {

using core::Result;

namespace {

enum class Event { kPrimary, kFallback, kTimer, kCallerDone };

// One exchange's meeting point: room for both results, the timer and the
// caller's end, so that no sender ever waits.
struct Race {
  // Four slots, one for each kind of Event: a kind added to the enum needs a slot too, or try_send
  // could drop its event.
  explicit Race(asio::any_io_executor ex) : events(ex, 4) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code, Event)> events;
  std::mutex mu;
  std::optional<Result<std::string>> primary, fallback;  // guarded by mu
};

// Runs detached and may outlast the Exchange that started it, so it owns its context, message and
// share of the race.
asio::awaitable<void> Ask(engine::DNSTransport* t, core::Context ctx, std::string message, std::shared_ptr<Race> race,
                          Event which) {
  auto pending = t->Exchange(ctx, std::move(message));
  Result<std::string> r = co_await std::move(pending);
  // A failure after cancellation is not posted: either the race is over or kCallerDone ends it. A
  // success is still delivered.
  if (ctx.Done() && !r) co_return;  // abandoned
  {
    std::lock_guard lock(race->mu);
    (which == Event::kPrimary ? race->primary : race->fallback) = std::move(r);
  }
  // Posted after the result is stored, since the receiver dereferences the slot without testing
  // it, and after the lock is released, since it takes the same lock.
  race->events.try_send(boost::system::error_code{}, which);
}

class DNSFallbackTransport final : public engine::DNSTransport {
 public:
  DNSFallbackTransport(engine::Services& s, std::string tag, const DNSFallbackOptions& o,
                       std::chrono::nanoseconds delay)
      : s_(s), tag_(std::move(tag)), primary_tag_(o.primary), fallback_tag_(o.fallback), delay_(delay) {}

  std::string_view Type() const override { return "zanthera-dns-fallback"; }
  const std::string& Tag() const override { return tag_; }
  std::vector<std::string> Dependencies() const override { return {primary_tag_, fallback_tag_}; }

  Result<void> Start() override {
    primary_ = s_.FindDNSTransport(primary_tag_);
    if (!primary_) return core::Fail(fmt::format("engine: DNS fallback primary {:?} not found", primary_tag_));
    fallback_ = s_.FindDNSTransport(fallback_tag_);
    if (!fallback_) return core::Fail(fmt::format("engine: DNS fallback transport {:?} not found", fallback_tag_));
    return core::Ok();
  }

  asio::awaitable<Result<std::string>> Exchange(const core::Context& ctx, std::string message) override {
    if (!primary_ || !fallback_) co_return core::Fail("engine: DNS fallback is not started");
    auto executor = s_.Executor();
    auto race = std::make_shared<Race>(executor);
    // Each child context ends with the caller's, but can also be cancelled alone.
    auto [primary_ctx, cancel_primary] = core::WithCancel(ctx);
    auto [fallback_ctx, cancel_fallback] = core::WithCancel(ctx);
    auto [timer_ctx, stop_timer] = core::WithTimeout(ctx, delay_);
    core::CancelRegistration on_timer =
        timer_ctx.OnDone([race] { race->events.try_send(boost::system::error_code{}, Event::kTimer); });
    core::CancelRegistration on_caller =
        ctx.OnDone([race] { race->events.try_send(boost::system::error_code{}, Event::kCallerDone); });
    // The message is copied, not moved, because the fallback may need it later.
    asio::co_spawn(executor, Ask(primary_, primary_ctx, message, race, Event::kPrimary), asio::detached);
    bool fallback_started = false;
    // Called both by the timer and on a primary failure; the flag makes the second call do
    // nothing. With a delay of 300ms and a primary that fails at 50ms, the fallback starts at 50ms
    // and the tick at 300ms is ignored.
    auto start_fallback = [&] {
      if (fallback_started) return;
      fallback_started = true;
      asio::co_spawn(executor, Ask(fallback_, fallback_ctx, message, race, Event::kFallback), asio::detached);
    };
    std::optional<core::Err> primary_err, fallback_err;
    // Stays in place only if receiving from the channel itself fails.
    Result<std::string> out = core::Fail("engine: DNS fallback ended without an answer");
    for (bool done = false; !done;) {
      auto [ec, ev] = co_await race->events.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      switch (ev) {
        case Event::kTimer:
          // The timer's context also ends when the caller's does, and that must not send a new
          // query.
          if (!ctx.Done()) start_fallback();
          break;
        case Event::kCallerDone: {
          auto err = core::CheckContext(ctx);
          out = core::Fail(err ? core::Err("context canceled") : err.error());
          done = true;
          break;
        }
        case Event::kPrimary:
        case Event::kFallback: {
          Result<std::string> r = core::Fail("");
          {
            std::lock_guard lock(race->mu);
            auto& slot = ev == Event::kPrimary ? race->primary : race->fallback;
            r = std::move(*slot);
          }
          // Success means that the exchange worked; what the DNS message says is not looked at. A
          // fallback answer ends the race even if the primary is still pending.
          if (r) {
            if (ev == Event::kFallback) s_.Log().Debug("plain DNS was slow or unavailable; used the secure fallback");
            out = std::move(r);
            done = true;
            break;
          }
          if (ev == Event::kPrimary) {
            primary_err = r.error();
            start_fallback();
          } else {
            fallback_err = r.error();
          }
          // Gives up only when both have failed. A fallback that fails first leaves the loop
          // waiting for the primary, whose error comes first in the joined one.
          if (primary_err && fallback_started && fallback_err) {
            out = core::Fail(core::Join({*primary_err, *fallback_err}));
            done = true;
          }
          break;
        }
      }
    }
    // Reached on each way out of the loop, so the slower transport is told to stop and the timer
    // does not linger.
    stop_timer();
    cancel_primary();
    cancel_fallback();
    co_return out;
  }

 private:
  engine::Services& s_;
  const std::string tag_, primary_tag_, fallback_tag_;
  const std::chrono::nanoseconds delay_;
  engine::DNSTransport* primary_ = nullptr;
  engine::DNSTransport* fallback_ = nullptr;
};

}  // namespace

engine::OptionDecoder DNSFallbackDecoder() {
  return [](engine::Fields& f) -> Result<std::any> {
    DNSFallbackOptions o;
    f.String("primary", o.primary);
    f.String("fallback", o.fallback);
    f.String("fallback_delay", o.fallback_delay);
    return std::any(std::move(o));
  };
}

Result<std::unique_ptr<engine::DNSTransport>> NewDNSFallbackTransport(engine::Services& s, const std::string& tag,
                                                                      const DNSFallbackOptions& o) {
  // Both are required here, unlike in the direct outbound, whose fallback may be empty.
  if (o.primary.empty() || o.fallback.empty()) {
    return core::Fail("engine: DNS fallback needs primary and fallback transports");
  }
  std::chrono::nanoseconds delay = kDefaultDNSFallbackDelay;
  if (!o.fallback_delay.empty()) {
    auto d = core::ParseDuration(o.fallback_delay);
    // An empty option keeps the default, but a delay written out must be above zero: "0s" and
    // negative values are refused.
    if (!d || d->count() <= 0)
      return core::Fail(fmt::format("engine: invalid DNS fallback delay {:?}", o.fallback_delay));
    delay = *d;
  }
  return std::unique_ptr<engine::DNSTransport>(std::make_unique<DNSFallbackTransport>(s, tag, o, delay));
}

}  // namespace zanthera::clientengine
