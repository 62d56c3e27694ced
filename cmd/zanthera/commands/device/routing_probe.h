#pragma once
// The probe of `routing test --probe`: an HTTP CONNECT tunnel through the
// running engine's local proxy on 127.0.0.1:9918 and a TLS handshake with
// the destination through it, so the attempt takes exactly the path an
// application pointed at the proxy would take. How far it gets, and how
// fast it fails, gives its class; nothing is sent after the handshake.
//
//   routeProbeResult p = cmd::probeThroughEngine(ctx, "127.0.0.1:9918", "example.com", 443);
//   // p.probe_class: "ok", "refused", "no-answer", "inconclusive", "engine-unreachable"
//   std::string sentence = cmd::routeProbeVerdict(p, /*direct=*/true);
//
// Blocks the caller (the coroutines run on the process's network runtime)
// for at most the 3 s connect time-out plus the 12 s exchange deadline,
// both on core's clock; `ctx` ending stops the exchange at once. No Asio in
// this header.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/context.h"
#include "core/err.h"

namespace zanthera::cmd {

inline constexpr char kProbeProxyAddress[] = "127.0.0.1:9918";
inline constexpr auto kProbeConnectTimeout = std::chrono::seconds(3);
inline constexpr auto kProbeDeadline = std::chrono::seconds(12);
// A refusal faster than this came from an answer, not from a time-out.
inline constexpr auto kProbeRefusedWithin = std::chrono::seconds(2);

struct routeProbeResult {
  std::string via;          // the proxy address, or "TUN"
  bool ok = false;          // the destination answered through the path
  std::string probe_class;  // "ok", "refused", "no-answer", "inconclusive", "engine-unreachable", "unsupported"
  int64_t millis = 0;       // 0 for "unsupported"
  std::string detail;
  bool operator==(const routeProbeResult&) const = default;
};

// Keys via, ok, class, millis, detail (left out when empty).
nlohmann::ordered_json ToJSON(const routeProbeResult& p);

// An "unsupported" result: not probed, for `why`.
routeProbeResult unsupportedProbe(std::string via, std::string why);

// Tries `destination` (a host name or an address literal, sent as given:
// the caller passes its canonical spelling) on `port` through the proxy at
// `proxy`. Never fails: every failure is a class with its text.
routeProbeResult probeThroughEngine(const core::Context& ctx, const std::string& proxy, const std::string& destination,
                                    uint16_t port);

// Whether `err` is, or wraps, a time-out: a stream deadline, a context
// deadline or ETIMEDOUT.
bool isTimeout(const core::Err& err);

// The sentence that reads a probe for its verdict (`direct`: the verdict is
// DIRECT).
std::string routeProbeVerdict(const routeProbeResult& p, bool direct);

// The probe lines of the text form, each ending in a line feed.
std::string writeProbeLines(const routeProbeResult& p, std::string_view verdict);

}  // namespace zanthera::cmd
