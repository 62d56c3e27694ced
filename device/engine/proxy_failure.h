#pragma once
// What a failed upstream connection tells a local proxy client: the
// Proxy-Status error (RFC 9209) and HTTP status of a CONNECT, and the SOCKS
// reply code an upstream SOCKS server sent, kept in the error so the local
// SOCKS client receives the same code.
//
//   auto [status, text] = clientengine::ClassifyConnectFailure(&err);   // 502, "connection_refused"
//   err = clientengine::PreserveSOCKSReply(err);   // carries code 5 to the SOCKS inbound
//
// Pure functions; thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/err.h"

namespace zanthera::clientengine {

// 0 nothing known or no error, 1 DNS time-out, 2 DNS failure, 3 name not
// found, 4 denied, 5 address unroutable, 6 refused, 7 connection time-out.
int ClassifyProxyFailure(const core::Err* err);

// The HTTP status and Proxy-Status error text of a failed CONNECT:
// (502, "connection_refused"), (504, "dns_timeout"), ...
std::pair<int, std::string> ClassifyConnectFailure(const core::Err* err);

// The SOCKS5 reply code an upstream SOCKS server gave, if the error says.
std::optional<uint8_t> Socks5ReplyCode(const core::Err& err);

// The error with its reply code attached as the engine's SOCKS reply
// payload, so that the SOCKS inbound answers with it.
core::Err PreserveSOCKSReply(const core::Err& err);

}  // namespace zanthera::clientengine
