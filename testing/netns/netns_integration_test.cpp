#include <gtest/gtest.h>

#include "testing/gtest_main/skip.h"
#include "testing/netns/netns.h"
#include "testing/support/temp_dir.h"

namespace zanthera::netns {
namespace {

//   ns a: veth0 192.168.242.1/24  <---->  ns b: veth1 192.168.242.2/24
TEST(Netns, VethPairConnectsTwoNamespaces) {
  if (!HaveRoot()) ZA_SKIP_MISSING() << "needs root for network namespaces";
  testsupport::TempDir tmp;
  std::string name_a;
  {
    auto a = Namespace::Create();
    ASSERT_TRUE(a) << a.error().Message();
    auto b = Namespace::Create();
    ASSERT_TRUE(b) << b.error().Message();
    name_a = (*a)->Name();
    ASSERT_TRUE(ConnectVeth(**a, "192.168.242.1/24", **b, "192.168.242.2/24"));
    auto ping = (*a)->Run({"ping", "-c", "1", "-W", "2", "192.168.242.2"});
    EXPECT_TRUE(ping) << (ping ? "" : ping.error().Message());
    // A background program runs inside, with its input and output.
    auto cat = (*b)->Start({"cat"}, tmp.Path() + "/cat.log");
    ASSERT_TRUE(cat);
    ASSERT_TRUE((*cat)->Write("hello\n"));
    (*cat)->CloseInput();
    EXPECT_EQ((*cat)->Wait(std::chrono::seconds(5)), 0);
    EXPECT_EQ((*cat)->Output(), "hello\n");
    // Namespaces do not see each other's addresses directly.
    EXPECT_FALSE((*a)->Run({"ip", "addr", "show", "dev", "veth1"}));
  }
  auto list = Namespace::Create();
  ASSERT_TRUE(list);
  auto all = (*list)->Run({"ip", "netns", "list"});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->find(name_a), std::string::npos) << "namespace left behind";
}

}  // namespace
}  // namespace zanthera::netns
