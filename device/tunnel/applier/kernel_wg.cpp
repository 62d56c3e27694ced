/*
 * Creates WireGuard interfaces over rtnetlink, and reads and changes their settings over generic
 * netlink. To apply a policy, the code looks up the family id, reads the peers now installed,
 * works out which have left, translates the policy into a kernel configuration and cuts that into
 * size-limited messages sent in order over one socket. The parts of a peer that spans messages
 * depend on that order, because the first part carries its flags and later parts only add
 * addresses. Reading goes the other way, merging a peer that the kernel spread over several
 * replies. For peer statistics, a userspace control socket is preferred over the kernel when one
 * exists.
 */
#include "device/tunnel/applier/kernel_wg.h"

#include <linux/genetlink.h>
#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <linux/wireguard.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>
#include <libmnl/libmnl.h>

#include "core/format.h"
#include "core/log.h"
#include "core/os_error.h"
#include "platform/netlink/netlink.h"
#include "platform/netlink/socket.h"

namespace zanthera::zantheraclient {

namespace wg = platform::wireguard;

namespace {

using netlink::Exchange;
using netlink::OpenSocket;
using netlink::Socket;

using AttrFn = std::function<void(const nlattr*)>;

// `data` must point to an AttrFn object, not to a bare lambda, because the cast back is unchecked.
// Returning MNL_CB_OK each time keeps the walk going to the last attribute.
int VisitAttr(const nlattr* a, void* data) {
  (*static_cast<const AttrFn*>(data))(a);
  return MNL_CB_OK;
}

void ForEachNested(const nlattr* nest, const AttrFn& fn) {
  (void)mnl_attr_parse_nested(nest, VisitAttr, const_cast<AttrFn*>(&fn));
}

// Writes into the caller's buffer, which needs room for both headers. The returned pointer aims
// into that buffer, and later attribute calls grow its nlmsg_len.
nlmsghdr* PutGenlHeader(char* buf, uint16_t family, uint8_t cmd, uint16_t flags) {
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = family;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
  auto* g = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
  g->cmd = cmd;
  // Each family has its own version number, and the id lookup talks to the controller rather than
  // to WireGuard.
  g->version = family == GENL_ID_CTRL ? 1 : WG_GENL_VERSION;
  return nlh;
}

// A socket address of the endpoint as the kernel takes it.
struct SockAddr {
  sockaddr_storage ss{};
  size_t len = 0;
};

SockAddr ToSockAddr(const UDPAddr& a) {
  SockAddr out;
  const core::IPAddr ip = a.ip.Unmap();
  if (ip.Is4()) {
    auto* s = reinterpret_cast<sockaddr_in*>(&out.ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(a.port);
    std::memcpy(&s->sin_addr, ip.data(), 4);
    out.len = sizeof(sockaddr_in);
  } else {
    auto* s = reinterpret_cast<sockaddr_in6*>(&out.ss);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(a.port);
    std::memcpy(&s->sin6_addr, ip.data(), 16);
    out.len = sizeof(sockaddr_in6);
  }
  return out;
}

// The payload is copied into a zeroed sockaddr_storage before its family is read, so a short
// attribute is not read past its end. An unknown family, or a length too small for its family,
// gives an empty string.
std::string EndpointText(const nlattr* a) {
  const size_t len = mnl_attr_get_payload_len(a);
  const auto* p = static_cast<const uint8_t*>(mnl_attr_get_payload(a));
  sockaddr_storage ss{};
  std::memcpy(&ss, p, std::min(len, sizeof ss));
  if (ss.ss_family == AF_INET && len >= sizeof(sockaddr_in)) {
    const auto* s = reinterpret_cast<const sockaddr_in*>(&ss);
    return UDPAddr{core::IPAddr::FromBytes4(reinterpret_cast<const uint8_t*>(&s->sin_addr)), ntohs(s->sin_port)}
        .String();
  }
  if (ss.ss_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    const auto* s = reinterpret_cast<const sockaddr_in6*>(&ss);
    return UDPAddr{core::IPAddr::FromBytes16(reinterpret_cast<const uint8_t*>(&s->sin6_addr)), ntohs(s->sin6_port)}
        .String();
  }
  return "";
}

// Builds the set-device messages one after another.
class SetDeviceBuilder {
 public:
  SetDeviceBuilder(uint16_t family, std::string_view device, size_t limit)
      : family_(family), device_(device), limit_(limit) {}

  // A fresh message with the device's name (and, for the first, its own
  // settings) and an open peer list.
  bool Start(const KernelDeviceConfig* first) {
    // Reuses the same working buffer, so a previous message has to be copied out by Finish before
    // the next Start clears it.
    buf_.assign(limit_, 0);
    nlh_ = PutGenlHeader(buf_.data(), family_, WG_CMD_SET_DEVICE, 0);
    peers_in_message_ = 0;
    if (!mnl_attr_put_strz_check(nlh_, limit_, WGDEVICE_A_IFNAME, device_.c_str())) return false;
    if (first) {
      if (!mnl_attr_put_check(nlh_, limit_, WGDEVICE_A_PRIVATE_KEY, first->PrivateKey.size(), first->PrivateKey.data()))
        return false;
      if (first->ListenPort && !mnl_attr_put_u16_check(nlh_, limit_, WGDEVICE_A_LISTEN_PORT, *first->ListenPort))
        return false;
      if (first->FirewallMark && !mnl_attr_put_u32_check(nlh_, limit_, WGDEVICE_A_FWMARK, *first->FirewallMark))
        return false;
      // Belongs in the first message only. Repeated in a later one, the flag would drop the peers
      // that the earlier messages had just added.
      if (first->ReplacePeers && !mnl_attr_put_u32_check(nlh_, limit_, WGDEVICE_A_FLAGS, WGDEVICE_F_REPLACE_PEERS))
        return false;
    }
    // The nest stays open across AddPeer calls, and Finish closes it.
    peers_ = mnl_attr_nest_start_check(nlh_, limit_, WGDEVICE_A_PEERS);
    return peers_ != nullptr;
  }

  // With no peer added, the empty nest is rolled back, so a configuration without peers still
  // yields one message holding the device settings. Only the nlmsg_len bytes in use are copied,
  // not the whole buffer.
  void Finish() {
    if (peers_in_message_ > 0)
      mnl_attr_nest_end(nlh_, peers_);
    else
      mnl_attr_nest_cancel(nlh_, peers_);
    out_.emplace_back(buf_.begin(), buf_.begin() + nlh_->nlmsg_len);
  }

  // Adds as much of `peer` from allowed address `*next` on as fits; true
  // when something of it went in. `*next` moves past what was added.
  bool AddPeer(const KernelPeerConfig& peer, bool first_part, size_t* next) {
    // Everything written for this peer lies behind this point, so cancelling `p` undoes all of it.
    nlattr* p = mnl_attr_nest_start_check(nlh_, limit_, 0);
    if (!p) return false;
    // The key goes into each part, since it is what ties a continuation to its peer.
    bool ok = mnl_attr_put_check(nlh_, limit_, WGPEER_A_PUBLIC_KEY, peer.PublicKey.size(), peer.PublicKey.data());
    // Flags and settings go out once. WGPEER_F_REPLACE_ALLOWEDIPS in a continuation would erase
    // the addresses sent in the part before.
    if (ok && first_part) {
      uint32_t flags = 0;
      if (peer.Remove) flags |= WGPEER_F_REMOVE_ME;
      if (peer.ReplaceAllowedIPs) flags |= WGPEER_F_REPLACE_ALLOWEDIPS;
      if (flags) ok = mnl_attr_put_u32_check(nlh_, limit_, WGPEER_A_FLAGS, flags);
      if (ok && peer.Endpoint) {
        const SockAddr sa = ToSockAddr(*peer.Endpoint);
        ok = mnl_attr_put_check(nlh_, limit_, WGPEER_A_ENDPOINT, sa.len, &sa.ss);
      }
      if (ok && peer.PersistentKeepalive)
        ok = mnl_attr_put_u16_check(nlh_, limit_, WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL, *peer.PersistentKeepalive);
    }
    size_t added = 0;
    if (ok && *next < peer.AllowedIPs.size()) {
      nlattr* ips = mnl_attr_nest_start_check(nlh_, limit_, WGPEER_A_ALLOWEDIPS);
      ok = ips != nullptr;
      while (ok && *next + added < peer.AllowedIPs.size()) {
        const core::IPPrefix& prefix = peer.AllowedIPs[*next + added];
        const core::IPAddr addr = prefix.Addr();
        const uint16_t fam = addr.Is4() ? AF_INET : AF_INET6;
        // An IPv4 entry takes 28 bytes: 4 for the nest header and 8 each for family, address and
        // mask after padding. An IPv6 entry takes 40, its address attribute being 20 bytes.
        nlattr* ip = mnl_attr_nest_start_check(nlh_, limit_, 0);
        if (!ip) break;
        if (!mnl_attr_put_u16_check(nlh_, limit_, WGALLOWEDIP_A_FAMILY, fam) ||
            !mnl_attr_put_check(nlh_, limit_, WGALLOWEDIP_A_IPADDR, addr.size(), addr.data()) ||
            !mnl_attr_put_u8_check(nlh_, limit_, WGALLOWEDIP_A_CIDR_MASK, static_cast<uint8_t>(prefix.Bits()))) {
          // Removes the half-written address and stops. `ok` stays true, so the addresses that did
          // fit are kept and the caller sends the rest later.
          mnl_attr_nest_cancel(nlh_, ip);
          break;
        }
        mnl_attr_nest_end(nlh_, ip);
        ++added;
      }
      if (ok) {
        if (added > 0)
          mnl_attr_nest_end(nlh_, ips);
        else
          mnl_attr_nest_cancel(nlh_, ips);
      }
      // A continuation that carries no address is no progress.
      if (added == 0 && !first_part) ok = false;
    }
    // Takes the whole peer entry back out and leaves `*next` as it was, so the caller can retry
    // the same part in a fresh message.
    if (!ok) {
      mnl_attr_nest_cancel(nlh_, p);
      return false;
    }
    mnl_attr_nest_end(nlh_, p);
    *next += added;
    // Counts parts, so a peer cut in two counts once in each of its messages.
    ++peers_in_message_;
    return true;
  }

  size_t PeersInMessage() const { return peers_in_message_; }
  // Hands over the finished messages by move; call it once, after the last Finish.
  std::vector<std::vector<uint8_t>> Take() { return std::move(out_); }

 private:
  uint16_t family_;
  std::string device_;
  size_t limit_;
  std::vector<char> buf_;
  // `nlh_` and `peers_` point into `buf_`, so they are valid only between Start and the next
  // change to that buffer.
  nlmsghdr* nlh_ = nullptr;
  nlattr* peers_ = nullptr;
  size_t peers_in_message_ = 0;
  std::vector<std::vector<uint8_t>> out_;
};

}  // namespace

// Creates the link without raising it, as no interface flags are set. NLM_F_EXCL makes the call
// fail when the name is already taken, rather than change the existing link.
core::Result<void> createWireGuardLink(std::string_view name, int mtu) {
  ZA_ASSIGN_OR_RETURN(Socket s, OpenSocket(NETLINK_ROUTE));
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_NEWLINK;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
  auto* ifm = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifm->ifi_family = AF_UNSPEC;
  // The temporary string supplies the terminating zero that a string_view need not have.
  mnl_attr_put_strz(nlh, IFLA_IFNAME, std::string(name).c_str());
  mnl_attr_put_u32(nlh, IFLA_MTU, static_cast<uint32_t>(mtu));
  nlattr* info = mnl_attr_nest_start(nlh, IFLA_LINKINFO);
  mnl_attr_put_strz(nlh, IFLA_INFO_KIND, "wireguard");
  mnl_attr_nest_end(nlh, info);
  return Exchange(s.get(), nlh, "create link", {});
}

core::Result<std::vector<std::vector<uint8_t>>> BuildSetDeviceMessages(uint16_t family, std::string_view device,
                                                                       const KernelDeviceConfig& config, size_t limit) {
  SetDeviceBuilder b(family, device, limit);
  if (!b.Start(&config)) return core::Fail("device settings do not fit in one netlink message");
  for (const auto& peer : config.Peers) {
    size_t next = 0;
    bool first_part = true;
    // The `first_part` test lets a peer without addresses, such as one to be removed, go in once.
    // With 250 addresses and room for 140 per message, `next` goes 0, 140, 250 and the peer spans
    // two messages.
    while (first_part || next < peer.AllowedIPs.size()) {
      if (b.AddPeer(peer, first_part, &next)) {
        first_part = false;
        if (next < peer.AllowedIPs.size()) {
          // Cut: the rest of its addresses go on in the next message.
          b.Finish();
          b.Start(nullptr);
        }
        continue;
      }
      // A refusal by a message that holds no peer yet ends the build. Without this check, a peer
      // too large for the limit would make the loop open new messages forever.
      if (b.PeersInMessage() == 0)
        return core::Fail(fmt::format("peer {} does not fit in one netlink message", wg::KeyToBase64(peer.PublicKey)));
      b.Finish();
      b.Start(nullptr);
    }
  }
  b.Finish();
  return b.Take();
}

// Appends to `peers` across the messages of one dump, so the caller passes the same vector for
// each message in the order received.
void ParseDeviceMessage(const nlmsghdr* nlh, std::vector<PeerStat>& peers) {
  AttrFn device = [&](const nlattr* a) {
    if (mnl_attr_get_type(a) != WGDEVICE_A_PEERS) return;
    ForEachNested(a, [&](const nlattr* pa) {
      PeerStat p;
      // Optionals tell an absent attribute from a zero value, so that a continuation lacking
      // counters does not reset those already stored.
      std::optional<std::string> endpoint;
      std::optional<int64_t> handshake;
      std::optional<uint64_t> rx, tx;
      ForEachNested(pa, [&](const nlattr* f) {
        const size_t len = mnl_attr_get_payload_len(f);
        const auto* data = static_cast<const uint8_t*>(mnl_attr_get_payload(f));
        switch (mnl_attr_get_type(f)) {
          case WGPEER_A_PUBLIC_KEY:
            if (len == WG_KEY_LEN) p.PublicKey.assign(data, data + len);
            break;
          case WGPEER_A_ENDPOINT:
            endpoint = EndpointText(f);
            break;
          case WGPEER_A_LAST_HANDSHAKE_TIME:
            // The time attribute starts with 64-bit seconds; the nanoseconds after them are
            // ignored.
            if (len >= sizeof(int64_t)) {
              int64_t sec;
              std::memcpy(&sec, data, sizeof sec);
              handshake = sec;
            }
            break;
          case WGPEER_A_RX_BYTES:
            if (len == sizeof(uint64_t)) rx = mnl_attr_get_u64(f);
            break;
          case WGPEER_A_TX_BYTES:
            if (len == sizeof(uint64_t)) tx = mnl_attr_get_u64(f);
            break;
          default:
            break;
        }
      });
      if (p.PublicKey.empty()) return;
      PeerStat* target = &p;
      // The kernel repeats the public key when a peer's addresses run over into the next message.
      // Comparing with the last entry is enough, because the continuation follows directly. For
      // example, key K with rx 10 and then K with addresses only stays one entry with rx 10.
      if (!peers.empty() && peers.back().PublicKey == p.PublicKey) target = &peers.back();
      if (endpoint) target->Endpoint = *endpoint;
      if (handshake) target->LastHandshakeUnix = *handshake;
      if (rx) target->RxBytes = *rx;
      if (tx) target->TxBytes = *tx;
      if (target == &p) peers.push_back(std::move(p));
    });
  };
  (void)mnl_attr_parse(nlh, sizeof(genlmsghdr), VisitAttr, &device);
}

// The kernel assigns the WireGuard family id at run time, so it is asked for by name and kept in
// the object for later requests.
core::Result<std::unique_ptr<WireGuardNetlink>> WireGuardNetlink::Open() {
  ZA_ASSIGN_OR_RETURN(Socket s, OpenSocket(NETLINK_GENERIC));
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = PutGenlHeader(buf.data(), GENL_ID_CTRL, CTRL_CMD_GETFAMILY, 0);
  mnl_attr_put_strz(nlh, CTRL_ATTR_FAMILY_NAME, WG_GENL_NAME);
  std::optional<uint16_t> id;
  auto r = Exchange(s.get(), nlh, "look up generic netlink family", [&](const nlmsghdr* m) {
    AttrFn fn = [&](const nlattr* a) {
      if (mnl_attr_get_type(a) == CTRL_ATTR_FAMILY_ID && mnl_attr_get_payload_len(a) >= 2) id = mnl_attr_get_u16(a);
    };
    (void)mnl_attr_parse(m, sizeof(genlmsghdr), VisitAttr, &fn);
  });
  if (!r) return core::Fail(core::Wrap(r.error(), "generic netlink family \"wireguard\" is not available"));
  // Covers an exchange that succeeded without delivering an id, reporting it under the same outer
  // message as a failed lookup.
  if (!id)
    return core::Fail(core::Wrap(core::ErrnoErr(ENOENT, "look up generic netlink family", "netlink"),
                                 "generic netlink family \"wireguard\" is not available"));
  return std::unique_ptr<WireGuardNetlink>(new WireGuardNetlink(*id));
}

core::Result<std::vector<PeerStat>> WireGuardNetlink::Peers(std::string_view device) const {
  ZA_ASSIGN_OR_RETURN(Socket s, OpenSocket(NETLINK_GENERIC));
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  // A dump reply may arrive as several messages, and the handler adds each one to the same list.
  nlmsghdr* nlh = PutGenlHeader(buf.data(), family_, WG_CMD_GET_DEVICE, NLM_F_DUMP);
  mnl_attr_put_strz(nlh, WGDEVICE_A_IFNAME, std::string(device).c_str());
  std::vector<PeerStat> peers;
  ZA_RETURN_IF_ERROR(
      Exchange(s.get(), nlh, "read WireGuard device", [&](const nlmsghdr* m) { ParseDeviceMessage(m, peers); }));
  return peers;
}

// All messages are built before the socket opens, so a peer that does not fit fails the call with
// nothing sent. A failure while sending stops there, and messages already accepted stay in effect.
core::Result<void> WireGuardNetlink::Configure(std::string_view device, const KernelDeviceConfig& config) const {
  ZA_ASSIGN_OR_RETURN(auto messages,
                      BuildSetDeviceMessages(family_, device, config, static_cast<size_t>(MNL_SOCKET_BUFFER_SIZE)));
  ZA_ASSIGN_OR_RETURN(Socket s, OpenSocket(NETLINK_GENERIC));
  for (auto& m : messages) {
    auto r = Exchange(s.get(), reinterpret_cast<nlmsghdr*>(m.data()), "configure WireGuard device", {});
    // The first message contains the private key, so each buffer is wiped after its exchange,
    // whether or not that succeeded.
    wg::Wipe(m);
    if (!r) {
      for (auto& rest : messages) wg::Wipe(rest);
      return r;
    }
  }
  return core::Ok();
}

// Returns installed peers that the policy no longer names: with A, B, C in the kernel and B, C, D
// in the policy, the result is A. If the read failed, the result is empty and so no peer gets
// removed.
std::vector<wg::Key> departedKernelPeers(const core::Result<std::vector<PeerStat>>& current, std::string_view device,
                                         const networkpolicy::WGConfig& config) {
  if (!current) {
    core::Logf("level=warn cannot read current peers; leaving the peer set alone this apply device={} err={}", device,
               core::Quote(current.error().Message()));
    return {};
  }
  std::vector<wg::Key> wanted;
  // An unparseable key is skipped here, but kernelDeviceConfig rejects the same policy later, so
  // its absence from `wanted` does not lead to a removal.
  for (const auto& peer : config.Peers)
    if (auto k = wg::KeyFromBase64(peer.PublicKey)) wanted.push_back(*k);
  std::vector<wg::Key> departed;
  for (const auto& p : *current) {
    // Guards the copy below, which writes into a fixed-size key.
    if (p.PublicKey.size() != wg::kKeySize) continue;
    wg::Key k;
    std::copy(p.PublicKey.begin(), p.PublicKey.end(), k.begin());
    if (std::find(wanted.begin(), wanted.end(), k) == wanted.end()) departed.push_back(k);
  }
  return departed;
}

core::Result<KernelDeviceConfig> kernelDeviceConfig(const networkpolicy::WGConfig& config, bool echo_probes,
                                                    const std::vector<wg::Key>& departed,
                                                    const UDPResolver& resolve_udp) {
  KernelDeviceConfig out;
  auto priv = wg::KeyFromBase64(config.Interface.PrivateKey);
  if (!priv) return core::Fail(core::Wrap(priv.error(), "zantheraclient: parse private key"));
  out.PrivateKey = *priv;
  // Zero means not set. The attribute is then left out, and the kernel keeps the port it has.
  if (config.Interface.ListenPort != 0) out.ListenPort = config.Interface.ListenPort;
  if (echo_probes) out.FirewallMark = kEchoFirewallMark;
  // Peers that stay are updated in place and keep their sessions; those that left are removed by
  // name through the `departed` entries below.
  out.ReplacePeers = false;
  for (const auto& peer : config.Peers) {
    KernelPeerConfig p;
    auto key = wg::KeyFromBase64(peer.PublicKey);
    if (!key)
      return core::Fail(
          core::Wrap(key.error(), fmt::format("zantheraclient: peer {} has an unparseable key", peer.NodeRef)));
    p.PublicKey = *key;
    // The list sent is the complete one, so addresses dropped from the policy disappear from the
    // peer too.
    p.ReplaceAllowedIPs = true;
    for (const auto& prefix : peer.MaskedAllowedIPs())
      if (prefix.IsValid()) p.AllowedIPs.push_back(prefix);
    if (!peer.Endpoint.empty()) {
      // Carrier routes never reach the resolver. They take the same path as a failed lookup: a
      // warning, and the peer is configured without an endpoint, which leaves the one the kernel
      // may already have.
      auto addr = IsCarrierRoute(peer.Endpoint)
                      ? core::Result<UDPAddr>(core::Fail("a carrier route is not a UDP address"))
                      : resolve_udp(peer.Endpoint);
      if (addr)
        p.Endpoint = *addr;
      else
        core::Logf("level=warn peer endpoint unresolvable; configuring peer without it peer={} endpoint={} err={}",
                   peer.NodeRef, core::Quote(peer.Endpoint), core::Quote(addr.error().Message()));
    }
    if (peer.PersistentKeepalive != 0) p.PersistentKeepalive = static_cast<uint16_t>(peer.PersistentKeepalive);
    out.Peers.push_back(std::move(p));
  }
  // These keys are absent from the policy, so no key is both configured and removed in one apply.
  for (const auto& k : departed) {
    KernelPeerConfig p;
    p.PublicKey = k;
    p.Remove = true;
    out.Peers.push_back(std::move(p));
  }
  return out;
}

core::Result<void> configureKernelWireGuard(std::string_view device, const networkpolicy::WGConfig& config,
                                            bool echo_probes, const UDPResolver& resolve_udp) {
  auto client = WireGuardNetlink::Open();
  if (!client)
    return core::Fail(core::Wrap(client.error(), "zantheraclient: open the kernel WireGuard configuration client"));
  // The read result is passed on unchecked because departedKernelPeers deals with a failure
  // itself, and the apply then goes ahead without removals.
  auto departed = departedKernelPeers((*client)->Peers(device), device, config);
  auto kernel = kernelDeviceConfig(config, echo_probes, departed, resolve_udp);
  if (!kernel) return core::Fail(kernel.error());
  auto r = (*client)->Configure(device, *kernel);
  // Comes before the result check so that this copy of the key is cleared on failure as well.
  wg::Wipe(kernel->PrivateKey);
  if (!r) return core::Fail(core::Wrap(r.error(), fmt::format("zantheraclient: configure {}", device)));
  return core::Ok();
}

core::Result<std::vector<PeerStat>> devicePeers(const std::string& device, const std::string& socket_dir) {
  const std::string path = UAPISocketPath(device, socket_dir);
  struct stat st {};
  // An existing control socket settles the choice: an error from it is returned as is, without
  // trying the kernel. A path that is missing or is not a socket leads to the kernel interface.
  if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return uapiPeers(path);
  auto client = WireGuardNetlink::Open();
  if (!client) {
    const core::Err& cause = client.error();
    return core::Fail(core::WrapAs(
        cause, fmt::format("open WireGuard state: neither the kernel configuration interface nor the control "
                           "socket could be opened: {}",
                           cause.Message())));
  }
  auto peers = (*client)->Peers(device);
  if (!peers) return core::Fail(core::Wrap(peers.error(), fmt::format("read kernel WireGuard {}", device)));
  return peers;
}

}  // namespace zanthera::zantheraclient
