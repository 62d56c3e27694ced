#pragma once
// "zanthera-direct": an outbound that dials directly and, when the direct
// attempt dies silently (a time-out, an unreachable network or host), carries
// the connection through a fallback outbound (the Worker's SOCKS exit) and
// remembers the destination for the current network line, so that later
// connections to it try the fallback first.
//
//   {"type": "zanthera-direct", "tag": "direct", "primary": "plain",
//    "fallback": "worker-egress", "memo_path": "/var/lib/.../direct-fallback.json",
//    "no_fallback": ["nas.example"]}
//
// Only "tcp" to public destinations may fall back: private, CGNAT,
// link-local and loopback addresses, intranet names and names listed in
// no_fallback always take the primary's answer. UDP is the primary's alone.
// Every direct TCP dial to an address is reported to the IPv6 path prober's
// witness.

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "device/engine/ipv6_prober.h"
#include "platform/engine/engine.h"

namespace zanthera::clientengine {

struct DirectFallbackOptions {
  std::string primary;
  std::string fallback;
  std::string memo_path;
  std::vector<std::string> no_fallback;  // lower-cased by the decoder
  // Not configurable: the witness the dials report to (the process's).
  IPv6PathProber* prober = nullptr;
};

engine::OptionDecoder DirectFallbackDecoder();

core::Result<std::unique_ptr<engine::Outbound>> NewDirectFallbackOutbound(engine::Services& s, const std::string& tag,
                                                                          const DirectFallbackOptions& o);

// The memo's key of a destination: its name in lower case, else its address
// (IPv4-mapped IPv6 as IPv4), else "".
std::string DirectFallbackMemoKey(const engine::Socksaddr& dest);

// Whether a dial may fall back (the fallback outbound being available).
bool DirectFallbackEligible(std::string_view network, const engine::Socksaddr& dest,
                            const std::set<std::string, std::less<>>& no_fallback);

}  // namespace zanthera::clientengine
