// The plain UDP bind.
//
// Each open socket is shared by its receive function and the bind; the
// descriptor closes when both let go, so Close never pulls a descriptor out
// from under a receive call. Close wakes blocked receivers through an eventfd.
//
// Batches: a send of several datagrams to one endpoint goes out in one
// sendmmsg, each run of same-size datagrams (the last may be shorter) as one
// message segmented by the kernel (UDP_SEGMENT). A socket that can receive
// coalesced datagrams (UDP_GRO) is read with recvmmsg into large buffers and
// each buffer is cut back into its datagrams. Where the kernel refuses
// either on the socket, the bind says so once and goes on without it.
//
// The kernel never fragments a segmented message: segments larger than the
// route's MTU fail the whole message. Such a message is resent one datagram
// at a time, which the kernel does fragment, and its destination is
// remembered (segmentation_) so that later sends of that size skip the
// failing attempt until kSegmentationRetry has passed or the bind reopens
// (the device reopens it when routes change).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/format.h"
#include "core/os_error.h"
#include "platform/udpgso/segmentation.h"
#include "platform/wireguard/bind.h"
#include "platform/wireguard/constants.h"

namespace zanthera::platform::wireguard {

namespace {

class UdpEndpoint final : public Endpoint {
 public:
  explicit UdpEndpoint(const sockaddr_storage& sa, socklen_t len) : len_(len) { std::memcpy(&sa_, &sa, len); }
  void ClearSrc() override {}
  std::string SrcToString() const override { return ""; }
  core::IPAddr SrcIP() const override { return {}; }
  core::IPAddr DstIP() const override {
    if (sa_.ss_family == AF_INET)
      return core::IPAddr::FromBytes4(
          reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(&sa_)->sin_addr));
    return core::IPAddr::FromBytes16(
        reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(&sa_)->sin6_addr));
  }
  uint16_t Port() const {
    return ntohs(sa_.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(&sa_)->sin_port
                                          : reinterpret_cast<const sockaddr_in6*>(&sa_)->sin6_port);
  }
  std::string DstToString() const override {
    core::IPAddr ip = DstIP();
    return ip.Is4() ? fmt::format("{}:{}", ip.String(), Port()) : fmt::format("[{}]:{}", ip.String(), Port());
  }
  std::vector<uint8_t> DstToBytes() const override {
    core::IPAddr ip = DstIP();
    std::vector<uint8_t> b(ip.data(), ip.data() + ip.size());
    b.push_back(static_cast<uint8_t>(Port()));
    b.push_back(static_cast<uint8_t>(Port() >> 8));
    return b;
  }
  const sockaddr* Addr() const { return reinterpret_cast<const sockaddr*>(&sa_); }
  socklen_t Len() const { return len_; }
  int Family() const { return sa_.ss_family; }
  bool Same(const sockaddr_storage& sa, socklen_t len) const { return len == len_ && std::memcmp(&sa, &sa_, len) == 0; }

 private:
  sockaddr_storage sa_{};
  socklen_t len_;
};

// The largest datagram the kernel hands over coalesced, and the most
// segments it coalesces into one.
constexpr size_t kGroBufferSize = 65535;
constexpr size_t kMaxGroSegments = 64;
// The most segments one UDP_SEGMENT message carries, and its payload bound.
constexpr size_t kMaxGsoSegments = 64;
constexpr size_t kMaxGsoBytes = 65000;

struct Socket {
  int fd = -1;
  int wake = -1;  // eventfd shared with the bind, written by Close
  std::atomic<bool>* closed = nullptr;
  bool gro = false;  // UDP_GRO took
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

class UdpBind final : public Bind, public std::enable_shared_from_this<UdpBind> {
 public:
  explicit UdpBind(std::function<void(std::string_view)> log) : log_(std::move(log)) {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~UdpBind() override {
    if (wake_ >= 0) ::close(wake_);
  }

  core::Result<BindOpen> Open(uint16_t port) override {
    std::unique_lock lock(mu_);
    if (v4_ || v6_) return core::Fail("bind: already open");
    closed_ = false;
    closed_flag_.store(false, std::memory_order_release);
    {
      // Reopened after the routes changed, perhaps: what the old paths
      // refused is tried again.
      segmentation_.Reset();
    }
    uint64_t drain;
    while (::read(wake_, &drain, sizeof drain) > 0) {
    }
    auto v4 = Listen(AF_INET, port);
    if (!v4) return std::unexpected(v4.error());
    const uint16_t actual = BoundPort((*v4)->fd);
    auto v6 = Listen(AF_INET6, actual);  // IPv6 is optional (a host may lack it)
    v4_ = *v4;
    if (v6) v6_ = *v6;
    if (mark_) {
      if (auto marked = ApplyMarkLocked(); !marked) {
        v4_.reset();
        v6_.reset();
        return std::unexpected(marked.error());
      }
    }
    BindOpen out;
    out.port = actual;
    out.receivers.push_back(MakeReceiver(v4_));
    if (v6_) out.receivers.push_back(MakeReceiver(v6_));
    return out;
  }

  core::Result<void> Close() override {
    std::unique_lock lock(mu_);
    closed_ = true;
    closed_flag_.store(true, std::memory_order_release);
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    v4_.reset();
    v6_.reset();
    return core::Ok();
  }

  core::Result<void> SetMark(uint32_t mark) override {
    std::unique_lock lock(mu_);
    mark_ = mark;
    return ApplyMarkLocked();
  }

  core::Result<void> Send(std::span<const std::span<const uint8_t>> bufs, const EndpointPtr& ep) override {
    auto* udp = dynamic_cast<UdpEndpoint*>(ep.get());
    std::shared_lock lock(mu_);
    if (!udp || closed_) return core::Fail(core::NetClosed());
    const std::shared_ptr<Socket>& s = udp->Family() == AF_INET ? v4_ : v6_;
    if (!s) return core::Fail(core::NetClosed());
    // Segments up to this size go out segmented; larger ones one per message.
    size_t seg_limit = gso_.load(std::memory_order_relaxed) ? segmentation_.Limit(DestinationKey(*udp)) : 0;
    size_t done = 0;
    while (done < bufs.size()) {
      mmsghdr msgs[kMaxBatchSize];
      iovec iov[kMaxBatchSize];
      alignas(cmsghdr) char ctrl[kMaxBatchSize][CMSG_SPACE(sizeof(uint16_t))];
      size_t used = 0, m = 0;  // iovecs and messages filled
      // Each message: a run of equal sizes, perhaps ending in a shorter one.
      for (size_t i = done; i < bufs.size() && used < kMaxBatchSize; ++m) {
        const size_t seg = bufs[i].size();
        const bool gso = seg <= seg_limit;
        size_t count = 0, bytes = 0;
        while (i < bufs.size() && used < kMaxBatchSize &&
               (count == 0 ||
                (gso && count < kMaxGsoSegments && bufs[i].size() <= seg && bytes + bufs[i].size() <= kMaxGsoBytes))) {
          iov[used++] = {const_cast<uint8_t*>(bufs[i].data()), bufs[i].size()};
          bytes += bufs[i].size();
          ++count;
          if (bufs[i++].size() < seg) break;
        }
        FillMessage(msgs[m], *udp, &iov[used - count], count, ctrl[m], seg);
      }
      int r = ::sendmmsg(s->fd, msgs, static_cast<unsigned>(m), MSG_NOSIGNAL);
      if (r < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        // A refused segmented message: EMSGSIZE when its segments exceed the
        // route's MTU, EIO when the route's device cannot checksum for us,
        // EINVAL or ENOPROTOOPT when the kernel will not segment. Resent one
        // datagram at a time (the kernel fragments what is too large); only
        // when that works was segmentation the trouble (a route that refuses
        // everything, a blackhole, refuses the single datagrams too).
        if (msgs[0].msg_hdr.msg_iovlen > 1 && udpgso::IsRefusal(err)) {
          const std::span<const iovec> sent(msgs[0].msg_hdr.msg_iov, msgs[0].msg_hdr.msg_iovlen);
          if (auto single = SendUnsegmented(*s, *udp, sent); !single) return single;
          ++stats_.unsegmented_resends;
          // The rest of this batch keeps to the new limit: its next messages
          // would be refused alike.
          seg_limit = std::min(seg_limit, SegmentationRefused(*udp, sent[0].iov_len, err));
          done += sent.size();
          continue;
        }
        return core::Fail(core::ErrnoErr(err, "sendmmsg", udp->DstToString()));
      }
      for (int k = 0; k < r; ++k) {
        done += msgs[k].msg_hdr.msg_iovlen;
        if (msgs[k].msg_hdr.msg_iovlen > 1) ++stats_.segmented_messages;
      }
    }
    return core::Ok();
  }

  const BindStats& Stats() const override { return stats_; }

  // "a.b.c.d:port" or "[v6]:port", as wg(8) writes them: IPv6 only in
  // brackets, IPv4 never, and the port plain decimal 0-65535.
  core::Result<EndpointPtr> ParseEndpoint(std::string_view text) override {
    const std::string t(text);
    const size_t colon = t.rfind(':');
    if (colon == std::string::npos) return core::Fail(fmt::format("parse endpoint {}: missing port", t));
    std::string_view host = text.substr(0, colon);
    const auto port = core::ParseDecimal<uint16_t>(text.substr(colon + 1));
    if (!port) return core::Fail(fmt::format("parse endpoint {}: invalid port", t));
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    auto ip = core::IPAddr::Parse(host);
    if (!ip) return core::Fail(fmt::format("parse endpoint {}: {}", t, ip.error().Message()));
    if (ip->Is4() == bracketed)
      return core::Fail(fmt::format("parse endpoint {}: {}", t,
                                    bracketed ? "IPv4 address in brackets" : "IPv6 address without brackets"));
    const core::IPAddr a = ip->Unmap();
    sockaddr_storage sa{};
    socklen_t len;
    if (a.Is4()) {
      auto* s4 = reinterpret_cast<sockaddr_in*>(&sa);
      s4->sin_family = AF_INET;
      s4->sin_port = htons(*port);
      std::memcpy(&s4->sin_addr, a.data(), 4);
      len = sizeof(sockaddr_in);
    } else {
      auto* s6 = reinterpret_cast<sockaddr_in6*>(&sa);
      s6->sin6_family = AF_INET6;
      s6->sin6_port = htons(*port);
      std::memcpy(&s6->sin6_addr, a.data(), 16);
      len = sizeof(sockaddr_in6);
    }
    return std::make_shared<UdpEndpoint>(sa, len);
  }

  size_t BatchSize() const override { return kMaxBatchSize; }

 private:
  // One message to `to` of `count` datagrams, segmented by the kernel at
  // `seg` bytes when there are several.
  static void FillMessage(mmsghdr& msg, const UdpEndpoint& to, iovec* iov, size_t count, char* ctrl, size_t seg) {
    msg = {};
    msg.msg_hdr.msg_name = const_cast<sockaddr*>(to.Addr());
    msg.msg_hdr.msg_namelen = to.Len();
    msg.msg_hdr.msg_iov = iov;
    msg.msg_hdr.msg_iovlen = count;
    if (count > 1) {
      msg.msg_hdr.msg_control = ctrl;
      msg.msg_hdr.msg_controllen = CMSG_SPACE(sizeof(uint16_t));
      cmsghdr* c = CMSG_FIRSTHDR(&msg.msg_hdr);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const uint16_t size = static_cast<uint16_t>(seg);
      std::memcpy(CMSG_DATA(c), &size, sizeof size);
    }
  }

  // Sends each of `datagrams` as a message of its own; the first failure is
  // returned.
  static core::Result<void> SendUnsegmented(const Socket& s, const UdpEndpoint& to, std::span<const iovec> datagrams) {
    mmsghdr msgs[kMaxBatchSize];
    iovec iov[kMaxBatchSize];
    for (size_t i = 0; i < datagrams.size(); ++i) {
      iov[i] = datagrams[i];
      FillMessage(msgs[i], to, &iov[i], 1, nullptr, 0);
    }
    for (size_t done = 0; done < datagrams.size();) {
      const int r = ::sendmmsg(s.fd, msgs + done, static_cast<unsigned>(datagrams.size() - done), MSG_NOSIGNAL);
      if (r < 0) {
        if (errno == EINTR) continue;
        return core::Fail(core::ErrnoErr(errno, "sendmmsg", to.DstToString()));
      }
      done += static_cast<size_t>(r);
    }
    return core::Ok();
  }

  static std::string DestinationKey(const UdpEndpoint& to) {
    return std::string(reinterpret_cast<const char*>(to.Addr()), to.Len());
  }

  // Segments of `seg` bytes to `to` were refused with `err` and resent one
  // datagram at a time. Returns the largest segment `to` now takes segmented.
  size_t SegmentationRefused(const UdpEndpoint& to, size_t seg, int err) {
    const udpgso::Segmentation::Verdict v = segmentation_.Refused(DestinationKey(to), seg, err);
    if (v.recorded) ++stats_.segmentation_off;
    if (v.tell && log_)
      log_(v.limit > 0 ? fmt::format("UDP segmentation to {}: segments of {} bytes refused ({}); sent one datagram at "
                                     "a time, fragmented by the kernel",
                                     to.DstToString(), seg, core::ErrnoText(err))
                       : fmt::format("UDP segmentation to {} refused ({}); one datagram per message", to.DstToString(),
                                     core::ErrnoText(err)));
    return v.limit;
  }

  core::Result<std::shared_ptr<Socket>> Listen(int family, uint16_t port) {
    auto s = std::make_shared<Socket>();
    s->fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s->fd < 0) return core::Fail(core::ErrnoErr(errno, "listen udp"));
    s->wake = wake_;
    s->closed = &closed_flag_;
    int one = 1;
    int bufsize = 7 << 20;
    ::setsockopt(s->fd, SOL_SOCKET, SO_RCVBUFFORCE, &bufsize, sizeof bufsize);
    ::setsockopt(s->fd, SOL_SOCKET, SO_SNDBUFFORCE, &bufsize, sizeof bufsize);
    if (::setsockopt(s->fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0) {
      s->gro = true;
    } else if (!gro_refused_.exchange(true) && log_) {
      log_(fmt::format("UDP receive coalescing refused ({}); one datagram per buffer", core::ErrnoText(errno)));
    }
    if (family == AF_INET) {
      // No DF: a datagram larger than the path is fragmented (here or on the
      // way), never dropped for its size.
      int dont = IP_PMTUDISC_DONT;
      ::setsockopt(s->fd, IPPROTO_IP, IP_MTU_DISCOVER, &dont, sizeof dont);
    }
    int zero = 0;
    if (gso_.load() && ::setsockopt(s->fd, SOL_UDP, UDP_SEGMENT, &zero, sizeof zero) < 0) NoGso(errno);
    sockaddr_storage sa{};
    socklen_t len;
    if (family == AF_INET) {
      auto* s4 = reinterpret_cast<sockaddr_in*>(&sa);
      s4->sin_family = AF_INET;
      s4->sin_port = htons(port);
      len = sizeof(sockaddr_in);
    } else {
      ::setsockopt(s->fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      auto* s6 = reinterpret_cast<sockaddr_in6*>(&sa);
      s6->sin6_family = AF_INET6;
      s6->sin6_port = htons(port);
      len = sizeof(sockaddr_in6);
    }
    if (::bind(s->fd, reinterpret_cast<sockaddr*>(&sa), len) < 0)
      return core::Fail(core::ErrnoErr(errno, "listen udp", fmt::format(":{}", port)));
    return s;
  }

  static uint16_t BoundPort(int fd) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
  }

  // A mark the kernel refused (without CAP_NET_ADMIN) is an error: packets
  // that leave unmarked may loop back into the tunnel.
  core::Result<void> ApplyMarkLocked() {
    for (auto* s : {&v4_, &v6_})
      if (*s && ::setsockopt((*s)->fd, SOL_SOCKET, SO_MARK, &mark_, sizeof mark_) != 0)
        return core::Fail(core::ErrnoErr(errno, "setsockopt SO_MARK"));
    return core::Ok();
  }

  void NoGso(int err) {
    if (gso_.exchange(false) && log_)
      log_(fmt::format("UDP segmentation offload refused ({}); one datagram per message", core::ErrnoText(err)));
  }

  ReceiveFunc MakeReceiver(std::shared_ptr<Socket> s) {
    if (s->gro) return MakeGroReceiver(std::move(s));
    // The last sender's endpoint is reused while packets keep coming from it,
    // so a busy flow does not allocate one endpoint per packet.
    auto last = std::make_shared<std::shared_ptr<UdpEndpoint>>();
    return [self = shared_from_this(), s, last](std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                                std::span<EndpointPtr> eps) -> core::Result<size_t> {
      const size_t n = std::min({bufs.size(), sizes.size(), eps.size(), kMaxBatchSize});
      mmsghdr msgs[kMaxBatchSize];
      iovec iov[kMaxBatchSize];
      sockaddr_storage names[kMaxBatchSize];
      for (size_t i = 0; i < n; ++i) {
        iov[i] = {bufs[i].data(), bufs[i].size()};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_name = &names[i];
        msgs[i].msg_hdr.msg_namelen = sizeof names[i];
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      for (;;) {
        if (s->closed->load(std::memory_order_acquire)) return core::Fail(core::NetClosed());
        int r = ::recvmmsg(s->fd, msgs, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
        if (r > 0) {
          for (int i = 0; i < r; ++i) {
            sizes[i] = msgs[i].msg_len;
            if (*last && (*last)->Same(names[i], msgs[i].msg_hdr.msg_namelen)) {
              eps[i] = *last;
            } else {
              auto ep = std::make_shared<UdpEndpoint>(names[i], msgs[i].msg_hdr.msg_namelen);
              *last = ep;
              eps[i] = ep;
            }
          }
          return static_cast<size_t>(r);
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return core::Fail(core::ErrnoErr(errno, "recvmmsg"));
        pollfd p[2] = {{s->fd, POLLIN, 0}, {s->wake, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR) return core::Fail(core::ErrnoErr(errno, "poll"));
      }
    };
  }

  // Coalesced datagrams are read straight into the caller's buffers: each
  // buffer is offered as one iovec of the segment size the last coalesced
  // read had, so that when the next has the same size (a flow's segments
  // do not change size) every segment lands whole in a buffer of its own
  // and is never copied. Behind the caller's buffers one spill iovec takes
  // whatever does not fit, so nothing the kernel hands over is cut off.
  // What lands in the spill, and every read whose layout did not match
  // (another segment size, one datagram larger than the guess), is gathered
  // into `held` and cut into the caller's buffers by copying, this call and
  // the next ones, before the socket is read again.
  struct GroState {
    std::vector<uint8_t> spill = std::vector<uint8_t>(kGroBufferSize);
    std::vector<uint8_t> held = std::vector<uint8_t>(kGroBufferSize);
    size_t held_len = 0, held_segment = 1, held_offset = 0;  // bytes held; their segment size; how far cut
    EndpointPtr held_from;
    size_t guess = 0;  // the segment size buffers are offered at (0: none yet)
    std::shared_ptr<UdpEndpoint> last;
    sockaddr_storage name;
    alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(int))];
    iovec iov[kMaxBatchSize + 1];
  };

  // Cuts what `g` holds into bufs[n..room); returns the new n. A datagram
  // larger than its buffer is cut to the buffer's size.
  static size_t CutHeld(GroState& g, std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                        std::span<EndpointPtr> eps, size_t n, size_t room) {
    while (g.held_offset < g.held_len && n < room) {
      const size_t seg = std::min(g.held_segment, g.held_len - g.held_offset);
      const size_t copy = std::min(seg, bufs[n].size());
      std::memcpy(bufs[n].data(), g.held.data() + g.held_offset, copy);
      sizes[n] = copy;
      eps[n] = g.held_from;
      ++n;
      g.held_offset += seg;
    }
    if (g.held_offset >= g.held_len) {
      g.held_len = g.held_offset = 0;
      g.held_from.reset();
    }
    return n;
  }

  // One read of at most one (coalesced) datagram into bufs[n..room) at
  // g.guess bytes each, then the spill. Returns the new n, or -1 with errno
  // when the read failed (EAGAIN: nothing waiting).
  static ptrdiff_t ReadCoalesced(const Socket& s, GroState& g, std::span<std::span<uint8_t>> bufs,
                                 std::span<size_t> sizes, std::span<EndpointPtr> eps, size_t n, size_t room) {
    const size_t guess = g.guess;
    size_t direct = 0;  // iovecs into the caller's buffers
    if (guess > 0)
      while (n + direct < room && direct < kMaxGroSegments && bufs[n + direct].size() >= guess) {
        g.iov[direct] = {bufs[n + direct].data(), guess};
        ++direct;
      }
    g.iov[direct] = {g.spill.data(), g.spill.size()};
    msghdr m{};
    m.msg_name = &g.name;
    m.msg_namelen = sizeof g.name;
    m.msg_iov = g.iov;
    m.msg_iovlen = direct + 1;
    m.msg_control = g.ctrl;
    m.msg_controllen = sizeof g.ctrl;
    const ssize_t r = ::recvmsg(s.fd, &m, MSG_DONTWAIT);
    if (r < 0) return -1;
    const size_t len = static_cast<size_t>(r);
    size_t segment = 0;  // 0: one datagram, not coalesced
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
        int size;
        std::memcpy(&size, CMSG_DATA(c), sizeof size);
        if (size > 0) segment = static_cast<size_t>(size);
      }
    if (segment >= len) segment = 0;
    if (!g.last || !g.last->Same(g.name, m.msg_namelen)) g.last = std::make_shared<UdpEndpoint>(g.name, m.msg_namelen);
    // The next reads offer buffers at the size this flow's segments have; a
    // lone datagram larger than the guess raises it (smaller ones fit anyway).
    // Never above the buffers, which then would all be passed over.
    const size_t seen = std::min(segment > 0 ? segment : len, bufs[n].size());
    if (segment > 0 || seen > guess) g.guess = seen;
    const size_t seg = segment > 0 ? segment : std::max<size_t>(len, 1);  // an empty datagram is still one
    // Where each segment sits: whole in a buffer of its own while the
    // segment size is the one the buffers were offered at (or the one
    // datagram fits the first buffer), then the spill.
    size_t in_place = 0;
    if (direct > 0 && (seg == guess || (segment == 0 && len <= guess)))
      in_place = std::min(direct, (len + seg - 1) / seg + (len == 0 ? 1 : 0));
    for (size_t i = 0; i < in_place; ++i) {
      sizes[n + i] = std::min(seg, len - i * seg);
      eps[n + i] = g.last;
    }
    const size_t placed = std::min(len, in_place * seg);
    if (placed < len || (len == 0 && in_place == 0)) {
      // The rest, laid out across the iovecs as the kernel filled them, is
      // gathered in order and held.
      size_t at = 0, skip = placed;
      for (size_t i = 0; i <= direct && at < len - placed; ++i) {
        const size_t have = std::min(g.iov[i].iov_len, len - std::min(len, SumIov(g.iov, i)));
        if (skip >= have) {
          skip -= have;
          continue;
        }
        const size_t take = have - skip;
        std::memcpy(g.held.data() + at, static_cast<const uint8_t*>(g.iov[i].iov_base) + skip, take);
        at += take;
        skip = 0;
      }
      g.held_len = len - placed;
      g.held_segment = seg;
      g.held_offset = 0;
      g.held_from = g.last;
      if (len == 0) {
        // An empty datagram held: one packet of no bytes.
        sizes[n + in_place] = 0;
        eps[n + in_place] = g.last;
        return static_cast<ptrdiff_t>(n + in_place + 1);
      }
    }
    return static_cast<ptrdiff_t>(n + in_place);
  }

  static size_t SumIov(const iovec* iov, size_t count) {
    size_t sum = 0;
    for (size_t i = 0; i < count; ++i) sum += iov[i].iov_len;
    return sum;
  }

  ReceiveFunc MakeGroReceiver(std::shared_ptr<Socket> s) {
    auto st = std::make_shared<GroState>();
    return [self = shared_from_this(), s, st](std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                              std::span<EndpointPtr> eps) -> core::Result<size_t> {
      GroState& g = *st;
      const size_t room = std::min({bufs.size(), sizes.size(), eps.size(), kMaxBatchSize});
      if (room == 0) return size_t{0};
      for (;;) {
        if (s->closed->load(std::memory_order_acquire)) return core::Fail(core::NetClosed());
        size_t n = CutHeld(g, bufs, sizes, eps, 0, room);
        // More reads while a whole coalesced read at the current segment
        // size still finds a buffer for each of its segments.
        while (n < room && g.held_len == 0 && (n == 0 || room - n >= SegmentsPerRead(g.guess))) {
          const ptrdiff_t r = ReadCoalesced(*s, g, bufs, sizes, eps, n, room);
          if (r < 0) break;
          n = CutHeld(g, bufs, sizes, eps, static_cast<size_t>(r), room);
        }
        if (n > 0) return n;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return core::Fail(core::ErrnoErr(errno, "recvmsg"));
        pollfd p[2] = {{s->fd, POLLIN, 0}, {s->wake, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR) return core::Fail(core::ErrnoErr(errno, "poll"));
      }
    };
  }

  // The most segments one coalesced read at `segment` bytes can carry.
  static size_t SegmentsPerRead(size_t segment) {
    if (segment == 0) return kMaxGroSegments;
    return std::min(kMaxGroSegments, (kGroBufferSize + segment - 1) / segment);
  }

  const std::function<void(std::string_view)> log_;
  BindStats stats_;
  std::atomic<bool> gso_{true};                            // the sockets took UDP_SEGMENT
  udpgso::Segmentation segmentation_{kSegmentationRetry};  // by destination address
  std::atomic<bool> gro_refused_{false};                   // said once
  std::shared_mutex mu_;
  int wake_ = -1;
  bool closed_ = true;                    // guarded by mu_
  std::atomic<bool> closed_flag_{false};  // closed_ for the receivers, which take no lock
  uint32_t mark_ = 0;                     // guarded by mu_
  std::shared_ptr<Socket> v4_, v6_;       // guarded by mu_
};

}  // namespace

const BindStats& Bind::Stats() const {
  static const BindStats kNone;
  return kNone;
}

std::shared_ptr<Bind> NewUdpBind(std::function<void(std::string_view)> log) {
  return std::make_shared<UdpBind>(std::move(log));
}

}  // namespace zanthera::platform::wireguard
