/*
 * Turns the error chain of a failed dial into a SOCKS5 reply byte and a flow-record kind. Both
 * answers look first for an attached DialFailureClass; the kind then falls back on the reply, so
 * the errno rules live in one place.
 */
#include "device/exit/dial_failure.h"

#include <cerrno>

#include "core/context.h"
#include "core/os_error.h"
#include "platform/net/errors.h"

namespace zanthera::clientexit {

uint8_t SOCKSReplyForError(const core::Err& err) {
  // A carried 0 is passed over as well, so a failed dial cannot be answered as a success.
  if (const auto* c = err.Find<DialFailureClass>(); c && c->socks_reply && *c->socks_reply >= 1 && *c->socks_reply <= 5)
    return *c->socks_reply;
  if (core::IsErrno(err, EACCES) || core::IsErrno(err, EPERM)) return kReplyNotAllowed;
  if (core::IsErrno(err, ENETUNREACH)) return kReplyNetworkUnreachable;
  if (core::IsErrno(err, EHOSTUNREACH)) return kReplyHostUnreachable;
  if (core::IsErrno(err, ECONNREFUSED)) return kReplyConnectionRefused;
  return kReplyGeneralFailure;
}

std::string ProxyFlowFailureKind(const core::Err& err) {
  if (const auto* c = err.Find<DialFailureClass>(); c && !c->kind.empty()) {
    for (const char* known : {"denied", "host_unreachable", "connection_refused", "connection_timeout",
                              "destination_timeout", "network_unreachable"})
      if (c->kind == known) return c->kind;
    // An unlisted kind ends here without asking the errno.
    return "unavailable";
  }
  switch (SOCKSReplyForError(err)) {
    case kReplyNotAllowed:
      return "denied";
    case kReplyNetworkUnreachable:
      return "network_unreachable";
    case kReplyHostUnreachable:
      return "host_unreachable";
    case kReplyConnectionRefused:
      return "connection_refused";
    default:
      break;
  }
  // Only reply 1 gets this far, and it covers time-outs too, so the chain is searched again to
  // tell them apart.
  if (err.Is(core::DeadlineExceeded()) || err.Is(net::Timeout()) || core::IsErrno(err, ETIMEDOUT))
    return "connection_timeout";
  return "unavailable";
}

}  // namespace zanthera::clientexit
