/*
 * Runs a real sshd for tests, with a user, host keys and configuration made in one directory and
 * the server in a network namespace of its own. Start prepares the files, joins a device and a
 * worker namespace by a veth pair, moves the calling thread into the device one and launches sshd
 * in the other. From then on that thread reaches the worker only over the pair, which is also how
 * readiness is probed. The user exists only in copies of the account files, mounted over /etc for
 * sshd alone. Since a namespace belongs to a thread, the object should be destroyed on the thread
 * that started it.
 */
#include "testing/workersshd/worker_sshd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/os_error.h"
#include "core/process.h"

namespace zanthera::workersshd {
namespace {

using core::Fail;
using core::Ok;
using core::Result;

// A file that cannot be opened reads as an empty string, with no error.
std::string Read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The stream is closed before it is checked, so an error in flushing the last bytes is reported
// too. chmod then sets the exact mode, whatever the umask or the mode of a file left from before.
Result<void> Write(const std::string& path, const std::string& data, mode_t mode) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
  f.close();
  if (!f) return Fail("write " + path);
  if (::chmod(path.c_str(), mode) != 0) return Fail(core::ErrnoErr(errno, "chmod", path));
  return Ok();
}

// Makes one TCP connection from the calling thread's network namespace and drops it at once.
bool Accepts(const char* ip, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Up to 500 tries with 10 ms between them, so about five seconds when connections are refused at
// once.
bool WaitAccepts(const char* ip, int port) {
  for (int i = 0; i < 500; ++i) {
    if (Accepts(ip, port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Counts up from 60111 to the first uid without an account: if 60111 and 60112 are taken, the
// result is 60113.
uid_t FreeUID() {
  for (uid_t uid = 60111;; ++uid) {
    if (::getpwuid(uid) == nullptr) return uid;
  }
}

Result<std::string> Run(const std::vector<std::string>& argv) {
  auto r = core::RunCombinedOutput(core::Background(), core::Command{.argv = argv});
  if (!r) return Fail(core::Wrap(r.error(), argv.front()));
  return r;
}

}  // namespace

// Makes the home directory and the account files that WithUser later mounts. Giving the home to
// another uid needs root.
Result<uid_t> PrepareUser(const std::string& dir) {
  const uid_t uid = FreeUID();
  ::mkdir(dir.c_str(), 0755);
  // mkdir's result is ignored because the directory may already exist; chmod then fixes its mode
  // in either case.
  if (::chmod(dir.c_str(), 0755) != 0) return Fail(core::ErrnoErr(errno, "chmod", dir));
  // sshd reads authorized_keys as the user: every directory above must let
  // it pass (a test's private temporary directory does not).
  for (std::string up = dir; up.rfind('/') > 0;) {
    up.erase(up.rfind('/'));
    struct stat st;
    if (::stat(up.c_str(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & S_IXOTH) == 0) {
      (void)::chmod(up.c_str(), (st.st_mode & 07777) | S_IXGRP | S_IXOTH);
    }
  }
  const std::string home = dir + "/home";
  ::mkdir(home.c_str(), 0755);
  if (::chown(home.c_str(), uid, uid) != 0) return Fail(core::ErrnoErr(errno, "chown", home));
  // The line is appended to copies of the host's files, so existing accounts still resolve and the
  // host's own files stay as they are.
  const std::string user = fmt::format("zanthera:x:{}:{}:Zanthera Worker:{}:/bin/sh\n", uid, uid, home);
  ZA_RETURN_IF_ERROR(Write(dir + "/passwd", Read("/etc/passwd") + user, 0644));
  ZA_RETURN_IF_ERROR(Write(dir + "/group", Read("/etc/group") + fmt::format("zanthera:x:{}:\n", uid), 0644));
  // The * matches no password, yet does not mark the account as locked, so login by key still
  // works.
  ZA_RETURN_IF_ERROR(Write(dir + "/shadow", Read("/etc/shadow") + "zanthera:*:19000:0:99999:7:::\n", 0600));
  return uid;
}

// Returns the raw ed25519 public key, or an empty string if that type is not in the list.
Result<std::string> MakeHostKeys(const std::string& dir, const std::vector<std::string>& types) {
  std::string pin;
  for (const std::string& type : types) {
    // The old pair is removed first, because ssh-keygen asks before it overwrites a key and nobody
    // is there to answer.
    const std::string key = dir + "/ssh_host_" + type + "_key";
    ::unlink(key.c_str());
    ::unlink((key + ".pub").c_str());
    std::vector<std::string> argv = {"ssh-keygen", "-q", "-t", type, "-N", "", "-f", key};
    if (type == "rsa") argv.insert(argv.end(), {"-b", "2048"});
    ZA_RETURN_IF_ERROR(Run(argv));
    if (type == "ed25519") {
      // "ssh-ed25519 <base64 of string type, string key>": the key is the
      // last 32 bytes of the decoded blob.
      std::istringstream pub(Read(key + ".pub"));
      std::string kind, b64;
      pub >> kind >> b64;
      auto blob = core::Base64Decode(b64);
      if (!blob || blob->size() < 32) return Fail("unreadable " + key + ".pub");
      // The blob is 4 + 11 + 4 + 32 = 51 bytes long, so the key starts at offset 19.
      pin = blob->substr(blob->size() - 32);
    }
  }
  return pin;
}

Result<void> WriteServerConfig(const std::string& dir, const std::string& listen_ip, const Options& opts) {
  std::string cfg = fmt::format("ListenAddress {}:22\n", listen_ip);
  for (const std::string& type : opts.host_key_types) cfg += "HostKey " + dir + "/ssh_host_" + type + "_key\n";
  cfg += "AuthorizedKeysFile " + dir + "/authorized_keys\n";
  // StrictModes is off because authorized_keys lies outside the user's home, in a directory the
  // user does not own. PidFile is none since the process is tracked by its handle.
  cfg +=
      "PidFile none\nStrictModes no\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
      "PubkeyAuthentication yes\nAllowUsers zanthera\nPermitUserEnvironment no\n"
      "AllowTcpForwarding remote\nGatewayPorts clientspecified\nLogLevel DEBUG3\n";
  cfg += "VersionAddendum " + opts.version_addendum + "\n";
  // sshd keeps the first value it reads for most keywords, so an extra line can add a setting but
  // usually not override one above.
  for (const std::string& line : opts.extra_config) cfg += line + "\n";
  ZA_RETURN_IF_ERROR(Write(dir + "/sshd_config", cfg, 0644));
  ZA_RETURN_IF_ERROR(
      Write(dir + "/authorized_keys", opts.authorized_key.empty() ? "" : opts.authorized_key + "\n", 0644));
  ::mkdir((dir + "/bin").c_str(), 0755);
  // Each body becomes a shell script in bin, which WithUser mounts over /usr/local/bin.
  for (const auto& [name, body] : opts.programs) {
    ZA_RETURN_IF_ERROR(Write(dir + "/bin/" + name, "#!/bin/sh\n" + body + "\n", 0755));
  }
  return Ok();
}

std::string PrivateEtcScript() { return ZA_PRIVATE_ETC_SCRIPT; }

// Wraps a command so that it runs with the private /etc, an empty /run and the test's programs.
// The script finds its files through ZA_DIR, which the caller must put in the environment, as
// Launch does.
std::vector<std::string> WithUser(std::vector<std::string> argv) {
  // The user exists only inside the program's mount namespace, in a copy of
  // the whole /etc that the host's own changes to its files cannot reach.
  const std::string script =
      "sh \"$ZA_PRIVATE_ETC\" \"$ZA_DIR/etc\" \"$ZA_DIR/passwd:passwd\" \"$ZA_DIR/shadow:shadow\" "
      "\"$ZA_DIR/group:group\" && unset ZA_PRIVATE_ETC && "
      "mount -t tmpfs -o mode=0755 tmpfs /run && mkdir -m 0755 /run/sshd && "
      "mount --bind \"$ZA_DIR/bin\" /usr/local/bin && exec \"$0\" \"$@\"";
  std::vector<std::string> out = {
      "env", "ZA_PRIVATE_ETC=" + PrivateEtcScript(), "unshare", "--mount", "--propagation", "private", "sh", "-c",
      script};
  // After sh -c, the first word behind the script becomes $0 and the rest $@, so the script's exec
  // runs argv unchanged, without any quoting.
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

std::vector<std::string> SSHDArgv(const std::string& dir) {
  // -D keeps sshd in the foreground, where its handle can stop it, and -e sends its log to stderr,
  // where Log() can pick it up.
  return WithUser({"/usr/sbin/sshd", "-D", "-e", "-f", dir + "/sshd_config"});
}

std::string WorkerSSHD::HostKeyPub(const std::string& type) const { return dir_ + "/ssh_host_" + type + "_key.pub"; }

pid_t WorkerSSHD::Pid() const { return sshd_ ? sshd_->Pid() : -1; }

std::string WorkerSSHD::Log() const { return sshd_ ? sshd_->Output() : ""; }

// The calling thread must already be in the device namespace, or the probe of the worker's address
// cannot get there. On a timeout the error carries sshd's log.
Result<void> WorkerSSHD::Launch() {
  auto p = worker_->Start(SSHDArgv(dir_), dir_ + "/sshd.log", {"ZA_DIR=" + dir_});
  if (!p) return Fail(core::Wrap(p.error(), "start sshd"));
  sshd_ = std::move(*p);
  if (!WaitAccepts(kWorkerIP, 22)) return Fail("sshd did not come up:\n" + Log());
  return Ok();
}

Result<std::unique_ptr<WorkerSSHD>> WorkerSSHD::Start(const std::string& dir, Options opts) {
  std::unique_ptr<WorkerSSHD> w(new WorkerSSHD());
  w->dir_ = dir;
  w->opts_ = std::move(opts);
  ZA_ASSIGN_OR_RETURN(w->uid_, PrepareUser(dir));
  ZA_ASSIGN_OR_RETURN(w->pin_, MakeHostKeys(dir, w->opts_.host_key_types));
  ZA_RETURN_IF_ERROR(WriteServerConfig(dir, kWorkerIP, w->opts_));

  ZA_ASSIGN_OR_RETURN(w->device_, netns::Namespace::Create());
  ZA_ASSIGN_OR_RETURN(w->worker_, netns::Namespace::Create());
  ZA_RETURN_IF_ERROR(
      netns::ConnectVeth(*w->device_, std::string(kDeviceIP) + "/24", *w->worker_, std::string(kWorkerIP) + "/24"));
  // Opened before the switch, so that the destructor can bring the thread back.
  w->original_netns_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  const std::string device_path = "/run/netns/" + w->device_->Name();
  const int device_fd = ::open(device_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (device_fd < 0) return Fail(core::ErrnoErr(errno, "open", device_path));
  const int rc = ::setns(device_fd, CLONE_NEWNET);
  // Saved because close may overwrite errno before the error is built.
  const int setns_errno = errno;
  ::close(device_fd);
  if (rc != 0) return Fail(core::ErrnoErr(setns_errno, "setns", device_path));
  ZA_RETURN_IF_ERROR(w->Launch());
  return w;
}

// The old sshd must be gone before the new one can bind port 22. The user and the namespaces are
// kept. Without new_keys the pin stays too, and opts may name only host key types whose files were
// made earlier.
Result<void> WorkerSSHD::Restart(bool new_keys, Options opts) {
  if (sshd_) sshd_->Stop();
  sshd_.reset();
  opts_ = std::move(opts);
  if (new_keys) {
    ZA_ASSIGN_OR_RETURN(pin_, MakeHostKeys(dir_, opts_.host_key_types));
  }
  ZA_RETURN_IF_ERROR(WriteServerConfig(dir_, kWorkerIP, opts_));
  return Launch();
}

// Serves root over HTTP from the worker namespace, on the same address as sshd but on kHomePort.
Result<void> WorkerSSHD::StartHome(const std::string& root) {
  auto p = worker_->Start(
      {"python3", "-m", "http.server", "--bind", kWorkerIP, "--directory", root, std::to_string(kHomePort)},
      dir_ + "/home-server.log");
  if (!p) return Fail(core::Wrap(p.error(), "start the Home server"));
  home_ = std::move(*p);
  if (!WaitAccepts(kWorkerIP, kHomePort)) return Fail("the Home server did not come up:\n" + home_->Output());
  return Ok();
}

// The servers are dropped first, and then the thread returns to the namespace it came from.
WorkerSSHD::~WorkerSSHD() {
  home_.reset();
  sshd_.reset();
  if (original_netns_ >= 0) {
    (void)::setns(original_netns_, CLONE_NEWNET);
    ::close(original_netns_);
  }
}

}  // namespace zanthera::workersshd
