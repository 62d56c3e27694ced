#pragma once
// The captive-portal probe: asks three public connectivity checks directly
// (no proxy of any kind) whether this network is open, caught by a sign-in
// page, or undecided.
//
//   auto r = clientstate::ProbeCaptivePortal(ctx);
//   if (r.State == clientstate::kPortalCaptive) ShowSignIn(r.URL);
//
// Each target's answer is "online" (the expected status and body), "captive"
// (a redirect to another host, or a sign-in page as evidence) or "unknown"
// (anything else, failures included). Two agreeing answers decide at once;
// the probe never fails and never takes longer than its bound (5 s).
//
// Thread-safe: the functions keep no state.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "foundations/http/http.h"

namespace zanthera::clientstate {

inline constexpr char kPortalOnline[] = "online";
inline constexpr char kPortalCaptive[] = "captive";
inline constexpr char kPortalUnknown[] = "unknown";
inline constexpr char kPortalUserAgent[] = "Zanthera-Connectivity/1";
// Only the start of a page is looked at.
inline constexpr size_t kPortalMaxBody = 8192;

enum class PortalBodyMode {
  kNone,      // the status alone decides
  kExact,     // the trimmed body equals the expected body
  kContains,  // the trimmed body contains the expected body
};

struct PortalProbeTarget {
  std::string URL;
  int Status = 0;
  std::string Body;
  PortalBodyMode BodyMode = PortalBodyMode::kNone;
};

struct PortalProbeResult {
  std::string State;  // "online", "captive" or "unknown"
  std::string URL;    // the sign-in page, only with "captive"
  bool operator==(const PortalProbeResult&) const = default;
};

// The three public checks, in order: a plain-HTTP no-content check (204), a
// connectivity-test text file (200, exact "Microsoft Connect Test") and a
// hotspot-detection page (200, containing "Success").
const std::vector<PortalProbeTarget>& PortalProbeTargets();

// The host names of the three targets, in target order, without ports. The
// route compilation sends them (and the portal's host) direct.
std::vector<std::string> PortalProbeDomains();

// True when `text` parses as a URL with scheme "http" or "https", a
// non-empty host and no user information.
bool ValidPortalURL(std::string_view text);

struct PortalProbeOptions {
  std::vector<PortalProbeTarget> targets = PortalProbeTargets();
  std::chrono::nanoseconds bound = std::chrono::seconds(5);            // the whole probe
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(4);  // each request
};

// Probes the targets at the same time and returns the consensus: "captive"
// (the smallest URL in byte order) with two captive answers, else "online"
// with two online answers, else "unknown"; as soon as it is not "unknown",
// else after all answers or when the bound (or `ctx`) ends. Requests still
// running after an early decision are cancelled and waited for (briefly)
// before it returns.
PortalProbeResult ProbeCaptivePortal(const core::Context& ctx, const PortalProbeOptions& options = {});

namespace detail {
// One target's answer to one reply.
PortalProbeResult JudgeReply(const PortalProbeTarget& target, const http::HttpResponse& reply);
// Evidence of a sign-in page in an HTML body fetched from `target_url`: the
// portal URL, or nothing.
std::optional<std::string> PortalEvidence(std::string_view target_url, std::string_view body);
// The consensus of the answers so far.
PortalProbeResult Consensus(const std::vector<PortalProbeResult>& answers);
// `ref` resolved against the absolute URL `base`, or nothing.
std::optional<std::string> ResolveURL(std::string_view base, std::string_view ref);
// The lower-case host name of a URL (no port, no brackets), or "".
std::string HostName(std::string_view url);
}  // namespace detail

}  // namespace zanthera::clientstate
