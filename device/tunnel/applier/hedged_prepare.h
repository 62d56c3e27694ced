#pragma once
// PrepareHedgedEndpoints: readies carrier endpoints in a staggered race, so
// that one slow candidate does not cost the whole preflight budget.
//
//   auto [ctx, cancel] = core::WithTimeout(core::Background(), 12s);
//   HedgedResult r = PrepareHedgedEndpoints(ctx, applier, {quic, tls}, 350ms, 2);
//   if (r.Winner.empty()) ... r.Failures ...
//
// The first endpoint starts at once; the second starts when the first fails
// or when the hedge delay passes without an answer, whichever is first. The
// first success wins and the other preparation is cancelled.

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/err.h"
#include "device/tunnel/applier/applier.h"

namespace zanthera::zantheraclient {

struct HedgedResult {
  std::string Winner;                         // "" when none succeeded
  std::map<std::string, core::Err> Failures;  // endpoint -> its failure
};

// Prepares at most min(most_in_parallel, 2, endpoints.size()) endpoints with
// the applier's PrepareEndpoint (each in a thread of its own, given a context
// derived from `ctx`). Nothing is prepared when most_in_parallel is 0 or less
// or the list is empty. When `ctx` ends first, every contender without a
// recorded failure gets the context's error, started or not.
//
// Blocks until the race is decided and every preparation it started has
// returned: the loser is cancelled, so the applier's PrepareEndpoint must
// honour its context. Times run on core's clock.
HedgedResult PrepareHedgedEndpoints(const core::Context& ctx, Applier& applier,
                                    const std::vector<std::string>& endpoints, std::chrono::nanoseconds hedge_delay,
                                    int most_in_parallel);

}  // namespace zanthera::zantheraclient
