// Opening TUN interfaces in a network namespace of the test thread's own
// (unshare(CLONE_NEWNET) applies to the calling thread only), so no
// interface ever appears on the machine.

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/os_error.h"
#include "platform/tun/tun.h"
#include "testing/gtest_main/skip.h"

namespace zanthera::tun {
namespace {

TEST(TunOpen, AttachesByNameAndGoesWithTheDescriptor) {
  if (::geteuid() != 0) ZA_SKIP_MISSING() << "needs root for a network namespace and /dev/net/tun";
  std::thread([] {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    {
      auto t = Open("zatun-open0", IFF_TUN | IFF_NO_PI);
      ASSERT_TRUE(t) << t.error().Message();
      EXPECT_EQ(t->name, "zatun-open0");
      EXPECT_NE(::if_nametoindex("zatun-open0"), 0u);
      const int fl = ::fcntl(t->fd.fd, F_GETFL);
      EXPECT_TRUE(fl & O_NONBLOCK);
      EXPECT_TRUE(::fcntl(t->fd.fd, F_GETFD) & FD_CLOEXEC);

      // A second attach to a non-multiqueue interface in use is refused
      // with the kernel's errno.
      auto again = Open("zatun-open0", IFF_TUN | IFF_NO_PI);
      ASSERT_FALSE(again);
      EXPECT_NE(again.error().Message().find("TUNSETIFF zatun-open0: "), std::string::npos) << again.error().Message();
      EXPECT_TRUE(core::IsErrno(again.error(), EBUSY)) << again.error().Message();

      // A kernel template name comes back as the name the kernel chose.
      auto templ = Open("zatmpl%d", IFF_TUN | IFF_NO_PI);
      ASSERT_TRUE(templ) << templ.error().Message();
      EXPECT_EQ(templ->name, "zatmpl0");
    }
    EXPECT_EQ(::if_nametoindex("zatun-open0"), 0u) << "not persistent: the interface goes with its descriptor";
  }).join();
}

TEST(TunOpen, RefusesANameTheKernelWouldCut) {
  // Checked before anything is opened, so no privilege is needed.
  auto t = Open("a-name-of-16-byt", IFF_TUN | IFF_NO_PI);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), "interface name \"a-name-of-16-byt\" is longer than 15 bytes");
}

}  // namespace
}  // namespace zanthera::tun
