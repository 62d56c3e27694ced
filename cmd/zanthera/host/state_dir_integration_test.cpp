// The state directory against the real user database.
//
//   child process, own mount namespace (private propagation)
//   └── /etc/passwd  ← bind mount of a scratch file naming u1 (/srv/u1) and uid 1000 (/home/k)
//
// Root asks stateDir() with SUDO_USER or PKEXEC_UID set, through the real
// getpwnam_r/getpwuid_r; the answer comes back through a pipe. The machine's
// own /etc/passwd is never touched.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "cmd/zanthera/host/state_dir.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/temp_dir.h"

namespace zanthera::cmd {
namespace {

// stateDir("") in a child with `env` set and the scratch passwd mounted;
// returns what it answered, or "error: ..." / "setup: ...".
std::string AskInNamespace(const std::string& passwd, const std::vector<std::pair<const char*, const char*>>& env) {
  int fds[2];
  if (::pipe(fds) != 0) return "setup: pipe";
  pid_t child = ::fork();
  if (child < 0) return "setup: fork";
  if (child == 0) {
    ::close(fds[0]);
    auto reply = [&](const std::string& s) {
      (void)!::write(fds[1], s.data(), s.size());
      ::_exit(0);
    };
    if (::unshare(CLONE_NEWNS) != 0) reply("setup: unshare");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) reply("setup: private");
    if (::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) reply("setup: bind");
    ::unsetenv("ZANTHERA_STATE_DIR");
    ::unsetenv("SUDO_USER");
    ::unsetenv("PKEXEC_UID");
    ::setenv("HOME", "/root", 1);
    for (const auto& [k, v] : env) ::setenv(k, v, 1);
    auto dir = stateDir("");
    reply(dir ? *dir : "error: " + dir.error().Message());
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return out;
}

TEST(StateDirIntegration, UserDatabaseInOwnMountNamespace) {
  if (::geteuid() != 0) ZA_SKIP_MISSING() << "needs root for a mount namespace";
  testsupport::TempDir dir;
  const std::string passwd = dir / "passwd";
  testsupport::WriteAll(passwd,
                        "root:x:0:0:root:/root:/bin/sh\n"
                        "u1:x:1201:1201::/srv/u1:/bin/sh\n"
                        "k:x:1000:1000::/home/k:/bin/sh\n"
                        "nohome:x:1202:1202:::/bin/sh\n");
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    std::string want;
  };
  const Case cases[] = {
      {{{"SUDO_USER", "u1"}}, "/srv/u1/.zanthera"},
      {{{"PKEXEC_UID", "1000"}}, "/home/k/.zanthera"},
      {{{"SUDO_USER", "ghost"}, {"PKEXEC_UID", "1000"}}, "/root/.zanthera"},
      {{{"SUDO_USER", "nohome"}}, "/root/.zanthera"},
      {{}, "/root/.zanthera"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string got = AskInNamespace(passwd, c.env);
    if (got.starts_with("setup: ")) ZA_SKIP_MISSING() << "cannot make a mount namespace here (" << got << ")";
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace zanthera::cmd
