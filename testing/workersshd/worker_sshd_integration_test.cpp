// The Worker's sshd keeps its user while the host changes its own users.
//
//   this test: a mount namespace of its own whose /etc is a decoy copy of the
//   machine's (what useradd and userdel change) and whose /var/log and
//   /var/mail are empty tmpfs
//     device namespace 10.64.0.1 ──veth── Worker namespace 10.64.0.2
//     ssh zanthera@10.64.0.2               sshd, its own /etc copy with "zanthera"
//
// useradd and userdel replace passwd, group and shadow by rename; single
// files bound over them in another namespace would be taken away there, and
// sshd would answer "Invalid user zanthera".

#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/context.h"
#include "core/process.h"
#include "testing/gtest_main/skip.h"
#include "testing/netns/netns.h"
#include "testing/support/host_users.h"
#include "testing/support/temp_dir.h"
#include "testing/workersshd/worker_sshd.h"

namespace zanthera::workersshd {
namespace {

core::Result<std::string> Tool(const std::vector<std::string>& argv) {
  return core::RunCombinedOutput(core::Background(), core::Command{.argv = argv});
}

TEST(WorkerSSHD, KeepsItsUserWhileTheHostAddsAndRemovesUsers) {
  if (::geteuid() != 0) ZA_SKIP_MISSING() << "needs root: namespaces and mounts";
  for (const char* tool : {"/usr/sbin/sshd", "/usr/sbin/useradd", "/usr/sbin/userdel"}) {
    if (::access(tool, X_OK) != 0) ZA_SKIP_MISSING() << tool << " is not installed";
  }
  if (core::LookPath("ssh").empty()) ZA_SKIP_MISSING() << "ssh (openssh-client) is not installed";
  testsupport::TempDir t;
  // The host as this test sees it: the machine's /etc stays untouched.
  ASSERT_TRUE(netns::PrivateMounts({"/var/log", "/var/mail"}));
  auto decoy = Tool({"sh", PrivateEtcScript(), t / "host-etc"});
  ASSERT_TRUE(decoy) << decoy.error().Message();

  auto keygen = Tool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", t / "id"});
  ASSERT_TRUE(keygen) << keygen.error().Message();
  std::string pub = testsupport::ReadAll(t / "id.pub");
  pub.erase(pub.find_last_not_of(" \n") + 1);
  auto w = WorkerSSHD::Start(t / "worker", {.authorized_key = pub});
  ASSERT_TRUE(w) << w.error().Message();

  auto signs_in = [&] {
    auto r = Tool({"ssh", "-F", "/dev/null", "-i", t / "id", "-o", "BatchMode=yes", "-o", "ConnectTimeout=5", "-o",
                   "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
                   std::string("zanthera@") + kWorkerIP, "id -un"});
    return r ? *r : "failed: " + r.error().Message();
  };
  ASSERT_EQ(signs_in(), "zanthera\n") << (*w)->Log();

  const std::string user = fmt::format("zatb{}", ::getpid() % 100000);
  for (const auto& s : testsupport::HostUserChanges(user)) {
    SCOPED_TRACE(s.what);
    auto r = Tool(s.argv);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(Tool({"getent", "passwd", user}).has_value(), s.listed) << "the decoy host's users did not change";
    EXPECT_EQ(signs_in(), "zanthera\n") << (*w)->Log();
    // Nor does the server's own namespace see the host's change.
    auto theirs = Tool({"nsenter", "-m", "-t", std::to_string((*w)->Pid()), "getent", "passwd", user});
    EXPECT_FALSE(theirs.has_value());
  }
}

}  // namespace
}  // namespace zanthera::workersshd
