// The loader against the installed libssh: the process maps it only at the
// first ssh call, calls forward to it, and a library that is missing or is
// not libssh is refused.

#include "platform/lazylib/ssh_load.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include "platform/lazylib/mapped_test.h"
#include "testing/gtest_main/skip.h"

namespace zanthera::lazylib {
namespace {

// First in this file, so no earlier test of the process has loaded it.
TEST(SshLoad, MapsLibsshAtTheFirstCall) {
  if (LibraryMapped("/libssh.so")) ZA_SKIP_MACHINE() << "libssh was loaded by an earlier test of this process";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (LibraryMapped("/libssh.so")) ::_exit(1);
    ssh_session s = ssh_new();
    if (s == nullptr) ::_exit(2);
    ssh_free(s);
    ::_exit(LibraryMapped("/libssh.so") ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: mapped before any call, 2: ssh_new failed, 3: not mapped after it";
}

TEST(SshLoad, RefusesWhatIsNotLibssh) {
  EXPECT_EQ(ProbeSsh(kSshLibrary), "");
  EXPECT_EQ(SshLoadError(), "");
  const std::string missing = ProbeSsh("libzanthera-absent.so.0");
  EXPECT_NE(missing.find("libzanthera-absent.so.0"), std::string::npos) << missing;
  EXPECT_EQ(ProbeSsh("libz.so.1"), "libssh has no ssh_new");
}

// A call forwards with its arguments and its result: an option libssh
// refuses is refused through the loader too, and the reason reads back.
TEST(SshLoad, ForwardsCallsAndTheirErrors) {
  ssh_session s = ssh_new();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(ssh_options_set(s, SSH_OPTIONS_USER, "zanthera"), SSH_OK);
  EXPECT_NE(ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, "no-such-algorithm"), SSH_OK);
  EXPECT_STRNE(ssh_get_error(s), "");
  ssh_free(s);
}

}  // namespace
}  // namespace zanthera::lazylib
