#pragma once
// The engine's vocabulary that the compiled configuration and the engine
// host share: the host's own registered types with their option keys, the
// engine's standard types, and the tags of the inbounds, outbounds and DNS
// servers. The engine host registers its types by kEngineHostTypes, so the
// compiler and the host cannot drift apart.

#include <array>
#include <span>
#include <string_view>

namespace zanthera::networkpolicy::engine {

// Types the engine host registers.
inline constexpr std::string_view kTypeMixed = "zanthera-mixed";        // inbound: local SOCKS and HTTP proxy
inline constexpr std::string_view kTypeHostDirect = "zanthera-direct";  // outbound: direct with Worker fallback
inline constexpr std::string_view kTypeHostSocks = "zanthera-socks";    // outbound: SOCKS with a connect budget
inline constexpr std::string_view kTypeOverlay = "zanthera-overlay";    // outbound: dials into the overlay
inline constexpr std::string_view kTypeDNSFallback = "zanthera-dns-fallback";
inline constexpr std::string_view kTypeDNSFamily = "zanthera-dns-family";

// Their option keys.
inline constexpr std::string_view kOptListen = "listen";
inline constexpr std::string_view kOptListenPort = "listen_port";
inline constexpr std::string_view kOptSetSystemProxy = "set_system_proxy";
inline constexpr std::string_view kOptPrimary = "primary";
inline constexpr std::string_view kOptFallback = "fallback";
inline constexpr std::string_view kOptMemoPath = "memo_path";
inline constexpr std::string_view kOptNoFallback = "no_fallback";
inline constexpr std::string_view kOptServer = "server";
inline constexpr std::string_view kOptServerPort = "server_port";
inline constexpr std::string_view kOptConnectTimeout = "connect_timeout";
inline constexpr std::string_view kOptDetour = "detour";
inline constexpr std::string_view kOptBindInterface = "bind_interface";
inline constexpr std::string_view kOptFallbackDelay = "fallback_delay";
inline constexpr std::string_view kOptUpstream = "upstream";

enum class TypeKind { kInbound, kOutbound, kDNSServer };

struct HostType {
  TypeKind Kind;
  std::string_view Name;
  std::span<const std::string_view> Options;
};

inline constexpr std::array<std::string_view, 3> kMixedOptions = {kOptListen, kOptListenPort, kOptSetSystemProxy};
inline constexpr std::array<std::string_view, 4> kHostDirectOptions = {kOptPrimary, kOptFallback, kOptMemoPath,
                                                                       kOptNoFallback};
inline constexpr std::array<std::string_view, 5> kHostSocksOptions = {kOptServer, kOptServerPort, kOptConnectTimeout,
                                                                      kOptDetour, kOptBindInterface};
inline constexpr std::array<std::string_view, 3> kDNSFallbackOptions = {kOptPrimary, kOptFallback, kOptFallbackDelay};
inline constexpr std::array<std::string_view, 1> kDNSFamilyOptions = {kOptUpstream};

inline constexpr std::array<HostType, 6> kEngineHostTypes = {{
    {TypeKind::kInbound, kTypeMixed, kMixedOptions},
    {TypeKind::kOutbound, kTypeHostDirect, kHostDirectOptions},
    {TypeKind::kOutbound, kTypeHostSocks, kHostSocksOptions},
    {TypeKind::kOutbound, kTypeOverlay, {}},
    {TypeKind::kDNSServer, kTypeDNSFallback, kDNSFallbackOptions},
    {TypeKind::kDNSServer, kTypeDNSFamily, kDNSFamilyOptions},
}};

// The engine's standard types.
inline constexpr std::string_view kTypeTUN = "tun";
inline constexpr std::string_view kTypeDirect = "direct";
inline constexpr std::string_view kTypeSocks = "socks";
inline constexpr std::string_view kTypeUDP = "udp";
inline constexpr std::string_view kTypeHTTPS = "https";
inline constexpr std::string_view kTypeLocal = "local";
inline constexpr std::string_view kTypeFakeIP = "fakeip";

// The engine's name for its userspace TCP/IP stack (TUN inbound "stack").
inline constexpr std::string_view kStackUserspace = "lwip";

// Inbound tags.
inline constexpr std::string_view kTagTUNIn = "tun-in";
inline constexpr std::string_view kTagProxyIn = "proxy-in";

// Outbound tags.
inline constexpr std::string_view kTagDirect = "direct";
inline constexpr std::string_view kTagDirectRaw = "direct-raw";
inline constexpr std::string_view kTagOverlay = "overlay";
inline constexpr std::string_view kTagWorkerEgress = "worker-egress";
inline constexpr std::string_view kTagInProcessOverlay = "zanthera-overlay";
inline constexpr std::string_view kTagTailscaleDirect = "tailscale-direct";
inline constexpr std::string_view kTagManagedExit = "managed-exit";

// DNS server tags.
inline constexpr std::string_view kTagDNSDirectUpstream = "dns-direct-upstream";
inline constexpr std::string_view kTagDNSDirect = "dns-direct";
inline constexpr std::string_view kTagDNSLocal = "dns-local";
inline constexpr std::string_view kTagDNSTailscale = "dns-tailscale";
inline constexpr std::string_view kTagDNSFakeIP = "dns-fakeip";
inline constexpr std::string_view kTagDNSCNUDP = "dns-cn-udp";
inline constexpr std::string_view kTagDNSCNDoH = "dns-cn-doh";
inline constexpr std::string_view kTagDNSCaptiveLocal = "dns-captive-local";

// Route and DNS rule actions.
inline constexpr std::string_view kActionSniff = "sniff";
inline constexpr std::string_view kActionHijackDNS = "hijack-dns";
inline constexpr std::string_view kActionReject = "reject";
inline constexpr std::string_view kActionPredefined = "predefined";

}  // namespace zanthera::networkpolicy::engine
