// zanthera-worker-sshd DIR LISTEN_IP [INIT]: the Worker's SSH server of a testbed
// whose namespaces are laid out elsewhere (testing/testbed/testbed.sh runs
// it with `ip netns exec` in the Worker's namespace).
//
// Writes the user "zanthera", an Ed25519 host key (DIR/ssh_host_ed25519_key.pub,
// the key the control plane reports), sshd_config and an empty
// DIR/authorized_keys (the control plane adds each registered device), then
// becomes sshd in the foreground, logging to stderr. With INIT (a shell
// script), `/bin/sh INIT SSHD-ARGV...` runs instead in sshd's mount namespace,
// as root, to start what the Worker's user needs beside sshd (its local agent
// under /run, which only that namespace sees) before it executes its
// arguments. Needs root.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/ip.h"
#include "testing/workersshd/worker_sshd.h"

int main(int argc, char** argv) {
  namespace ws = zanthera::workersshd;
  if ((argc != 3 && argc != 4) || argv[1][0] != '/' || (argc == 4 && argv[3][0] != '/')) {
    std::fprintf(stderr, "usage: zanthera-worker-sshd /ABSOLUTE/DIR LISTEN_IP [/ABSOLUTE/INIT]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const std::string ip = argv[2];
  if (auto a = zanthera::core::IPAddr::Parse(ip); !a || !a->Is4()) {
    std::fprintf(stderr, "zanthera-worker-sshd: %s is not an IPv4 address\n", ip.c_str());
    return 2;
  }
  ws::Options opts;
  opts.host_key_types = {"ed25519"};
  auto fail = [](const zanthera::core::Err& e) {
    std::fprintf(stderr, "zanthera-worker-sshd: %s\n", e.Message().c_str());
    return 1;
  };
  if (auto uid = ws::PrepareUser(dir); !uid) return fail(uid.error());
  if (auto pin = ws::MakeHostKeys(dir, opts.host_key_types); !pin) return fail(pin.error());
  if (auto w = ws::WriteServerConfig(dir, ip, opts); !w) return fail(w.error());
  if (::setenv("ZA_DIR", dir.c_str(), 1) != 0) return 1;
  const std::vector<std::string> args =
      argc == 4 ? ws::WithUser({"/bin/sh", argv[3], "/usr/sbin/sshd", "-D", "-e", "-f", dir + "/sshd_config"})
                : ws::SSHDArgv(dir);
  std::vector<char*> cargs;
  for (const auto& a : args) cargs.push_back(const_cast<char*>(a.c_str()));
  cargs.push_back(nullptr);
  ::execvp(cargs[0], cargs.data());
  std::perror("zanthera-worker-sshd: exec unshare");
  return 1;
}
