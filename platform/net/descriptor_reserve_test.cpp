#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/net/descriptor_reserve_internal.h"
#include "platform/net/stream.h"
#include "testing/gtest_main/skip.h"

namespace zanthera::net {
namespace {

using namespace std::chrono_literals;

long ResidentKiB() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Waits (bounded) until the runtime's threads destroyed every stream's state.
bool AllClosed(const asio::any_io_executor& ex) {
  for (int i = 0; i < 500 && detail::DescriptorReserveOf(ex).open > 0; ++i) std::this_thread::sleep_for(10ms);
  return detail::DescriptorReserveOf(ex).open == 0;
}

// Adopts both ends of a new socket pair into `streams`, calling `each`
// after each one (a connection's own allocations).
void AdoptPair(const asio::any_io_executor& ex, std::vector<std::unique_ptr<Stream>>& streams,
               const std::function<void()>& each = {}) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  for (int fd : fds) {
    auto s = AdoptStream(ex, fd);
    ASSERT_TRUE(s) << s.error().Message();
    streams.push_back(std::move(*s));
    if (each) each();
  }
}

TEST(DescriptorReserve, StatesAreMadeAheadOfTheOpenSockets) {
  Runtime rt(2);
  auto ex = rt.Executor();
  std::vector<std::unique_ptr<Stream>> streams;
  for (int i = 0; i < 300; ++i) ASSERT_NO_FATAL_FAILURE(AdoptPair(ex, streams));
  detail::WaitDescriptorReserve(ex);
  auto counts = detail::DescriptorReserveOf(ex);
  EXPECT_EQ(counts.open, 600u);
  EXPECT_GT(counts.reserved, counts.open);
  streams.clear();
  ASSERT_TRUE(AllClosed(ex));
  // Closed sockets keep their states in the pool: nothing more is made.
  EXPECT_EQ(detail::DescriptorReserveOf(ex).reserved, counts.reserved);
}

// The connections' memory, freed with them, goes back to the system
// whole: no reactor state is left among it. Each pair of sockets is made
// between allocations of the kind a connection holds, on one thread, as an
// accepting thread does; on their own, the states would keep a page each.
TEST(DescriptorReserve, ClosedConnectionsLeaveNoStateAmongTheirMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  ZA_SKIP_MACHINE() << "a sanitizer's allocator stands in for the C library's heap, which this test measures";
#endif
  constexpr int kPairs = 1500;
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max < 2 * kPairs + 256) ZA_SKIP_MACHINE() << "needs " << 2 * kPairs + 256 << " descriptors";
  const rlimit was = lim;
  lim.rlim_cur = lim.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);

  Runtime rt(2);
  auto ex = rt.Executor();
  {
    // One pair first, as a server's first connection, so that the reactor
    // and the runtime's threads have what they keep for good.
    std::vector<std::unique_ptr<Stream>> warm;
    ASSERT_NO_FATAL_FAILURE(AdoptPair(ex, warm));
  }
  ASSERT_TRUE(AllClosed(ex));
  detail::WaitDescriptorReserve(ex);
  ::malloc_trim(0);
  const long before = ResidentKiB();

  std::vector<std::unique_ptr<Stream>> streams;
  std::vector<std::unique_ptr<char[]>> held;
  for (int i = 0; i < kPairs; ++i) {
    // Written through, so that it is resident while the flow lives.
    ASSERT_NO_FATAL_FAILURE(AdoptPair(ex, streams, [&] { held.push_back(std::make_unique<char[]>(6 << 10)); }));
  }
  const long open = ResidentKiB();
  streams.clear();
  held.clear();
  ASSERT_TRUE(AllClosed(ex));
  ::malloc_trim(0);
  const long after = ResidentKiB();
  ::setrlimit(RLIMIT_NOFILE, &was);

  // What the connections grew the process by, and what of it stayed: the
  // pooled states themselves (a few hundred bytes each) and little else.
  const long grown = open - before;
  ASSERT_GT(grown, 2 * kPairs * 6);
  EXPECT_LT(after - before, grown / 5) << before << " KiB before, " << open << " KiB open, " << after
                                       << " KiB after they closed";
}

}  // namespace
}  // namespace zanthera::net
