#pragma once
// "zanthera-dns-fallback": asks a primary DNS transport (plain DNS) first
// and, once it has been silent for the delay (250 ms by default) or has
// failed, a fallback transport (secure DNS) too; the first answer without
// error wins.
//
//   {"type": "zanthera-dns-fallback", "tag": "dns", "primary": "dns-plain",
//    "fallback": "dns-doh", "fallback_delay": "250ms"}

#include <chrono>
#include <memory>
#include <string>

#include "platform/engine/engine.h"

namespace zanthera::clientengine {

namespace asio = boost::asio;

struct DNSFallbackOptions {
  std::string primary;
  std::string fallback;
  std::string fallback_delay;  // a duration text; empty: 250 ms
};

inline constexpr std::chrono::milliseconds kDefaultDNSFallbackDelay{250};

engine::OptionDecoder DNSFallbackDecoder();

// Fails with "engine: DNS fallback needs primary and fallback transports" or
// "engine: invalid DNS fallback delay \"x\"" (not a duration, or not above 0).
core::Result<std::unique_ptr<engine::DNSTransport>> NewDNSFallbackTransport(engine::Services& s, const std::string& tag,
                                                                            const DNSFallbackOptions& o);

}  // namespace zanthera::clientengine
