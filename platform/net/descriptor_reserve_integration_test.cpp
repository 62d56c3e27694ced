// The reserve's batches with a FIFO bind-mounted over /dev/null, in a mount
// namespace of a child of the test's own: the child runs this binary again
// there, for the case below that adopts sockets and waits for the batch.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/net/descriptor_reserve_internal.h"
#include "platform/net/stream.h"
#include "testing/gtest_main/skip.h"
#include "testing/netns/netns.h"

namespace zanthera::net {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChildEnv = "ZA_RESERVE_FIFO_CHILD";

// In the child: a batch is asked for and its wait ends (a batch that blocked
// on the FIFO would hold the wait, the io_context's end and the process's).
void AdoptAndWait() {
  Runtime rt(1);
  auto ex = rt.Executor();
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto a = AdoptStream(ex, fds[0]);
  auto b = AdoptStream(ex, fds[1]);
  ASSERT_TRUE(a && b);
  detail::WaitDescriptorReserve(ex);
  EXPECT_EQ(detail::DescriptorReserveOf(ex).open, 2u);
}

TEST(DescriptorReserve, AFifoAtTheNullDeviceHoldsNoBatchUp) {
  if (std::getenv(kChildEnv)) return AdoptAndWait();
  if (!netns::HaveRoot()) ZA_SKIP_MISSING() << "needs root for a mount namespace";
  char dir[] = "/tmp/za-reserve-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string fifo = std::string(dir) + "/null";
  // The child runs this very case (by its own name: a filter that matched
  // nothing would pass).
  const auto* self = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + self->test_suite_name() + "." + self->name();
  const std::string env = std::string(kChildEnv) + "=1";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only async-signal-safe calls until the exec.
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(120);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(121);
    if (::mount(fifo.c_str(), "/dev/null", nullptr, MS_BIND, nullptr) != 0) ::_exit(122);
    char* const argv[] = {const_cast<char*>("descriptor_reserve_child"), const_cast<char*>(filter.c_str()), nullptr};
    char* const envp[] = {const_cast<char*>(env.c_str()), nullptr};
    ::execve("/proc/self/exe", argv, envp);
    ::_exit(123);
  }
  int status = 0;
  pid_t done = 0;
  const auto end = std::chrono::steady_clock::now() + 15s;
  while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ::unlink(fifo.c_str());
  ::rmdir(dir);
  ASSERT_NE(done, 0) << "the child hung on the FIFO";
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace zanthera::net
