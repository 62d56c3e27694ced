/*
 * Checks the translation between the applier's configuration and WireGuard's netlink messages, for
 * the most part without kernel support. Configurations go through kernelDeviceConfig and
 * BuildSetDeviceMessages, and the resulting bytes are read back by a separate libmnl parser into
 * plain structs that the tests compare. The reading direction is tested with hand-built get-device
 * replies fed to ParseDeviceMessage. Only the last test talks to the real kernel, and it skips
 * where WireGuard is present. Tests that expect log lines create their LogCapture before the call
 * that logs.
 */
#include "device/tunnel/applier/kernel_wg.h"

#include <linux/genetlink.h>
#include <linux/wireguard.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libmnl/libmnl.h>

#include "core/os_error.h"
#include "device/tunnel/applier/applier_test_log.h"
#include "testing/gtest_main/skip.h"

namespace zanthera::zantheraclient {
namespace {

namespace wg = platform::wireguard;
using networkpolicy::WGConfig;
using networkpolicy::WGPeer;

// The kernel hands out family numbers at run time, so the tests can pick one; it only has to
// reappear as the message type.
constexpr uint16_t kFamily = 0x1d;
// Not constexpr: libmnl derives the size from the page size at run time, with 8192 bytes as the
// upper bound.
const size_t kLimit = static_cast<size_t>(MNL_SOCKET_BUFFER_SIZE);

// One WG_CMD_SET_DEVICE message as the kernel would read it.
struct Peer {
  wg::Key key{};
  // Optional so that an attribute that was not sent differs from one sent as zero.
  std::optional<uint32_t> flags;
  std::string endpoint;
  std::optional<uint16_t> keepalive;
  std::vector<std::string> ips;
};
struct Message {
  uint16_t type = 0;
  uint8_t cmd = 0;
  std::string ifname;
  // Records only that a key of the right length was present; its value is not compared.
  bool private_key = false;
  std::optional<uint32_t> fwmark, flags;
  std::optional<uint16_t> port;
  std::vector<Peer> peers;
};

using AttrFn = std::function<void(const nlattr*)>;
// Bridges libmnl's C callback to a std::function, with `data` pointing at the function. Returning
// MNL_CB_OK keeps the walk going to the last attribute.
int Visit(const nlattr* a, void* data) {
  (*static_cast<AttrFn*>(data))(a);
  return MNL_CB_OK;
}
// `fn` is taken by value so that its address can be handed on; the walk ends before this returns,
// so the pointer does not outlive it.
void Nested(const nlattr* a, AttrFn fn) { mnl_attr_parse_nested(a, Visit, &fn); }

// The payload is copied into a sockaddr_storage because attributes are only 4-byte aligned. A
// family other than AF_INET is read as IPv6.
std::string SockAddrText(const nlattr* a) {
  sockaddr_storage ss{};
  std::memcpy(&ss, mnl_attr_get_payload(a), std::min<size_t>(mnl_attr_get_payload_len(a), sizeof ss));
  if (ss.ss_family == AF_INET) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    return UDPAddr{core::IPAddr::FromBytes4(reinterpret_cast<uint8_t*>(&s->sin_addr)), ntohs(s->sin_port)}.String();
  }
  auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
  return UDPAddr{core::IPAddr::FromBytes16(reinterpret_cast<uint8_t*>(&s->sin6_addr)), ntohs(s->sin6_port)}.String();
}

// Reads one message with libmnl alone, so a mistake in the builder is not mirrored here. Problems
// are reported as non-fatal failures and parsing carries on.
Message Parse(const std::vector<uint8_t>& bytes) {
  Message m;
  const auto* nlh = reinterpret_cast<const nlmsghdr*>(bytes.data());
  // The length in the header must match the buffer exactly: no bytes left over and none cut off.
  EXPECT_EQ(nlh->nlmsg_len, bytes.size());
  EXPECT_TRUE(mnl_nlmsg_ok(nlh, static_cast<int>(bytes.size())));
  m.type = nlh->nlmsg_type;
  m.cmd = static_cast<const genlmsghdr*>(mnl_nlmsg_get_payload(nlh))->cmd;
  AttrFn top = [&](const nlattr* a) {
    switch (mnl_attr_get_type(a)) {
      case WGDEVICE_A_IFNAME:
        m.ifname = mnl_attr_get_str(a);
        break;
      case WGDEVICE_A_PRIVATE_KEY:
        m.private_key = mnl_attr_get_payload_len(a) == WG_KEY_LEN;
        break;
      case WGDEVICE_A_FWMARK:
        m.fwmark = mnl_attr_get_u32(a);
        break;
      case WGDEVICE_A_FLAGS:
        m.flags = mnl_attr_get_u32(a);
        break;
      case WGDEVICE_A_LISTEN_PORT:
        m.port = mnl_attr_get_u16(a);
        break;
      case WGDEVICE_A_PEERS:
        // Peers, peer, allowed addresses and address are four nested levels. The entries of a list
        // are taken in order and their own type number is not looked at.
        Nested(a, [&](const nlattr* pa) {
          Peer p;
          Nested(pa, [&](const nlattr* f) {
            switch (mnl_attr_get_type(f)) {
              case WGPEER_A_PUBLIC_KEY:
                std::memcpy(p.key.data(), mnl_attr_get_payload(f), WG_KEY_LEN);
                break;
              case WGPEER_A_FLAGS:
                p.flags = mnl_attr_get_u32(f);
                break;
              case WGPEER_A_ENDPOINT:
                p.endpoint = SockAddrText(f);
                break;
              case WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL:
                p.keepalive = mnl_attr_get_u16(f);
                break;
              case WGPEER_A_ALLOWEDIPS:
                Nested(f, [&](const nlattr* ipa) {
                  uint16_t fam = 0;
                  uint8_t cidr = 0;
                  std::vector<uint8_t> addr;
                  Nested(ipa, [&](const nlattr* g) {
                    const auto* d = static_cast<const uint8_t*>(mnl_attr_get_payload(g));
                    if (mnl_attr_get_type(g) == WGALLOWEDIP_A_FAMILY) fam = mnl_attr_get_u16(g);
                    if (mnl_attr_get_type(g) == WGALLOWEDIP_A_IPADDR) addr.assign(d, d + mnl_attr_get_payload_len(g));
                    if (mnl_attr_get_type(g) == WGALLOWEDIP_A_CIDR_MASK) cidr = mnl_attr_get_u8(g);
                  });
                  // An AF_INET entry needs exactly 4 address bytes and any other result needs 16.
                  // Other lengths give an empty address, which then differs from the expected
                  // text.
                  const core::IPAddr ip = fam == AF_INET && addr.size() == 4 ? core::IPAddr::FromBytes4(addr.data())
                                          : addr.size() == 16                ? core::IPAddr::FromBytes16(addr.data())
                                                                             : core::IPAddr();
                  p.ips.push_back(fmt::format("{}/{}", ip.String(), cidr));
                });
                break;
              default:
                // An attribute the tests do not know fails them, so the builder cannot start
                // sending one unnoticed.
                ADD_FAILURE() << "unexpected peer attribute " << mnl_attr_get_type(f);
            }
          });
          m.peers.push_back(p);
        });
        break;
      default:
        ADD_FAILURE() << "unexpected device attribute " << mnl_attr_get_type(a);
    }
  };
  // The offset skips the generic netlink header, which sits between the message header and the
  // first attribute.
  mnl_attr_parse(nlh, sizeof(genlmsghdr), Visit, &top);
  return m;
}

// Keys that can be told apart by number: n goes into the first two bytes, low byte first, so 5000
// (0x1388) gives 0x88, 0x13. Distinct for 0 to 65535; the fixed last byte keeps KeyN(0) from being
// all zeros.
wg::Key KeyN(int n) {
  wg::Key k{};
  k[0] = static_cast<uint8_t>(n);
  k[1] = static_cast<uint8_t>(n >> 8);
  k[31] = 0x5a;
  return k;
}

// The addresses must be valid prefixes, as the parse results are dereferenced unchecked. Host bits
// may be set; masking is left to the code under test.
WGPeer PeerOf(int n, std::string endpoint, std::vector<std::string> ips) {
  WGPeer p;
  p.NodeRef = fmt::format("node-{}", n);
  p.PublicKey = wg::KeyToBase64(KeyN(n));
  p.Endpoint = std::move(endpoint);
  for (const auto& s : ips) p.AllowedIPs.push_back(*core::IPPrefix::Parse(s));
  return p;
}

core::Result<UDPAddr> Literal(std::string_view endpoint) { return UDPAddr::Parse(endpoint); }

// One peer per case: host bits to mask in both address families plus a keepalive, a carrier route
// without a UDP endpoint, and an IPv6 endpoint.
WGConfig Config() {
  WGConfig cfg;
  cfg.Interface.PrivateKey = wg::KeyToBase64(KeyN(9999));
  cfg.Interface.ListenPort = 51820;
  cfg.Peers.push_back(PeerOf(1, "192.0.2.10:51820", {"10.1.2.3/16", "fd00::5/64"}));
  cfg.Peers.back().PersistentKeepalive = 25;
  cfg.Peers.push_back(PeerOf(2, "tls://bm9kZS1i/ZXAx/10.99.0.2:51820", {"100.96.0.2/32"}));
  cfg.Peers.push_back(PeerOf(3, "[2001:db8::1]:51820", {"100.96.0.3/32"}));
  return cfg;
}

TEST(KernelWireGuardMessages, PeersInPlaceThenDepartedOnesRemoved) {
  LogCapture log;
  auto kernel = kernelDeviceConfig(Config(), /*echo_probes=*/true, {KeyN(70), KeyN(71)}, Literal);
  ASSERT_TRUE(kernel) << kernel.error().Message();
  auto messages = BuildSetDeviceMessages(kFamily, "za0", *kernel, kLimit);
  ASSERT_TRUE(messages) << messages.error().Message();
  ASSERT_EQ(messages->size(), 1u);
  const Message m = Parse((*messages)[0]);
  EXPECT_EQ(m.type, kFamily);
  EXPECT_EQ(m.cmd, WG_CMD_SET_DEVICE);
  EXPECT_EQ(m.ifname, "za0");
  EXPECT_TRUE(m.private_key);
  EXPECT_EQ(m.port, 51820);
  EXPECT_EQ(m.fwmark, 0x5A410001u);
  EXPECT_FALSE(m.flags.has_value()) << "replace-peers is never sent";

  // Three configured peers, then the two departed keys.
  ASSERT_EQ(m.peers.size(), 5u);
  const uint32_t replace = WGPEER_F_REPLACE_ALLOWEDIPS;
  EXPECT_EQ(m.peers[0].key, KeyN(1));
  EXPECT_EQ(m.peers[0].flags, replace);
  EXPECT_EQ(m.peers[0].endpoint, "192.0.2.10:51820");
  EXPECT_EQ(m.peers[0].keepalive, 25);
  EXPECT_EQ(m.peers[0].ips, (std::vector<std::string>{"10.1.0.0/16", "fd00::/64"})) << "masked";
  EXPECT_EQ(m.peers[1].key, KeyN(2));
  EXPECT_EQ(m.peers[1].endpoint, "") << "a carrier route is no UDP endpoint";
  EXPECT_EQ(m.peers[1].ips, (std::vector<std::string>{"100.96.0.2/32"}));
  EXPECT_FALSE(m.peers[1].keepalive.has_value());
  EXPECT_EQ(m.peers[2].endpoint, "[2001:db8::1]:51820");
  for (int i : {3, 4}) {
    // Index 3 is KeyN(70) and index 4 is KeyN(71), the order in which they were passed.
    EXPECT_EQ(m.peers[i].key, KeyN(70 + i - 3));
    EXPECT_EQ(m.peers[i].flags, static_cast<uint32_t>(WGPEER_F_REMOVE_ME));
    EXPECT_TRUE(m.peers[i].ips.empty());
  }
  EXPECT_TRUE(log.Has("level=warn peer endpoint unresolvable; configuring peer without it peer=node-2 "));
}

TEST(KernelWireGuardMessages, NoMarkWithoutEchoAndNoPortWhenUnset) {
  WGConfig cfg = Config();
  // Zero means no port was chosen; it must lead to no attribute at all, not to port 0.
  cfg.Interface.ListenPort = 0;
  auto kernel = kernelDeviceConfig(cfg, /*echo_probes=*/false, {}, Literal);
  ASSERT_TRUE(kernel);
  auto messages = BuildSetDeviceMessages(kFamily, "za0", *kernel, kLimit);
  ASSERT_TRUE(messages);
  const Message m = Parse((*messages)[0]);
  EXPECT_FALSE(m.fwmark.has_value());
  EXPECT_FALSE(m.port.has_value());
  for (const auto& p : m.peers) EXPECT_NE(p.flags.value_or(0) & WGPEER_F_REMOVE_ME, WGPEER_F_REMOVE_ME);
}

TEST(KernelWireGuardMessages, ManyPeersSplitWithinTheSocketBuffer) {
  struct Case {
    std::string name;
    int peers;
    int ips_per_peer;
  };
  // The first case cuts a long list of peers, the second forces a single peer across several
  // messages: an IPv4 address entry takes 28 bytes, so 1000 of them need 28000, far above the
  // limit.
  for (const Case& c : std::vector<Case>{{"200 peers", 200, 2}, {"one peer, 1000 addresses", 1, 1000}}) {
    SCOPED_TRACE(c.name);
    WGConfig cfg;
    cfg.Interface.PrivateKey = wg::KeyToBase64(KeyN(9999));
    std::vector<std::vector<std::string>> want_ips;
    for (int i = 0; i < c.peers; ++i) {
      std::vector<std::string> ips;
      for (int j = 0; j < c.ips_per_peer; ++j) ips.push_back(fmt::format("10.{}.{}.{}/32", i, j / 250, j % 250));
      cfg.Peers.push_back(PeerOf(i, "192.0.2.1:51820", ips));
      want_ips.push_back(ips);
    }
    // Outside the range of the configured peers, whose numbers stay below 200, so the removal
    // cannot be taken for a continuation.
    auto kernel = kernelDeviceConfig(cfg, false, {KeyN(5000)}, Literal);
    ASSERT_TRUE(kernel);
    auto messages = BuildSetDeviceMessages(kFamily, "za0", *kernel, kLimit);
    ASSERT_TRUE(messages) << messages.error().Message();
    // Without a split the checks below would prove nothing about continued peers.
    ASSERT_GT(messages->size(), 1u);

    // Reassembled in order: a peer cut between messages continues with its
    // key first in the next, without its flags (so the addresses already
    // sent are not replaced away).
    std::vector<wg::Key> keys;
    std::vector<std::vector<std::string>> ips;
    for (size_t i = 0; i < messages->size(); ++i) {
      EXPECT_LE((*messages)[i].size(), kLimit);
      const Message m = Parse((*messages)[i]);
      EXPECT_EQ(m.ifname, "za0");
      EXPECT_EQ(m.private_key, i == 0) << "only the first carries the device's settings";
      EXPECT_FALSE(m.flags.has_value());
      ASSERT_FALSE(m.peers.empty());
      for (size_t j = 0; j < m.peers.size(); ++j) {
        const Peer& p = m.peers[j];
        // Keys are unique in the configuration, so meeting the last key again can only mean that
        // the peer continues.
        if (!keys.empty() && keys.back() == p.key) {
          ASSERT_EQ(j, 0u) << "only the first peer of a message continues one";
          EXPECT_FALSE(p.flags.has_value());
          EXPECT_EQ(p.endpoint, "");
          // Appending keeps the sending order, so the joined list can be compared with the
          // original; a lost, repeated or swapped address shows up.
          ips.back().insert(ips.back().end(), p.ips.begin(), p.ips.end());
          continue;
        }
        keys.push_back(p.key);
        ips.push_back(p.ips);
      }
    }
    // One more than the configured peers, for the removal. A peer whose pieces were not adjacent
    // would be counted twice.
    ASSERT_EQ(keys.size(), static_cast<size_t>(c.peers + 1));
    for (int i = 0; i < c.peers; ++i) {
      EXPECT_EQ(keys[i], KeyN(i));
      EXPECT_EQ(ips[i], want_ips[i]);
    }
    EXPECT_EQ(keys.back(), KeyN(5000)) << "the removal comes last";
  }
}

TEST(KernelWireGuardMessages, RefusesALimitTooSmallForOnePeer) {
  auto kernel = kernelDeviceConfig(Config(), false, {}, Literal);
  ASSERT_TRUE(kernel);
  // The headers (20 bytes), name (8), private key (36), port (8), two nest headers (8), peer key
  // (36) and flags (8) already make 124 bytes, before an endpoint or address.
  auto r = BuildSetDeviceMessages(kFamily, "za0", *kernel, 120);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().ends_with("does not fit in one netlink message")) << r.error().Message();
}

TEST(KernelWireGuardConfig, UnparseableKeys) {
  WGConfig cfg = Config();
  cfg.Interface.PrivateKey = "nope";
  auto r = kernelDeviceConfig(cfg, false, {}, Literal);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("zantheraclient: parse private key: ")) << r.error().Message();
  // Starts again from a good configuration; otherwise the bad private key would still be reported
  // and hide the peer's error.
  cfg = Config();
  // The second peer, so the message must name node-2, not its position.
  cfg.Peers[1].PublicKey = "nope";
  r = kernelDeviceConfig(cfg, false, {}, Literal);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("zantheraclient: peer node-2 has an unparseable key: "))
      << r.error().Message();
}

TEST(KernelWireGuardConfig, DepartedPeersInTheDevicesOrder) {
  const WGConfig cfg = Config();
  auto stat = [](int n) {
    PeerStat p;
    const wg::Key k = KeyN(n);
    p.PublicKey.assign(k.begin(), k.end());
    return p;
  };
  // Three bytes cannot be a WireGuard key. Such an entry is passed over without a warning and
  // never becomes a removal.
  PeerStat broken;
  broken.PublicKey = {1, 2, 3};
  {
    LogCapture log;
    auto departed =
        departedKernelPeers(std::vector<PeerStat>{stat(40), stat(1), broken, stat(30), stat(3)}, "za0", cfg);
    // Peers 1 and 3 are still configured, which leaves 40 before 30: the device's order, not a
    // sorted one. Peer 2, configured but not on the device, plays no part.
    EXPECT_EQ(departed, (std::vector<wg::Key>{KeyN(40), KeyN(30)}));
    EXPECT_FALSE(log.Has("level=warn"));
  }
  LogCapture log;
  // An unknown peer set must not look like an empty or a departed one, so this read fails with an
  // errno as a real one would.
  core::Result<std::vector<PeerStat>> failed = core::Fail(core::ErrnoErr(ENODEV, "read WireGuard device", "netlink"));
  auto departed = departedKernelPeers(failed, "za0", cfg);
  EXPECT_TRUE(departed.empty()) << "a failed read removes nothing";
  EXPECT_TRUE(log.Has("level=warn cannot read current peers; leaving the peer set alone this apply device=za0 err="));

  // And the configuration sent that time carries no removal.
  auto kernel = kernelDeviceConfig(cfg, false, departed, Literal);
  ASSERT_TRUE(kernel);
  for (const auto& p : kernel->Peers) EXPECT_FALSE(p.Remove);
}

// A get-device reply as the kernel sends it, with one peer cut in two.
TEST(KernelWireGuardRead, ParsesRepliesAndMergesACutPeer) {
  // Builds the envelope of one reply and lets `fill` write the peers. The nest is closed after
  // `fill` because its length is only known then.
  auto reply = [](const std::function<void(nlmsghdr*)>& fill) {
    std::vector<char> buf(kLimit);
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
    nlh->nlmsg_type = kFamily;
    auto* g = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
    g->cmd = WG_CMD_GET_DEVICE;
    mnl_attr_put_strz(nlh, WGDEVICE_A_IFNAME, "za0");
    nlattr* peers = mnl_attr_nest_start(nlh, WGDEVICE_A_PEERS);
    fill(nlh);
    mnl_attr_nest_end(nlh, peers);
    return buf;
  };
  // With `full` false only the key and an empty address list are written, the shape of a peer's
  // continuation.
  auto put_peer = [](nlmsghdr* nlh, int n, bool full) {
    nlattr* p = mnl_attr_nest_start(nlh, 0);
    const wg::Key k = KeyN(n);
    mnl_attr_put(nlh, WGPEER_A_PUBLIC_KEY, k.size(), k.data());
    if (full) {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(51820);
      sa.sin_addr.s_addr = htonl(0xC0000200 + static_cast<uint32_t>(n));
      mnl_attr_put(nlh, WGPEER_A_ENDPOINT, sizeof sa, &sa);
      // Seconds and nanoseconds as two 64-bit values. The 5 nanoseconds must not show in the
      // result, which counts whole seconds.
      struct {
        int64_t sec, nsec;
      } ts{1700000000 + n, 5};
      mnl_attr_put(nlh, WGPEER_A_LAST_HANDSHAKE_TIME, sizeof ts, &ts);
      mnl_attr_put_u64(nlh, WGPEER_A_RX_BYTES, 100u * static_cast<uint64_t>(n));
      mnl_attr_put_u64(nlh, WGPEER_A_TX_BYTES, 7);
    }
    nlattr* ips = mnl_attr_nest_start(nlh, WGPEER_A_ALLOWEDIPS);
    mnl_attr_nest_end(nlh, ips);
    mnl_attr_nest_end(nlh, p);
  };
  // Peer 2 ends this reply and opens the next one, which is how a cut peer is recognised.
  auto first = reply([&](nlmsghdr* nlh) {
    put_peer(nlh, 1, true);
    put_peer(nlh, 2, true);
  });
  auto second = reply([&](nlmsghdr* nlh) {
    put_peer(nlh, 2, false);
    put_peer(nlh, 3, true);
  });
  // Both calls fill the same vector: the second can merge a peer only with what the first left
  // there.
  std::vector<PeerStat> peers;
  ParseDeviceMessage(reinterpret_cast<nlmsghdr*>(first.data()), peers);
  ParseDeviceMessage(reinterpret_cast<nlmsghdr*>(second.data()), peers);
  ASSERT_EQ(peers.size(), 3u);
  // Peer 2 must keep what its first piece brought, such as 200 received bytes; its second piece
  // carries no endpoint, time or counters that could replace them.
  for (int i = 0; i < 3; ++i) {
    const wg::Key k = KeyN(i + 1);
    EXPECT_EQ(peers[i].PublicKey, std::vector<uint8_t>(k.begin(), k.end()));
    EXPECT_EQ(peers[i].Endpoint, fmt::format("192.0.2.{}:51820", i + 1));
    EXPECT_EQ(peers[i].LastHandshakeUnix, 1700000000 + i + 1);
    EXPECT_EQ(peers[i].RxBytes, 100u * static_cast<uint64_t>(i + 1));
    EXPECT_EQ(peers[i].TxBytes, 7u);
  }
}

// This kernel may lack WireGuard: then the family lookup is a clean,
// prompt error, and reading a device's state says neither way worked.
TEST(KernelWireGuardClient, MissingFamilyIsACleanError) {
  const auto start = std::chrono::steady_clock::now();
  auto client = WireGuardNetlink::Open();
  if (client) ZA_SKIP_MACHINE() << "this kernel has WireGuard";
  // The kernel answers a lookup of an unknown family at once, so a long wait would mean the
  // refusal was not recognised.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(core::ErrnoOf(client.error()), ENOENT) << client.error().Message();
  EXPECT_TRUE(client.error().Message().starts_with("generic netlink family \"wireguard\" is not available: "))
      << client.error().Message();

  // The directory does not exist, so the control socket is ruled out and the call has to fall
  // through to netlink, which fails too.
  auto peers = devicePeers("za-none", "/nonexistent-dir");
  ASSERT_FALSE(peers);
  EXPECT_TRUE(peers.error().Message().starts_with(
      "open WireGuard state: neither the kernel configuration interface nor the control socket could be opened: "))
      << peers.error().Message();
  // Fails at opening the client, before any peer is read or message built, so the device does not
  // need to exist.
  auto r = configureKernelWireGuard("za-none", Config(), false, Literal);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("zantheraclient: open the kernel WireGuard configuration client: "))
      << r.error().Message();
}

}  // namespace
}  // namespace zanthera::zantheraclient
