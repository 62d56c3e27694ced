#pragma once
// The way of one forwarded request into the engine: the proxy reads and
// writes its end, the engine routes the other. Once the engine connected
// the outbound and hands it over (engine::UpstreamRelay), the proxy's end
// reaches that stream itself, its kernel socket too, so that a body passes
// on one thread and can be spliced; when the engine uses its end as a
// stream instead (a flow it serves itself, a handler that copies), the two
// ends are an in-memory pipe.
//
//   auto outcome = std::make_shared<httpproxy::DialOutcome>();
//   auto [ours, routed] = httpproxy::MakeHandoff(client.RemoteAddr(), client.LocalAddr(), outcome);
//   co_spawn(ex, handler(ctx, std::move(routed), ...), detached);
//   co_await ours->Write(head);   // waits until the engine connected (or failed)
//
// The proxy's end waits for the engine's decision on its first operation.
// Thread-safety as net::Stream: one read and one write pending per end,
// Close from any thread.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/err.h"
#include "platform/net/stream.h"

namespace zanthera::clientengine::httpproxy {

// Why the engine could not connect the outbound, as it reported it.
struct DialOutcome {
  std::mutex mu;
  std::optional<core::Err> err;
};

// The proxy's end first, then the end the engine routes. `local` and
// `remote` are what the proxy's end reports as its addresses (the engine's
// end reports them swapped).
std::pair<std::unique_ptr<net::Stream>, std::unique_ptr<net::Stream>> MakeHandoff(std::string local, std::string remote,
                                                                                  std::shared_ptr<DialOutcome> outcome);

}  // namespace zanthera::clientengine::httpproxy
