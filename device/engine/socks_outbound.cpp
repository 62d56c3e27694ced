// "zanthera-socks": the engine's SOCKS outbound, opened once more after a
// momentary break of the SOCKS link, keeping the server's reply code.

#include <cerrno>

#include <fmt/format.h>

#include "core/context.h"
#include "core/format.h"
#include "core/os_error.h"
#include "device/engine/engine_types.h"
#include "device/engine/proxy_failure.h"
#include "device/engine/socks_retry.h"
#include "platform/engine/logger.h"
#include "platform/net/errors.h"

namespace zanthera::clientengine {

using core::Result;

// Says whether a failed open may be tried again. The refusals come first because a wrapped error
// can match several tests; one that is both a time-out and a reset must not be retried. What
// passes them still has to be on the list of link breaks at the end, so an unknown error gives
// false.
bool RetryableSOCKSOpen(const core::Context& ctx, const core::Err* err) {
  if (!err) return false;
  if (ctx.Done()) return false;
  if (err->Is(core::Canceled()) || err->Is(core::DeadlineExceeded())) return false;
  if (err->Is(net::Timeout()) || core::IsErrno(*err, ETIMEDOUT)) return false;
  if (err->Find<engine::SocksReply>()) return false;
  // Lower-casing lets one search find "SOCKS4: request rejected" as well. The text is needed for
  // errors that carry no SocksReply payload.
  const std::string text = core::ToLowerASCII(err->Message());
  if (text.find("socks5: request rejected") != std::string::npos ||
      text.find("socks4: request rejected") != std::string::npos) {
    return false;
  }
  return err->Is(engine::UnexpectedEOF()) || err->Is(net::ClosedPipe()) || core::IsErrno(*err, ECONNRESET) ||
         core::IsErrno(*err, ECONNABORTED) || core::IsErrno(*err, ECONNREFUSED) || core::IsErrno(*err, EPIPE);
}

namespace {

// Wraps another outbound and owns it. Just the type name, the tag and the dialing of streams are
// its own; the rest is passed on unchanged.
class RetrySOCKSOutbound final : public engine::Outbound {
 public:
  RetrySOCKSOutbound(engine::Services& s, std::string tag, std::unique_ptr<engine::Outbound> delegate)
      : s_(s), tag_(std::move(tag)), delegate_(std::move(delegate)) {}

  std::string_view Type() const override { return "zanthera-socks"; }
  const std::string& Tag() const override { return tag_; }
  std::vector<std::string> Networks() const override { return delegate_->Networks(); }
  std::vector<std::string> Dependencies() const override { return delegate_->Dependencies(); }
  Result<void> Start() override { return delegate_->Start(); }
  void Close() override { delegate_->Close(); }

  // Tries the delegate at most twice. Each failure goes through PreserveSOCKSReply before it
  // leaves. The arguments are references used again after the first co_await, so the caller must
  // keep them alive until the coroutine ends.
  asio::awaitable<Result<std::unique_ptr<net::Stream>>> DialContext(const core::Context& ctx,
                                                                    const engine::Metadata& md,
                                                                    const engine::Socksaddr& dest) override {
    auto first = co_await delegate_->DialContext(ctx, md, dest);
    if (first) co_return first;
    const core::Err err = first.error();
    // An empty network is treated like TCP, and "tcp4" passes by its prefix. Anything else, such
    // as "udp", gets no second attempt.
    if (!md.network.starts_with("tcp") && !md.network.empty()) co_return core::Fail(PreserveSOCKSReply(err));
    if (!RetryableSOCKSOpen(ctx, &err)) co_return core::Fail(PreserveSOCKSReply(err));
    auto second = co_await delegate_->DialContext(ctx, md, dest);
    // The second error replaces the first, so the caller sees the latest state of the link.
    if (!second) co_return core::Fail(PreserveSOCKSReply(second.error()));
    s_.Log().Info(fmt::format("worker SOCKS open recovered after one transient failure: {}", err.Message()));
    co_return second;
  }

  asio::awaitable<Result<std::unique_ptr<engine::PacketConn>>> ListenPacket(const core::Context& ctx,
                                                                            const engine::Metadata& md,
                                                                            const engine::Socksaddr& dest) override {
    // Packet sockets get neither a retry nor the reply-code step.
    co_return co_await delegate_->ListenPacket(ctx, md, dest);
  }

 private:
  // Held by reference, so the services must outlive this outbound.
  engine::Services& s_;
  std::string tag_;
  std::unique_ptr<engine::Outbound> delegate_;
};

}  // namespace

Result<std::unique_ptr<engine::Outbound>> NewRetrySOCKSOutbound(engine::Services& s, const std::string& tag,
                                                                const engine::SocksOutboundOptions& o) {
  // Built on the first call and kept until the program ends, so the pointer found in it below
  // stays valid.
  static const engine::Registry defaults = engine::Registry::Default();
  const auto* socks = defaults.FindOutbound("socks");
  if (!socks || !socks->create) return core::Fail("engine: the SOCKS outbound is not available");
  // The delegate gets the same tag as the wrapper. It is created first, so a failure here returns
  // before there is a wrapper to undo.
  auto delegate = socks->create(s, tag, std::any(o));
  if (!delegate) return core::Fail(delegate.error());
  return std::unique_ptr<engine::Outbound>(std::make_unique<RetrySOCKSOutbound>(s, tag, std::move(*delegate)));
}

}  // namespace zanthera::clientengine
