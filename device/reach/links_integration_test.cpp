// The interface listing and the line fingerprint of a real namespace.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "device/reach/links.h"
#include "testing/gtest_main/skip.h"
#include "testing/netns/netns.h"

namespace zanthera::clientreach {
namespace {

// Moves the calling thread into `ns`; restores its namespace when done.
class Inside {
 public:
  // Opens the present namespace before switching, because the destructor needs it to get back.
  // setns moves the calling thread alone, so the object must be destroyed on the thread that made
  // it.
  explicit Inside(const netns::Namespace& ns) {
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = ::open(("/var/run/netns/" + ns.Name()).c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = home_ >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
  }
  ~Inside() {
    if (home_ >= 0) {
      (void)::setns(home_, CLONE_NEWNET);
      ::close(home_);
    }
  }
  bool ok() const { return ok_; }

 private:
  int home_ = -1;
  bool ok_ = false;
};

// Compares the fingerprint with one that sha256sum computes from the expected text, then checks
// the raw listing of the same interface.
TEST(LinksIntegrationTest, FingerprintOfANamespace) {
  if (!netns::HaveRoot()) ZA_SKIP_MISSING() << "needs root for network namespaces";
  auto ns = netns::Namespace::Create();
  ASSERT_TRUE(ns) << ns.error().Message();
  {
    // Scoped so that the thread is home again before the setup commands run.
    Inside in(**ns);
    ASSERT_TRUE(in.ok()) << std::strerror(errno);
    EXPECT_EQ(LineFingerprint(), "offline") << "only loopback is up";
  }
  // With addrgenmode none the kernel adds no link-local address of its own to d0, so the final
  // address list is exact; nodad makes the IPv6 addresses usable without waiting for duplicate
  // detection.
  for (std::vector<std::string> cmd : {
           std::vector<std::string>{"ip", "link", "add", "d0", "type", "veth", "peer", "name", "d0p"},
           {"ip", "link", "set", "d0", "addrgenmode", "none"},
           {"ip", "addr", "add", "192.0.2.10/24", "dev", "d0"},
           {"ip", "-6", "addr", "add", "2001:db8::5/64", "dev", "d0", "nodad"},
           {"ip", "-6", "addr", "add", "fe80::5/64", "dev", "d0", "nodad"},
           {"ip", "link", "set", "d0p", "up"},
           {"ip", "link", "set", "d0", "up"},
           {"ip", "tuntap", "add", "dev", "tun7", "mode", "tun"},
           {"ip", "addr", "add", "10.9.0.1", "peer", "10.9.0.2", "dev", "tun7"},
           {"ip", "link", "set", "tun7", "up"},
       }) {
    auto r = (*ns)->Run(cmd);
    ASSERT_TRUE(r) << r.error().Message();
  }
  // Neither fe80::5 nor tun7 appears in the text: one is link-local, the other point-to-point. The
  // 16 characters cut out are the first 8 bytes of the hash.
  auto want = (*ns)->Run({"sh", "-c", "printf 'd0=192.0.2.10/24,2001:db8::5/64' | sha256sum | cut -c1-16"});
  ASSERT_TRUE(want) << want.error().Message();
  std::string expected = want->substr(0, 16);
  Inside in(**ns);
  ASSERT_TRUE(in.ok());
  // d0p is up with link-local addresses only and contributes nothing.
  EXPECT_EQ(LineFingerprint(), expected);

  auto links = SystemLinks();
  ASSERT_TRUE(links) << links.error().Message();
  auto d0 = std::find_if(links->begin(), links->end(), [](const Link& l) { return l.name == "d0"; });
  ASSERT_NE(d0, links->end());
  EXPECT_EQ(d0->index, static_cast<int>(::if_nametoindex("d0")));
  EXPECT_EQ(d0->mtu, 1500u);
  // Six pairs of digits and five colons.
  EXPECT_EQ(d0->hardware_addr.size(), 17u);
  EXPECT_TRUE(d0->flags & IFF_UP);
  std::vector<std::string> addrs;
  for (const auto& p : d0->addresses) addrs.push_back(p.String());
  std::sort(addrs.begin(), addrs.end());
  // The listing keeps the link-local address that the fingerprint leaves out.
  EXPECT_EQ(addrs, (std::vector<std::string>{"192.0.2.10/24", "2001:db8::5/64", "fe80::5/64"}));
}

}  // namespace
}  // namespace zanthera::clientreach
