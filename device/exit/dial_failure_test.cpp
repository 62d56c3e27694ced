/*
 * Runs both classifiers over one table of errors: bare and wrapped errnos, time-outs, an
 * unclassified error, and errors carrying a DialFailureClass. Each row states the reply and the
 * kind expected from the same error, which pins down how the two answers relate.
 */
#include "device/exit/dial_failure.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "core/context.h"
#include "core/os_error.h"
#include "platform/net/errors.h"

namespace zanthera::clientexit {
namespace {

// The payload sits two wraps deep, so these rows pass only if the lookup walks the whole chain. An
// unset reply or an empty kind leaves that answer to the fallback rules.
core::Err Classified(std::optional<uint8_t> reply, std::string kind) {
  // Wrapped twice, as a dialer's error reaches the server.
  core::Err inner = core::Err::WithPayload("exit said no", DialFailureClass{.socks_reply = reply, .kind = kind});
  return core::Wrap(core::Wrap(inner, "dial tcp example.com:443"), "exit");
}

TEST(DialFailure, ReplyAndKindTable) {
  struct Case {
    const char* name;
    core::Err err;
    uint8_t reply;
    const char* kind;
  };
  const Case cases[] = {
      {"refused", core::Wrap(core::ErrnoErr(ECONNREFUSED, "connect"), "dial tcp 127.0.0.1:1"), 5, "connection_refused"},
      {"eperm", core::ErrnoErr(EPERM, "connect"), 2, "denied"},
      {"eacces", core::ErrnoErr(EACCES, "connect"), 2, "denied"},
      {"net unreachable", core::ErrnoErr(ENETUNREACH, "connect"), 3, "network_unreachable"},
      {"host unreachable", core::ErrnoErr(EHOSTUNREACH, "connect"), 4, "host_unreachable"},
      {"errno timeout", core::ErrnoErr(ETIMEDOUT, "connect"), 1, "connection_timeout"},
      {"io timeout", core::Wrap(net::Timeout(), "read"), 1, "connection_timeout"},
      {"deadline", core::Wrap(core::DeadlineExceeded(), "dial"), 1, "connection_timeout"},
      {"plain", core::Err("something else"), 1, "unavailable"},
      // What the exit itself says wins over the errno rules.
      {"exit host unreachable", Classified(4, "host_unreachable"), 4, "host_unreachable"},
      {"exit destination timeout", Classified(1, "destination_timeout"), 1, "destination_timeout"},
      {"exit service unavailable", Classified(1, "service_unavailable"), 1, "unavailable"},
      // A reply outside 1..5 is not believed; the errno below decides.
      {"reply 7 ignored",
       core::Err::WithPayload("x", DialFailureClass{.socks_reply = 7}, {core::ErrnoErr(ECONNREFUSED, "connect")}), 5,
       "connection_refused"},
      {"reply only", Classified(3, ""), 3, "network_unreachable"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed name
  // tells which row failed.
  for (const auto& c : cases) {
    EXPECT_EQ(SOCKSReplyForError(c.err), c.reply) << c.name;
    // One side is a std::string, so this compares text and not pointers.
    EXPECT_EQ(ProxyFlowFailureKind(c.err), c.kind) << c.name;
  }
}

}  // namespace
}  // namespace zanthera::clientexit
