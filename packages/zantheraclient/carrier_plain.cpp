/*
 * Builds a stream carrier whose sessions are bare TCP connections. The dial function handed to the
 * base class holds the shared configuration and not the carrier. UpdateConfig replaces that
 * configuration under its lock and each dial copies it at the start, so a change never affects a
 * dial already under way.
 */
#include "packages/zantheraclient/carrier_plain.h"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "packages/core/format.h"
#include "packages/zantheraclient/stream_bind.h"
#include "platform/net/stream.h"

namespace zanthera::zantheraclient {

namespace {

using namespace std::chrono_literals;

// The configuration the dials read; shared with dial tasks that may
// outlive the carrier by a moment.
struct PlainConfig {
  std::mutex mu;
  WGTLSConfig cfg;  // guarded by mu
};

class PlainTCPCarrier final : public StreamCarrierBase {
 public:
  // The base is initialized first, so the lambda copies shared before the member takes it by move.
  PlainTCPCarrier(const WGTLSConfig& cfg, std::shared_ptr<PlainConfig> shared)
      : StreamCarrierBase(cfg.Server, [shared](core::Context ctx) { return DialSession(shared, std::move(ctx)); }),
        shared_(std::move(shared)) {
    bind_.Dials().describe("wg_tls", cfg.Server);
  }

  core::Result<void> UpdateConfig(const WGTLSConfig& cfg) override {
    std::lock_guard lock(shared_->mu);
    // The base class and the dial record got the server's name at construction, so it must stay
    // the same.
    if (cfg.Server != shared_->cfg.Server)
      return core::Fail(fmt::format("plain carrier: server changed from {} to {}", core::Quote(shared_->cfg.Server),
                                    core::Quote(cfg.Server)));
    shared_->cfg = cfg;
    return core::Ok();
  }

 private:
  static asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> DialSession(std::shared_ptr<PlainConfig> shared,
                                                                                 core::Context ctx) {
    WGTLSConfig cfg;
    {
      // The lock ends before the co_await. Held across it, it would block UpdateConfig for the
      // whole dial and might be released on another thread.
      std::lock_guard lock(shared->mu);
      cfg = shared->cfg;
    }
    auto [dctx, cancel] = core::WithTimeout(ctx, cfg.DialTimeout.count() > 0 ? cfg.DialTimeout : 10s);
    std::shared_ptr<const net::Dialer> dialer = cfg.Dialer;
    if (!dialer) dialer = std::make_shared<const net::Dialer>(net::Runtime::Process().Executor());
    auto s = co_await dialer->DialContext(dctx, "tcp", cfg.Server);
    cancel();
    co_return s;
  }

  std::shared_ptr<PlainConfig> shared_;
};

}  // namespace

core::Result<std::shared_ptr<streamCarrier>> NewPlainTCPCarrier(const WGTLSConfig& cfg) {
  if (cfg.Server.empty()) return core::Fail("plain carrier: server is required");
  auto shared = std::make_shared<PlainConfig>();
  shared->cfg = cfg;
  return std::make_shared<PlainTCPCarrier>(cfg, std::move(shared));
}

}  // namespace zanthera::zantheraclient
