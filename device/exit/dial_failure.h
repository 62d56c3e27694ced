#pragma once
// How the loopback exit server tells its SOCKS client and its flow records
// why a dial failed.
//
// A dialer that knows better than the OS error (the Internet exit's response
// codes) attaches a DialFailureClass payload to its error; the server looks
// for it anywhere in the error's chain:
//
//   core::Err e = core::Err::WithPayload("edge exit: request denied",
//                                        clientexit::DialFailureClass{.socks_reply = 2, .kind = "denied"});
//   clientexit::SOCKSReplyForError(core::Wrap(e, "dial"));    // 2
//   clientexit::ProxyFlowFailureKind(core::Wrap(e, "dial"));  // "denied"

#include <cstdint>
#include <optional>
#include <string>

#include "core/err.h"

namespace zanthera::clientexit {

// The classification a dial error carries for the exit server. An unset
// field leaves that answer to the server's own rules.
struct DialFailureClass {
  std::optional<uint8_t> socks_reply;  // a SOCKS5 reply code
  std::string kind;                    // a proxy-flow failure kind; empty: none
};

// SOCKS5 reply codes the server writes.
inline constexpr uint8_t kReplySucceeded = 0;
inline constexpr uint8_t kReplyGeneralFailure = 1;
inline constexpr uint8_t kReplyNotAllowed = 2;
inline constexpr uint8_t kReplyNetworkUnreachable = 3;
inline constexpr uint8_t kReplyHostUnreachable = 4;
inline constexpr uint8_t kReplyConnectionRefused = 5;
inline constexpr uint8_t kReplyCommandNotSupported = 7;
inline constexpr uint8_t kReplyAddressNotSupported = 8;

// The reply a SOCKS client gets for a failed dial: the carried reply when it
// is 1 to 5, else from the OS error (EACCES/EPERM 2, ENETUNREACH 3,
// EHOSTUNREACH 4, ECONNREFUSED 5), else 1 (time-outs included).
uint8_t SOCKSReplyForError(const core::Err& err);

// The failure kind a failed dial is recorded under: "denied",
// "network_unreachable", "host_unreachable", "connection_refused",
// "connection_timeout", "destination_timeout" or "unavailable".
std::string ProxyFlowFailureKind(const core::Err& err);

}  // namespace zanthera::clientexit
