#pragma once
// Blocking forms of the doctor's TCP connects and proxy probes, for checks
// that run on the doctor's own task: each runs on the process's network
// runtime and waits for its result.
//
//   auto conn = clientdoctor::DialTCP(ctx, "127.0.0.1:9918", 2s);
//   if (conn) auto ok = clientdoctor::WorkerSOCKSVia(**conn, "100.64.0.1:1080", 8s);
//
// Thread-safe; none may be called from a thread of the process runtime.

#include <chrono>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/err.h"
#include "platform/net/stream.h"

namespace zanthera::clientdoctor {

// A TCP connection to `address` ("host:port"; a name is resolved) within
// `limit` and `ctx`; the dial's error otherwise.
[[nodiscard]] core::Result<std::unique_ptr<net::Stream>> DialTCP(const core::Context& ctx, const std::string& address,
                                                                 std::chrono::nanoseconds limit);

// Whether DialTCP succeeds; the connection is closed at once.
bool CanConnect(const core::Context& ctx, const std::string& address, std::chrono::nanoseconds limit);

// openWorkerSOCKS over `conn` (which stays open).
[[nodiscard]] core::Result<void> WorkerSOCKSVia(net::Stream& conn, const std::string& target,
                                                std::chrono::nanoseconds limit);

// OutboundIPViaProxy over `conn` (which stays open).
[[nodiscard]] core::Result<std::string> OutboundIPVia(net::Stream& conn, std::chrono::nanoseconds limit,
                                                      const std::string& user_agent, const std::string& echo_host);

}  // namespace zanthera::clientdoctor
