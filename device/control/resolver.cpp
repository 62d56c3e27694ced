/*
 * Picks a control-plane URL by probing one URL after another. Choose looks at the override, then
 * the current URL, then the candidates through Select; Effective is the same choice without the
 * replace flag. Nothing is stored here, so a caller that wants a replacement to last has to save
 * it.
 */
#include "device/control/resolver.h"

#include <algorithm>

#include "foundations/domain/control_plane.h"
#include "protocol/connect/unary.h"

namespace zanthera::clientcontrol {

Resolver::Resolver(http::HttpDoer client, std::vector<std::string> candidates, std::chrono::nanoseconds probe_timeout)
    : client_(std::move(client)), candidates_(std::move(candidates)), probe_timeout_(probe_timeout) {}

bool Resolver::reachable(const core::Context& ctx, const std::string& base_url) const {
  auto timeout = probe_timeout_ > std::chrono::nanoseconds::zero() ? probe_timeout_ : kProbeTimeout;
  auto [probe_ctx, cancel] = core::WithTimeout(ctx, timeout);
  http::HttpRequest req{.method = "GET", .url = connect::TrimTrailingSlashes(base_url) + "/healthz"};
  auto reply = client_(probe_ctx, req);
  cancel();
  // A transport error and a status other than 200 both end as false.
  return reply && reply->status == 200;
}

std::pair<std::string, bool> Resolver::Select(const core::Context& ctx) const {
  for (const std::string& url : candidates_) {
    if (reachable(ctx, url)) return {url, true};
  }
  if (candidates_.empty()) return {"", false};
  return {candidates_.front(), false};
}

Resolver::Choice Resolver::Choose(const core::Context& ctx, const std::string& current,
                                  const std::string& override_url) const {
  if (!override_url.empty()) return {override_url, true};
  if (!current.empty()) {
    // An ended Context fails the probe too; without the Done check that failure would send Choose
    // on to the candidates.
    if (reachable(ctx, current) || ctx.Done()) return {current, false};
  }
  auto [url, found] = Select(ctx);
  // Every verdict after the Context ended is its end, not the network's.
  if (ctx.Done()) return {current, false};
  // Select names the first candidate even when none answered, so replace can be true for a URL
  // that failed its probe. Only an empty url leaves it false.
  if (current.empty()) return {url, !url.empty()};
  if (!found) return {current, false};
  // Compared as exact strings: a current URL spelled differently from the candidate counts as
  // custom.
  const bool built_in = std::find(candidates_.begin(), candidates_.end(), current) != candidates_.end();
  return {url, built_in};
}

std::string Resolver::Effective(const core::Context& ctx, const std::string& current,
                                const std::string& override_url) const {
  return Choose(ctx, current, override_url).url;
}

Resolver CommandLineResolver(const Transport& transport) {
  return Resolver(
      transport.Client(),
      std::vector<std::string>(domain::kBuiltinControlPlaneURLs.begin(), domain::kBuiltinControlPlaneURLs.end()),
      kProbeTimeout);
}

}  // namespace zanthera::clientcontrol
