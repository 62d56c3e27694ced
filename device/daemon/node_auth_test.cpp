/*
 * Checks the rejection count by feeding each returned count into the next call, as a caller does.
 * Then it checks that other outcomes set a count of 5 back to 0, where one more rejection would
 * have reached the threshold of 6.
 */
#include "device/daemon/node_auth.h"

#include <gtest/gtest.h>

#include "protocol/connect/error.h"

namespace zanthera::clientdaemon {
namespace {

// The Connect error is wrapped once, so the tests also cover finding its code and reason beneath a
// wrapper. An empty reason leaves the header out.
core::Err Rejected(connect::Code code, const std::string& reason) {
  http::Headers h;
  if (!reason.empty()) h.Add("Zanthera-Reason", reason);
  return core::Wrap(connect::NewError(code, "no", h), "get network config");
}

TEST(CountTrustedNodeAuthReject, SixthConsecutiveRejectionReachesTheThreshold) {
  int count = 0;
  for (int i = 1; i <= 6; ++i) {
    auto rejected = Rejected(connect::Code::kPermissionDenied, "node-auth-rejected");
    auto [next, reached] = CountTrustedNodeAuthReject(count, rejected, 6);
    count = next;
    EXPECT_EQ(count, i);
    EXPECT_EQ(reached, i == 6);
  }
  EXPECT_EQ(CountTrustedNodeAuthReject(3, Rejected(connect::Code::kUnauthenticated, "node-auth-rejected"), 6),
            std::make_pair(4, false));
}

TEST(CountTrustedNodeAuthReject, AnythingElseStartsAgain) {
  struct Case {
    std::string name;
    std::optional<core::Err> err;
  } cases[] = {
      {"no failure", std::nullopt},
      {"other reason", Rejected(connect::Code::kPermissionDenied, "client-outdated")},
      {"no reason", Rejected(connect::Code::kPermissionDenied, "")},
      {"other code", Rejected(connect::Code::kUnavailable, "node-auth-rejected")},
      {"not a Connect failure", core::Err("connection refused")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CountTrustedNodeAuthReject(5, c.err, 6), std::make_pair(0, false));
  }
  // A threshold of 0 still counts the rejection but is never reached.
  EXPECT_EQ(CountTrustedNodeAuthReject(0, Rejected(connect::Code::kPermissionDenied, "node-auth-rejected"), 0),
            std::make_pair(1, false));
}

}  // namespace
}  // namespace zanthera::clientdaemon
