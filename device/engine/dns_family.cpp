/*
 * Filters the traffic to one upstream DNS transport so that applications see no IPv6 results while
 * the device has no usable public IPv6 path. Exchange parses the question, lets DeviceHasIPv6
 * decide, and then passes the bytes through, answers AAAA itself or strips the hints from the
 * upstream's answer. Start has to succeed first, since it resolves the upstream's tag. The verdict
 * is not kept between exchanges; suppressed_, shared by concurrent ones, only steers logging.
 */
#include "device/engine/dns_family.h"

#include <atomic>
#include <span>

#include <fmt/format.h>

#include "platform/dns/message.h"
#include "platform/engine/logger.h"

namespace zanthera::clientengine {

using core::Result;

namespace {

// A view into s without a copy, so s must outlive the span and whatever still reads from it.
std::span<const std::byte> Bytes(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

std::string Text(const std::vector<std::byte>& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

class DNSFamilyGuardTransport final : public engine::DNSTransport {
 public:
  // The monitor and the prober are borrowed and must outlive the transport. An empty links
  // function or a null prober is replaced here, so the later code needs no check for them; the
  // monitor may stay null.
  DNSFamilyGuardTransport(engine::Services& s, std::string tag, const DNSFamilyGuardOptions& o)
      : s_(s),
        tag_(std::move(tag)),
        upstream_tag_(o.upstream),
        monitor_(o.monitor),
        links_(o.links ? o.links : [] { return HostNetworkInterfaces({}); }),
        prober_(o.prober ? o.prober : &ProcessIPv6Prober()) {}

  std::string_view Type() const override { return "zanthera-dns-family"; }
  const std::string& Tag() const override { return tag_; }
  std::vector<std::string> Dependencies() const override { return {upstream_tag_}; }

  Result<void> Start() override {
    upstream_ = s_.FindDNSTransport(upstream_tag_);
    if (!upstream_) return core::Fail(fmt::format("engine: DNS family guard upstream {:?} not found", upstream_tag_));
    if (monitor_) {
      auto d = monitor_->DefaultInterface();
      std::string what = d ? fmt::format("{} with {} address(es)", d->name, d->addresses.size()) : "none yet";
      s_.Log().Info("dns family guard: scoped to the default interface (" + what + ")");
    } else {
      s_.Log().Warn(
          "dns family guard: no interface monitor; falling back to the link list, which cannot tell a v4-only "
          "default from a dual-stack spare");
    }
    return core::Ok();
  }

  asio::awaitable<Result<std::string>> Exchange(const core::Context& ctx, std::string message) override {
    if (!upstream_) co_return core::Fail("engine: DNS family guard is not started");
    auto request = dns::Message::Parse(Bytes(message));
    // What the guard cannot read, it does not judge.
    if (!request || request->QuestionCount() != 1 || DeviceHasIPv6()) {
      // Passes the caller's bytes on unchanged, whatever the question type.
      co_return co_await upstream_->Exchange(ctx, std::move(message));
    }
    const uint16_t qtype = request->QuestionType();
    // NOERROR with no records says that the name has no AAAA data, while NXDOMAIN would deny the
    // name altogether and could stop clients from using its A records.
    if (qtype == dns::kTypeAAAA) {
      auto wire = request->Reply(dns::kRcodeNoError).Wire();
      if (!wire) co_return core::Fail(wire.error());
      co_return Text(*wire);
    }
    if (qtype != dns::kTypeSVCB && qtype != dns::kTypeHTTPS) {
      co_return co_await upstream_->Exchange(ctx, std::move(message));
    }
    auto answer = co_await upstream_->Exchange(ctx, std::move(message));
    if (!answer) co_return answer;
    auto response = dns::Message::Parse(Bytes(*answer));
    if (!response) co_return answer;
    // With nothing removed, the upstream's own bytes are returned instead of a re-encoded message.
    if (response->RemoveSvcParam(dns::kSvcParamIPv6Hint) == 0) co_return answer;
    auto wire = response->Wire();
    if (!wire) co_return core::Fail(wire.error());
    co_return Text(*wire);
  }

 private:
  bool DeviceHasIPv6() {
    std::optional<ProbeInterface> d = monitor_ ? monitor_->DefaultInterface() : std::nullopt;
    if (!d || d->addresses.empty()) return UnderlayHasPublicIPv6(links_);
    bool public_v6 = false;
    for (const core::IPPrefix& p : d->addresses) public_v6 = public_v6 || IsPublicIPv6(p.Addr());
    // Returns before the prober is consulted and leaves suppressed_ alone, so losing the public
    // address is not logged as a dead path.
    if (!public_v6) return false;
    if (IPv6PathUsable(prober_, d->addresses, false, *d)) {
      bool was = true;
      // Only the exchange that flips the flag from true to false logs. A path that was alive from
      // the start finds false here and logs nothing.
      if (suppressed_.compare_exchange_strong(was, false)) {
        s_.Log().Info("dns family guard: IPv6 path on " + d->name + " is reachable again; AAAA restored");
      }
      return true;
    }
    bool was = false;
    // The mirror case: of 32 concurrent questions on a dead path, one flips the flag and writes
    // the line.
    if (suppressed_.compare_exchange_strong(was, true)) {
      s_.Log().Error("dns family guard: " + d->name +
                     " carries a public IPv6 address but the path is dead (probe, #986); withholding AAAA while "
                     "IPv4 works");
    }
    return false;
  }

  engine::Services& s_;
  const std::string tag_, upstream_tag_;
  DefaultInterfaceMonitor* monitor_;
  std::function<core::Result<std::vector<NetworkInterface>>()> links_;
  IPv6PathProber* prober_;
  engine::DNSTransport* upstream_ = nullptr;
  std::atomic<bool> suppressed_{false};
};

}  // namespace

engine::OptionDecoder DNSFamilyGuardDecoder() {
  // Reads only the upstream's tag; an empty one is refused later, by NewDNSFamilyGuardTransport.
  return [](engine::Fields& f) -> Result<std::any> {
    DNSFamilyGuardOptions o;
    f.String("upstream", o.upstream);
    return std::any(std::move(o));
  };
}

Result<std::unique_ptr<engine::DNSTransport>> NewDNSFamilyGuardTransport(engine::Services& s, const std::string& tag,
                                                                         const DNSFamilyGuardOptions& o) {
  if (o.upstream.empty()) return core::Fail("engine: DNS family guard needs an upstream transport");
  return std::unique_ptr<engine::DNSTransport>(std::make_unique<DNSFamilyGuardTransport>(s, tag, o));
}

}  // namespace zanthera::clientengine
