#pragma once
// Route-ticket prefaces: the first bytes of every carrier stream toward an
// edge or a Worker. They name the route the stream is for; the far side
// reads them before anything else and sends no reply.
//
//   offset 0, 6 bytes: magic, "ZATLS1" (TLS route) or "ZAWEX2" (Worker exit)
//   offset 6, 2 bytes: ticket length, big-endian, 1 to 4096
//   offset 8:          the ticket's bytes as given
//
//   auto w = co_await zantheraclient::WriteRouteTicketForKind(*stream, kind, ticket);

#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/err.h"
#include "device/tunnel/carriers/carrier.h"
#include "platform/net/stream.h"

namespace zanthera::zantheraclient {

// The route a carrier stream is for (HostRouteKind, carrier.h).
inline constexpr HostRouteKind kRouteKindWireGuard = 0;   // WireGuard carrier routes (the default)
inline constexpr HostRouteKind kRouteKindEdgeExit = 1;    // exit streams while the exit runs in edge mode
inline constexpr HostRouteKind kRouteKindWorkerExit = 2;  // exit streams to the Worker

inline constexpr size_t kMaxRouteTicket = 4096;

// The TLS route preface ("ZATLS1"). A ticket of 0 or more than 4096 bytes
// fails with "wgtls route: ticket length N is invalid" and writes nothing;
// write errors are returned as they are.
boost::asio::awaitable<core::Result<void>> WriteWGTLSRouteTicket(net::Stream& w, std::string_view ticket);

// The Worker-exit preface ("ZAWEX2"); bad lengths fail with
// "worker exit route: ticket length N is invalid".
boost::asio::awaitable<core::Result<void>> WriteWorkerExitRouteTicket(net::Stream& w, std::string_view ticket);

// The general form: the first 8 header bytes are `magic` (at most 8 bytes
// copied), then bytes 6 and 7 carry the length. Header and ticket go out in
// two writes.
boost::asio::awaitable<core::Result<void>> writeWorkerExitRouteTicket(net::Stream& w, std::string_view magic,
                                                                      std::string_view ticket);

// The preface a dialer writes for `kind`: kind 2 the Worker-exit preface,
// every other kind the TLS route preface.
boost::asio::awaitable<core::Result<void>> WriteRouteTicketForKind(net::Stream& w, HostRouteKind kind,
                                                                   std::string_view ticket);

}  // namespace zanthera::zantheraclient
