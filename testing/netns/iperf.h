#pragma once
// iperf3 across namespaces, for tests that push bulk traffic through a
// tunnel:
//
//   auto r = netns::RunIperf(*b, "10.99.0.2", *a, 3, tmp.Path() + "/iperf-s.log");
//   ASSERT_EQ(r.error, "");
//   EXPECT_GT(r.bytes, 0);

#include <cstdint>
#include <string>
#include <vector>

#include "testing/netns/netns.h"

namespace zanthera::netns {

struct IperfResult {
  int64_t bytes = 0;                    // payload bytes the server received
  double bits_per_second = 0;           // at this rate
  std::vector<int64_t> interval_bytes;  // what the client sent in each second
  std::string error;                    // what went wrong, or "" with the rest set
};

// Starts a one-shot `iperf3 -s` bound to `addr` in `server` (output to
// `log_path`), waits until it listens, then runs `iperf3 -c addr -t
// seconds -J` in `client` (60 s at most) and reads its report.
[[nodiscard]] IperfResult RunIperf(const Namespace& server, const std::string& addr, const Namespace& client,
                                   int seconds, const std::string& log_path);

}  // namespace zanthera::netns
