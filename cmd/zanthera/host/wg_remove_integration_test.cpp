// Interface removal against real links in a network namespace the test
// creates: TUN links held as the userspace device holds its own, the TUN
// link of a running wireguard-go, and others' links that must survive:
// persistent TUN and TAP links, a held TAP link, a TUN link reserved for a
// user, one the daemon did not record, a bridge and a veth link (a bridge
// stands where a dummy link would: not every kernel has those). The removal runs on a thread
// that has joined the namespace (setns changes only the calling thread).

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/zanthera/host/device_linux.h"
#include "core/process.h"
#include "core/unique_fd.h"
#include "device/statefile/statefile.h"
#include "foundations/domain/error.h"
#include "testing/gtest_main/skip.h"
#include "testing/netns/netns.h"
#include "testing/support/temp_dir.h"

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

// A TUN or TAP link held by the returned descriptor (gone when it closes,
// as the userspace device's is), in the calling thread's namespace.
core::UniqueFd HeldTun(const std::string& name, int flags, std::optional<uid_t> owner = std::nullopt) {
  core::UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  EXPECT_GE(fd.fd, 0) << std::strerror(errno);
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), std::min(name.size(), size_t{IFNAMSIZ - 1}));
  ifr.ifr_flags = static_cast<short>(flags | IFF_NO_PI);
  EXPECT_EQ(::ioctl(fd.fd, TUNSETIFF, &ifr), 0) << name << ": " << std::strerror(errno);
  if (owner) {
    EXPECT_EQ(::ioctl(fd.fd, TUNSETOWNER, static_cast<unsigned long>(*owner)), 0) << std::strerror(errno);
  }
  return fd;
}

TEST(RemoveWGInterfaceIntegration, OnlyLinksThisProgramMade) {
  if (!netns::HaveRoot()) ZA_SKIP_MISSING() << "needs root for network namespaces";
  auto ns = netns::Namespace::Create();
  ASSERT_TRUE(ns);
  auto& n = **ns;
  // Links of others: ip(8) makes persistent TUN and TAP links (an OpenVPN
  // or virtual machine set-up), a bridge and a veth pair.
  ASSERT_TRUE(n.Run({"ip", "tuntap", "add", "dev", "zp0", "mode", "tun"}));
  ASSERT_TRUE(n.Run({"ip", "tuntap", "add", "dev", "zq0", "mode", "tap"}));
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
  // Held TUN links as the userspace device makes them, and others'.
  core::UniqueFd zt0, zt1, zu0, zo0, zm0;
  InNamespace(n, false, [&] {
    zt0 = HeldTun("zt0", IFF_TUN);
    zt1 = HeldTun("zt1", IFF_TUN);
    zu0 = HeldTun("zu0", IFF_TUN);
    zo0 = HeldTun("zo0", IFF_TUN, 1000);
    zm0 = HeldTun("zm0", IFF_TAP);
  });

  InNamespace(n, false, [&] {
    EXPECT_TRUE(removeWGInterface("zt0", "zt0"));
    EXPECT_TRUE(removeWGInterface("zt0", "zt0"));  // gone already: nothing to do
    EXPECT_TRUE(removeWGInterface("missing0", ""));
    if (wg) {
      EXPECT_TRUE(removeWGInterface("zw0", "zw0"));
    }
    struct Foreign {
      const char* name;
      const char* recorded;
      const char* what;
    } foreign[] = {
        {"zb0", "zb0", "kind bridge"},
        {"zv0", "zv0", "kind veth"},
        {"zp0", "zp0", "persistent TUN device"},
        {"zq0", "zq0", "TAP device"},
        {"zm0", "zm0", "TAP device"},
        {"zo0", "zo0", "TUN device reserved for a user or group"},
        {"zu0", "za0", "TUN device the tunnel daemon did not record"},
        {"zu0", "", "TUN device the tunnel daemon did not record"},
    };
    for (const auto& f : foreign) {
      SCOPED_TRACE(f.name);
      auto r = removeWGInterface(f.name, f.recorded);
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Find<foreignLink>(), nullptr);
      const auto* rec = domain::Find(r.error());
      ASSERT_NE(rec, nullptr);
      EXPECT_EQ(rec->Code, 2);
      EXPECT_EQ(rec->Msg, std::string("interface ") + f.name +
                              " exists and is not a WireGuard or TUN device of this program (" + f.what + ")");
    }
  });
  EXPECT_FALSE(HasLink(n, "zt0"));
  if (wg) {
    EXPECT_FALSE(HasLink(n, "zw0"));
  }
  for (const char* kept : {"zb0", "zv0", "zp0", "zq0", "zm0", "zo0", "zu0"}) EXPECT_TRUE(HasLink(n, kept)) << kept;

  // Without the right to change links, as an ordinary user.
  core::ScopedOverride uid(clientstatefile::EffectiveUID, [] { return uid_t{1000}; });
  InNamespace(n, true, [&] {
    auto r = removeWGInterface("zt1", "zt1");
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
