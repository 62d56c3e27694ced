// DeleteTunnelLink against the kernel, in this test's own network namespace:
// TUN links go, other kinds of link stay.

#include <gtest/gtest.h>

#include "device/tunnel/applier/link_kind.h"
#include "device/tunnel/applier/netns_env_test.h"
#include "platform/netlink/netlink.h"
#include "testing/gtest_main/skip.h"

namespace zanthera::zantheraclient {
namespace {

// Each row creates its link if it needs one, calls DeleteTunnelLink and then asks the kernel
// again, so the test rests on what is left and not only on the returned value.
TEST(DeleteTunnelLink, DeletesOnlyTunnelKinds) {
  if (!InIsolatedNetwork()) ZA_SKIP_MISSING() << "needs root for a network namespace";
  struct Case {
    const char* name;
    std::vector<std::string> create;  // empty: no link of that name
    bool deleted;
    const char* error;  // "" for none
  };
  // lo has no create command because a network namespace comes with one; zk-missing has none
  // because the link must not exist. ip tuntap add makes a persistent interface, so zk-tun
  // outlives the tool that made it.
  const Case cases[] = {
      {"zk-tun", {"ip", "tuntap", "add", "dev", "zk-tun", "mode", "tun"}, true, ""},
      {"zk-bridge",
       {"ip", "link", "add", "zk-bridge", "type", "bridge"},
       false,
       "interface zk-bridge exists and is not a WireGuard or TUN device"},
      {"zk-veth",
       {"ip", "link", "add", "zk-veth", "type", "veth", "peer", "name", "zk-veth1"},
       false,
       "interface zk-veth exists and is not a WireGuard or TUN device"},
      {"lo", {}, false, "interface lo exists and is not a WireGuard or TUN device"},
      {"zk-missing", {}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.create.empty()) {
      ASSERT_TRUE(RunTool(c.create));
    }
    auto r = DeleteTunnelLink(c.name);
    // The error text picks the branch: deleted is compared only in rows without one, so the false
    // in the refusal rows is never read.
    if (*c.error != '\0') {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
      EXPECT_NE(r.error().Find<ForeignLink>(), nullptr);
      EXPECT_TRUE(netlink::LinkByName(c.name)) << "a foreign link must survive";
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, c.deleted);
      auto gone = netlink::LinkByName(c.name);
      ASSERT_FALSE(gone);
      EXPECT_TRUE(netlink::IsLinkNotFound(gone.error()));
    }
  }
}

}  // namespace
}  // namespace zanthera::zantheraclient
