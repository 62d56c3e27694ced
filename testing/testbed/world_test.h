#pragma once
// Pieces the edge tests share: files, bounded waits, a thread moved into a
// network namespace, and a wireguard-go Worker with one peer.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "core/err.h"
#include "platform/wireguard/crypto.h"
#include "testing/netns/netns.h"

namespace zanthera::testbed::testworld {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces `path` with `data`, mode 0600, in one step: a daemon watching for
// the file may take it (and remove it) the moment it appears.
inline void WriteFile(const std::string& path, const std::string& data) {
  const std::string tmp = path + ".tmp";
  std::ofstream(tmp, std::ios::trunc) << data;
  std::filesystem::permissions(tmp, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::filesystem::rename(tmp, path);
}

// Polls `cond` every 20 ms until it holds or `limit` passed; its last answer.
inline bool WaitUpTo(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// Moves this thread into `ns` for the value's life; threads it starts
// meanwhile live there.
class InNamespace {
 public:
  explicit InNamespace(const netns::Namespace& ns) {
    orig_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int fd = ::open(("/run/netns/" + ns.Name()).c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = orig_ >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
  }
  ~InNamespace() {
    if (orig_ >= 0) {
      (void)::setns(orig_, CLONE_NEWNET);
      ::close(orig_);
    }
  }
  InNamespace(const InNamespace&) = delete;
  InNamespace& operator=(const InNamespace&) = delete;
  bool ok() const { return ok_; }

 private:
  int orig_ = -1;
  bool ok_ = false;
};

struct WorkerSpec {
  std::string iface;  // "wgW"
  std::string cidr;   // the Worker's overlay address, "10.98.0.2/24"
  uint16_t listen_port = 0;
  platform::wireguard::Key key{};
  platform::wireguard::Key peer_public{};
  std::string peer_ip;  // the peer's allowed address, "10.98.0.1/32"
  std::string dir;      // where the key file and the log go
};

// wireguard-go in `ns` with the Worker's key, listen port and one peer, set
// with `wg set` (argv); its control socket must appear in /run/wireguard.
inline core::Result<std::unique_ptr<netns::Process>> StartWorker(const netns::Namespace& ns, const WorkerSpec& w) {
  namespace wg = platform::wireguard;
  auto p = ns.Start({"wireguard-go", "-f", w.iface}, w.dir + "/" + w.iface + ".log", {"WG_PROCESS_FOREGROUND=1"});
  if (!p) return std::unexpected(p.error());
  const std::string sock = "/run/wireguard/" + w.iface + ".sock";
  if (!WaitUpTo([&] { return std::filesystem::exists(sock); }, std::chrono::seconds(10)))
    return core::Fail("wireguard-go made no control socket: " + (*p)->Output());
  const std::string keyfile = w.dir + "/" + w.iface + ".key";
  WriteFile(keyfile, wg::KeyToBase64(w.key) + "\n");
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"wg", "set", w.iface, "private-key", keyfile, "listen-port",
                                 std::to_string(w.listen_port), "peer", wg::KeyToBase64(w.peer_public), "allowed-ips",
                                 w.peer_ip},
        std::vector<std::string>{"ip", "addr", "add", w.cidr, "dev", w.iface},
        std::vector<std::string>{"ip", "link", "set", w.iface, "up"}}) {
    if (auto r = ns.Run(argv); !r) return std::unexpected(r.error());
  }
  return p;
}

}  // namespace zanthera::testbed::testworld
