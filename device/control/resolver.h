#pragma once
// Resolver: which control-plane base URL to talk to.
//
//   auto resolver = clientcontrol::CommandLineResolver(clientcontrol::CommandLineTransport());
//   std::string url = resolver.Effective(ctx, session.ControlURL, getenv("ZANTHERA_CONTROL_URL"));
//   auto [first, reachable] = resolver.Select(ctx);   // login without --control
//
// A URL is reachable when GET <url>/healthz answers exactly 200 within the
// probe time-out (5 s when it is not positive); redirects are followed, so a
// 200 after a redirect passes. Probes run one after another, never in
// parallel. The resolver never fails: an unreachable choice only moves on,
// and the call that follows reports the control plane's own error.
//
// Thread-safety: immutable; methods may be called from any thread. They
// block for at most one probe time-out per probed URL and honour `ctx`.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "device/control/transport.h"
#include "foundations/http/http.h"

namespace zanthera::clientcontrol {

inline constexpr auto kProbeTimeout = std::chrono::seconds(5);

class Resolver {
 public:
  Resolver(http::HttpDoer client, std::vector<std::string> candidates, std::chrono::nanoseconds probe_timeout);

  const std::vector<std::string>& Candidates() const { return candidates_; }

  // The first candidate that is reachable, with true; else the first
  // candidate with false; with no candidates "" and false.
  std::pair<std::string, bool> Select(const core::Context& ctx) const;

  // The URL to use for one run, and whether it replaces `current` for good.
  struct Choice {
    std::string url;
    bool replace = false;
  };

  // A non-empty `override_url` unchanged and unprobed (it replaces `current`:
  // the environment names the control plane). Else a non-empty
  // `current` that is reachable. Else the first reachable candidate: it
  // replaces `current` for good only when `current` is empty or is itself a
  // candidate (one built-in URL failing over to another); a custom control
  // plane that failed one probe is kept, and the candidate serves this run
  // only. With no candidate reachable, `current` stays (the first candidate
  // when `current` is empty). A probe that `ctx` ended decides nothing:
  // `current` comes back, replacing nothing.
  Choice Choose(const core::Context& ctx, const std::string& current, const std::string& override_url) const;

  // The URL of Choose.
  std::string Effective(const core::Context& ctx, const std::string& current, const std::string& override_url) const;

  // The health probe of one base URL (trailing slashes dropped).
  bool reachable(const core::Context& ctx, const std::string& base_url) const;

 private:
  http::HttpDoer client_;
  std::vector<std::string> candidates_;
  std::chrono::nanoseconds probe_timeout_;
};

// The command line's resolver: a client of `transport`, the built-in base
// URLs in their order, and a 5 s probe.
Resolver CommandLineResolver(const Transport& transport);

}  // namespace zanthera::clientcontrol
