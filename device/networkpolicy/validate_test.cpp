/*
 * Runs Validate over a table of small network documents and compares the outcome with an exact
 * message or with acceptance. Each case starts from a fresh copy of one valid two-member document,
 * changes it through a callback and passes it to Validate, so no case sees another's edits. Some
 * cases break two rules at once, which pins the order of the checks as well as their wording. A
 * separate test looks beneath the message and checks that a parse failure still carries the
 * parser's own error.
 */
#include "device/networkpolicy/validate.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/networkpolicy/test_documents.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::networkpolicy {
namespace {

using fixtures::kWGTCP;

using fixtures::AddEndpoint;
using fixtures::AddPeer;
using fixtures::Document;
using fixtures::Key;

// One row of the table: build edits a valid document in place, and want is compared with the whole
// error message, so a changed word or a differently formatted address fails the case.
struct Case {
  std::string name;
  std::function<void(v1::NetworkConfig&)> build;
  std::string want;  // "" for accepted
};

// Two members that pass every check, so that each case changes one thing.
v1::NetworkConfig Base() {
  // The two host octets, 10 and 254, are the ends of the allocatable band, so the unchanged base
  // also proves that both bounds are inclusive. The cases for octets 9 and 255 then step just
  // outside it.
  v1::NetworkConfig doc = Document();
  auto* a = AddPeer(doc, "wkr_a", "10.20.30.10", 'a');
  // Only wkr_a gets an endpoint. The cases rely on the order of these calls: peers(0) is wkr_a and
  // peers(1) is dev_b, and the expected messages name them accordingly.
  AddEndpoint(a, v1::TRANSPORT_WG_TLS, "203.0.113.7", 443, "e1");
  AddPeer(doc, "dev_b", "10.20.30.254", 'b');
  return doc;
}

TEST(Validate, ChecksInOrderWithTheirMessages) {
  const std::vector<Case> cases = {
      {"valid base", [](auto&) {}, ""},
      {"no members", [](auto& d) { d.clear_peers(); }, ""},
      {"empty workspace",
       [](auto& d) {
         // Both the workspace id and the subnet are bad here. Getting the workspace message proves
         // that its check runs before the subnet is parsed.
         d.clear_workspace_id();
         d.set_subnet("bad");
       },
       "networkpolicy: workspace_id is empty"},
      {"subnet not a prefix", [](auto& d) { d.set_subnet("10.20.30.0"); },
       "networkpolicy: invalid subnet \"10.20.30.0\": netip.ParsePrefix(\"10.20.30.0\"): no '/'"},
      {"subnet /23", [](auto& d) { d.set_subnet("10.20.30.0/23"); },
       "networkpolicy: subnet 10.20.30.0/23 must be an IPv4 /24"},
      {"subnet IPv6", [](auto& d) { d.set_subnet("fd00::/120"); },
       "networkpolicy: subnet fd00::/120 must be an IPv4 /24"},
      {"subnet IPv4-mapped", [](auto& d) { d.set_subnet("::ffff:10.20.30.0/120"); },
       "networkpolicy: subnet ::ffff:10.20.30.0/120 must be an IPv4 /24"},
      {"subnet with host bits", [](auto& d) { d.set_subnet("10.20.30.77/24"); }, ""},
      {"empty node_ref", [](auto& d) { d.mutable_peers(1)->clear_node_ref(); },
       "networkpolicy: peer with empty node_ref"},
      {"duplicate node_ref", [](auto& d) { d.mutable_peers(1)->set_node_ref("wkr_a"); },
       "networkpolicy: duplicate peer wkr_a"},
      {"short key", [](auto& d) { d.mutable_peers(1)->set_wg_public_key(std::string(31, 'x')); },
       "networkpolicy: peer dev_b has a 31-byte wg key, want 32"},
      {"shared key, earlier member first",
       [](auto& d) {
         // The new reference differs from wkr_a only in case, so it passes the duplicate check and
         // the key check is reached. "WKR_A" sorts before "wkr_a" in byte order, so the message
         // shows that the pair is named in document order, not sorted.
         d.mutable_peers(1)->set_node_ref("WKR_A");
         d.mutable_peers(1)->set_wg_public_key(Key('a'));
       },
       "networkpolicy: peers wkr_a and WKR_A share a wg public key"},
      {"overlay not an address", [](auto& d) { d.mutable_peers(1)->set_overlay_ip("10.20.30.11/32"); },
       "networkpolicy: peer dev_b has invalid overlay_ip \"10.20.30.11/32\": ParseAddr(\"10.20.30.11/32\"): "
       "unable to parse IP"},
      {"outside subnet", [](auto& d) { d.mutable_peers(1)->set_overlay_ip("10.20.31.11"); },
       "networkpolicy: peer dev_b address 10.20.31.11 is outside subnet 10.20.30.0/24"},
      {"IPv4-mapped is outside", [](auto& d) { d.mutable_peers(1)->set_overlay_ip("::ffff:10.20.30.11"); },
       "networkpolicy: peer dev_b address ::ffff:10.20.30.11 is outside subnet 10.20.30.0/24"},
      {"host octet 9", [](auto& d) { d.mutable_peers(1)->set_overlay_ip("10.20.30.9"); },
       "networkpolicy: peer dev_b address 10.20.30.9 has host octet 9 outside the allocatable band (10-254); the "
       "allocator never issues it"},
      {"host octet 255", [](auto& d) { d.mutable_peers(1)->set_overlay_ip("10.20.30.255"); },
       "networkpolicy: peer dev_b address 10.20.30.255 has host octet 255 outside the allocatable band (10-254); the "
       "allocator never issues it"},
      {"shared address", [](auto& d) { d.mutable_peers(1)->set_overlay_ip("10.20.30.10"); },
       "networkpolicy: peers wkr_a and dev_b share address 10.20.30.10"},
      {"relay endpoint without route id",
       [](auto& d) {
         // Neither host, port nor transport is set, yet the missing route id is what gets
         // reported: a relay endpoint is not held to the rules for direct ones.
         auto* e = d.mutable_peers(0)->add_endpoints();
         e->set_via_edge("edge-tyo");
       },
       "networkpolicy: peer wkr_a relay endpoint via edge-tyo has no relay_route_id"},
      {"relay endpoint without host passes with its route id",
       [](auto& d) {
         // The same bare endpoint as above plus a route id is enough to be accepted.
         auto* e = d.mutable_peers(0)->add_endpoints();
         e->set_via_edge("edge-tyo");
         e->set_relay_route_id("rr_1");
       },
       ""},
      {"unknown transport 7 passes without host",
       [](auto& d) { d.mutable_peers(0)->add_endpoints()->set_transport(static_cast<v1::Transport>(7)); }, ""},
      {"direct endpoint without host",
       [](auto& d) { AddEndpoint(d.mutable_peers(0), v1::TRANSPORT_WG_UDP, "", 51820, "u"); },
       "networkpolicy: peer wkr_a has a direct endpoint with no host"},
      {"port 0", [](auto& d) { AddEndpoint(d.mutable_peers(0), v1::TRANSPORT_WG_UDP, "h", 0, "u"); },
       "networkpolicy: peer wkr_a endpoint has invalid port 0"},
      {"port 65536", [](auto& d) { AddEndpoint(d.mutable_peers(0), v1::TRANSPORT_WG_UDP, "h", 65536, "u"); },
       "networkpolicy: peer wkr_a endpoint has invalid port 65536"},
      {"unspecified transport",
       [](auto& d) { AddEndpoint(d.mutable_peers(0), v1::TRANSPORT_UNSPECIFIED, "h", 1, "u"); },
       "networkpolicy: peer wkr_a direct endpoint has unspecified transport"},
      {"TLS without server name",
       [](auto& d) { AddEndpoint(d.mutable_peers(0), v1::TRANSPORT_WG_TLS, "h", 443, "t")->clear_wg_tls(); },
       "networkpolicy: peer wkr_a WG_TLS endpoint has no TLS server name"},
      {"QUIC with empty server name",
       [](auto& d) {
         // The QUIC settings stay present with an empty name, whereas the TLS case above removes
         // its settings altogether. Both must end in the same kind of message.
         AddEndpoint(d.mutable_peers(0), v1::TRANSPORT_WG_QUIC, "h", 443, "q")->mutable_wg_quic()->clear_server_name();
       },
       "networkpolicy: peer wkr_a WG_QUIC endpoint has no TLS server name"},
      {"TCP needs nothing more", [](auto& d) { AddEndpoint(d.mutable_peers(0), kWGTCP, "h", 1, ""); }, ""},
      {"allowed_ip bare address", [](auto& d) { d.mutable_peers(0)->add_allowed_ips("192.168.7.9"); },
       "networkpolicy: peer wkr_a has invalid allowed_ip \"192.168.7.9\": netip.ParsePrefix(\"192.168.7.9\"): no '/'"},
      {"own /32 passes", [](auto& d) { d.mutable_peers(0)->add_allowed_ips("10.20.30.10/32"); }, ""},
      {"own address /31 overlaps the subnet", [](auto& d) { d.mutable_peers(0)->add_allowed_ips("10.20.30.10/31"); },
       "networkpolicy: peer wkr_a allowed_ip 10.20.30.10/31 overlaps workspace subnet 10.20.30.0/24; only the peer's "
       "own /32 may cover subnet addresses"},
      {"subnet written with host bits in the message",
       [](auto& d) {
         d.set_subnet("10.20.30.77/24");
         d.mutable_peers(0)->add_allowed_ips("10.20.0.0/16");
       },
       "networkpolicy: peer wkr_a allowed_ip 10.20.0.0/16 overlaps workspace subnet 10.20.30.77/24; only the peer's "
       "own /32 may cover subnet addresses"},
      {"IPv6 route", [](auto& d) { d.mutable_peers(0)->add_allowed_ips("fd00::/64"); },
       "networkpolicy: peer wkr_a allowed_ip fd00::/64 is not IPv4; the overlay routes only IPv4"},
      {"default route", [](auto& d) { d.mutable_peers(0)->add_allowed_ips("0.0.0.0/0"); },
       "networkpolicy: peer wkr_a allowed_ip 0.0.0.0/0 is broader than /8; no announced route is legitimately that "
       "wide"},
      {"a /8 outside the subnet", [](auto& d) { d.mutable_peers(0)->add_allowed_ips("172.0.0.0/8"); }, ""},
      {"10.0.0.0/8 covers the subnet", [](auto& d) { d.mutable_peers(0)->add_allowed_ips("10.0.0.0/8"); },
       "networkpolicy: peer wkr_a allowed_ip 10.0.0.0/8 overlaps workspace subnet 10.20.30.0/24; only the peer's own "
       "/32 may cover subnet addresses"},
      {"routes overlap across members, canonical forms",
       [](auto& d) {
         d.mutable_peers(0)->add_allowed_ips("10.1.0.0/16");
         d.mutable_peers(1)->add_allowed_ips("10.1.2.9/24");
       },
       "networkpolicy: peers wkr_a and dev_b have overlapping allowed_ips 10.1.0.0/16 and 10.1.2.0/24"},
      {"one member repeats and nests its routes",
       [](auto& d) {
         // Overlap counts only between different members, so one member may list a route twice and
         // also list a part of it.
         d.mutable_peers(0)->add_allowed_ips("10.1.0.0/16");
         d.mutable_peers(0)->add_allowed_ips("10.1.0.0/16");
         d.mutable_peers(0)->add_allowed_ips("10.1.2.0/24");
       },
       ""},
      {"member checks run before any route check",
       [](auto& d) {
         // The bad route belongs to the first member and the bad address to the second. The
         // address is reported, so the route checks wait until every member has passed its own
         // checks.
         d.mutable_peers(0)->add_allowed_ips("0.0.0.0/0");
         d.mutable_peers(1)->set_overlay_ip("10.20.30.9");
       },
       "networkpolicy: peer dev_b address 10.20.30.9 has host octet 9 outside the allocatable band (10-254); the "
       "allocator never issues it"},
  };
  for (const auto& c : cases) {
    // Adds the case name to any failure in this iteration, since the assertions below are the same
    // lines for every row.
    SCOPED_TRACE(c.name);
    v1::NetworkConfig doc = Base();
    c.build(doc);
    auto r = Validate(doc);
    if (c.want.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    } else {
      // A fatal assertion is needed because the next line reads the error, which an accepted
      // document does not have. It leaves the test, so later rows do not run after such a failure.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

// The table compares only the outer message. Here the cause is checked too, and it holds the
// parser's text without the "networkpolicy: peer" prefix.
TEST(Validate, ParseFailuresKeepTheParserErrorAsCause) {
  v1::NetworkConfig doc = Base();
  doc.mutable_peers(1)->set_overlay_ip("nope");
  auto r = Validate(doc);
  ASSERT_FALSE(r.has_value());
  // Fatal, so that index 0 below is not read from an empty list.
  ASSERT_EQ(r.error().Causes().size(), 1u);
  EXPECT_EQ(r.error().Causes()[0].Message(), "ParseAddr(\"nope\"): unable to parse IP");
}

}  // namespace
}  // namespace zanthera::networkpolicy
