#pragma once
// A Worker's SSH server for tests, on OpenSSH's sshd.
//
//   device namespace 10.64.0.1/24 ──veth── Worker namespace 10.64.0.2/24
//   (the test process, its fake             sshd -D -e -f <dir>/sshd_config on :22,
//    control plane, ssh, zanthera)          python3 -m http.server on :9916 (StartHome)
//
//   auto w = workersshd::WorkerSSHD::Start(dir / "worker", {.authorized_key = AuthorizedKey(pub)});
//   ASSERT_TRUE(w) << w.error().Message();
//   std::string pin = (*w)->Pin();   // the 32 bytes the control plane reports
//
// Start moves the calling thread into the device namespace (threads started
// afterwards inherit it) and back when the fixture ends; start it before any
// other thread. sshd runs in a mount namespace of its own whose /etc is a
// private copy of the host's (private_etc.sh) in which /etc/passwd, /etc/group
// and /etc/shadow name the user "zanthera" (home <dir>/home), whose /run is
// a private tmpfs holding /run/sshd, and whose /usr/local/bin holds the
// stub programs given (a `za` for instance); nothing is added to the host.
// The server has Ed25519, RSA and ECDSA host keys unless told otherwise,
// carries "zanthera-port-publishing-v2" in its version, allows remote TCP
// forwarding and client-chosen gateway ports, and logs at DEBUG3.
// Needs root. Not thread-safe: one test drives it.

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/err.h"
#include "testing/netns/netns.h"

namespace zanthera::workersshd {

inline constexpr char kDeviceIP[] = "10.64.0.1";
inline constexpr char kWorkerIP[] = "10.64.0.2";
inline constexpr int kHomePort = 9916;

struct Options {
  // The one key "zanthera" signs in with, in authorized_keys form.
  std::string authorized_key;
  // Host key types, of "ed25519", "rsa" and "ecdsa".
  std::vector<std::string> host_key_types = {"ed25519", "rsa", "ecdsa"};
  // The text added to the server's version ("SSH-2.0-OpenSSH_9.2p1 <it>").
  std::string version_addendum = "zanthera-port-publishing-v2";
  // More sshd_config lines ("ForceCommand exit 3").
  std::vector<std::string> extra_config;
  // Programs on the user's PATH (/usr/local/bin): name → shell script body.
  std::map<std::string, std::string> programs;
};

// The pieces of one such server, for a program that runs it in a namespace
// of its own making (the testbed's Worker). Every file lives under `dir`.
//
// The user "zanthera" with home <dir>/home, in passwd/group/shadow copies of
// the host's; `dir` and the directories above it made searchable. Its uid.
[[nodiscard]] core::Result<uid_t> PrepareUser(const std::string& dir);
// Fresh host keys of `types`; the Ed25519 key's 32 raw bytes (empty without one).
[[nodiscard]] core::Result<std::string> MakeHostKeys(const std::string& dir, const std::vector<std::string>& types);
// sshd_config listening on `listen_ip`:22, authorized_keys (empty when
// opts.authorized_key is) and the programs of bin/.
[[nodiscard]] core::Result<void> WriteServerConfig(const std::string& dir, const std::string& listen_ip,
                                                   const Options& opts);
// `argv` run in a mount namespace of its own whose /etc is a private copy
// of the host's (on a tmpfs at <dir>/etc there) with /etc/passwd, /etc/group
// and /etc/shadow those of PrepareUser, /run a private tmpfs and
// /usr/local/bin the programs of bin/; the environment must carry
// ZA_DIR=<dir>. A user the host adds or removes meanwhile, which replaces
// the host's files by rename, changes nothing there. (Another SSH server
// can run as the same Worker this way.)
std::vector<std::string> WithUser(std::vector<std::string> argv);
// The path of private_etc.sh, the script that gives a mount namespace its
// private /etc (the testbed's device uses it too).
std::string PrivateEtcScript();
// The command that runs sshd in the foreground, logging to stderr, in a
// mount namespace of its own holding the user; its environment must carry
// ZA_DIR=<dir>.
std::vector<std::string> SSHDArgv(const std::string& dir);

class WorkerSSHD {
 public:
  // Builds both namespaces, writes the keys and the configuration under
  // `dir` (which it makes world-searchable for the user), starts sshd and
  // waits until it accepts on 10.64.0.2:22. The directories above `dir`
  // are made searchable by others where they are not.
  [[nodiscard]] static core::Result<std::unique_ptr<WorkerSSHD>> Start(const std::string& dir, Options opts);
  ~WorkerSSHD();
  WorkerSSHD(const WorkerSSHD&) = delete;
  WorkerSSHD& operator=(const WorkerSSHD&) = delete;

  // The Ed25519 host key's 32 raw bytes (empty without one).
  const std::string& Pin() const { return pin_; }
  // The path of a host key's public half ("ed25519" → <dir>/ssh_host_ed25519_key.pub).
  std::string HostKeyPub(const std::string& type) const;
  // sshd's process id.
  pid_t Pid() const;
  // What sshd logged so far.
  std::string Log() const;
  // The user's uid and home.
  uid_t UID() const { return uid_; }
  std::string Home() const { return dir_ + "/home"; }

  // Stops sshd, makes new host keys when `new_keys`, applies `opts`, starts
  // it again and waits for it.
  [[nodiscard]] core::Result<void> Restart(bool new_keys, Options opts);

  // python3 -m http.server on 10.64.0.2:9916 serving `root`.
  [[nodiscard]] core::Result<void> StartHome(const std::string& root);

  const netns::Namespace& Device() const { return *device_; }
  const netns::Namespace& Worker() const { return *worker_; }

 private:
  WorkerSSHD() = default;
  [[nodiscard]] core::Result<void> Launch();

  std::string dir_;
  Options opts_;
  uid_t uid_ = 0;
  std::string pin_;
  int original_netns_ = -1;
  std::unique_ptr<netns::Namespace> device_;
  std::unique_ptr<netns::Namespace> worker_;
  std::unique_ptr<netns::Process> sshd_;
  std::unique_ptr<netns::Process> home_;
};

}  // namespace zanthera::workersshd
