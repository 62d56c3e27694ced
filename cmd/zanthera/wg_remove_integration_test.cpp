// Interface removal against real links in a network namespace the test
// creates: a TUN device, the TUN device of a running wireguard-go, and a
// bridge and a veth link that must survive (a bridge stands where a dummy
// link would: not every kernel has those). The removal runs on a thread
// that has joined the namespace (setns changes only the calling thread).

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/zanthera/device_linux.h"
#include "packages/clientstatefile/statefile.h"
#include "packages/core/process.h"
#include "packages/core/unique_fd.h"
#include "packages/domain/error.h"
#include "testing/netns/netns.h"
#include "testing/support/temp_dir.h"
#include "testing/gtest_main/skip.h"

namespace zanthera::cmd {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs `fn` on a thread inside namespace `ns`, optionally without any
// capability (as an unprivileged user would).
void InNamespace(const netns::Namespace& ns, bool drop_caps, const std::function<void()>& fn) {
  std::thread t([&] {
    core::UniqueFd fd(::open(("/run/netns/" + ns.Name()).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(fd.fd, 0);
    ASSERT_EQ(::setns(fd.fd, CLONE_NEWNET), 0);
    if (drop_caps) {
      __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct data[2]{};
      ASSERT_EQ(::syscall(SYS_capset, &hdr, data), 0);
    }
    fn();
  });
  t.join();
}

bool HasLink(const netns::Namespace& ns, const std::string& name) {
  return ns.Run({"ip", "link", "show", "dev", name}).has_value();
}

TEST(RemoveWGInterfaceIntegration, OnlyOurLinkKinds) {
  if (!netns::HaveRoot()) ZA_SKIP_MISSING() << "needs root for network namespaces";
  auto ns = netns::Namespace::Create();
  ASSERT_TRUE(ns);
  auto& n = **ns;
  ASSERT_TRUE(n.Run({"ip", "tuntap", "add", "dev", "zt0", "mode", "tun"}));
  ASSERT_TRUE(n.Run({"ip", "tuntap", "add", "dev", "zt1", "mode", "tun"}));
  ASSERT_TRUE(n.Run({"ip", "link", "add", "zb0", "type", "bridge"}));
  ASSERT_TRUE(n.Run({"ip", "link", "add", "zv0", "type", "veth", "peer", "name", "zv1"}));
  testsupport::TempDir logs;
  std::unique_ptr<netns::Process> wg;
  if (!core::LookPath("wireguard-go").empty()) {
    ASSERT_TRUE(netns::PrivateMounts({"/run/wireguard"}));
    auto p = n.Start({"wireguard-go", "-f", "zw0"}, logs / "wg.log");
    ASSERT_TRUE(p);
    wg = std::move(*p);
    for (int i = 0; i < 100 && !HasLink(n, "zw0"); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(HasLink(n, "zw0"));
  }

  InNamespace(n, false, [&] {
    EXPECT_TRUE(removeWGInterface("zt0"));
    EXPECT_TRUE(removeWGInterface("zt0"));  // gone already: nothing to do
    EXPECT_TRUE(removeWGInterface("missing0"));
    if (wg) {
      EXPECT_TRUE(removeWGInterface("zw0"));
    }
    for (const char* foreign : {"zb0", "zv0"}) {
      auto r = removeWGInterface(foreign);
      ASSERT_FALSE(r);
      const auto* rec = domain::Find(r.error());
      ASSERT_NE(rec, nullptr);
      EXPECT_EQ(rec->Code, 2);
      EXPECT_EQ(rec->Msg, std::string("interface ") + foreign + " exists and is not a WireGuard or TUN device");
    }
  });
  EXPECT_FALSE(HasLink(n, "zt0"));
  if (wg) {
    EXPECT_FALSE(HasLink(n, "zw0"));
  }
  EXPECT_TRUE(HasLink(n, "zb0"));
  EXPECT_TRUE(HasLink(n, "zv0"));

  // Without the right to change links, as an ordinary user.
  core::ScopedOverride uid(clientstatefile::EffectiveUID, [] { return uid_t{1000}; });
  InNamespace(n, true, [&] {
    auto r = removeWGInterface("zt1");
    ASSERT_FALSE(r);
    const auto* rec = domain::Find(r.error());
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->Code, 3);
    EXPECT_EQ(rec->Msg, "removing zt1 needs root");
    EXPECT_EQ(rec->Reason, "elevation-required");
  });
  EXPECT_TRUE(HasLink(n, "zt1"));
}

}  // namespace
}  // namespace zanthera::cmd
