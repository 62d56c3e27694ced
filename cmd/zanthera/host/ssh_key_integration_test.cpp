// A real sshd accepts the exported key.
//
//   test ──ssh -i <state>/id_ed25519 (BatchMode)──▶ sshd on 127.0.0.1:<free port>
//                                                    own host key, own config,
//                                                    authorized_keys = identity's key
//
// As root, sshd needs its privilege-separation directory /run/sshd; it runs
// in a mount namespace of its own with a private tmpfs on /run, so the
// machine's /run is never touched.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cmd/zanthera/host/ssh_key.h"
#include "core/format.h"
#include "core/process.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

namespace zanthera::cmd {
namespace {

using testsupport::TempDir;

uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool Accepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string RunTool(const std::vector<std::string>& argv) {
  auto out = core::RunCombinedOutput(core::Background(), core::Command{.argv = argv});
  EXPECT_TRUE(out) << core::FormatList(argv) << ": " << out.error().Message();
  return out.value_or("");
}

TEST(SSHKeyWithSSHD, ExportedKeyLogsIn) {
  const std::string sshd = "/usr/sbin/sshd";
  if (::access(sshd.c_str(), X_OK) != 0 || core::LookPath("ssh").empty()) {
    ZA_SKIP_MISSING() << "sshd or ssh (openssh-server, openssh-client) is not installed";
  }
  if (::geteuid() != 0) ZA_SKIP_MISSING() << "needs root: sshd runs in its own mount namespace";
  TempDir dir;
  auto id = zantheraclient::newIdentity();
  ASSERT_TRUE(id);
  auto key = exportSSHKey(*id, dir / "state");
  ASSERT_FALSE(key) << "the state directory does not exist yet";
  ASSERT_EQ(::mkdir((dir / "state").c_str(), 0700), 0);
  key = exportSSHKey(*id, dir / "state");
  ASSERT_TRUE(key) << key.error().Message();

  RunTool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir / "host_key"});
  testsupport::WriteAll(dir / "authorized_keys", AuthorizedKey(id->APIPublic()) + "\n");
  uint16_t port = FreePort();
  testsupport::WriteAll(dir / "sshd_config", "Port " + std::to_string(port) +
                                                 "\nListenAddress 127.0.0.1\n"
                                                 "HostKey " +
                                                 dir / "host_key" + "\nAuthorizedKeysFile " + dir / "authorized_keys" +
                                                 "\nPidFile none\nStrictModes no\nUsePAM no\n"
                                                 "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                                                 "PubkeyAuthentication yes\nPermitRootLogin prohibit-password\n");
  testsupport::WriteAll(dir / "known_hosts",
                        "[127.0.0.1]:" + std::to_string(port) + " " +
                            std::string(core::TrimSpace(testsupport::ReadAll(dir / "host_key.pub"))) + "\n");

  int log = ::open((dir / "sshd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(log, 0);
  std::string unshare = core::LookPath("unshare");
  ASSERT_FALSE(unshare.empty());
  auto pid = core::SpawnProcess(core::SpawnSpec{
      .path = unshare,
      .argv = {unshare, "--mount", "--propagation", "private", "sh", "-c",
               "mount -t tmpfs -o mode=0755 tmpfs /run && mkdir -m 0755 /run/sshd && exec \"$0\" \"$@\"", sshd, "-D",
               "-e", "-f", dir / "sshd_config"},
      .stdout_fd = log,
      .stderr_fd = log});
  ::close(log);
  ASSERT_TRUE(pid) << pid.error().Message();
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } stop{*pid};
  ASSERT_TRUE(testsupport::WaitFor([&] { return Accepts(port); })) << testsupport::ReadAll(dir / "sshd.log");

  auto ssh = [&](const std::string& identity_file) {
    return core::RunCombinedOutput(core::Background(),
                                   core::Command{.argv = {"ssh",
                                                          "-F",
                                                          "/dev/null",
                                                          "-i",
                                                          identity_file,
                                                          "-p",
                                                          std::to_string(port),
                                                          "-o",
                                                          "BatchMode=yes",
                                                          "-o",
                                                          "IdentitiesOnly=yes",
                                                          "-o",
                                                          "StrictHostKeyChecking=yes",
                                                          "-o",
                                                          "UserKnownHostsFile=" + dir / "known_hosts",
                                                          "-o",
                                                          "ConnectTimeout=5",
                                                          "root@127.0.0.1",
                                                          "echo",
                                                          "logged-in"}});
  };
  auto out = ssh(*key);
  ASSERT_TRUE(out) << out.error().Message() << "\n" << testsupport::ReadAll(dir / "sshd.log");
  EXPECT_EQ(*out, "logged-in\n");

  // Another key is refused: the login above was the exported key's doing.
  RunTool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir / "other_key"});
  EXPECT_FALSE(ssh(dir / "other_key"));
}

}  // namespace
}  // namespace zanthera::cmd
