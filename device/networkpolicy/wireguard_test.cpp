/*
 * Pins down how a network document is compiled into one node's WireGuard configuration, and how
 * the candidates of the resulting peers are named, classed, rotated and printed. Most tests build
 * a document with the fixtures, compile it for one member and compare exact strings and orders, so
 * a change of sort rule or text format shows up here. Members and endpoints are often added out of
 * the expected order on purpose, which lets a test tell sorting from plain document order. The
 * last tests fill a WGPeer by hand or call the address helpers directly.
 */
#include "device/networkpolicy/wireguard.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base64.h"
#include "device/networkpolicy/test_documents.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::networkpolicy {
namespace {

using fixtures::kWGTCP;

using fixtures::AddEndpoint;
using fixtures::AddPeer;
using fixtures::Document;

// The compiler checks this key for its length but does not match it against the member's public
// key: the tests use it for members whose public keys differ.
const std::string kPrivateKey(32, '\x07');

// The result points into cfg.Peers, so the configuration must outlive it. A node without a peer
// entry gives nullptr, which callers assert on before use.
const WGPeer* FindPeer(const WGConfig& cfg, std::string_view node) {
  for (const auto& p : cfg.Peers) {
    if (p.NodeRef == node) return &p;
  }
  return nullptr;
}

std::vector<std::string> Texts(const std::vector<core::IPPrefix>& prefixes) {
  std::vector<std::string> out;
  for (const auto& p : prefixes) out.push_back(p.String());
  return out;
}

// Every call here breaks two rules at once or one alone, so the message that comes back reveals
// the order of checks: subnet first, then key length, then membership.
TEST(CompileWireGuard, KeyLengthIsCheckedBeforeMembership) {
  v1::NetworkConfig doc = Document();
  AddPeer(doc, "wkr_a", "10.20.30.10", 'a');
  // 31 and 33 sit on both sides of the only accepted length, and dev_missing is no member either,
  // so the length error has to win.
  for (size_t n : {31u, 33u}) {
    SCOPED_TRACE(n);
    auto r = CompileWireGuard(doc, "dev_missing", std::string(n, 'k'));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "networkpolicy: private key is " + std::to_string(n) + " bytes, want 32");
  }
  auto r = CompileWireGuard(doc, "dev_missing", kPrivateKey);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "networkpolicy: node dev_missing is not a member of workspace ws_1 config");

  // wkr_a is a member and the key has 3 bytes, yet the subnet is reported: a /23 stops the compile
  // before the key is looked at.
  doc.set_subnet("10.20.30.0/23");
  r = CompileWireGuard(doc, "wkr_a", std::string(3, 'k'));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "networkpolicy: subnet 10.20.30.0/23 must be an IPv4 /24");
}

TEST(CompileWireGuard, InterfaceAndProfileDefaults) {
  v1::NetworkConfig doc = Document();
  auto* self = AddPeer(doc, "wkr_self", "10.20.30.10", 's');
  // Three listeners with priorities 5, 1 and 1. Port 51821 comes first in the document but loses
  // on priority; 51820 beats 51822 because it was added earlier, although the id u0 sorts before
  // u1.
  AddEndpoint(self, v1::TRANSPORT_WG_UDP, "198.51.100.1", 51821, "u2", 5);
  AddEndpoint(self, v1::TRANSPORT_WG_UDP, "198.51.100.1", 51820, "u1", 1);
  AddEndpoint(self, v1::TRANSPORT_WG_UDP, "198.51.100.1", 51822, "u0", 1);
  auto* w = AddPeer(doc, "wkr_b", "10.20.30.11", 'b');
  w->add_allowed_ips("10.20.30.11/32");
  // This entry has host bits set and masks to the same network as the next one, so it shows where
  // masking happens and whether duplicates are folded.
  w->add_allowed_ips("192.168.7.9/24");
  w->add_allowed_ips("192.168.7.0/24");
  AddEndpoint(w, v1::TRANSPORT_WG_TLS, "203.0.113.7", 443, "e1");
  auto* q = AddEndpoint(w, v1::TRANSPORT_WG_QUIC, "[2001:db8::1]", 443, "q1");
  q->mutable_wg_quic()->set_effective_mtu(1350);
  // The address is given without brackets here and with them on q1; both must come out as
  // [2001:db8::1]:443, bracketed exactly once.
  auto* t = AddEndpoint(w, v1::TRANSPORT_WG_TLS, "2001:db8::1", 443, "e2", 3);
  t->set_profile_id("anytls-v2");
  t->mutable_wg_tls()->set_strict_mode(true);

  auto r = CompileWireGuard(doc, "wkr_self", kPrivateKey);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Interface.PrivateKey, core::Base64Encode(kPrivateKey));
  EXPECT_EQ(r->Interface.Address.String(), "10.20.30.10/32");
  EXPECT_EQ(r->Interface.ListenPort, 51820);  // lowest priority, first on ties

  const WGPeer* p = FindPeer(*r, "wkr_b");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->PublicKey, core::Base64Encode(std::string(32, 'b')));
  // No keepalive is set on this peer in the test. A peer that sets its own value keeps it, as
  // dev_c does with 10 in StringHidesTheKey.
  EXPECT_EQ(p->PersistentKeepalive, 25u);
  // The repeated own /32 is dropped; other entries keep the text they came with.
  EXPECT_EQ(Texts(p->AllowedIPs), (std::vector<std::string>{"10.20.30.11/32", "192.168.7.9/24", "192.168.7.0/24"}));
  EXPECT_EQ(Texts(p->MaskedAllowedIPs()),
            (std::vector<std::string>{"10.20.30.11/32", "192.168.7.0/24", "192.168.7.0/24"}));

  // Equal priorities: QUIC, then UDP, then TLS; TLS keeps priority order.
  const std::string quic = "quic://d2tyX2I/cTE/[2001:db8::1]:443";
  const std::string tls1 = "tls://d2tyX2I/ZTE/203.0.113.7:443";
  const std::string tls2 = "tls://d2tyX2I/ZTI/[2001:db8::1]:443";
  EXPECT_EQ(p->Endpoints, (std::vector<std::string>{quic, tls1, tls2}));
  // Identities run parallel to Endpoints: index i of both lists names the same candidate, as
  // transport name, colon and endpoint id.
  EXPECT_EQ(p->EndpointIdentities, (std::vector<std::string>{"wg_quic:q1", "wg_tls:e1", "wg_tls:e2"}));
  EXPECT_EQ(p->Endpoint, quic);

  // The runtime maps are keyed by the full candidate string. Server repeats the address part of
  // that string, and fields not named here keep their default values in the expected entry.
  WGQUICRuntimeConfig want_quic{.EndpointID = "q1",
                                .ProfileID = "hy2-salamander-v1",
                                .Server = "[2001:db8::1]:443",
                                .ServerName = "quic.example",
                                .EffectiveMTU = 1350};
  EXPECT_EQ(p->WGQUICEndpoints.at(quic), want_quic);
  WGTLSRuntimeConfig want_tls1{
      .EndpointID = "e1", .ProfileID = "stls-go-v1", .Server = "203.0.113.7:443", .ServerName = "tls.example"};
  EXPECT_EQ(p->WGTLSEndpoints.at(tls1), want_tls1);
  WGTLSRuntimeConfig want_tls2{.EndpointID = "e2",
                               .ProfileID = "anytls-v2",
                               .Server = "[2001:db8::1]:443",
                               .ServerName = "tls.example",
                               .StrictMode = true};
  EXPECT_EQ(p->WGTLSEndpoints.at(tls2), want_tls2);
  EXPECT_EQ(p->EndpointClasses.size(), 3u);
  EXPECT_EQ(p->TransportClass(quic), "quic");
  EXPECT_EQ(p->TransportClass(tls2), "stream");
}

// A transport group is ranked as a whole by the lowest priority among its direct endpoints; ties
// fall back to QUIC, UDP, TLS. Each case has one endpoint per transport, added as TLS, QUIC, UDP,
// so document order never matches the tie order.
TEST(CompileWireGuard, GroupOrderFollowsTheBestDirectPriority) {
  struct Case {
    std::string name;
    int32_t tls_priority, quic_priority, udp_priority;
    // Marks the TLS endpoint as reached through an edge, which takes its priority out of the
    // ranking: in the last case TLS has 0 against 5 and 6 and still comes last.
    bool tls_relayed;
    std::vector<std::string> want_classes;
  };
  const std::vector<Case> cases = {
      {"TLS at 1 before QUIC at 5", 1, 5, 5, false, {"stream", "quic", "udp"}},
      {"equal ranks keep QUIC, UDP, TLS", 2, 2, 2, false, {"quic", "udp", "stream"}},
      {"UDP best", 3, 2, 1, false, {"udp", "quic", "stream"}},
      {"relayed-only TLS ranks last even at priority 0", 0, 5, 6, true, {"quic", "udp", "stream"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v1::NetworkConfig doc = Document();
    AddPeer(doc, "dev_a", "10.20.30.10", 'a');
    auto* w = AddPeer(doc, "wkr_b", "10.20.30.11", 'b');
    auto* t = AddEndpoint(w, v1::TRANSPORT_WG_TLS, "203.0.113.7", 443, "t1", c.tls_priority);
    if (c.tls_relayed) {
      t->set_via_edge("edge-1");
      t->set_relay_route_id("rr");
    }
    AddEndpoint(w, v1::TRANSPORT_WG_QUIC, "203.0.113.7", 8443, "q1", c.quic_priority);
    AddEndpoint(w, v1::TRANSPORT_WG_UDP, "203.0.113.7", 51820, "u1", c.udp_priority);
    auto r = CompileWireGuard(doc, "dev_a", kPrivateKey);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    // The document has two members and a node is not its own peer, so index 0 is wkr_b.
    const WGPeer& p = r->Peers.at(0);
    std::vector<std::string> classes;
    for (const auto& e : p.Endpoints) classes.push_back(p.TransportClass(e));
    EXPECT_EQ(classes, c.want_classes);
    EXPECT_EQ(p.WGTLSEndpoints.begin()->second.ViaEdge, c.tls_relayed);
  }
}

// Of the four endpoints only the UDP one becomes a candidate. TCP, QUIC without an id and relayed
// QUIC are dropped without failing the compile.
TEST(CompileWireGuard, EndpointsThatNeverBecomeCandidates) {
  v1::NetworkConfig doc = Document();
  AddPeer(doc, "dev_a", "10.20.30.10", 'a');
  auto* w = AddPeer(doc, "wkr_b", "10.20.30.11", 'b');
  AddEndpoint(w, kWGTCP, "203.0.113.7", 80, "tcp");
  AddEndpoint(w, v1::TRANSPORT_WG_QUIC, "203.0.113.7", 443, "");                          // no id
  AddEndpoint(w, v1::TRANSPORT_WG_QUIC, "203.0.113.7", 443, "qr")->set_via_edge("edge");  // relayed QUIC
  // Index 2 is the qr endpoint, the third one added; inserting another endpoint before it would
  // put the route id on the wrong entry.
  w->mutable_endpoints(2)->set_relay_route_id("rr");
  AddEndpoint(w, v1::TRANSPORT_WG_UDP, "203.0.113.7", 51820, "");  // no id: identity is the candidate
  auto r = CompileWireGuard(doc, "dev_a", kPrivateKey);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  const WGPeer& p = r->Peers.at(0);
  EXPECT_EQ(p.Endpoints, (std::vector<std::string>{"203.0.113.7:51820"}));
  EXPECT_EQ(p.EndpointIdentities, (std::vector<std::string>{""}));
  // The stored identity stays empty and the lookup substitutes the candidate string. EndpointIndex
  // accepts that same string, so the two calls round-trip.
  EXPECT_EQ(p.EndpointIdentityAt(0), "203.0.113.7:51820");
  EXPECT_EQ(p.EndpointIndex("203.0.113.7:51820"), 0);
  EXPECT_EQ(p.EndpointIndex("wg_udp:nope"), -1);
  EXPECT_TRUE(p.WGQUICEndpoints.empty());
}

// A device reaches other devices through one listening node. That is wkr_a, the first by name,
// although wkr_z was added earlier; wkr_z carries only its own address, and the devices get no
// peer entries.
TEST(CompileWireGuard, RelayCarriesTheOtherDevices) {
  v1::NetworkConfig doc = Document();
  AddPeer(doc, "dev_self", "10.20.30.20", 's');
  auto* w2 = AddPeer(doc, "wkr_z", "10.20.30.12", 'z');
  AddEndpoint(w2, v1::TRANSPORT_WG_UDP, "203.0.113.9", 51820, "u");
  auto* d3 = AddPeer(doc, "dev_other", "10.20.30.40", 'o');
  d3->add_allowed_ips("192.168.50.0/24");  // a device's routes are not carried by the relay
  auto* w1 = AddPeer(doc, "wkr_a", "10.20.30.11", 'a');
  AddEndpoint(w1, v1::TRANSPORT_WG_UDP, "203.0.113.8", 51820, "u");
  AddPeer(doc, "dev_third", "10.20.30.30", 't');

  auto r = CompileWireGuard(doc, "dev_self", kPrivateKey);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_EQ(r->Peers.size(), 2u);
  EXPECT_EQ(r->Peers[0].NodeRef, "wkr_a");
  EXPECT_EQ(r->Peers[1].NodeRef, "wkr_z");
  // The own address leads, then the carried ones as .30 and .40. dev_other (.40) was added before
  // dev_third (.30) and also sorts first by name, so the order follows the addresses.
  EXPECT_EQ(Texts(r->Peers[0].AllowedIPs),
            (std::vector<std::string>{"10.20.30.11/32", "10.20.30.30/32", "10.20.30.40/32"}));
  EXPECT_EQ(Texts(r->Peers[1].AllowedIPs), (std::vector<std::string>{"10.20.30.12/32"}));
  // dev_self has no UDP endpoint, so no fixed port is set.
  EXPECT_EQ(r->Interface.ListenPort, 0);
}

// Without a listening member there is nobody to relay, so both other devices appear as peers of
// their own, with no candidates.
TEST(CompileWireGuard, NoRelayWhenNobodyListens) {
  v1::NetworkConfig doc = Document();
  AddPeer(doc, "dev_a", "10.20.30.10", 'a');
  AddPeer(doc, "dev_b", "10.20.30.11", 'b');
  AddPeer(doc, "dev_c", "10.20.30.12", 'c');
  auto r = CompileWireGuard(doc, "dev_b", kPrivateKey);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_EQ(r->Peers.size(), 2u);
  for (const auto& p : r->Peers) {
    SCOPED_TRACE(p.NodeRef);
    EXPECT_TRUE(p.Endpoints.empty());
    EXPECT_EQ(p.Endpoint, "");
    EXPECT_EQ(p.PersistentKeepalive, 25u);
    EXPECT_EQ(p.Spread, 1);  // dev_b is second among the members without endpoints
    // An empty list must answer with an empty string for any index, since wrapping by a size of
    // zero would divide by zero.
    EXPECT_EQ(p.EndpointAt(7), "");
    EXPECT_EQ(p.EndpointIdentityAt(0), "");
  }
}

// Devices without endpoints are numbered by name, not by document order: d1 is 0, d2 is 1, d3 is
// 2. The number modulo the two equal QUIC endpoints picks the first, so d3 gets 2 % 2 = 0 and
// shares qa with d1.
TEST(CompileWireGuard, DevicesSpreadOverEqualQUICEndpoints) {
  v1::NetworkConfig doc = Document();
  AddPeer(doc, "d3", "10.20.30.13", '3');
  AddPeer(doc, "d1", "10.20.30.11", '1');
  AddPeer(doc, "d2", "10.20.30.12", '2');
  auto* w = AddPeer(doc, "wkr", "10.20.30.20", 'w');
  AddEndpoint(w, v1::TRANSPORT_WG_QUIC, "203.0.113.1", 443, "qa", 1);
  AddEndpoint(w, v1::TRANSPORT_WG_QUIC, "203.0.113.2", 443, "qb", 1);
  // The TLS pair has different priorities and is added in reverse, so ta must precede tb for every
  // device, whatever its spread.
  AddEndpoint(w, v1::TRANSPORT_WG_TLS, "203.0.113.1", 443, "tb", 2);
  AddEndpoint(w, v1::TRANSPORT_WG_TLS, "203.0.113.2", 443, "ta", 1);
  const std::vector<std::pair<std::string, std::string>> want_first = {
      {"d1", "wg_quic:qa"}, {"d2", "wg_quic:qb"}, {"d3", "wg_quic:qa"}};
  for (const auto& [node, first] : want_first) {
    SCOPED_TRACE(node);
    auto r = CompileWireGuard(doc, node, kPrivateKey);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    const WGPeer* p = FindPeer(*r, "wkr");
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->EndpointIdentities.size(), 4u);
    EXPECT_EQ(p->EndpointIdentities[0], first);
    EXPECT_EQ(p->EndpointIdentities[2], "wg_tls:ta");
    EXPECT_EQ(p->EndpointIdentities[3], "wg_tls:tb");
    // The preselected endpoint follows the rotation, so d2 starts on qb.
    EXPECT_EQ(p->Endpoint, p->Endpoints[0]);
  }
}

// When both ends listen, the spread comes from a hash of the two node names instead of the
// position among devices.
TEST(CompileWireGuard, ListeningNodesSpreadByPairHash) {
  v1::NetworkConfig doc = Document();
  auto* a = AddPeer(doc, "wkr_a", "10.20.30.10", 'a');
  AddEndpoint(a, v1::TRANSPORT_WG_UDP, "203.0.113.1", 51820, "u");
  auto* b = AddPeer(doc, "wkr_b", "10.20.30.11", 'b');
  AddEndpoint(b, v1::TRANSPORT_WG_UDP, "203.0.113.2", 51820, "u");
  auto r = CompileWireGuard(doc, "wkr_a", kPrivateKey);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // FNV-1a 32 over "wkr_a|wkr_b", masked to 31 bits, computed independently.
  uint32_t h = 0x811c9dc5u;
  // FNV-1a needs the XOR before the multiplication, and unsigned 32-bit arithmetic supplies the
  // wrap modulo 2^32. Bytes are read unsigned so that none could be sign-extended.
  for (unsigned char c : std::string("wkr_a|wkr_b")) h = (h ^ c) * 16777619u;
  EXPECT_EQ(r->Peers.at(0).Spread, static_cast<int64_t>(h & 0x7fffffffu));
}

TEST(CompileWireGuard, StringHidesTheKey) {
  v1::NetworkConfig doc = Document();
  auto* self = AddPeer(doc, "wkr_self", "10.20.30.10", 's');
  AddEndpoint(self, v1::TRANSPORT_WG_UDP, "198.51.100.1", 51820, "u");
  auto* w = AddPeer(doc, "wkr_b", "10.20.30.11", 'b');
  w->add_allowed_ips("10.1.2.3/16");
  AddEndpoint(w, v1::TRANSPORT_WG_UDP, "203.0.113.7", 51820, "u");
  auto* d = AddPeer(doc, "dev_c", "10.20.30.12", 'c');
  d->set_persistent_keepalive(10);
  auto r = CompileWireGuard(doc, "wkr_self", kPrivateKey);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  const std::string b64b = core::Base64Encode(std::string(32, 'b'));
  const std::string b64c = core::Base64Encode(std::string(32, 'c'));
  EXPECT_EQ(r->String(),
            "[Interface]\nPrivateKey = [redacted]\nAddress = 10.20.30.10/32\nListenPort = 51820\n"
            "\n[Peer]\n# dev_c\nPublicKey = " +
                b64c +
                "\nAllowedIPs = 10.20.30.12/32\nPersistentKeepalive = 10\n"
                "\n[Peer]\n# wkr_b\nPublicKey = " +
                b64b +
                "\nAllowedIPs = 10.20.30.11/32, 10.1.2.3/16\n"
                "Endpoint = 203.0.113.7:51820\nPersistentKeepalive = 25\n");
  // Searches the whole text, so the encoded key may not turn up outside the redacted line either.
  EXPECT_EQ(r->String().find(r->Interface.PrivateKey), std::string::npos);
}

TEST(CandidateAddress, SchemesAndPieces) {
  struct Case {
    std::string candidate;
    std::optional<std::string> tls, quic;
  };
  // Only the first two slashes after the scheme separate pieces, so a/b survives as an address. An
  // empty or absent piece gives no result, and so does a candidate with the other scheme or with
  // none.
  const std::vector<Case> cases = {
      {"tls://YWJj/ZTE/203.0.113.7:443", "203.0.113.7:443", std::nullopt},
      {"quic://YWJj/ZTE/[2001:db8::1]:443", std::nullopt, "[2001:db8::1]:443"},
      {"tls://YWJj/ZTE/a/b", "a/b", std::nullopt},
      {"tls://YWJj//203.0.113.7:443", std::nullopt, std::nullopt},
      {"tls:///ZTE/x", std::nullopt, std::nullopt},
      {"tls://YWJj/ZTE/", std::nullopt, std::nullopt},
      {"tls://YWJj/ZTE", std::nullopt, std::nullopt},
      {"203.0.113.7:51820", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.candidate);
    EXPECT_EQ(WGTLSCandidateAddress(c.candidate), c.tls);
    EXPECT_EQ(WGQUICCandidateAddress(c.candidate), c.quic);
  }
}

TEST(WGPeer, TransportClassWithAndWithoutClasses) {
  WGPeer bare;
  EXPECT_EQ(bare.TransportClass(""), "");
  EXPECT_EQ(bare.TransportClass("quic://x"), "quic");
  EXPECT_EQ(bare.TransportClass("tls://x"), "stream");
  EXPECT_EQ(bare.TransportClass("1.2.3.4:5"), "udp");
  WGPeer classed;
  classed.EndpointClasses["tls://a/b/c"] = v1::TRANSPORT_WG_TLS;
  // A listed transport can still have no class: TCP maps to the empty string.
  classed.EndpointClasses["odd"] = kWGTCP;
  EXPECT_EQ(classed.TransportClass("quic://x"), "");
  EXPECT_EQ(classed.TransportClass("tls://a/b/c"), "stream");
  EXPECT_EQ(classed.TransportClass("odd"), "");
}

TEST(WGPeer, RotationIndexesWrap) {
  WGPeer p;
  p.Endpoints = {"a", "b", "c"};
  p.EndpointIdentities = {"wg_udp:a", "", "wg_udp:c"};
  // Indexes wrap by the list size: 4 % 3 = 1 gives b, and 5 % 3 = 2 gives the third identity.
  EXPECT_EQ(p.EndpointAt(4), "b");
  EXPECT_EQ(p.EndpointIdentityAt(5), "wg_udp:c");
  EXPECT_EQ(p.EndpointIdentityAt(1), "b");
  EXPECT_EQ(p.EndpointIndex("wg_udp:c"), 2);
  p.EndpointIdentities.pop_back();  // not parallel: candidates stand for themselves
  EXPECT_EQ(p.EndpointIdentityAt(0), "a");
}

// Collects literal addresses across all peers: the host name edge.example is skipped, the relayed
// TLS endpoint still counts, and 2001:db8::1 appears twice because duplicates are kept.
TEST(PeerEndpointAddrs, AddressesInDocumentOrder) {
  v1::NetworkConfig doc = Document();
  auto* a = AddPeer(doc, "a", "10.20.30.10", 'a');
  AddEndpoint(a, v1::TRANSPORT_WG_UDP, "[2001:db8::1]", 1, "");
  AddEndpoint(a, v1::TRANSPORT_WG_UDP, "edge.example", 1, "");
  auto* b = AddPeer(doc, "b", "10.20.30.11", 'b');
  AddEndpoint(b, v1::TRANSPORT_WG_TLS, "203.0.113.7", 443, "t")->set_via_edge("e");
  AddEndpoint(b, v1::TRANSPORT_WG_UDP, "2001:db8::1", 1, "");
  std::vector<std::string> got;
  for (const auto& ip : PeerEndpointAddrs(doc)) got.push_back(ip.String());
  EXPECT_EQ(got, (std::vector<std::string>{"2001:db8::1", "203.0.113.7", "2001:db8::1"}));
}

}  // namespace
}  // namespace zanthera::networkpolicy
