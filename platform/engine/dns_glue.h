#pragma once
// Private to platform/engine: the engine's DNS on platform/dns. The standard
// server types ("udp", "https", "local", "fakeip") registered by name, the
// "dns" section turned into a dns::Router, and the Resolver that outbounds
// and hijacked flows use on top of it.
//
// Components see DNS servers as DNSTransport (wire bytes, dns.h); the
// router sees dns::Transport. A standard server is both (no re-encoding on
// the way); a host's own type is wrapped.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dns/dns.h"
#include "platform/dns/fakeip.h"
#include "platform/dns/router.h"
#include "platform/dns/transport.h"
#include "platform/engine/engine.h"

namespace zanthera::engine::detail {

// Registers the standard DNS server types and their option decoders.
void RegisterStandardDNSTransports(Registry& r);

// The ways out of a DNS server with these dial options: through the detour
// outbound when one is set, else a direct socket with the options' hook.
dns::Dialers DNSDialers(Services& s, const DialOptions& o);

// The router of `options` over the instance's servers (by tag, in the
// section's order). `rule_sets` holds every loaded rule set by tag. Failures
// name the place: "dns.rules[2].inbound: ...".
core::Result<std::shared_ptr<dns::Router>> NewDNSRouter(
    const DNSOptions& options, const std::vector<DNSTransport*>& servers,
    const std::map<std::string, std::shared_ptr<const RuleSetMatcher>, std::less<>>& rule_sets);

// The fake-address stores of the instance's "fakeip" servers.
std::vector<std::shared_ptr<dns::FakeIPStore>> FakeIPStores(const std::vector<DNSTransport*>& servers);

// The engine's Resolver over a dns::Router, set once the instance started.
// Lookups in Strategy::kAsIs take the section's strategy. Failures carry
// DNSError: kRcode with the response code, kNoAddress, kTimeout, or
// kFailure when no server could be asked; their causes stay reachable.
class RouterResolver final : public Resolver {
 public:
  explicit RouterResolver(dns::Strategy default_strategy) : default_(default_strategy) {}
  void SetRouter(std::shared_ptr<dns::Router> router);
  std::shared_ptr<dns::Router> Get() const;

  asio::awaitable<core::Result<std::vector<core::IPAddr>>> Lookup(const core::Context& ctx, std::string name,
                                                                  Strategy strategy) override;
  asio::awaitable<core::Result<std::string>> Exchange(const core::Context& ctx, std::string message) override;

 private:
  const dns::Strategy default_;
  mutable std::mutex mu_;
  std::shared_ptr<dns::Router> router_;  // guarded by mu_
};

// A failure of platform/dns as the engine's typed DNS failure (see above).
core::Err EngineDNSError(const core::Err& err);

}  // namespace zanthera::engine::detail
