/*
 * Accepts loopback TCP connections and gives each one a thread that echoes or discards what it
 * reads. The acceptor registers sockets and threads under mu, and Stop takes them down in a fixed
 * order: listener, acceptor, connections, threads, and only then the descriptors. A finished
 * connection therefore keeps its socket open until Stop.
 */
#include "testing/shadowtls/backend_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "core/os_error.h"
#include "core/unique_fd.h"

namespace zanthera::shadowtls {

struct BackendServer::Impl {
  Mode mode = kEcho;
  core::UniqueFd listener;
  int port = 0;
  std::thread acceptor;
  std::atomic<uint64_t> received{0};
  mutable std::mutex mu;
  bool stopping = false;            // guarded by mu
  std::list<core::UniqueFd> conns;  // guarded by mu: closed once Stop has joined
  std::list<std::thread> threads;   // guarded by mu
  int accepted = 0;                 // guarded by mu

  void Accept() {
    for (;;) {
      int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Stop's shutdown of the listener makes accept4 fail, which ends the thread here.
        return;
      }
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mu);
      // Checked under the same lock that registers the connection, so a socket is either in conns
      // when Stop walks the list or closed here.
      if (stopping) {
        ::close(fd);
        return;
      }
      ++accepted;
      conns.emplace_back(fd);
      threads.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int fd) {
    std::vector<uint8_t> buf(256 * 1024);
    for (;;) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // Counted before the echo goes out, so a client that has its bytes back finds them in
      // Received.
      received += uint64_t(n);
      if (mode == kSink) continue;
      const uint8_t* p = buf.data();
      size_t left = size_t(n);
      while (left > 0) {
        ssize_t w = ::send(fd, p, left, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        left -= size_t(w);
      }
    }
    ::shutdown(fd, SHUT_WR);
  }
};

core::Result<std::unique_ptr<BackendServer>> BackendServer::Start(Mode mode) {
  auto impl = std::make_unique<Impl>();
  impl->mode = mode;
  impl->listener = core::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!impl->listener.valid()) return core::Fail(core::ErrnoErr(errno, "socket"));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(impl->listener.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(impl->listener.fd, 64) != 0 ||
      ::getsockname(impl->listener.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return core::Fail(core::ErrnoErr(errno, "listen", "127.0.0.1:0"));
  // Binding to port 0 let the kernel choose; getsockname wrote the real port into a.
  impl->port = ntohs(a.sin_port);
  // The acceptor points at the Impl itself, whose address stays the same when the unique_ptr moves
  // into the BackendServer.
  Impl* raw = impl.get();
  impl->acceptor = std::thread([raw] { raw->Accept(); });
  return std::unique_ptr<BackendServer>(new BackendServer(std::move(impl)));
}

BackendServer::BackendServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BackendServer::~BackendServer() { Stop(); }

std::string BackendServer::Addr() const { return "127.0.0.1:" + std::to_string(impl_->port); }
uint64_t BackendServer::Received() const { return impl_->received.load(); }
int BackendServer::Accepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

void BackendServer::Stop() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
  }
  ::shutdown(impl_->listener.fd, SHUT_RDWR);
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  std::list<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& fd : impl_->conns) ::shutdown(fd.fd, SHUT_RDWR);
    // With the acceptor joined, no more threads can be added. They are moved out so that the joins
    // run without the lock and Accepted can still be called.
    threads.swap(impl_->threads);
  }
  for (auto& t : threads) t.join();
  std::lock_guard lock(impl_->mu);
  // Closed only now, because a number closed under a running Serve thread could be handed to an
  // unrelated socket.
  impl_->conns.clear();
}

}  // namespace zanthera::shadowtls
