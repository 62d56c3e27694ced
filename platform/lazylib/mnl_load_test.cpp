// The loader against the installed libmnl and the kernel's rtnetlink: the
// process maps libmnl only at the first mnl call, a real dump request goes
// through it and is answered, and a library that is missing or is not
// libmnl is refused.

#include "platform/lazylib/mnl_load.h"

#include <linux/rtnetlink.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libmnl/libmnl.h>

#include "platform/lazylib/mapped_test.h"
#include "testing/gtest_main/skip.h"

namespace zanthera::lazylib {
namespace {

bool MnlMapped() { return LibraryMapped("/libmnl.so"); }

// First in this file, so no earlier test of the process has loaded it.
TEST(MnlLoad, MapsLibmnlAtTheFirstCall) {
  if (MnlMapped()) ZA_SKIP_MACHINE() << "libmnl was loaded by an earlier test of this process";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (MnlMapped()) ::_exit(1);
    mnl_socket* nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
    if (nl == nullptr) ::_exit(2);
    mnl_socket_close(nl);
    ::_exit(MnlMapped() ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: mapped before any call, 2: no socket, 3: not mapped after it";
}

TEST(MnlLoad, RefusesWhatIsNotLibmnl) {
  EXPECT_EQ(ProbeMnl(kMnlLibrary), "");
  EXPECT_EQ(MnlLoadError(), "");
  const std::string missing = ProbeMnl("libzanthera-absent.so.0");
  EXPECT_NE(missing.find("libzanthera-absent.so.0"), std::string::npos) << missing;
  EXPECT_EQ(ProbeMnl("libz.so.1"), "libmnl has no mnl_attr_get_payload");
}

// A link dump of this process's network namespace: the request built with
// the message helpers, sent and answered through the socket calls, and the
// answer walked with the callback and attribute calls, which find the
// loopback link by its name.
TEST(MnlLoad, ForwardsALinkDump) {
  mnl_socket* nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  ASSERT_NE(nl, nullptr);
  ASSERT_EQ(mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID), 0);
  EXPECT_GE(mnl_socket_get_fd(nl), 0);
  const unsigned portid = mnl_socket_get_portid(nl);
  EXPECT_NE(portid, 0u);

  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_GETLINK;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  nlh->nlmsg_seq = 7;
  auto* ifm = static_cast<rtgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtgenmsg)));
  ifm->rtgen_family = AF_UNSPEC;
  ASSERT_EQ(mnl_socket_sendto(nl, nlh, nlh->nlmsg_len), static_cast<ssize_t>(nlh->nlmsg_len));

  struct Seen {
    int links = 0;
    bool loopback = false;
  } seen;
  const auto on_link = [](const nlmsghdr* msg, void* data) -> int {
    auto* s = static_cast<Seen*>(data);
    ++s->links;
    const auto on_attr = [](const nlattr* attr, void* data) -> int {
      if (mnl_attr_get_type(attr) == IFLA_IFNAME && std::string(mnl_attr_get_str(attr)) == "lo") {
        *static_cast<bool*>(data) = true;
      }
      return MNL_CB_OK;
    };
    return mnl_attr_parse(msg, sizeof(ifinfomsg), on_attr, &s->loopback);
  };
  int r = MNL_CB_OK;
  while (r > MNL_CB_STOP) {
    const ssize_t n = mnl_socket_recvfrom(nl, buf.data(), buf.size());
    ASSERT_GT(n, 0);
    r = mnl_cb_run(buf.data(), static_cast<size_t>(n), 7, portid, on_link, &seen);
  }
  EXPECT_EQ(r, MNL_CB_STOP);
  EXPECT_GE(seen.links, 1);
  EXPECT_TRUE(seen.loopback);
  EXPECT_EQ(mnl_socket_close(nl), 0);
}

}  // namespace
}  // namespace zanthera::lazylib
