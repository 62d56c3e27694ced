#pragma once
// The carrier of profile "naive-h2-v1" needs a browser's network stack,
// which this platform does not have. Its configuration is checked like any
// other; a valid one is refused with the unavailable error, and nothing is
// ever dialled.
//
//   auto b = NewNaiveBind(cfg);   // "naive: real Chromium carrier is unavailable on this platform"

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/context.h"
#include "core/err.h"
#include "device/tunnel/carriers/carrier.h"
#include "platform/net/stream.h"

namespace zanthera::zantheraclient {

// Checks, in order: the profile is exactly "naive-h2-v1" ("naive:
// unsupported profile %q"); the server splits into a non-empty host and a
// port ("naive: invalid server %q", also for an empty server); the server
// name, the carrier password and the route ticket are set ("naive: TLS
// server name is empty", "naive: carrier password is empty", "naive: route
// ticket is empty"). The route kind is not checked.
core::Result<void> validateNaiveConfig(const WGTLSConfig& cfg);

// The check's error, else "naive: real Chromium carrier is unavailable on
// this platform". Never a carrier.
core::Result<std::shared_ptr<streamCarrier>> NewNaiveBind(const WGTLSConfig& cfg);

// The same check and refusal for the enhanced carrier test. Never a
// connection; no network activity.
boost::asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> DialNaive(core::Context ctx, WGTLSConfig cfg);

}  // namespace zanthera::zantheraclient
