#pragma once
// How an SSH exchange failed, decided here once so that callers never read
// libssh's texts.
//
//   auto c = ssh::Client::Handshake(ctx, std::move(fd), cfg);
//   if (!c && ssh::FailureOf(c.error()) == ssh::Failure::kNetwork) ...   // try again later
//
// Every failure of this package carries a FailureInfo payload; an error that
// wraps one keeps it reachable.

#include <optional>
#include <string>

#include "core/err.h"

namespace zanthera::ssh {

enum class Failure {
  kNetwork,       // connect, reset, unreachable, a deadline passed
  kEndOfStream,   // the server closed the connection
  kAuthRefused,   // the server refused the key
  kHostIdentity,  // the host key check refused the server's key
  kNegotiation,   // no common algorithm, a malformed packet, a refused channel
  kOutputLimit,   // a capped exec produced more than its limit
};

struct FailureInfo {
  Failure kind;
};

// The kind of the first FailureInfo in the chain, or nothing.
std::optional<Failure> FailureOf(const core::Err& err);

// An error of `kind` with `message`, wrapping `causes`.
core::Err MakeFailure(Failure kind, std::string message, std::vector<core::Err> causes = {});

}  // namespace zanthera::ssh
