// The Linux TUN device. The descriptor is non-blocking: a read tries the
// descriptor first and only then waits in poll together with an eventfd that
// Close writes, so a busy tunnel costs one system call per packet and Close
// always ends a waiting read.
//
// With offloads (LinuxTunOptions::offload) every packet carries a virtio-net
// header: one read returns up to 64 KiB of a TCP or UDP flow, split here
// into wire-sized packets, and a write hands the kernel merged runs of
// segments (offload.h), so a busy tunnel costs one system call per run.
//
// With several queues (LinuxTunOptions::queues, IFF_MULTI_QUEUE) each queue
// has a descriptor and a reader of its own. The kernel keeps a flow on one
// queue, the one through which the flow's packets were last written: a
// write goes through the queue its flow's hash picks, so each flow is read
// back from that same queue and the flows spread over the readers.
//
// The TUN driver says nothing when the interface's MTU changes (ip link set
// mtu), so a task of the device's own listens to the kernel's link
// announcements (rtnetlink) and reports a new MTU as kMTUUpdate.

#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "core/os_error.h"
#include "platform/tun/tun.h"
#include "platform/wireguard/constants.h"
#include "platform/wireguard/offload.h"
#include "platform/wireguard/tun.h"

namespace zanthera::platform::wireguard {
namespace {

// Segmentation offloads for UDP; older headers lack them.
#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#define TUN_F_USO6 0x40
#endif

// The largest super-packet a read returns, with its header.
constexpr size_t kMaxSuperPacket = kVnetHeaderSize + 65535;

enum class Offload { kNone, kTcp, kTcpUdp };

// Sets the interface's MTU; best effort (its owner may set it again).
void SetInterfaceMTU(const std::string& ifname, int mtu) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return;
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, ifname.data(), std::min(ifname.size(), size_t{IFNAMSIZ - 1}));
  ifr.ifr_mtu = mtu;
  ::ioctl(s, SIOCSIFMTU, &ifr);
  ::close(s);
}

// The interface's MTU as the kernel has it, or -1.
int QueryMTU(const char* ifname) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, ifname, std::min(std::strlen(ifname), size_t{IFNAMSIZ - 1}));
  const int r = ::ioctl(s, SIOCGIFMTU, &ifr);
  ::close(s);
  return r < 0 ? -1 : ifr.ifr_mtu;
}

class LinuxTun final : public Tun {
 public:
  // `netlink`: a socket subscribed to link announcements, or -1.
  // `fds`: one descriptor per queue, the first the device's File().
  LinuxTun(std::vector<int> fds, int wake, std::string name, int mtu, int ifindex, int netlink, Offload offload,
           std::function<void(std::string_view)> log)
      : queues_(fds.size()),
        wake_(wake),
        name_(std::move(name)),
        mtu_(mtu),
        ifindex_(ifindex),
        netlink_(netlink),
        offload_(offload),
        log_(std::move(log)) {
    for (size_t q = 0; q < fds.size(); ++q) {
      queues_[q].fd = fds[q];
      if (offload_ != Offload::kNone) queues_[q].read_buf.resize(kMaxSuperPacket);
    }
    events_.Offer(TunEvent::kUp);
    // Owner: this device; Close ends it, the destructor joins it.
    if (netlink_ >= 0) watcher_ = std::thread([this] { WatchLink(); });
  }
  ~LinuxTun() override {
    (void)Close();
    if (watcher_.joinable()) watcher_.join();
    if (netlink_ >= 0) ::close(netlink_);
    for (const Queue& q : queues_) ::close(q.fd);
    ::close(wake_);
  }

  int File() const override { return queues_[0].fd; }

  bool HasOffloads() const { return offload_ != Offload::kNone; }

  core::Result<size_t> Read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override {
    return ReadQueue(0, bufs, sizes, offset);
  }

  size_t ReadQueues() const override { return queues_.size(); }

  core::Result<size_t> ReadQueue(size_t queue, std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                 size_t offset) override {
    return ReadQueueDeferred(queue, bufs, sizes, offset, {});
  }

  // With `pending` empty every checksum is finished here.
  core::Result<size_t> ReadQueueDeferred(size_t queue, std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                         size_t offset, std::span<DeferredChecksum> pending) override {
    if (bufs.empty() || sizes.empty()) return size_t{0};
    if (queue >= queues_.size()) return core::Fail(fmt::format("TUN {}: no queue {}", name_, queue));
    Queue& q = queues_[queue];
    const bool vnet = offload_ != Offload::kNone;
    if (vnet) return ReadBatch(q, bufs, sizes, offset, pending);
    for (;;) {
      if (closed_.load(std::memory_order_acquire)) return core::Fail(core::ErrnoErr(EBADF, "read", "/dev/net/tun"));
      ssize_t n = ::read(q.fd, bufs[0].data() + offset, bufs[0].size() - offset);
      if (n >= 0) {
        sizes[0] = static_cast<size_t>(n);
        if (!pending.empty()) pending[0] = {};
        return size_t{1};
      }
      if (errno == EINTR) continue;
      if (errno == EBADFD) return Gone();
      if (errno != EAGAIN) return core::Fail(core::ErrnoErr(errno, "read", "/dev/net/tun"));
      pollfd p[2] = {{q.fd, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return core::Fail(core::ErrnoErr(errno, "poll", "/dev/net/tun"));
    }
  }

  core::Result<size_t> Write(std::span<const std::span<const uint8_t>> bufs, size_t offset) override {
    if (offload_ != Offload::kNone) return WriteCoalesced(bufs, offset);
    size_t written = 0;
    for (auto b : bufs) {
      if (b.size() <= offset) {
        ++written;
        continue;
      }
      iovec iov{const_cast<uint8_t*>(b.data() + offset), b.size() - offset};
      ZA_RETURN_IF_ERROR(WriteV(QueueFor(b.subspan(offset)), &iov, 1));
      ++written;
    }
    return written;
  }

  core::Result<size_t> WriteVerified(std::span<const std::span<const uint8_t>> bufs, size_t offset,
                                     std::span<const bool> verified) override {
    if (offload_ != Offload::kNone) return WriteCoalesced(bufs, offset, verified);
    return Write(bufs, offset);
  }

  int MTU() const override { return mtu_.load(); }
  std::string Name() const override { return name_; }
  TunEventQueue& Events() override { return events_; }
  size_t BatchSize() const override { return offload_ == Offload::kNone ? 1 : kMaxBatchSize; }

  core::Result<void> Close() override {
    std::lock_guard lock(mu_);
    if (closed_.exchange(true)) return core::Ok();
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    {
      std::lock_guard elock(events_mu_);
      events_.Close();
    }
    // The descriptor itself closes on destruction, once the device's reader
    // has let go, so a reader inside read() never sees a reused number.
    return core::Ok();
  }

 private:
  // The interface was removed under the descriptor (the kernel answers
  // EBADFD from then on): the end of the device, said once, not a failure of
  // each read and write.
  std::unexpected<core::Err> Gone() {
    if (!gone_.exchange(true) && log_) log_(fmt::format("TUN {}: interface removed (EBADFD); the device ends", name_));
    return core::Fail(core::NetClosed());
  }

  // One packet, waiting for room in the kernel's queue rather than dropping.
  core::Result<void> WriteV(int fd, const iovec* iov, int n) {
    for (;;) {
      if (::writev(fd, iov, n) >= 0) return core::Ok();
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
        if (closed_.load()) return core::Fail(core::ErrnoErr(EBADF, "write", "/dev/net/tun"));
        continue;
      }
      if (errno == EBADFD) return Gone();
      // The kernel refuses packets for an interface that is not up: set
      // down, or being deleted (EIO comes first, EBADFD once it is gone).
      if (errno == EIO) return core::Fail(TunInterfaceDown());
      return core::Fail(core::ErrnoErr(errno, "write", "/dev/net/tun"));
    }
  }

  // The descriptor of the queue `ip`'s flow is read from.
  int QueueFor(std::span<const uint8_t> ip) const {
    return queues_.size() == 1 ? queues_[0].fd : queues_[FlowHash(ip) % queues_.size()].fd;
  }

  struct Queue;

  // With offloads: reads plain packets until the caller's buffers are full
  // or the device has no more for now, so that packets the host sends one at
  // a time (UDP) still reach the tunnel in batches; blocks only while it has
  // nothing at all. A super-packet is a batch already: it ends the call. One
  // that would not fit in what is left waits in the queue's buffer for the
  // next call.
  // `pending` as ReadQueueDeferred's.
  core::Result<size_t> ReadBatch(Queue& q, std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset,
                                 std::span<DeferredChecksum> pending) {
    const size_t room = std::min({bufs.size(), sizes.size(), pending.empty() ? bufs.size() : pending.size()});
    // The marks for the buffers from `from` on (none when not deferring).
    auto marks = [&](size_t from) { return pending.empty() ? pending : pending.subspan(from, room - from); };
    size_t got = 0;
    if (q.pending > 0) {
      const size_t n = std::exchange(q.pending, 0);
      got = Split(q, n, bufs.first(room), sizes.first(room), offset, marks(0));
    }
    while (got < room) {
      if (closed_.load(std::memory_order_acquire)) return core::Fail(core::ErrnoErr(EBADF, "read", "/dev/net/tun"));
      const ssize_t n = ::read(q.fd, q.read_buf.data(), q.read_buf.size());
      if (n >= 0) {
        const size_t len = static_cast<size_t>(n);
        const bool super =
            len >= kVnetHeaderSize && (ParseVnetHeader({q.read_buf.data(), len}).gso_type & ~kGsoEcn) != kGsoNone;
        if (got > 0 && len >= kVnetHeaderSize) {
          // Cut into the rest of the buffers when it fits; else it is the
          // first of the next call.
          const std::span<const uint8_t> pkt(q.read_buf.data(), len);
          auto r = SplitSuperPacket(ParseVnetHeader(pkt), pkt.subspan(kVnetHeaderSize), bufs.subspan(got, room - got),
                                    sizes.subspan(got, room - got), offset, marks(got));
          if (!r) {
            q.pending = len;
            return got;
          }
          got += *r;
        } else {
          got += Split(q, len, bufs.subspan(got, room - got), sizes.subspan(got, room - got), offset, marks(got));
        }
        if (super && got > 0) return got;
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EBADFD) {
        if (got > 0) return got;  // said on the next read
        return Gone();
      }
      if (errno != EAGAIN) {
        if (got > 0) return got;  // the error comes back on the next read
        return core::Fail(core::ErrnoErr(errno, "read", "/dev/net/tun"));
      }
      if (got > 0) return got;
      pollfd p[2] = {{q.fd, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return core::Fail(core::ErrnoErr(errno, "poll", "/dev/net/tun"));
    }
    return got;
  }

  // Splits the read buffer's first n bytes; a packet that cannot be split is
  // dropped (0).
  size_t Split(Queue& q, size_t n, std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset,
               std::span<DeferredChecksum> pending) {
    if (n < kVnetHeaderSize) return size_t{0};
    const std::span<const uint8_t> got(q.read_buf.data(), n);
    auto r = SplitSuperPacket(ParseVnetHeader(got), got.subspan(kVnetHeaderSize), bufs, sizes, offset, pending);
    if (r) return *r;
    // The packet is dropped, as a NIC drops what it cannot parse.
    if (q.split_failures++ == 0 && log_) log_(fmt::format("TUN {}: dropping a packet: {}", name_, r.error().Message()));
    return size_t{0};
  }

  core::Result<size_t> WriteCoalesced(std::span<const std::span<const uint8_t>> bufs, size_t offset,
                                      std::span<const bool> verified = {}) {
    // Writers may be several; each keeps its own plan, reused across calls.
    thread_local std::vector<std::span<const uint8_t>> pkts;
    thread_local std::unique_ptr<bool[]> checked;  // by packet of `pkts`
    thread_local size_t checked_room = 0;
    thread_local std::vector<CoalescedRun> runs;
    pkts.clear();
    if (!verified.empty() && checked_room < bufs.size()) {
      checked = std::make_unique<bool[]>(bufs.size());
      checked_room = bufs.size();
    }
    size_t n_checked = 0;
    for (size_t i = 0; i < bufs.size(); ++i)
      if (bufs[i].size() > offset) {
        pkts.push_back(bufs[i].subspan(offset));
        if (!verified.empty()) checked[n_checked++] = i < verified.size() && verified[i];
      }
    PlanCoalesce(pkts, offload_ == Offload::kTcpUdp, runs, std::span<const bool>(checked.get(), n_checked));
    std::array<iovec, kMaxCoalesced + 2> iov;
    size_t written = bufs.size() - pkts.size();
    for (CoalescedRun& run : runs) {
      uint8_t hdr[kVnetHeaderSize];
      WriteVnetHeader(run.vnet, hdr);
      iov[0] = {hdr, kVnetHeaderSize};
      int n = 1;
      if (run.count == 1) {
        const auto p = pkts[run.members[0]];
        iov[n++] = {const_cast<uint8_t*>(p.data()), p.size()};
      } else {
        iov[n++] = {run.head.data(), run.head_len};
        for (size_t i = 0; i < run.count; ++i) {
          const auto p = pkts[run.members[i]];
          iov[n++] = {const_cast<uint8_t*>(p.data() + run.head_len), p.size() - run.head_len};
        }
      }
      ZA_RETURN_IF_ERROR(WriteV(QueueFor(pkts[run.members[0]]), iov.data(), n));
      written += run.count;
    }
    return written;
  }

  void WatchLink() {
    alignas(nlmsghdr) char buf[16384];
    while (!closed_.load(std::memory_order_acquire)) {
      pollfd p[2] = {{netlink_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
      if (p[1].revents != 0) return;
      const ssize_t n = ::recv(netlink_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) {
        // ENOBUFS: announcements were lost; ask the kernel directly.
        if (errno == ENOBUFS) UpdateMTU(QueryMTU(name_.c_str()));
        continue;
      }
      size_t len = static_cast<size_t>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) continue;
        auto* info = static_cast<ifinfomsg*>(NLMSG_DATA(h));
        if (info->ifi_index != ifindex_) continue;
        size_t alen = h->nlmsg_len - NLMSG_LENGTH(sizeof(ifinfomsg));
        for (auto* a = IFLA_RTA(info); RTA_OK(a, alen); a = RTA_NEXT(a, alen))
          if (a->rta_type == IFLA_MTU && RTA_PAYLOAD(a) >= sizeof(uint32_t)) {
            uint32_t mtu;
            std::memcpy(&mtu, RTA_DATA(a), sizeof mtu);
            UpdateMTU(static_cast<int>(mtu));
          }
      }
    }
  }

  void UpdateMTU(int mtu) {
    if (mtu > static_cast<int>(kMaxContentSize)) {
      // The kernel took it, but packets that large would never get through
      // (reads split into buffers of kMaxContentSize): the interface gets the
      // largest MTU that works, and its owner hears why.
      if (log_)
        log_(fmt::format("TUN {}: MTU {} refused, above the largest packet the device carries ({}); set back to {}",
                         name_, mtu, kMaxContentSize, kMaxContentSize));
      SetInterfaceMTU(name_, static_cast<int>(kMaxContentSize));
      return;
    }
    if (mtu <= 0 || mtu_.exchange(mtu) == mtu) return;
    std::lock_guard lock(events_mu_);
    events_.Offer(TunEvent::kMTUUpdate);
  }

  // One queue of the interface, read by one thread.
  struct Queue {
    int fd = -1;
    std::vector<uint8_t> read_buf;  // super-packets, with offloads
    size_t pending = 0;             // bytes of read_buf read, not yet handed out
    size_t split_failures = 0;
  };

  std::vector<Queue> queues_;  // fixed at construction
  int wake_;
  std::string name_;
  std::atomic<int> mtu_;
  const int ifindex_;
  const int netlink_;
  std::mutex mu_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> gone_{false};  // the interface was removed; said once
  std::mutex events_mu_;
  TunEventQueue events_{8};
  std::thread watcher_;
  const Offload offload_;
  const std::function<void(std::string_view)> log_;
};

}  // namespace

namespace {

// Opens the device with a virtio-net header and as many segmentation
// offloads as the kernel takes; without any, as a plain device.
core::Result<tun::Opened> OpenWithOffloads(const std::string& name, const LinuxTunOptions& options, int extra,
                                           Offload& offload) {
  offload = Offload::kNone;
  auto say = [&](std::string_view line) {
    if (options.log) options.log(line);
  };
  // A name the kernel cannot take fails the same way either way.
  if (name.size() > tun::kMaxNameBytes) return tun::Open(name, IFF_TUN | IFF_NO_PI | extra);
  auto opened = tun::Open(name, IFF_TUN | IFF_NO_PI | IFF_VNET_HDR | extra);
  if (!opened) {
    say(fmt::format("TUN {}: no virtio-net header ({}); one packet per system call", name, opened.error().Message()));
    return tun::Open(name, IFF_TUN | IFF_NO_PI | extra);
  }
  const unsigned tcp = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN;
  if (::ioctl(opened->fd.fd, TUNSETOFFLOAD, tcp | TUN_F_USO4 | TUN_F_USO6) == 0) {
    offload = Offload::kTcpUdp;
    return opened;
  }
  if (::ioctl(opened->fd.fd, TUNSETOFFLOAD, tcp) == 0) {
    say(fmt::format("TUN {}: UDP segmentation offload refused ({}); TCP offloads only", name, core::ErrnoText(errno)));
    offload = Offload::kTcp;
    return opened;
  }
  say(fmt::format("TUN {}: segmentation offloads refused ({}); one packet per system call", name,
                  core::ErrnoText(errno)));
  opened->fd.Close();  // the interface goes with its only descriptor
  return tun::Open(name, IFF_TUN | IFF_NO_PI | extra);
}

// Opens the interface with `queues` queues where the kernel takes several,
// else with one; the descriptors in queue order.
core::Result<std::vector<tun::Opened>> OpenQueues(const std::string& name, const LinuxTunOptions& options,
                                                  size_t queues, Offload& offload) {
  offload = Offload::kNone;
  auto open = [&](int extra) {
    return options.offload ? OpenWithOffloads(name, options, extra, offload)
                           : tun::Open(name, IFF_TUN | IFF_NO_PI | extra);
  };
  std::vector<tun::Opened> out;
  if (queues > 1) {
    auto first = open(IFF_MULTI_QUEUE);
    if (first) {
      out.push_back(std::move(*first));
    } else if (options.log) {
      options.log(fmt::format("TUN {}: several queues refused ({}); one reader", name, first.error().Message()));
    }
  }
  if (out.empty()) {
    ZA_ASSIGN_OR_RETURN(tun::Opened one, open(0));
    out.push_back(std::move(one));
    return out;
  }
  // The others attach to the interface the first created, with its flags.
  const int flags = IFF_TUN | IFF_NO_PI | IFF_MULTI_QUEUE | (offload == Offload::kNone ? 0 : IFF_VNET_HDR);
  const std::string created = out[0].name;
  while (out.size() < queues) {
    auto more = tun::Open(created, flags);
    if (!more) {
      if (options.log)
        options.log(fmt::format("TUN {}: queue {} refused ({}); {} readers", created, out.size(),
                                more.error().Message(), out.size()));
      break;
    }
    out.push_back(std::move(*more));
  }
  return out;
}

}  // namespace

bool TunHasOffloads(const Tun& tun) {
  const auto* l = dynamic_cast<const LinuxTun*>(&tun);
  return l && l->HasOffloads();
}

core::Result<std::shared_ptr<Tun>> CreateLinuxTun(const std::string& name, int mtu, const LinuxTunOptions& options) {
  if (mtu <= 0 || mtu > static_cast<int>(kMaxContentSize))
    return core::Fail(
        fmt::format("TUN {}: MTU {} outside 1-{}, the largest packet the device carries", name, mtu, kMaxContentSize));
  Offload offload = Offload::kNone;
  const size_t queues = std::clamp<size_t>(options.queues, 1, kMaxTunQueues);
  ZA_ASSIGN_OR_RETURN(std::vector<tun::Opened> opened, OpenQueues(name, options, queues, offload));
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, opened[0].name.data(), std::min(opened[0].name.size(), size_t{IFNAMSIZ - 1}));
  // The interface's MTU matches what the device pads to (best effort: the
  // owner may set it again over netlink).
  SetInterfaceMTU(ifr.ifr_name, mtu);
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return core::Fail(core::ErrnoErr(errno, "eventfd", "/dev/net/tun"));
  // Link announcements, subscribed before the MTU is read back so that no
  // change falls between the two. Without them the MTU stays as created.
  int ifindex = 0;
  if (int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); s >= 0) {
    ifreq ir{};
    std::memcpy(ir.ifr_name, ifr.ifr_name, IFNAMSIZ);
    if (::ioctl(s, SIOCGIFINDEX, &ir) == 0) ifindex = ir.ifr_ifindex;
    ::close(s);
  }
  int nl = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (nl >= 0) {
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_LINK;
    if (ifindex == 0 || ::bind(nl, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
      ::close(nl);
      nl = -1;
    }
  }
  if (int now = QueryMTU(ifr.ifr_name); now > 0) mtu = now;
  std::vector<int> fds;
  for (tun::Opened& o : opened) fds.push_back(o.fd.release());
  return std::shared_ptr<Tun>(
      std::make_shared<LinuxTun>(std::move(fds), wake, ifr.ifr_name, mtu, ifindex, nl, offload, options.log));
}

}  // namespace zanthera::platform::wireguard
