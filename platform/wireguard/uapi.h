#pragma once
// The cross-platform userspace configuration protocol: the text of get and
// set operations (Device::IpcGet / Device::IpcSet) and the unix control
// socket that wg(8) talks to.
//
//   auto server = UAPIServer::Start(device, kDefaultSocketDir, "wg0");
//   // wg show wg0 / wg set wg0 ... now work; ~UAPIServer stops serving.
//
// A set operation is lines "key=value"; device keys (private_key,
// listen_port, fwmark, replace_peers) come first, then each public_key line
// starts a peer section (update_only, remove, preshared_key, endpoint,
// persistent_keepalive_interval, replace_allowed_ips, allowed_ip,
// protocol_version). A reply ends with "errno=N" and an empty line, N being
// 0 or the negated errno value of the failure, as wg(8) reads it (-EINVAL
// for a bad value, -EPROTO for a malformed line, -EADDRINUSE for a port in
// use, -EIO otherwise).

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/err.h"

namespace zanthera::platform::wireguard {

class Device;

inline constexpr char kDefaultSocketDir[] = "/var/run/wireguard";

// Room a get reply (Device::IpcGet) leaves after its text for the closing
// "errno=0" line, so the reply to a get request never grows after the keys
// were written into it.
inline constexpr size_t kIpcReplyTail = 16;

// The payload of a configuration failure: the errno (positive) whose
// negation the reply carries.
struct IpcError {
  int code = 0;
};
core::Err IpcErr(int code, std::string message);
// The errno of a failure: the IpcError's code, else EIO.
int IpcErrorCode(const core::Err& err);
// The reply line of a failure: "errno=-N" and the empty line.
std::string ErrnoLine(const core::Err& err);

// A listening control socket at <dir>/<name>.sock. The directory is created
// (0755) when missing; the socket is owner-only (0600). A socket file that
// does not answer is replaced; one that answers fails with
// "unix socket in use". Thread-safe.
//
// Opening is two steps, so that an owner can tell a socket that could not be
// created from one that could not listen:
//
//   auto l = UAPIListener::Open(dir, "wg0");   // bound, not yet listening
//   if (l) r = (*l)->StartListening();         // listen(2)
class UAPIListener {
 public:
  // Open then StartListening; the failure of either step.
  static core::Result<std::unique_ptr<UAPIListener>> Listen(const std::string& dir, const std::string& name);
  // Creates and binds the socket file. Failures: "unix socket in use", an
  // invalid name, or the errno of mkdir/socket/bind/chmod with the path.
  static core::Result<std::unique_ptr<UAPIListener>> Open(const std::string& dir, const std::string& name);
  // Starts accepting connections. Failure: the errno of listen with the path.
  core::Result<void> StartListening();
  ~UAPIListener();
  // The next connection; core::NetClosed() after Close.
  core::Result<int> Accept();
  // The listening socket (non-blocking) and a descriptor that becomes
  // readable once Close was called, for owners with a poll loop of their own.
  int Fd() const { return fd_; }
  int ClosedFd() const { return wake_; }
  // Stops listening and removes the socket file, but only while the path
  // still names this socket (never a successor's). Idempotent.
  void Close();
  const std::string& Path() const { return path_; }

 private:
  UAPIListener(int fd, int wake, std::string path, dev_t dev, ino_t ino)
      : fd_(fd), wake_(wake), path_(std::move(path)), dev_(dev), ino_(ino) {}
  std::mutex mu_;
  int fd_;
  int wake_;
  bool closed_ = false;  // guarded by mu_
  std::string path_;
  dev_t dev_;  // identity of the socket file this listener created
  ino_t ino_;
};

struct UAPIServerOptions {
  // Connections open at once; a newcomer beyond it replaces the waiting
  // connection closest to its deadline.
  size_t max_connections = 256;
  // Requests carried out at once.
  size_t workers = 4;
  // A whole request, from the connection (or the previous reply) to the end
  // of its reply, however slowly it trickles in.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(30);
};

// Serves a device's control socket: one task waits on the listening socket
// and every connection, reads requests, and drops connections that end or
// overrun their deadline at once; a fixed set of workers carries out whole
// requests. The destructor stops and joins them all.
class UAPIServer {
 public:
  static core::Result<std::unique_ptr<UAPIServer>> Start(std::shared_ptr<Device> device, const std::string& dir,
                                                         const std::string& name, UAPIServerOptions options = {});
  // Serves a listener its owner opened and started (UAPIListener::Open,
  // StartListening), for owners that report the two steps apart.
  static core::Result<std::unique_ptr<UAPIServer>> Serve(std::shared_ptr<Device> device,
                                                         std::unique_ptr<UAPIListener> listener,
                                                         UAPIServerOptions options = {});
  ~UAPIServer();
  const std::string& Path() const { return listener_->Path(); }
  // Connections open right now.
  size_t Connections() const { return open_.load(); }

 private:
  struct Loop;
  UAPIServer(std::unique_ptr<UAPIListener> l) : listener_(std::move(l)) {}
  std::unique_ptr<UAPIListener> listener_;
  std::shared_ptr<Loop> loop_;
  std::thread poller_;
  std::vector<std::thread> workers_;
  std::atomic<size_t> open_{0};
};

}  // namespace zanthera::platform::wireguard
