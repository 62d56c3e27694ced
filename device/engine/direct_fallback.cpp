/*
 * Routes one outgoing connection either straight out or through a second outbound, and keeps a
 * memory of destinations that the direct way could not reach. The decoder turns JSON fields into
 * options, the factory checks them and builds the outbound, and DialContext then takes a stream
 * through eligibility, the memo, the primary and, last, the fallback. The two targets are known by
 * tag at construction and looked up on the first dial, so they need to be registered by then. Memo
 * and eligibility share one key function, so a destination is judged and remembered under the same
 * spelling.
 */
#include "device/engine/direct_fallback.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include <fmt/format.h>

#include "core/format.h"
#include "device/networkpolicy/rules.h"
#include "device/reach/links.h"
#include "device/reach/memo.h"
#include "platform/engine/logger.h"

namespace zanthera::clientengine {

using core::Result;

namespace {

bool PublicAddress(const core::IPAddr& raw) {
  core::IPAddr a = raw.Unmap();
  static const core::IPPrefix cgnat = *core::IPPrefix::Parse("100.64.0.0/10");
  return a.IsGlobalUnicast() && !a.IsPrivate() && !a.IsLoopback() && !a.IsLinkLocalUnicast() && !cgnat.Contains(a);
}

class DirectFallbackOutbound final : public engine::Outbound {
 public:
  DirectFallbackOutbound(engine::Services& s, std::string tag, const DirectFallbackOptions& o)
      : s_(s),
        tag_(std::move(tag)),
        primary_tag_(o.primary),
        fallback_tag_(o.fallback),
        no_fallback_(o.no_fallback.begin(), o.no_fallback.end()),
        memo_(clientreach::Memo::Open(o.memo_path, clientreach::LineFingerprint())),
        prober_(o.prober ? o.prober : &ProcessIPv6Prober()) {}

  std::string_view Type() const override { return "zanthera-direct"; }
  const std::string& Tag() const override { return tag_; }
  std::vector<std::string> Networks() const override { return {"tcp", "udp"}; }
  // An empty tag is left out, since the fallback is optional: with only a primary "plain" the list
  // is just {"plain"}.
  std::vector<std::string> Dependencies() const override {
    std::vector<std::string> deps;
    if (!primary_tag_.empty()) deps.push_back(primary_tag_);
    if (!fallback_tag_.empty()) deps.push_back(fallback_tag_);
    return deps;
  }
  // Flushes the memo, so read its file only after Close, as the tests do.
  void Close() override { (void)memo_->Flush(); }

  asio::awaitable<Result<std::unique_ptr<net::Stream>>> DialContext(const core::Context& ctx,
                                                                    const engine::Metadata& md,
                                                                    const engine::Socksaddr& dest) override {
    Resolve();
    if (!primary_) co_return core::Fail("engine: direct fallback has no primary outbound");
    const std::string key = DirectFallbackMemoKey(dest);
    const bool eligible = fallback_ && !key.empty() && DirectFallbackEligible(md.network, dest, no_fallback_);
    if (!eligible) co_return co_await DialPrimary(ctx, md, dest);
    // A learned destination skips the direct attempt and its time-out. If the fallback fails, the
    // entry is dropped and the dial goes on below as if nothing had been learned, so one call can
    // try the fallback twice.
    if (memo_->Unreachable(key)) {
      auto via = co_await fallback_->DialContext(ctx, md, dest);
      if (via) co_return via;
      memo_->Forget(key);
    }
    auto direct = co_await DialPrimary(ctx, md, dest);
    if (direct) co_return direct;
    const core::Err err = direct.error();
    // An active answer such as ECONNREFUSED shows that the direct path works, so it goes back to
    // the caller unchanged; a deadline counts as silent.
    if (!SilentFailure(err)) co_return core::Fail(err);
    auto via = co_await fallback_->DialContext(ctx, md, dest);
    // The caller gets the primary's error, not the fallback's. Learning comes after this check, so
    // a host that neither way can reach is not remembered.
    if (!via) co_return core::Fail(err);
    memo_->Learn(key);
    // Both test files match this text in the engine log; change them together.
    s_.Log().Info(
        fmt::format("direct egress could not reach {} ({}); routed through the worker and remembered for this network",
                    key, err.Message()));
    co_return via;
  }

  asio::awaitable<Result<std::unique_ptr<engine::PacketConn>>> ListenPacket(const core::Context& ctx,
                                                                            const engine::Metadata& md,
                                                                            const engine::Socksaddr& dest) override {
    Resolve();
    if (!primary_) co_return core::Fail("engine: direct fallback has no primary outbound");
    co_return co_await primary_->ListenPacket(ctx, md, dest);
  }

 private:
  void Resolve() {
    // Dials may run at the same time; call_once lets one do the lookup and makes both pointers
    // visible to the others before they read them.
    std::call_once(resolved_, [this] {
      primary_ = primary_tag_.empty() ? nullptr : s_.FindOutbound(primary_tag_);
      fallback_ = fallback_tag_.empty() ? nullptr : s_.FindOutbound(fallback_tag_);
    });
  }

  asio::awaitable<Result<std::unique_ptr<net::Stream>>> DialPrimary(const core::Context& ctx,
                                                                    const engine::Metadata& md,
                                                                    const engine::Socksaddr& dest) {
    auto r = co_await primary_->DialContext(ctx, md, dest);
    // Ineligible "tcp" dials are reported too, since they also pass through here. The error
    // pointer refers into r and holds only for this call; null stands for success.
    if (md.network == "tcp" && dest.addr.IsValid()) prober_->ObserveDirect(dest.addr, r ? nullptr : &r.error());
    co_return r;
  }

  engine::Services& s_;
  const std::string tag_;
  const std::string primary_tag_, fallback_tag_;
  const std::set<std::string, std::less<>> no_fallback_;
  std::unique_ptr<clientreach::Memo> memo_;
  IPv6PathProber* prober_;
  std::once_flag resolved_;
  engine::Outbound* primary_ = nullptr;
  engine::Outbound* fallback_ = nullptr;
};

}  // namespace

std::string DirectFallbackMemoKey(const engine::Socksaddr& dest) {
  if (!dest.fqdn.empty()) return core::ToLowerASCII(dest.fqdn);
  if (!dest.addr.IsValid()) return "";
  return dest.addr.Unmap().String();
}

bool DirectFallbackEligible(std::string_view network, const engine::Socksaddr& dest,
                            const std::set<std::string, std::less<>>& no_fallback) {
  if (network != "tcp") return false;
  if (DirectFallbackMemoKey(dest).empty()) return false;
  if (!dest.fqdn.empty()) {
    const std::string name = core::ToLowerASCII(dest.fqdn);
    // The match is exact and covers names alone: the set must already be in lower case, and an
    // address listed in it has no effect.
    if (no_fallback.contains(name)) return false;
    // Names the device's own resolver owns are sent direct by the LAN rule:
    // carrying them to the Internet exit (and remembering them) would leak
    // intranet names.
    if (networkpolicy::IsIntranetDNSName(name, {})) return false;
  }
  return !dest.addr.IsValid() || PublicAddress(dest.addr);
}

engine::OptionDecoder DirectFallbackDecoder() {
  return [](engine::Fields& f) -> Result<std::any> {
    DirectFallbackOptions o;
    f.String("primary", o.primary);
    f.String("fallback", o.fallback);
    f.String("memo_path", o.memo_path);
    f.Strings("no_fallback", o.no_fallback);
    // Eligibility looks up lower-cased names, so "Bank.Example" would not match unless it were
    // stored as "bank.example".
    for (auto& n : o.no_fallback) n = core::ToLowerASCII(n);
    return std::any(std::move(o));
  };
}

Result<std::unique_ptr<engine::Outbound>> NewDirectFallbackOutbound(engine::Services& s, const std::string& tag,
                                                                    const DirectFallbackOptions& o) {
  if (o.primary.empty()) return core::Fail("engine: direct fallback needs a primary outbound");
  return std::unique_ptr<engine::Outbound>(std::make_unique<DirectFallbackOutbound>(s, tag, o));
}

}  // namespace zanthera::clientengine
