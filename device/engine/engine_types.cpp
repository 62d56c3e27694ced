/*
 * Adds the client's own inbound, outbound and DNS transport types to an engine registry. Each
 * entry pairs a decoder, which turns JSON fields into an options struct held in a std::any, with a
 * factory that takes the struct out again through As. The two SOCKS-based types reuse the decoders
 * of the engine's own "socks" entries.
 */
#include "device/engine/engine_types.h"

#include "device/engine/direct_fallback.h"
#include "device/engine/dns_fallback.h"
#include "device/engine/dns_family.h"

namespace zanthera::clientengine {

namespace {

// An any that holds another type yields a shared default-constructed T instead of throwing. The
// reference otherwise points into `a` and lives no longer than it.
template <class T>
const T& As(const std::any& a) {
  static const T empty{};
  const T* p = std::any_cast<T>(&a);
  return p ? *p : empty;
}

}  // namespace

void RegisterOwnTypes(engine::Registry& r) {
  engine::Registry defaults = engine::Registry::Default();
  const auto* socks_in = defaults.FindInbound("socks");
  const auto* socks_out = defaults.FindOutbound("socks");
  // Copied out, because `defaults` is destroyed when this function returns while the registered
  // decoder lives on in `r`.
  engine::OptionDecoder socks_in_decode = socks_in ? socks_in->decode : engine::OptionDecoder{};
  r.RegisterInbound(
      "zanthera-mixed",
      [socks_in_decode](engine::Fields& f) -> core::Result<std::any> {
        // Both reads use the same Fields: the own option first, then the engine's SOCKS decoder
        // for the others.
        MixedInboundOptions o;
        f.Bool("set_system_proxy", o.set_system_proxy);
        auto socks = socks_in_decode(f);
        if (!socks) return core::Fail(socks.error());
        if (const auto* so = std::any_cast<engine::SocksInboundOptions>(&*socks)) o.socks = *so;
        return std::any(std::move(o));
      },
      [](engine::Services& s, const std::string& tag, const std::any& o) {
        return NewMixedInbound(s, tag, As<MixedInboundOptions>(o));
      });
  r.RegisterOutbound("zanthera-socks", socks_out ? socks_out->decode : engine::OptionDecoder{},
                     [](engine::Services& s, const std::string& tag, const std::any& o) {
                       return NewRetrySOCKSOutbound(s, tag, As<engine::SocksOutboundOptions>(o));
                     });
  r.RegisterOutbound("zanthera-direct", DirectFallbackDecoder(),
                     [](engine::Services& s, const std::string& tag, const std::any& o) {
                       return NewDirectFallbackOutbound(s, tag, As<DirectFallbackOptions>(o));
                     });
  r.RegisterDNSTransport("zanthera-dns-fallback", DNSFallbackDecoder(),
                         [](engine::Services& s, const std::string& tag, const std::any& o) {
                           return NewDNSFallbackTransport(s, tag, As<DNSFallbackOptions>(o));
                         });
  r.RegisterDNSTransport("zanthera-dns-family", DNSFamilyGuardDecoder(),
                         [](engine::Services& s, const std::string& tag, const std::any& o) {
                           return NewDNSFamilyGuardTransport(s, tag, As<DNSFamilyGuardOptions>(o));
                         });
}

engine::Registry EngineRegistry() {
  // The own types go in last, so they win over defaults of the same name.
  engine::Registry r = engine::Registry::Default();
  RegisterOwnTypes(r);
  return r;
}

}  // namespace zanthera::clientengine
