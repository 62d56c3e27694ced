// The loader against the installed liblwip: the process maps it only at the
// first lwIP call, the stack it starts allocates, copies and frees buffers
// and opens and binds a UDP endpoint through it, and a library that is
// missing or is not liblwip is refused. The stack runs in a child: lwIP has
// one stack per process.

#include "platform/lazylib/lwip_load.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "platform/lazylib/mapped_test.h"
#include "testing/gtest_main/skip.h"

extern "C" {
#include <lwip/pbuf.h>
#include <lwip/tcpip.h>
#include <lwip/udp.h>
}

namespace zanthera::lazylib {
namespace {

// Exit codes of the child: 0 all passed, else the step that failed.
int RunStack() {
  if (LibraryMapped("/liblwip.so")) return 1;
  std::promise<void> up;
  tcpip_init([](void* arg) { static_cast<std::promise<void>*>(arg)->set_value(); }, &up);
  up.get_future().wait();
  if (!LibraryMapped("/liblwip.so")) return 2;

  sys_lock_tcpip_core();
  int failed = 0;
  pbuf* p = pbuf_alloc(PBUF_RAW, 5, PBUF_RAM);
  if (p == nullptr) {
    failed = 3;
  } else {
    std::memcpy(p->payload, "hello", 5);
    char back[8] = {};
    if (pbuf_copy_partial(p, back, 3, 2) != 3 || std::string(back) != "llo") failed = 4;
    if (pbuf_free(p) != 1 && failed == 0) failed = 5;
  }
  udp_pcb* pcb = udp_new_ip_type(IPADDR_TYPE_V4);
  if (pcb == nullptr) {
    if (failed == 0) failed = 6;
  } else {
    ip_addr_t any{};
    if (udp_bind(pcb, &any, 0) != ERR_OK && failed == 0) failed = 7;
    udp_remove(pcb);
  }
  sys_unlock_tcpip_core();
  return failed;
}

TEST(LwipLoad, MapsLiblwipAtTheFirstCallAndRunsTheStack) {
  if (LibraryMapped("/liblwip.so")) ZA_SKIP_MACHINE() << "liblwip was loaded by an earlier test of this process";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(RunStack());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: mapped before any call, 2: not mapped after tcpip_init, 3: no buffer, "
                                       "4: wrong copy, 5: not freed, 6: no UDP endpoint, 7: bind refused";
}

TEST(LwipLoad, RefusesWhatIsNotLiblwip) {
  EXPECT_EQ(ProbeLwip(kLwipLibrary), "");
  const std::string missing = ProbeLwip("libzanthera-absent.so.0");
  EXPECT_NE(missing.find("libzanthera-absent.so.0"), std::string::npos) << missing;
  EXPECT_EQ(ProbeLwip("libz.so.1"), "liblwip has no netif_add");
}

}  // namespace
}  // namespace zanthera::lazylib
