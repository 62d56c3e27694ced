#include "testing/streamrelay/stream_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/os_error.h"
#include "core/unique_fd.h"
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
  // frames. Ends when either side fails or the relay stops. Both directions
  // move in batches, as an edge in front of a busy server must: the frames
  // of one read leave in one sendmmsg, and the datagrams waiting on the
  // socket go back in one stream write.
  void Relay(core::UniqueFd tcp) {
    core::UniqueFd udp(::socket(target.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!udp.valid() || ::connect(udp.fd, reinterpret_cast<const sockaddr*>(&target), target_len) != 0) return;
    // Room for the bursts a stream delivers at once; the kernel caps it.
    const int sockbuf = kSocketBuffer;
    ::setsockopt(udp.fd, SOL_SOCKET, SO_RCVBUF, &sockbuf, sizeof sockbuf);
    ::setsockopt(udp.fd, SOL_SOCKET, SO_SNDBUF, &sockbuf, sizeof sockbuf);
    std::vector<uint8_t> in(kReadChunk + 2 + 65535);
    size_t have = 0;
    Batch batch;
    std::vector<uint8_t> back;
    for (;;) {
      pollfd p[3] = {{tcp.fd, POLLIN, 0}, {udp.fd, POLLIN, 0}, {stop.fd, POLLIN, 0}};
      if (::poll(p, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[2].revents) return;
      if (p[0].revents) {
        // A bounded read, so that one burst of the stream never floods the
        // target's socket; the rest waits in the stream's own buffer.
        ssize_t n = ::read(tcp.fd, in.data() + have, std::min(kReadChunk, in.size() - have));
        if (n <= 0) return;
        have += size_t(n);
        const size_t pos = SendFrames(udp.fd, std::span(in.data(), have), batch);
        std::memmove(in.data(), in.data() + pos, have - pos);
        have -= pos;
      }
      if (p[1].revents && !ReturnDatagrams(udp.fd, tcp.fd, batch, back)) return;
    }
  }

  static constexpr int kSocketBuffer = 4 << 20;
  static constexpr size_t kReadChunk = 64 * 1024;
  static constexpr unsigned kBatch = 64;

  // The datagram batch of one sendmmsg or recvmmsg.
  struct Batch {
    std::array<mmsghdr, kBatch> msgs{};
    std::array<iovec, kBatch> iovs{};
    std::vector<uint8_t> rx = std::vector<uint8_t>(size_t(kBatch) * 65535);
  };

  // Sends every whole frame at the start of `data` as one datagram, in
  // order, kBatch at a time; returns the bytes consumed. A datagram the
  // kernel refuses (the target is not up yet) is dropped, as UDP would.
  static size_t SendFrames(int udp, std::span<uint8_t> data, Batch& b) {
    size_t pos = 0;
    for (;;) {
      unsigned count = 0;
      size_t next = pos;
      while (count < kBatch && data.size() - next >= 2) {
        const size_t len = (size_t(data[next]) << 8) | data[next + 1];
        if (data.size() - next < 2 + len) break;
        b.iovs[count] = {data.data() + next + 2, len};
        b.msgs[count].msg_hdr = msghdr{};
        b.msgs[count].msg_hdr.msg_iov = &b.iovs[count];
        b.msgs[count].msg_hdr.msg_iovlen = 1;
        ++count;
        next += 2 + len;
      }
      if (count == 0) return pos;
      unsigned sent = 0;
      while (sent < count) {
        int r = ::sendmmsg(udp, b.msgs.data() + sent, count - sent, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        sent += r > 0 ? unsigned(r) : 1;  // a refused datagram is skipped
      }
      pos = next;
    }
  }

  // Writes the datagrams waiting on `udp` to the stream as frames, with one
  // write per batch. False when the stream failed.
  static bool ReturnDatagrams(int udp, int tcp, Batch& b, std::vector<uint8_t>& out) {
    for (unsigned i = 0; i < kBatch; ++i) {
      b.iovs[i] = {b.rx.data() + size_t(i) * 65535, 65535};
      b.msgs[i].msg_hdr = msghdr{};
      b.msgs[i].msg_hdr.msg_iov = &b.iovs[i];
      b.msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int r = ::recvmmsg(udp, b.msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (r <= 0) return true;  // e.g. the target is not up yet
    out.clear();
    for (int i = 0; i < r; ++i) {
      const size_t n = b.msgs[size_t(i)].msg_len;
      out.push_back(uint8_t(n >> 8));
      out.push_back(uint8_t(n & 0xff));
      const auto* d = static_cast<const uint8_t*>(b.iovs[size_t(i)].iov_base);
      out.insert(out.end(), d, d + n);
    }
    return WriteAll(tcp, out.data(), out.size());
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
