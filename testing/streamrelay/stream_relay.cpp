#include "testing/streamrelay/stream_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "packages/core/os_error.h"
#include "packages/core/unique_fd.h"
#include "platform/net/stream.h"

namespace zanthera::streamrelay {

namespace {

using core::Result;

Result<sockaddr_storage> ToSockaddr(std::string_view text, socklen_t* len) {
  auto hp = net::SplitHostPort(text);
  if (!hp) return std::unexpected(hp.error());
  sockaddr_storage ss{};
  auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, hp->first.c_str(), &s4->sin_addr) == 1) {
    s4->sin_family = AF_INET;
    s4->sin_port = htons(hp->second);
    *len = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, hp->first.c_str(), &s6->sin6_addr) == 1) {
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(hp->second);
    *len = sizeof(sockaddr_in6);
  } else {
    return core::Fail(fmt::format("address {}: not a numeric address", text));
  }
  return ss;
}

std::string SockaddrText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* s4 = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &s4->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(s4->sin_port));
  }
  auto* s6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  ::inet_ntop(AF_INET6, &s6->sin6_addr, buf, sizeof buf);
  return fmt::format("[{}]:{}", buf, ntohs(s6->sin6_port));
}

bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

}  // namespace

struct StreamRelay::Impl {
  core::UniqueFd listener;
  core::UniqueFd stop;  // eventfd: readable once Stop runs
  sockaddr_storage target{};
  socklen_t target_len = 0;
  std::string addr;
  std::atomic<int> accepted{0};
  std::mutex mu;
  std::list<std::thread> conns;  // guarded by mu; joined by Stop
  std::thread acceptor;
  std::atomic<bool> stopped{false};

  void Accept() {
    for (;;) {
      pollfd p[2] = {{listener.fd, POLLIN, 0}, {stop.fd, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents) return;
      int c = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ++accepted;
      std::lock_guard lock(mu);
      // Owner: this relay; Stop wakes and joins it.
      conns.emplace_back([this, c] { Relay(core::UniqueFd(c)); });
    }
  }

  // Frames from the stream go out as datagrams; datagrams come back as
  // frames. Ends when either side fails or the relay stops.
  void Relay(core::UniqueFd tcp) {
    core::UniqueFd udp(::socket(target.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!udp.valid() || ::connect(udp.fd, reinterpret_cast<const sockaddr*>(&target), target_len) != 0) return;
    std::vector<uint8_t> in(256 * 1024);
    size_t have = 0;
    std::vector<uint8_t> dgram(65535 + 2);
    for (;;) {
      pollfd p[3] = {{tcp.fd, POLLIN, 0}, {udp.fd, POLLIN, 0}, {stop.fd, POLLIN, 0}};
      if (::poll(p, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[2].revents) return;
      if (p[0].revents) {
        ssize_t n = ::read(tcp.fd, in.data() + have, in.size() - have);
        if (n <= 0) return;
        have += size_t(n);
        size_t pos = 0;
        while (have - pos >= 2) {
          const size_t len = (size_t(in[pos]) << 8) | in[pos + 1];
          if (have - pos < 2 + len) break;
          (void)::send(udp.fd, in.data() + pos + 2, len, MSG_NOSIGNAL);
          pos += 2 + len;
        }
        std::memmove(in.data(), in.data() + pos, have - pos);
        have -= pos;
      }
      if (p[1].revents) {
        ssize_t n = ::recv(udp.fd, dgram.data() + 2, 65535, 0);
        if (n < 0) continue;  // e.g. the target is not up yet
        dgram[0] = uint8_t(size_t(n) >> 8);
        dgram[1] = uint8_t(size_t(n) & 0xff);
        if (!WriteAll(tcp.fd, dgram.data(), size_t(n) + 2)) return;
      }
    }
  }
};

StreamRelay::StreamRelay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

StreamRelay::~StreamRelay() { Stop(); }

Result<std::unique_ptr<StreamRelay>> StreamRelay::Start(std::string_view listen, std::string_view target) {
  auto impl = std::make_unique<Impl>();
  auto tgt = ToSockaddr(target, &impl->target_len);
  if (!tgt) return std::unexpected(tgt.error());
  impl->target = *tgt;
  socklen_t len = 0;
  auto la = ToSockaddr(listen, &len);
  if (!la) return std::unexpected(la.error());
  impl->listener = core::UniqueFd(::socket(la->ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!impl->listener.valid()) return core::Fail(core::ErrnoErr(errno, "socket"));
  int one = 1;
  ::setsockopt(impl->listener.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(impl->listener.fd, reinterpret_cast<const sockaddr*>(&*la), len) != 0)
    return core::Fail(core::ErrnoErr(errno, "bind", listen));
  if (::listen(impl->listener.fd, 64) != 0) return core::Fail(core::ErrnoErr(errno, "listen", listen));
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(impl->listener.fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  impl->addr = SockaddrText(bound);
  impl->stop = core::UniqueFd(::eventfd(0, EFD_CLOEXEC));
  if (!impl->stop.valid()) return core::Fail(core::ErrnoErr(errno, "eventfd"));
  auto* raw = impl.get();
  // Owner: the relay; Stop joins it.
  impl->acceptor = std::thread([raw] { raw->Accept(); });
  return std::unique_ptr<StreamRelay>(new StreamRelay(std::move(impl)));
}

std::string StreamRelay::Addr() const { return impl_->addr; }

int StreamRelay::Accepted() const { return impl_->accepted.load(); }

void StreamRelay::Stop() {
  if (impl_->stopped.exchange(true)) return;
  uint64_t one = 1;
  (void)!::write(impl_->stop.fd, &one, sizeof one);
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  std::list<std::thread> conns;
  {
    std::lock_guard lock(impl_->mu);
    conns.swap(impl_->conns);
  }
  for (auto& t : conns) t.join();
  impl_->listener.Close();
}

}  // namespace zanthera::streamrelay
