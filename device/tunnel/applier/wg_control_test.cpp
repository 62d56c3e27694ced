/*
 * Checks the control text in both directions, the carrier specifications and the applier readers,
 * without a real device. OnePeer and CarrierPeer build small configurations, and keys are a single
 * repeated byte, so that B64 gives the configuration's form and Hex the device's form of the same
 * key. The endpoint tests pass in their own resolver and count captured log lines. The reader
 * tests use TextApplier, which replays a fixed get text or error, and BareApplier, which has no
 * device interface at all.
 */
#include "device/tunnel/applier/wg_control.h"

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/format.h"
#include "core/log.h"
#include "device/tunnel/applier/applier.h"
#include "device/tunnel/applier/applier_test_log.h"
#include "device/tunnel/applier/udp_echo.h"
#include "platform/wireguard/crypto.h"

namespace zanthera::zantheraclient {
namespace {

namespace wg = platform::wireguard;
using networkpolicy::WGConfig;
using networkpolicy::WGPeer;

// Every byte of the key has the same value, so Hex(0x22) is just "22" repeated and a mix-up
// between peers shows at once in a failure message.
wg::Key KeyOf(uint8_t fill) {
  wg::Key k;
  k.fill(fill);
  return k;
}
std::string B64(uint8_t fill) { return wg::KeyToBase64(KeyOf(fill)); }
std::string Hex(uint8_t fill) { return wg::KeyToHex(KeyOf(fill)); }

// Dereferences the parse result unchecked, so pass valid prefixes only.
core::IPPrefix P(std::string_view s) { return *core::IPPrefix::Parse(s); }

WGConfig OnePeer(std::string endpoint) {
  WGConfig cfg;
  cfg.Interface.PrivateKey = B64(0x11);
  cfg.Interface.Address = P("100.96.0.7/32");
  WGPeer peer;
  peer.NodeRef = "node-b";
  peer.PublicKey = B64(0x22);
  peer.AllowedIPs = {P("100.96.0.2/32"), P("10.1.2.3/16")};
  peer.Endpoint = std::move(endpoint);
  peer.PersistentKeepalive = 25;
  cfg.Peers.push_back(peer);
  return cfg;
}

// Compares the whole text, so it pins the order of lines as well as their content: private key,
// removals, then the peer.
TEST(UserspaceUAPIConfig, RemovesDepartedPeersAndWritesEachPeerOnce) {
  const std::string route = "tls://bm9kZQ/ZXA/gw.example:443";
  WGConfig cfg = OnePeer(route);
  const std::string expected_peer = "public_key=" + Hex(0x22) +
                                    "\nreplace_allowed_ips=true\n"
                                    "allowed_ip=100.96.0.2/32\n"
                                    "allowed_ip=10.1.0.0/16\n"
                                    "endpoint=" +
                                    route + "\npersistent_keepalive_interval=25\n";
  struct Case {
    const char* name;
    std::vector<std::string> current;
    std::string removes;
  };
  // The upper-case row guards the comparison in departedPeerKeys: if case counted, the peer would
  // be removed and added again in the same text, losing its session.
  const Case cases[] = {
      {"another peer on the device", {Hex(0x33), Hex(0x22)}, "public_key=" + Hex(0x33) + "\nremove=true\n"},
      {"only this peer", {Hex(0x22)}, ""},
      {"this peer in upper case", {core::ToUpperASCII(Hex(0x22))}, ""},
      {"empty device", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = UserspaceUAPIConfig(cfg, c.current);
    ASSERT_TRUE(text) << text.error().Message();
    EXPECT_EQ(*text, "private_key=" + Hex(0x11) + "\n" + c.removes + expected_peer);
  }
}

// Covers each way an endpoint can go: resolved as UDP, copied as a route, refused by the bind, or
// absent.
TEST(UserspaceUAPIConfig, Endpoints) {
  struct Case {
    const char* name;
    WGConfig cfg;
    std::function<bool(std::string_view)> held;
    std::string endpoint_line;  // "" for none
  };
  // An empty `held` leaves route_held unset, so those rows skip the bind's check and depend on the
  // prefix and the resolver alone.
  const Case cases[] = {
      {"IPv4 literal", OnePeer("192.0.2.10:51820"), {}, "endpoint=192.0.2.10:51820\n"},
      {"IPv6 literal", OnePeer("[2001:db8::1]:51820"), {}, "endpoint=[2001:db8::1]:51820\n"},
      {"no endpoint", OnePeer(""), {}, ""},
      {"route the bind holds", OnePeer("quic://a/b/198.51.100.1:443"), [](std::string_view) { return true; },
       "endpoint=quic://a/b/198.51.100.1:443\n"},
      {"route the bind lacks", OnePeer("tls://a/b/198.51.100.1:443"), [](std::string_view) { return false; }, ""},
      {"case differs from the prefix", OnePeer("TLS://a/b/198.51.100.1:443"), {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UAPIEndpointOptions opts;
    opts.route_held = c.held;
    // An upper-case prefix is no route: it is a UDP endpoint that does not
    // resolve (no port split succeeds on it as a literal), so it is skipped.
    opts.resolve_udp = [](std::string_view ep) -> core::Result<std::string> {
      // The lookup function finds no addresses for any host name, so the test needs no DNS and
      // only literal addresses can succeed.
      auto a = resolveUDPWith(core::Background(), ep, [](const core::Context&, std::string_view) {
        return core::Result<std::vector<core::IPAddr>>(std::vector<core::IPAddr>{});
      });
      if (!a) return core::Fail(a.error());
      return a->String();
    };
    // Created anew for each row before the call, so the count below covers this row's lines only.
    LogCapture log;
    auto text = UserspaceUAPIConfig(c.cfg, {}, opts);
    ASSERT_TRUE(text) << text.error().Message();
    const bool has = text->find("endpoint=") != std::string::npos;
    EXPECT_EQ(has, !c.endpoint_line.empty()) << *text;
    if (!c.endpoint_line.empty()) {
      EXPECT_NE(text->find(c.endpoint_line), std::string::npos) << *text;
    }
    // The keepalive after the endpoint is always written: nothing stops early.
    EXPECT_NE(text->find("persistent_keepalive_interval=25\n"), std::string::npos);
    // An endpoint that was given but left out must be logged exactly once.
    if (!c.cfg.Peers[0].Endpoint.empty() && c.endpoint_line.empty()) {
      EXPECT_EQ(log.Lines().size(), 1u);
    }
  }
}

// Puts the refused route first, so the second peer's lines appear only if the loop carries on
// after a refusal.
TEST(UserspaceUAPIConfig, UnheldRouteDoesNotStrandLaterPeers) {
  WGConfig cfg = OnePeer("tls://gone/x/203.0.113.1:443");
  WGPeer second = cfg.Peers[0];
  second.NodeRef = "node-c";
  second.PublicKey = B64(0x44);
  second.Endpoint = "tls://kept/x/203.0.113.2:443";
  cfg.Peers.push_back(second);
  UAPIEndpointOptions opts;
  // Accepts by prefix, so the first peer's route is refused and the second's is held.
  opts.route_held = [](std::string_view r) { return r.starts_with("tls://kept/"); };
  LogCapture log;
  auto text = UserspaceUAPIConfig(cfg, {}, opts);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("endpoint=tls://gone/"), std::string::npos);
  EXPECT_NE(text->find("public_key=" + Hex(0x44) + "\n"), std::string::npos);
  EXPECT_NE(text->find("endpoint=tls://kept/x/203.0.113.2:443\n"), std::string::npos);
  // One line in total also shows that the accepted route is not logged.
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0],
            "peer node-b endpoint \"tls://gone/x/203.0.113.1:443\" is not a route of the transport bind; "
            "configuring peer without it");
}

TEST(UserspaceUAPIConfig, UnresolvableEndpointIsLoggedAndLeftOut) {
  WGConfig cfg = OnePeer("worker.invalid:51820");
  UAPIEndpointOptions opts;
  // A fixed failure text lets the log line be compared in full, with the resolver's reason at its
  // end.
  opts.resolve_udp = [](std::string_view) -> core::Result<std::string> { return core::Fail("no such host"); };
  LogCapture log;
  auto text = UserspaceUAPIConfig(cfg, {}, opts);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("endpoint="), std::string::npos);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0],
            "peer node-b endpoint \"worker.invalid:51820\" unresolvable; configuring peer without it: no such host");
}

// With no endpoint and a keepalive of 0, the exact comparison shows that neither line is written,
// and that the listen port comes before the first peer.
TEST(UserspaceUAPIConfig, ListenPortAndUndecodableKeys) {
  WGConfig cfg = OnePeer("");
  cfg.Interface.ListenPort = 51820;
  cfg.Peers[0].PersistentKeepalive = 0;
  auto text = UserspaceUAPIConfig(cfg, {});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "private_key=" + Hex(0x11) + "\nlisten_port=51820\npublic_key=" + Hex(0x22) +
                       "\nreplace_allowed_ips=true\nallowed_ip=100.96.0.2/32\nallowed_ip=10.1.0.0/16\n");

  // The private key is parsed first, so its failure is reported whatever the peers hold.
  WGConfig bad_private = cfg;
  bad_private.Interface.PrivateKey = "not a key";
  auto r1 = UserspaceUAPIConfig(bad_private, {});
  ASSERT_FALSE(r1);
  EXPECT_TRUE(r1.error().Message().starts_with("parse private key: ")) << r1.error().Message();
  EXPECT_EQ(r1.error().Message().find("not a key"), std::string::npos) << "a key never shows in an error";

  WGConfig bad_peer = cfg;
  // Valid base64, but it decodes to only three bytes, so the failure comes from the key's length.
  // The message names the peer by NodeRef.
  bad_peer.Peers[0].PublicKey = "AAAA";
  auto r2 = UserspaceUAPIConfig(bad_peer, {});
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().Message().starts_with("peer node-b has an unparseable key: ")) << r2.error().Message();
}

TEST(UserspacePeerKeysFromIPC, LowerCasedInOrder) {
  // The indented line and its trailing space check the trimming, and "bogus" has no "=" and is
  // skipped. Values as short as "abcd" pass because this reader does not check that they are real
  // keys.
  const std::string text = "private_key=" + Hex(0x11) + "\n  public_key=ABCD \nendpoint=x\npublic_key=ef01\nbogus\n";
  EXPECT_EQ(UserspacePeerKeysFromIPC(text), (std::vector<std::string>{"abcd", "ef01"}));
}

// Builds a peer with one carrier entry under `name`. An entry that is not complete differs only in
// its empty RouteTicket, which is enough for the builder to skip it. The peers share one public
// key, which does not matter here because the carrier builders never read it.
WGPeer CarrierPeer(std::string name, uint32_t mtu, bool complete, bool quic) {
  WGPeer p;
  p.NodeRef = "n";
  p.PublicKey = B64(0x22);
  if (quic) {
    networkpolicy::WGQUICRuntimeConfig q;
    q.ProfileID = "hy2-salamander-v1";
    q.Server = "198.51.100.1:443";
    q.ServerName = "gw.example";
    q.CarrierPassword = "pw";
    q.RouteTicket = complete ? "ticket" : "";
    q.EffectiveMTU = mtu;
    p.WGQUICEndpoints[name] = q;
  } else {
    networkpolicy::WGTLSRuntimeConfig t;
    t.ProfileID = "stls-go-v1";
    t.Server = "gw.example:443";
    t.ServerName = "gw.example";
    t.CarrierPassword = "pw";
    t.RouteTicket = complete ? "ticket" : "";
    t.StrictMode = true;
    t.EffectiveMTU = mtu;
    p.WGTLSEndpoints[name] = t;
  }
  return p;
}

TEST(BuildUserspaceBindSpec, CompleteEntriesOnlyButEveryMTUCounts) {
  WGConfig cfg;
  cfg.Peers = {CarrierPeer("tls://a", 1380, false, false), CarrierPeer("tls://b", 0, true, false),
               CarrierPeer("quic://c", 1400, true, true)};
  UserspaceBindSpec spec = BuildUserspaceBindSpec(cfg);
  EXPECT_EQ(spec.MTU, 1380);
  EXPECT_FALSE(spec.WGTLS.contains("tls://a"));
  ASSERT_TRUE(spec.WGTLS.contains("tls://b"));
  EXPECT_TRUE(spec.WGTLS.at("tls://b").StrictMode);
  EXPECT_EQ(spec.WGTLS.at("tls://b").Server, "gw.example:443");
  ASSERT_TRUE(spec.WGQUIC.contains("quic://c"));
  EXPECT_EQ(spec.WGQUIC.at("quic://c").RouteTicket, "ticket");
  // Byte order across both kinds: "quic://" sorts before "tls://".
  EXPECT_EQ(spec.Key, std::string("quic://c") + '\0' + "tls://b");
  EXPECT_FALSE(spec.Protect);

  // Without peers nothing lowers the starting MTU, and there are no names to join.
  EXPECT_EQ(BuildUserspaceBindSpec(WGConfig{}).MTU, 1420);
  EXPECT_EQ(BuildUserspaceBindSpec(WGConfig{}).Key, "");
}

TEST(CarrierPool, KeepsEveryRouteAndTheLowestMTU) {
  CarrierPool pool;
  WGConfig ab;
  ab.Peers = {CarrierPeer("tls://a", 1400, true, false), CarrierPeer("tls://b", 0, true, false)};
  WGConfig b;
  b.Peers = {CarrierPeer("tls://b", 0, true, false)};
  b.Peers[0].WGTLSEndpoints["tls://b"].CarrierPassword = "fresh";

  UserspaceBindSpec first = pool.Spec(ab);
  // The minimum of 1400 and the default 1420 that the 0 stands for.
  EXPECT_EQ(first.MTU, 1400);
  UserspaceBindSpec second = pool.Spec(b);
  EXPECT_EQ(second.Key, first.Key);
  EXPECT_EQ(second.Key, std::string("tls://a") + '\0' + "tls://b");
  EXPECT_EQ(second.MTU, 1400) << "a configuration with 1420 never raises the MTU again";
  EXPECT_EQ(second.WGTLS.at("tls://b").CarrierPassword, "fresh");
}

TEST(ParseUAPIPeers, ReadsPeersAndErrno) {
  // The bad key has an even length, so it fails in the hex decoding and not in the length check,
  // and its rx_bytes=999 must not turn up in any peer. The errno line stands between two peers to
  // show that parsing continues past it.
  const std::string text = "private_key=" + Hex(0x11) +
                           "\n"
                           "public_key=zz-not-hex\n"
                           "rx_bytes=999\n"
                           "public_key=" +
                           Hex(0x22) +
                           "\n"
                           "endpoint=tls://a/b/c:443\n"
                           "rx_bytes=10\n"
                           "tx_bytes=twenty\n"
                           "last_handshake_time_sec=1700000000\n"
                           "last_handshake_time_nsec=5\n"
                           "errno=5\n"
                           "public_key=" +
                           Hex(0x33) + "\ntx_bytes=7\n";
  UAPIPeers parsed = ParseUAPIPeers(text);
  ASSERT_EQ(parsed.peers.size(), 2u);
  EXPECT_EQ(parsed.peers[0].PublicKey, std::vector<uint8_t>(32, 0x22));
  EXPECT_EQ(parsed.peers[0].Endpoint, "tls://a/b/c:443");
  EXPECT_EQ(parsed.peers[0].RxBytes, 10u);
  // "twenty" is no number, so the counter is 0 while the peer's other fields are kept.
  EXPECT_EQ(parsed.peers[0].TxBytes, 0u);
  EXPECT_EQ(parsed.peers[0].LastHandshakeUnix, 1700000000);
  EXPECT_EQ(parsed.peers[1].TxBytes, 7u);
  ASSERT_TRUE(parsed.error);
  EXPECT_EQ(parsed.error->Message(), "wireguard UAPI: errno 5");

  // An errno of 0 reports success and must leave the error unset.
  EXPECT_FALSE(ParseUAPIPeers("public_key=" + Hex(0x22) + "\nerrno=0\n").error);
}

TEST(StatOf, NewestHandshake) {
  // A fixed time is passed in, so the durations are exact and do not depend on the clock.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  std::vector<PeerStat> peers(2);
  peers[0].LastHandshakeUnix = 1'800'000'000 - 100;
  // The newer handshake is in the second peer, so taking the first one found would give 100
  // seconds where 10 is expected.
  peers[1].LastHandshakeUnix = 1'800'000'000 - 10;
  PeerStatSummary s = statOf(peers, now);
  EXPECT_EQ(s.peers, 2);
  EXPECT_EQ(s.since_handshake, std::chrono::seconds(10));
  // Three peers with the default time of 0: they are counted, but the negative duration says that
  // none completed a handshake.
  PeerStatSummary none = statOf(std::vector<PeerStat>(3), now);
  EXPECT_EQ(none.peers, 3);
  EXPECT_LT(none.since_handshake.count(), 0);
}

// An applier whose device answers with a fixed get text.
class TextApplier : public Applier, public userspaceTunnel {
 public:
  // Takes a Result, so one class can stand for a device that answers and for one whose read fails.
  explicit TextApplier(core::Result<std::string> text) : text_(std::move(text)) {}
  core::Result<void> Apply(const WGConfig&) override { return core::Ok(); }
  core::Result<std::string> UserspaceIPC() override { return text_; }

 private:
  core::Result<std::string> text_;
};

// Implements Applier alone, so the cast to userspaceTunnel fails and the readers must report that
// there is no device.
class BareApplier : public Applier {
 public:
  core::Result<void> Apply(const WGConfig&) override { return core::Ok(); }
};

TEST(UserspaceReaders, ReadTheDeviceThroughTheApplier) {
  // A real time is needed because UserspaceLiveStat reads the clock itself. Cutting off the
  // fraction of a second can only make the handshake look older, so at least 10 seconds have
  // passed; the upper bound of 60 leaves room for a slow run.
  const int64_t recent =
      std::chrono::duration_cast<std::chrono::seconds>(core::WallNow().time_since_epoch()).count() - 10;
  TextApplier dev("public_key=" + Hex(0x22) + "\nrx_bytes=5\ntx_bytes=6\nlast_handshake_time_sec=" +
                  std::to_string(recent) + "\npublic_key=" + Hex(0x33) + "\nrx_bytes=1\ntx_bytes=2\nerrno=0\n");
  auto hs = UserspacePeerHandshakes(dev);
  ASSERT_TRUE(hs);
  ASSERT_EQ(hs->size(), 1u) << "a peer that never completed a handshake is left out";
  EXPECT_TRUE(hs->contains(B64(0x22)));
  auto traffic = UserspaceTraffic(dev);
  ASSERT_TRUE(traffic);
  // Sums over both peers: 5 + 1 received and 6 + 2 sent.
  EXPECT_EQ(traffic->rx, 6u);
  EXPECT_EQ(traffic->tx, 8u);
  auto live = UserspaceLiveStat(dev);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->peers, 2);
  EXPECT_GE(live->since_handshake, std::chrono::seconds(10));
  EXPECT_LT(live->since_handshake, std::chrono::seconds(60));

  // The same missing interface is an error with a message from UserspacePeers but an empty
  // optional from the other two.
  BareApplier bare;
  auto none = UserspacePeers(bare);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no tunnel device");
  EXPECT_FALSE(UserspaceTraffic(bare));
  EXPECT_FALSE(UserspaceLiveStat(bare));

  // The device's own error must come through unchanged, with nothing added in front.
  TextApplier failing(core::Fail("userspace WireGuard device is not running"));
  auto f = UserspacePeers(failing);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), "userspace WireGuard device is not running");
  // The same text separates the two readers: UserspaceTraffic gives nothing because UserspacePeers
  // treats the errno as a failure, while UserspaceLiveStat still counts the peer.
  TextApplier errno_dev("public_key=" + Hex(0x22) + "\nerrno=5\n");
  EXPECT_FALSE(UserspaceTraffic(errno_dev));
  ASSERT_TRUE(UserspaceLiveStat(errno_dev)) << "a parse error does not hide the live peers";
}

}  // namespace
}  // namespace zanthera::zantheraclient
