#pragma once
// The changes a host makes to its own users, for tests of fixtures that must
// not notice them: useradd and userdel of one user, each of which replaces
// /etc/passwd, /etc/group and /etc/shadow by rename. Run them only where
// /etc is a decoy (a test's own mount namespace), never on the machine's.
//
//   for (const auto& c : testsupport::HostUserChanges("zatb123")) { run c.argv, then look inside the fixture }

#include <string>
#include <vector>

namespace zanthera::testsupport {

struct HostUserChange {
  const char* what;
  std::vector<std::string> argv;
  bool listed;  // whether the host lists the user afterwards
};

// useradd (no home, no lastlog or faillog entry), then userdel, of `user`.
inline std::vector<HostUserChange> HostUserChanges(const std::string& user) {
  return {
      {"useradd", {"useradd", "-l", "-M", "-N", "-s", "/usr/sbin/nologin", user}, true},
      {"userdel", {"userdel", user}, false},
  };
}

}  // namespace zanthera::testsupport
