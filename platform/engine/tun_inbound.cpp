#include "platform/engine/tun_inbound.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <fmt/format.h>

#include "core/format.h"
#include "core/os_error.h"
#include "core/unique_fd.h"
#include "platform/engine/logger.h"
#include "platform/engine/redirect.h"
#include "platform/engine/tun_nat.h"
#include "platform/engine/tun_packet.h"
#include "platform/net/acceptor.h"
#include "platform/net/awaitable_tuple.h"
#include "platform/net/forwarding_stream.h"
#include "platform/net/listener.h"
#include "platform/netlink/netlink.h"
#include "platform/netlink/rules.h"
#include "platform/tun/tun.h"

namespace zanthera::engine {

using core::Result;

void DecodeTunInbound(Fields& f, TunInboundOptions& out) {
  std::vector<std::string> address, exclude;
  f.String("interface_name", out.interface_name);
  f.Strings("address", address);
  f.Bool("auto_route", out.auto_route);
  f.Bool("strict_route", out.strict_route);
  f.Bool("auto_redirect", out.auto_redirect);
  f.String("stack", out.stack);
  f.Uint32("mtu", out.mtu);
  f.Strings("route_exclude_address", exclude);
  f.Uint32("tcp_flows", out.tcp_flows);
  if (f.Failed()) return;
  if (out.tcp_flows > kTunMaxTCPFlows) {
    return f.Fail("tcp_flows", fmt::format("want at most {} flows, got {}", kTunMaxTCPFlows, out.tcp_flows));
  }
  for (const auto& a : address) {
    auto p = core::IPPrefix::Parse(a);
    if (!p) return f.Fail("address", p.error().Message());
    out.address.push_back(*p);
  }
  for (const auto& e : exclude) {
    if (e.find('/') == std::string::npos) {
      auto a = core::IPAddr::Parse(e);
      if (!a) return f.Fail("route_exclude_address", a.error().Message());
      core::IPAddr plain = a->WithZone("").Unmap();
      out.route_exclude_address.emplace_back(plain, plain.BitLen());
      continue;
    }
    auto p = core::IPPrefix::Parse(e);
    if (!p) return f.Fail("route_exclude_address", p.error().Message());
    out.route_exclude_address.push_back(p->Masked());
  }
}

namespace {

namespace asio = boost::asio;
using net::kTuple;
// Packets waiting per application socket, and their bytes: at most
// kTunUDPFlows of these queues exist at once, and a datagram may be as
// large as IP allows.
constexpr size_t kUDPQueue = 32;
constexpr size_t kUDPQueueBytes = 256 * 1024;
constexpr size_t kMaxQueues = 4;

// The offload header before each packet of a TUN with IFF_VNET_HDR
// (struct virtio_net_hdr; its kernel header does not compile as C++).
struct VnetHeader {
  uint8_t flags;
  uint8_t gso_type;
  uint16_t hdr_len, gso_size, csum_start, csum_offset;
};
static_assert(sizeof(VnetHeader) == 10);
constexpr uint8_t kVnetNeedsChecksum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM

// The packets each TUN queue holds for its reader: two per flow of the
// table (its SYN and the listener's SYN-ACK), at least the kernel's 1,000
// of a physical link.
uint32_t TunTxQueueLen(size_t flows) { return static_cast<uint32_t>(std::clamp<size_t>(2 * flows, 1000, 65536)); }

// The next address after `a` (the translation peer).
core::IPAddr Next(const core::IPAddr& a) {
  auto b = a.As16();
  for (int i = 15; i >= 0; --i) {
    if (++b[i] != 0) break;
  }
  return a.Is4() ? core::IPAddr::FromBytes4(b.data() + 12) : core::IPAddr::FromBytes16(b.data());
}

// One side of the translation: the interface's address, its peer and the
// listener's port, for one family.
struct Side {
  core::IPAddr local, peer;
  uint16_t port = 0;
  bool on = false;
};

struct Packet {
  std::vector<std::byte> data;
  Socksaddr dest;
};
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Packet)>;

class TunInbound;

// The packets of one application UDP socket, as a packet conversation for
// the router. Replies are written straight to the TUN.
struct UDPSession {
  UDPSession(asio::any_io_executor ex, std::shared_ptr<core::UniqueFd> fd, size_t vnet, Socksaddr app)
      : ch(ex, kUDPQueue), tun(std::move(fd)), vnet_len(vnet), app(std::move(app)) {}
  Channel ch;
  // Kept open while a reply may still be written, even after Close.
  std::shared_ptr<core::UniqueFd> tun;
  size_t vnet_len;  // the zeroed offload header each written packet starts with
  Socksaddr app;
  std::mutex mu;  // guards `asked`
  // Destinations the application sent to (bounded): a reply from an
  // address it never asked takes the one asked on that port (a fake
  // address whose real one answered).
  std::vector<Socksaddr> asked;
  std::atomic<bool> closed{false};
  std::atomic<size_t> queued_bytes{0};  // payload bytes waiting in `ch`
  uint64_t born = 0;                    // creation order, under the inbound's lock

  void Remember(const Socksaddr& d) {
    std::lock_guard lock(mu);
    for (const auto& a : asked) {
      if (a.addr == d.addr && a.port == d.port) return;
    }
    if (asked.size() >= 64) asked.erase(asked.begin());
    asked.push_back(d);
  }
  std::optional<core::IPAddr> ReplySource(const Socksaddr& from) {
    std::lock_guard lock(mu);
    std::optional<core::IPAddr> by_port;
    int same_port = 0;
    for (const auto& a : asked) {
      if (from.addr.IsValid() && a.addr == from.addr.Unmap() && a.port == from.port) return a.addr;
      if (a.port == from.port) {
        by_port = a.addr;
        ++same_port;
      }
    }
    if (same_port == 1) return by_port;
    if (from.addr.IsValid() && from.addr.Unmap().Is4() == app.addr.Is4()) return from.addr.Unmap();
    return std::nullopt;
  }
};

class TunPacketConn final : public PacketConn {
 public:
  explicit TunPacketConn(std::shared_ptr<UDPSession> s) : s_(std::move(s)) {}
  ~TunPacketConn() override { Close(); }

  asio::awaitable<Result<std::pair<size_t, Socksaddr>>> ReadFrom(std::span<std::byte> buf) override {
    auto [ec, p] = co_await s_->ch.async_receive(kTuple);
    if (ec) co_return core::Fail(core::NetClosed());
    s_->queued_bytes.fetch_sub(p.data.size(), std::memory_order_relaxed);
    size_t n = std::min(buf.size(), p.data.size());
    std::copy_n(p.data.begin(), n, buf.begin());
    co_return std::pair{n, p.dest};
  }

  asio::awaitable<Result<void>> WriteTo(std::span<const std::byte> data, const Socksaddr& from) override {
    if (s_->closed) co_return core::Fail(core::NetClosed());
    auto src = s_->ReplySource(from);
    if (!src)
      co_return core::Fail(fmt::format("reply from {} has no address of the application's family", from.String()));
    std::vector<std::byte> pkt(s_->vnet_len);
    BuildUDP(pkt, *src, from.port, s_->app.addr, s_->app.port, data);
    if (::write(s_->tun->fd, pkt.data(), pkt.size()) < 0 && errno != EAGAIN) {
      co_return core::Fail(core::ErrnoErr(errno, "write", "tun"));
    }
    co_return core::Ok();
  }

  void Close() override {
    s_->closed = true;
    s_->ch.close();
  }
  std::string LocalAddr() const override { return s_->app.String(); }

 private:
  std::shared_ptr<UDPSession> s_;
};

struct SessionKey {
  core::IPAddr addr;
  uint16_t port;
  auto operator<=>(const SessionKey&) const = default;
};

class TunInbound final : public Inbound {
 public:
  TunInbound(Services& s, std::string tag, TunInboundOptions o)
      : s_(s),
        tag_(std::move(tag)),
        o_(std::move(o)),
        nat_(o_.tcp_flows ? o_.tcp_flows : kTunTCPFlows, 10000, std::max<size_t>(16384, o_.tcp_flows)) {}
  ~TunInbound() override { Close(); }

  std::string_view Type() const override { return "tun"; }
  const std::string& Tag() const override { return tag_; }

  Result<void> Start() override {
    if (!o_.stack.empty() && o_.stack != "system") {
      return core::Fail(fmt::format("engine: TUN stack {} is not available", core::Quote(o_.stack)));
    }
    if (auto r = StartLocked(); !r) {
      Close();
      return r;
    }
    return core::Ok();
  }

  void Close() override {
    if (!started_) return;
    started_ = false;
    if (wake_.valid()) {
      uint64_t one = 1;
      (void)!::write(wake_.fd, &one, sizeof one);
    }
    for (auto& t : readers_) t.join();
    readers_.clear();
    if (redirect_) redirect_->Close();
    redirect_.reset();
    for (auto& a : acceptors_) a->Stop();
    acceptors_.clear();
    {
      std::lock_guard lock(udp_mu_);
      for (auto& [k, s] : udp_) {
        s->closed = true;
        s->ch.close();
      }
      udp_.clear();
    }
    if (route_) route_->Close();
    route_.reset();
    queues_.clear();  // the interface goes with its last descriptor
  }

 private:
  Result<void> StartLocked() {
    started_ = true;
    std::string name = o_.interface_name.empty() ? kDefaultTunName : o_.interface_name;
    for (const auto& p : o_.address) {
      Side& side = p.Addr().Is4() ? v4_ : v6_;
      if (side.on) continue;  // the first address of a family translates
      if (p.Bits() > p.Addr().BitLen() - 2) {
        return core::Fail(fmt::format("engine: TUN address {} leaves no room for the translation peer", p.String()));
      }
      side = Side{p.Addr(), Next(p.Addr()), 0, true};
    }
    if (!v4_.on && !v6_.on) return core::Fail("engine: TUN inbound needs an address");
    if (o_.fd >= 0) {
      queues_.push_back(std::make_shared<core::UniqueFd>(o_.fd));
      o_.fd = -1;
      // The reader drains until EAGAIN: a blocking descriptor would hold it.
      int fl = ::fcntl(queues_[0]->fd, F_GETFL);
      if (fl < 0 || ::fcntl(queues_[0]->fd, F_SETFL, fl | O_NONBLOCK) != 0) {
        return core::Fail(core::ErrnoErr(errno, "fcntl", "tun"));
      }
      char ifname[IFNAMSIZ] = {};
      ifreq ifr{};
      if (::ioctl(queues_[0]->fd, TUNGETIFF, &ifr) == 0) {
        std::memcpy(ifname, ifr.ifr_name, IFNAMSIZ - 1);
        name = ifname;
        int len = 0;
        if ((ifr.ifr_flags & IFF_VNET_HDR) && ::ioctl(queues_[0]->fd, TUNGETVNETHDRSZ, &len) == 0 &&
            len >= int(sizeof(VnetHeader))) {
          vnet_len_ = static_cast<size_t>(len);
        }
      }
    } else {
      // Several queues: the kernel spreads flows over them, one reader each.
      size_t n = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMaxQueues);
      // Offloads: the kernel hands over and takes back whole TCP
      // super-segments (up to 64 KiB) whose checksum it completes, so one
      // read and one write carry many segments.
      for (size_t i = 0; i < n; ++i) {
        auto t = tun::Open(name, IFF_TUN | IFF_NO_PI | IFF_MULTI_QUEUE | IFF_VNET_HDR);
        if (!t) return core::Fail(t.error());
        name = t->name;
        int len = sizeof(VnetHeader);
        if (::ioctl(t->fd.fd, TUNSETVNETHDRSZ, &len) != 0)
          return core::Fail(core::ErrnoErr(errno, "TUNSETVNETHDRSZ", name));
        unsigned offload = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN;
        if (::ioctl(t->fd.fd, TUNSETOFFLOAD, offload) != 0)
          return core::Fail(core::ErrnoErr(errno, "TUNSETOFFLOAD", name));
        queues_.push_back(std::make_shared<core::UniqueFd>(std::move(t->fd)));
      }
      vnet_len_ = sizeof(VnetHeader);
    }
    ZA_ASSIGN_OR_RETURN(auto link, netlink::LinkByName(name));
    for (const auto& p : o_.address) ZA_RETURN_IF_ERROR(netlink::AddAddr(link.index, p));
    ZA_RETURN_IF_ERROR(netlink::SetLinkMTU(link.index, o_.mtu ? o_.mtu : kDefaultTunMTU));
    // Each queue holds what the kernel sends before its reader takes it: a
    // burst of new flows puts one SYN and one SYN-ACK each there, and the
    // default 500 dropped them (a SYN lost costs its application a second),
    // so room for the whole table.
    ZA_RETURN_IF_ERROR(netlink::SetLinkTxQueueLen(link.index, TunTxQueueLen(nat_.Capacity())));
    ZA_RETURN_IF_ERROR(netlink::SetLinkUp(link.index));
    if (o_.auto_route) {
      auto left = netlink::RemoveAutoRouteLeftovers();
      if (!left) return core::Fail(core::Wrap(left.error(), "remove leftover routes"));
      if (*left > 0) s_.Log().Info(fmt::format("removed {} routing entries a previous run left", *left));
      netlink::AutoRouteOptions ar{.link_index = link.index,
                                   .ipv4 = v4_.on,
                                   .ipv6 = v6_.on,
                                   .strict = o_.strict_route,
                                   .mark = s_.RoutingMark(),
                                   .exclude = o_.route_exclude_address};
      auto installed = netlink::AutoRoute::Install(ar);
      if (!installed) return core::Fail(installed.error());
      route_ = std::move(*installed);
    }
    for (Side* side : {&v4_, &v6_}) {
      if (!side->on) continue;
      std::string where =
          side->local.Is4() ? fmt::format("{}:0", side->local.String()) : fmt::format("[{}]:0", side->local.String());
      // A new IPv6 address is tentative for a moment after the link came
      // up, even without duplicate detection on a TUN: bounded retries.
      auto l = net::Listen(s_.Executor(), "tcp", where);
      for (int i = 0; i < 150 && !l && core::IsErrno(l.error(), EADDRNOTAVAIL); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        l = net::Listen(s_.Executor(), "tcp", where);
      }
      if (!l) return core::Fail(l.error());
      side->port = (*l)->Addr().port;
      acceptors_.push_back(std::make_unique<net::Acceptor>(
          s_.Executor(), std::move(*l), [this](std::unique_ptr<net::Stream> s) { return RouteTCP(std::move(s)); }));
      acceptors_.back()->Start();
    }
    if (o_.auto_redirect) {
      // TCP leaves through the nftables redirect instead of the TUN.
      ZA_ASSIGN_OR_RETURN(redirect_, NewRedirectInbound(s_, tag_, {.exclude = o_.route_exclude_address}));
      ZA_RETURN_IF_ERROR(redirect_->Start());
    }
    wake_ = core::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_.valid()) return core::Fail(core::ErrnoErr(errno, "eventfd", ""));
    for (auto& q : queues_) readers_.emplace_back([this, q] { ReadLoop(q); });
    s_.Log().Info(fmt::format("[{}] started on {}", tag_, name));
    return core::Ok();
  }

  // ---- the packet path (reader threads; owner: this inbound, joined in Close) ----

  void ReadLoop(std::shared_ptr<core::UniqueFd> queue) {
    const int fd = queue->fd;
    // An IPv6 super-segment may be 40 bytes over 64 KiB.
    std::vector<std::byte> buf(vnet_len_ + 128 * 1024);
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_.fd, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents) break;
      for (int burst = 0; burst < 256; ++burst) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0) break;
        if (static_cast<size_t>(n) <= vnet_len_) continue;
        HandlePacket(queue, std::span(buf.data(), static_cast<size_t>(n)));
      }
    }
  }

  // `frame` is the offload header (vnet_len_ bytes, possibly none), then
  // the packet.
  void HandlePacket(const std::shared_ptr<core::UniqueFd>& queue, std::span<std::byte> frame) {
    const int fd = queue->fd;
    auto pkt = frame.subspan(vnet_len_);
    auto info = ParsePacket(pkt);
    if (!info) return;
    const Side& side = info->version == 4 ? v4_ : v6_;
    if (!side.on) return;
    auto whole = pkt.first(info->length);
    const bool partial = vnet_len_ > 0 && ((std::to_integer<uint8_t>(frame[0]) & kVnetNeedsChecksum));
    if (info->proto == kProtoTCP) {
      if (info->src == side.local && info->sport == side.port && info->dst == side.peer) {
        // The kernel's answer on behalf of the flow behind port n.
        auto key = nat_.Inbound(info->dport, info->tcp_flags, info->tcp_seq, info->tcp_ack);
        if (!key) key = ResettingFlow(info->dport, info->tcp_flags);
        if (!key) return;
        RewriteFlow(whole, *info, key->dst, key->dport, key->src, key->sport, partial);
      } else {
        TunNatOutcome what;
        auto n = nat_.Outbound(TunFlowKey{info->src, info->dst, info->sport, info->dport}, info->tcp_flags, &what);
        if (what.evicted) EndEvicted(fd, side, what);
        if (!n) {
          if (what.refused) RefuseSyn(fd, whole, *info);
          return;
        }
        RewriteFlow(whole, *info, side.peer, *n, side.local, side.port, partial);
      }
      (void)!::write(fd, frame.data(), vnet_len_ + whole.size());
      return;
    }
    HandleUDP(queue, *info, whole);
  }

  // A flow that gave way to a new one must not stall its application. One
  // the engine accepted has its relay reset, so that the upstream end
  // closes and the kernel's reset for the flow's port (sequence numbers
  // pass the translation unchanged) goes back to the application as the
  // flow's own, through the key kept here until it has passed. One still
  // opening has no relay (the engine accepts only what the application's
  // ACK established); if the listener's SYN-ACK already reached the
  // application, which then holds it for open, the reset is built here
  // with the numbers the listener would use next (it sends no data before
  // the engine accepts), and the listener gets one too, in the
  // application's name, so that it lets go of the half-open connection
  // instead of sending its SYN-ACK again for a minute.
  void EndEvicted(int fd, const Side& side, const TunNatOutcome& what) {
    const uint16_t port = *what.evicted;
    std::weak_ptr<net::Stream> relay;
    {
      std::lock_guard lock(relay_mu_);
      if (auto it = relayed_.find(port); it != relayed_.end()) {
        relay = it->second.stream;
        resetting_[port] = it->second.key;
        relayed_.erase(it);
      }
    }
    if (!relay.expired()) {
      asio::post(s_.Executor(), [relay] {
        if (auto s = relay.lock()) s->Reset();
      });
    } else if (what.evicted_reset) {
      const TunFlowKey& k = what.evicted_key;
      std::vector<std::byte> out(vnet_len_);  // a zeroed offload header: no offload
      BuildTCPReset(out, k.dst, k.dport, k.src, k.sport, what.evicted_reset->seq, what.evicted_reset->ack);
      (void)!::write(fd, out.data(), out.size());
      out.assign(vnet_len_, std::byte{0});
      BuildTCPReset(out, side.peer, port, side.local, side.port, what.evicted_reset->ack, what.evicted_reset->seq);
      (void)!::write(fd, out.data(), out.size());
    }
  }

  // The key of the evicted flow behind `port` for the kernel's packet with
  // `flags`; its reset is the last packet it passes.
  std::optional<TunFlowKey> ResettingFlow(uint16_t port, uint8_t flags) {
    constexpr uint8_t kRst = 0x04;
    std::lock_guard lock(relay_mu_);
    auto it = resetting_.find(port);
    if (it == resetting_.end()) return std::nullopt;
    TunFlowKey key = it->second;
    if (flags & kRst) resetting_.erase(it);
    return key;
  }

  // A full table of live flows answers a new SYN as a closed port does, so
  // the application fails at once instead of retrying for minutes.
  void RefuseSyn(int fd, std::span<const std::byte> syn, const PacketInfo& info) {
    uint64_t n = nat_.Refusals();
    // The first refusal and then one in 1,000: a flood must not flood the log.
    if (n % 1000 == 1) {
      s_.Log().Warn(fmt::format("[{}] refuse TCP flow to {}: {} flows open ({} refused)", tag_,
                                Socksaddr{"", info.dst, info.dport}.String(), nat_.Size(), n));
    }
    std::vector<std::byte> out(vnet_len_);  // a zeroed offload header: no offload
    BuildTCPResetFor(out, syn, info);
    (void)!::write(fd, out.data(), out.size());
  }

  void HandleUDP(const std::shared_ptr<core::UniqueFd>& queue, const PacketInfo& info, std::span<const std::byte> pkt) {
    SessionKey key{info.src, info.sport};
    std::shared_ptr<UDPSession> session;
    bool fresh = false;
    {
      std::lock_guard lock(udp_mu_);
      if (!started_) return;
      if (auto it = udp_.find(key); it != udp_.end() && !it->second->closed) {
        session = it->second;
      } else {
        if (it != udp_.end()) udp_.erase(it);
        if (udp_.size() >= kTunUDPFlows) {
          // Full: the oldest conversation gives way.
          auto oldest = std::min_element(udp_.begin(), udp_.end(),
                                         [](const auto& a, const auto& b) { return a.second->born < b.second->born; });
          oldest->second->closed = true;
          oldest->second->ch.close();
          udp_.erase(oldest);
        }
        session = std::make_shared<UDPSession>(s_.Executor(), queue, vnet_len_, Socksaddr{"", info.src, info.sport});
        session->born = ++born_;
        udp_.emplace(key, session);
        fresh = true;
      }
    }
    Packet p;
    p.dest = Socksaddr{"", info.dst, info.dport};
    session->Remember(p.dest);
    // Full, by count or by bytes: dropped.
    const size_t len = pkt.size() - info.payload;
    bool queued = false;
    if (session->queued_bytes.fetch_add(len, std::memory_order_relaxed) + len <= kUDPQueueBytes) {
      p.data.assign(pkt.begin() + info.payload, pkt.end());
      queued = session->ch.try_send(boost::system::error_code(), std::move(p));
    }
    if (!queued) session->queued_bytes.fetch_sub(len, std::memory_order_relaxed);
    if (fresh) asio::co_spawn(s_.Executor(), RouteUDP(session), asio::detached);
  }

  // ---- flows (coroutines on the instance's executor; counted by FlowStarted) ----

  // One connection the kernel accepted for a translated flow, owned by its
  // acceptor (which closes it when the inbound closes).
  asio::awaitable<void> RouteTCP(std::unique_ptr<net::Stream> stream) {
    s_.FlowStarted();
    Socksaddr peer = Socksaddr::FromEndpointText(stream->RemoteAddr());
    auto key = nat_.Lookup(peer.port);
    if (!key) {
      stream->Close();
    } else {
      // Kept where an eviction of the flow can reach it.
      std::shared_ptr<net::Stream> shared = std::move(stream);
      stream = std::make_unique<net::SharedStream>(shared);
      {
        std::lock_guard lock(relay_mu_);
        relayed_[peer.port] = Relayed{*key, shared};
        resetting_.erase(peer.port);  // the port serves a new flow now
      }
      Metadata md;
      md.inbound = tag_;
      md.inbound_type = "tun";
      md.source = Socksaddr{"", key->src, key->sport};
      md.destination = Socksaddr{"", key->dst, key->dport};
      // The application's socket has these ends (process lookups).
      md.inbound_local = md.destination;
      co_await s_.Handler().RouteConnection(s_.Context(), std::move(stream), std::move(md));
      std::lock_guard lock(relay_mu_);
      if (auto it = relayed_.find(peer.port); it != relayed_.end() && it->second.stream.lock() == shared) {
        relayed_.erase(it);
      }
    }
    s_.FlowEnded();
  }

  asio::awaitable<void> RouteUDP(std::shared_ptr<UDPSession> session) {
    s_.FlowStarted();
    Metadata md;
    md.inbound = tag_;
    md.inbound_type = "tun";
    md.source = session->app;
    md.inbound_local = session->app;
    md.udp_timeout = kTunUDPTimeout;
    co_await s_.Handler().RoutePacketConnection(s_.Context(), std::make_unique<TunPacketConn>(session), std::move(md));
    session->closed = true;
    s_.FlowEnded();
  }

  Services& s_;
  const std::string tag_;
  TunInboundOptions o_;
  std::atomic<bool> started_{false};  // read by the reader threads
  Side v4_, v6_;                      // set in Start, read-only afterwards
  size_t vnet_len_ = 0;               // likewise: the offload header before each packet
  TunNatTable nat_;
  std::vector<std::shared_ptr<core::UniqueFd>> queues_;
  core::UniqueFd wake_;
  std::vector<std::thread> readers_;
  std::vector<std::unique_ptr<net::Acceptor>> acceptors_;
  std::unique_ptr<netlink::AutoRoute> route_;
  std::unique_ptr<Inbound> redirect_;
  struct Relayed {
    TunFlowKey key;
    std::weak_ptr<net::Stream> stream;
  };
  std::mutex relay_mu_;                                 // guards relayed_ and resetting_
  std::unordered_map<uint16_t, Relayed> relayed_;       // translated port -> its relay
  std::unordered_map<uint16_t, TunFlowKey> resetting_;  // evicted flows until their reset passed
  std::mutex udp_mu_;                                   // guards udp_ and born_
  std::map<SessionKey, std::shared_ptr<UDPSession>> udp_;
  uint64_t born_ = 0;
};

}  // namespace

Result<std::unique_ptr<Inbound>> NewTunInbound(Services& s, const std::string& tag, const TunInboundOptions& o) {
  return std::unique_ptr<Inbound>(std::make_unique<TunInbound>(s, tag, o));
}

}  // namespace zanthera::engine
