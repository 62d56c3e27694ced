#pragma once
// ConnectError: how a failed Connect call travels in a core::Err chain.
//
// Every failure of a call made through this package carries a ConnectError
// payload: the code, the peer's message (or a client-side one) and the reply
// headers as metadata. The Err's own text is "<code>: <message>" (just the
// code name when the message is empty); MessageOf gives the message alone,
// which is what the command line shows.
//
//   auto r = client.GetNetworkConfig(ctx, req);
//   if (!r) {
//     if (connect::CodeOf(r.error()) == connect::Code::kFailedPrecondition) ...
//     std::string reason = connect::ReasonOf(r.error());   // "Zanthera-Reason"
//     std::string text = connect::MessageOf(r.error());    // without "failed_precondition: "
//   }
//
// Transport failures become kUnavailable, a deadline kDeadlineExceeded and a
// cancel kCanceled; their causes (an OSError, the Context's sentinel) stay
// reachable, so core::IsErrno(err, ECONNREFUSED) and
// err.Is(core::DeadlineExceeded()) hold through the chain. Such a failure
// carries a ConnectError like a peer's own refusal does, so a caller that
// treats an unreachable endpoint apart tests core::IsErrno before the code.
// `replied` tells the two apart where text alone could not: a peer's message
// may well mention "connection refused" about something behind it.

#include <optional>
#include <string>
#include <string_view>

#include "core/err.h"
#include "foundations/http/headers.h"
#include "protocol/connect/code.h"

namespace zanthera::connect {

// The reply header in which the control plane names why it refused a call.
inline constexpr std::string_view kReasonHeader = "Zanthera-Reason";

struct ConnectError {
  connect::Code code = Code::kUnknown;
  std::string message;
  http::Headers metadata;  // reply headers, with "Trailer-" fields unprefixed
  // True when the peer answered (its code, or a reply this client could not
  // use); false when no reply arrived or nothing was sent.
  bool replied = false;
};

// An Err carrying a ConnectError, with the given causes kept reachable.
core::Err NewError(Code code, std::string message, http::Headers metadata = {}, std::vector<core::Err> causes = {});

// As NewError, for a failure that a reply carried (`replied` set).
core::Err NewReplyError(Code code, std::string message, http::Headers metadata);

// True when the first ConnectError in the chain came with a reply; false
// without one, and for a chain that holds no ConnectError.
bool Replied(const core::Err& err);

// The first ConnectError in the chain, or null.
const ConnectError* AsConnectError(const core::Err& err);

// The code of the first ConnectError in the chain; kUnknown when there is none.
Code CodeOf(const core::Err& err);

// The value of "Zanthera-Reason" (any letter case) in the first ConnectError's
// metadata; empty when there is none.
std::string ReasonOf(const core::Err& err);

// The first ConnectError's message without its code prefix (empty when the
// peer sent none); the Err's full text when the chain has no ConnectError.
std::string MessageOf(const core::Err& err);

}  // namespace zanthera::connect
