/*
 * Checks four steps between a served network response and a peer's usable paths: merging
 * credentials into candidate entries, ordering candidates by a plan, compiling a private lane, and
 * reading out the active endpoint. The merge and ordering tests build peers in memory through
 * PeerWith, whose candidate strings are the keys that join a peer's endpoint list to its QUIC and
 * TLS maps. The lane tests start from a protobuf response held in a fixture instead. Error texts
 * are compared exactly, so a reworded message fails here too.
 */
#include "device/path/assembly.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/context.h"
#include "core/process.h"
#include "device/networkpolicy/test_documents.h"
#include "zanthera/v1/device.pb.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::clientpath {
namespace {

using networkpolicy::WGConfig;
using networkpolicy::WGPeer;

// Takes the digits two at a time, so "7707" gives the bytes 0x77 and 0x07, and a last odd digit is
// dropped. std::stoi throws on a pair it cannot parse.
std::string Hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// A peer whose carrier candidates carry the given endpoint ids ("q:" QUIC,
// "t:" direct TLS, "r:" relayed TLS) and "udp" for a UDP candidate.
WGPeer PeerWith(std::string ref, const std::vector<std::string>& cands, int64_t spread = 0) {
  WGPeer p;
  p.NodeRef = std::move(ref);
  p.Spread = spread;
  int n = 0;
  for (const auto& c : cands) {
    const std::string host = "203.0.113." + std::to_string(++n) + ":443";
    if (c == "udp") {
      p.Endpoints.push_back("198.51.100." + std::to_string(n) + ":51820");
      // The identity list runs parallel to Endpoints, so a UDP candidate must add an entry too,
      // here an empty one.
      p.EndpointIdentities.push_back("");
      continue;
    }
    const std::string id = c.substr(2);
    if (c[0] == 'q') {
      const std::string cand = "quic://bg/" + id + "/" + host;
      p.WGQUICEndpoints[cand] = {.EndpointID = id, .Server = host};
      p.Endpoints.push_back(cand);
      p.EndpointIdentities.push_back("wg_quic:" + id);
    } else {
      // Any prefix other than "q" lands here. "r" differs from "t" only in ViaEdge; the candidate
      // form and the identity prefix are the same.
      const std::string cand = "tls://bg/" + id + "/" + host;
      p.WGTLSEndpoints[cand] = {.EndpointID = id, .ViaEdge = c[0] == 'r', .Server = host};
      p.Endpoints.push_back(cand);
      p.EndpointIdentities.push_back("wg_tls:" + id);
    }
  }
  return p;
}

// Looks each candidate string up in the two carrier maps and counts a string found in neither as
// UDP, so expected orders can be written as short id lists.
std::vector<std::string> IDs(const WGPeer& p) {
  std::vector<std::string> out;
  for (const auto& c : p.Endpoints) {
    if (auto t = p.WGTLSEndpoints.find(c); t != p.WGTLSEndpoints.end()) {
      out.push_back(t->second.EndpointID);
    } else if (auto q = p.WGQUICEndpoints.find(c); q != p.WGQUICEndpoints.end()) {
      out.push_back(q->second.EndpointID);
    } else {
      out.push_back("udp");
    }
  }
  return out;
}

// With the default profile, neighbouring entries of one carrier fall into one run; a test that
// needs separate runs varies the carrier or the profile.
void AddPlan(v1::PathPlan& plan, const std::string& peer, int rank, v1::Transport carrier,
             const std::vector<std::string>& ids, const std::string& profile = "p") {
  v1::PathCandidate* c = plan.add_candidates();
  c->set_peer_ref(peer);
  c->set_rank(rank);
  c->set_carrier(carrier);
  c->set_profile_id(profile);
  for (const auto& id : ids) c->add_endpoint_ids(id);
}

TEST(Merge, CredentialsTouchTheirOwnEntries) {
  WGConfig cfg;
  // The first two candidates share the id e1 and differ in ViaEdge, so a merge that matched on the
  // id alone would write to both.
  cfg.Peers.push_back(PeerWith("w1", {"t:e1", "r:e1", "q:e2"}));
  const WGConfig before = cfg;
  v1::GetNetworkConfigResponse resp;
  auto* tls = resp.add_wg_tls_credentials();
  tls->set_worker_id("w1");
  tls->set_endpoint_id("e1");
  tls->set_route_ticket("old");
  // A repeated message field keeps its elements in place when it grows, so tls still points at the
  // first credential for the copy below.
  auto* tls2 = resp.add_wg_tls_credentials();  // same key: the later wins
  *tls2 = *tls;
  tls2->set_route_ticket("tls-ticket");
  tls2->set_carrier_password("pw");
  tls2->set_expires_unix(100);
  // Same endpoint id under another worker: its ticket would replace "tls-ticket" if the merge
  // ignored the worker id.
  auto* other = resp.add_wg_tls_credentials();
  other->set_worker_id("w2");
  other->set_endpoint_id("e1");
  other->set_route_ticket("elsewhere");
  MergeWGTLSCredentials(&cfg, resp.wg_tls_credentials());
  // These are references into cfg, not copies, so the checks after the relay merge read whatever
  // that merge wrote to the same entries.
  const auto& direct = cfg.Peers[0].WGTLSEndpoints.at(cfg.Peers[0].Endpoints[0]);
  const auto& relayed = cfg.Peers[0].WGTLSEndpoints.at(cfg.Peers[0].Endpoints[1]);
  EXPECT_EQ(direct.RouteTicket, "tls-ticket");
  EXPECT_EQ(direct.CarrierPassword, "pw");
  EXPECT_EQ(direct.ExpiresUnix, 100);
  EXPECT_EQ(relayed, before.Peers[0].WGTLSEndpoints.at(cfg.Peers[0].Endpoints[1]));  // a TLS credential leaves it

  auto* relay = resp.add_relay_credentials();
  relay->set_worker_id("w1");
  relay->set_endpoint_id("e1");
  relay->set_route_ticket("relay-ticket");
  relay->set_carrier_password("rpw");
  relay->set_expires_unix(200);
  relay->set_edge_region("hk");
  MergeRelayCredentials(&cfg, resp.relay_credentials());
  EXPECT_EQ(relayed.RouteTicket, "relay-ticket");
  EXPECT_EQ(relayed.EdgeRegion, "hk");
  EXPECT_EQ(relayed.ExpiresUnix, 200);
  EXPECT_EQ(direct.RouteTicket, "tls-ticket");  // the relay credential leaves the direct entry

  auto* quic = resp.add_wg_quic_credentials();
  quic->set_worker_id("w1");
  quic->set_endpoint_id("e2");
  quic->set_route_ticket("q");
  quic->set_salamander_password("salt");
  MergeWGQUICCredentials(&cfg, resp.wg_quic_credentials());
  const auto& q = cfg.Peers[0].WGQUICEndpoints.at(cfg.Peers[0].Endpoints[2]);
  EXPECT_EQ(q.SalamanderPassword, "salt");
  EXPECT_EQ(q.CarrierPassword, "");  // copied as it came
  // A null configuration has to be accepted; returning without a crash is the whole check.
  MergeWGQUICCredentials(nullptr, resp.wg_quic_credentials());
}

TEST(PlanOrder, Placement) {
  struct Case {
    const char* name;
    WGPeer peer;
    std::function<void(v1::PathPlan&)> plan;
    std::vector<std::string> want_ids;
    PlanOrderResult want;
  };
  // The plan lambdas capture these two by reference, so they must outlive the case table.
  const auto Q = v1::TRANSPORT_WG_QUIC;
  const auto T = v1::TRANSPORT_WG_TLS;
  const std::vector<Case> cases = {
      {"ports interleave within a run: a1, b1, a2, b2",
       PeerWith("w", {"udp", "q:a1", "q:a2", "q:b1", "q:b2"}),
       [&](v1::PathPlan& p) {
         // Both entries have the same carrier and profile and so form one run. Their first ids are
         // taken in rank order, then their second ids; the UDP candidate, which no entry names,
         // moves from first to last.
         AddPlan(p, "w", 0, Q, {"a1", "a2"});
         AddPlan(p, "w", 1, Q, {"b1", "b2"});
       },
       {"a1", "b1", "a2", "b2", "udp"},
       {.Reordered = true, .Placed = true, .Unclaimed = {"198.51.100.1:51820"}}},
      {"Spread 4 on a run of three: second, third, first",
       PeerWith("w", {"q:x0", "q:x1", "q:x2"}, 4),
       [&](v1::PathPlan& p) {
         // One run of three with Spread 4: 4 mod 3 = 1, so the run starts at its second member and
         // wraps round to x0.
         AddPlan(p, "w", 0, Q, {"x0"});
         AddPlan(p, "w", 1, Q, {"x1"});
         AddPlan(p, "w", 2, Q, {"x2"});
       },
       {"x1", "x2", "x0"},
       {.Reordered = true, .Placed = true}},
      {"rank sorts before runs; a key that returns starts a new run",
       PeerWith("w", {"q:x0", "t:y0", "q:x1"}),
       [&](v1::PathPlan& p) {
         // Added in reverse, these sort to QUIC, TLS, QUIC. The second QUIC entry does not join
         // the first across the TLS one, otherwise x1 would come before y0. The result equals the
         // peer's own order, hence Reordered is false.
         AddPlan(p, "w", 2, Q, {"x1"});
         AddPlan(p, "w", 1, T, {"y0"});
         AddPlan(p, "w", 0, Q, {"x0"});
       },
       {"x0", "y0", "x1"},
       {.Reordered = false, .Placed = true}},
      // Run numbers count the plan's runs; an unplaced candidate must still
      // come after a candidate placed in the fifth run.
      {"placed in the fifth run still precedes the unplaced UDP candidate",
       PeerWith("w", {"udp", "q:late"}),
       [&](v1::PathPlan& p) {
         // Carriers alternate and each profile differs, so five entries make five runs. The peer
         // has only "late", so the other four ids come back as unmatched.
         AddPlan(p, "w", 0, Q, {"n0"}, "p0");
         AddPlan(p, "w", 1, T, {"n1"}, "p1");
         AddPlan(p, "w", 2, Q, {"n2"}, "p2");
         AddPlan(p, "w", 3, T, {"n3"}, "p3");
         AddPlan(p, "w", 4, Q, {"late"}, "p4");
       },
       {"late", "udp"},
       {.Reordered = true, .Placed = true, .Unclaimed = {"198.51.100.1:51820"}, .Unmatched = {"n0", "n1", "n2", "n3"}}},
      {"only foreign ids: placed, not reordered, all unclaimed",
       PeerWith("w", {"q:a", "t:b"}),
       [&](v1::PathPlan& p) {
         // An entry for this peer is enough for Placed, even if none of its ids exists here. The
         // empty id is not reported, and "mm" is listed before "zz" although the plan names them
         // the other way round.
         AddPlan(p, "w", 0, Q, {"zz", "", "mm"});
       },
       {"a", "b"},
       {.Reordered = false,
        .Placed = true,
        .Unclaimed = {"quic://bg/a/203.0.113.1:443", "tls://bg/b/203.0.113.2:443"},
        .Unmatched = {"mm", "zz"}}},
      {"plan for another peer only: nothing placed",
       PeerWith("w", {"q:b", "q:a"}),
       [&](v1::PathPlan& p) { AddPlan(p, "other", 0, Q, {"a"}); },
       {"b", "a"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WGConfig cfg;
    cfg.Peers.push_back(c.peer);
    v1::PathPlan plan;
    c.plan(plan);
    // Taken before the call, so the checks below can tell a change to the given configuration from
    // a change to the returned copy.
    const WGConfig before = cfg;
    auto [copy, res] = PlanOrdered(&cfg, plan);
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(IDs(copy->Peers[0]), c.want_ids);
    EXPECT_EQ(res, c.want);
    EXPECT_EQ(cfg.Peers[0], before.Peers[0]);  // the given configuration keeps its order
    // Identities follow their candidates.
    for (size_t i = 0; i < copy->Peers[0].Endpoints.size(); ++i) {
      const auto& cand = copy->Peers[0].Endpoints[i];
      // Positions may have moved, so the old index is found through the candidate string, then
      // taken to its identity and back to an index.
      const int was = before.Peers[0].EndpointIndex(before.Peers[0].EndpointIdentityAt(
          std::find(before.Peers[0].Endpoints.begin(), before.Peers[0].Endpoints.end(), cand) -
          before.Peers[0].Endpoints.begin()));
      EXPECT_EQ(copy->Peers[0].EndpointIdentities[i], before.Peers[0].EndpointIdentities[was]);
    }
  }
  EXPECT_FALSE(PlanOrdered(nullptr, v1::PathPlan{}).first.has_value());
}

// Holds a response with one workspace document, in which dev1 is the local device and w1 the peer
// expected to remain. GoogleTest builds a new fixture for each test, so lanes added by Serve do
// not carry over.
class PrivateLane : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fx = networkpolicy::fixtures;
    v1::NetworkConfig doc = fx::Document();
    fx::AddPeer(doc, "dev1", "10.20.30.20", 'd');
    auto* w = fx::AddPeer(doc, "w1", "10.20.30.11", 'w');
    fx::AddEndpoint(w, v1::TRANSPORT_WG_UDP, "198.51.100.1", 51820, "u1");
    *resp.mutable_config() = doc;
  }
  // Every lane gets the same overlay address and a node name made from its id, so lanes in one
  // test differ only by id, name and key.
  void Serve(uint32_t id, std::string pub) {
    auto* lane = resp.add_private_lanes();
    lane->set_lane_id(id);
    lane->set_node_ref("lane" + std::to_string(id));
    lane->set_wg_public_key(std::move(pub));
    lane->set_overlay_ip("10.20.30.19");
  }
  v1::GetNetworkConfigResponse resp;
};

TEST_F(PrivateLane, KeyCheck) {
  // RFC 7748 section 6.1: Alice's key pair.
  const std::string priv = Hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const std::string pub = Hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  Serve(1, pub);
  // Lane 2 has a key one byte short; lane 3 has one of full length with other bytes. Both must end
  // in the same mismatch error.
  Serve(2, pub.substr(0, 31));
  Serve(3, std::string(32, 'x'));
  auto cfg = CompilePrivateLane(&resp, "dev1", 1, priv);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  ASSERT_EQ(cfg->Peers.size(), 1u);  // the device's own member is gone, the lane is not a peer of itself
  EXPECT_EQ(cfg->Peers[0].NodeRef, "w1");
  EXPECT_EQ(cfg->Interface.Address.String(), "10.20.30.19/32");
  struct Case {
    uint32_t lane;
    std::string want;
  };
  for (const Case& c : {Case{2, "clientpath: private lane 2 does not match the local key"},
                        Case{3, "clientpath: private lane 3 does not match the local key"},
                        Case{7, "clientpath: private lane 7 is not served"}}) {
    // The private key is the one that succeeded for lane 1, so only the lane id can cause the
    // failure. Lane 7 was not added and gets a different message from a lane with a wrong key.
    auto r = CompilePrivateLane(&resp, "dev1", c.lane, priv);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.want);
  }
  auto none = CompilePrivateLane(nullptr, "dev1", 1, priv);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "clientpath: private lane needs a fresh workspace config");
}

// Runs the real wg command, so the key check is compared with an independent implementation.
// Without the tool the test fails; it is not skipped.
TEST_F(PrivateLane, AcceptsTheKeyOfTheWireGuardTools) {
  auto ctx = core::Background();
  auto priv_b64 = core::RunCommand(ctx, core::Command{.argv = {"wg", "genkey"}});
  ASSERT_TRUE(priv_b64.has_value()) << "wireguard-tools missing: " << priv_b64.error().Message();
  auto pub_b64 = core::RunCommand(ctx, core::Command{.argv = {"wg", "pubkey"}, .stdin_data = *priv_b64});
  ASSERT_TRUE(pub_b64.has_value()) << pub_b64.error().Message();
  // The command ends its output with a newline, which is not part of the Base64 text.
  auto trim = [](std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  };
  // A failed decode becomes an empty string, which the size checks below then catch.
  const std::string priv = core::Base64Decode(trim(*priv_b64)).value_or("");
  const std::string pub = core::Base64Decode(trim(*pub_b64)).value_or("");
  ASSERT_EQ(priv.size(), 32u);
  ASSERT_EQ(pub.size(), 32u);
  Serve(1, pub);
  EXPECT_TRUE(CompilePrivateLane(&resp, "dev1", 1, priv).has_value());
  std::string other = priv;
  // X25519 clamping alters bits only in bytes 0 and 31, so a flip in byte 5 really changes the
  // scalar. A flip in a clamped bit could leave the public key the same.
  other[5] ^= 0x40;
  auto r = CompilePrivateLane(&resp, "dev1", 1, other);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "clientpath: private lane 1 does not match the local key");
}

TEST(ReadOuts, ActiveEndpoint) {
  WGConfig cfg;
  cfg.Peers.push_back(PeerWith("a", {}));
  cfg.Peers.push_back(PeerWith("b", {"udp", "q:x"}));
  cfg.Peers.push_back(PeerWith("c", {"t:y"}));
  // Peer a has no candidates and is passed over. The search then stops at b and does not go on to
  // the TLS candidate of c.
  EXPECT_EQ(ActiveEndpointKey(cfg, {}), "");  // b's UDP candidate decides: not found
  // Index 3 wraps over b's two candidates: 3 mod 2 = 1, the QUIC one, whose host ends in 2 because
  // it is second in the list.
  EXPECT_EQ(ActiveEndpointKey(cfg, {{"b", 3}}), "4|203.0.113.2|443");
  WGConfig v6;
  // No WGTLSEndpoints entry is set, so transport, host and port have to come from the candidate
  // string, and the host loses its brackets.
  v6.Peers.push_back(WGPeer{.NodeRef = "d", .Endpoints = {"tls://bg/e/[2001:db8::1]:8443"}});
  const ActiveEndpointInfo a = ActiveEndpoint(v6, {});
  EXPECT_TRUE(a.Found);
  EXPECT_EQ(a.Transport, 3);
  EXPECT_EQ(a.Host, "2001:db8::1");
  EXPECT_EQ(a.Port, 8443);
}

TEST(ReadOuts, LabelsAndMasks) {
  struct Label {
    std::string in, want;
  };
  // Known regions match whatever the case and outer spaces. An unknown one is kept as written: "
  // eu " keeps its trailing space and gains the one before "Edge".
  for (const auto& c : std::vector<Label>{{"  Hong-Kong ", "HK Edge"},
                                          {"hk", "HK Edge"},
                                          {"US-West", "US Edge"},
                                          {"Tokyo", "Tokyo Edge"},
                                          {" ", ""},
                                          {" eu ", " eu  Edge"}}) {
    EXPECT_EQ(EdgeRegionLabel(c.in), c.want) << c.in;
  }
  struct Mask {
    std::string host;
    uint16_t port;
    std::string want;
  };
  // IPv4 keeps its last octet and IPv6 its last group; a name is hidden whole. In the mapped
  // address the last group is 113.7, which is 0x71 and 0x07, hence 7107. Port 0 leaves out both
  // the port and the brackets.
  for (const auto& c : std::vector<Mask>{{"203.0.113.7", 443, "*.*.*.7:443"},
                                         {"2001:db8::1", 443, "[*:*:1]:443"},
                                         {"::ffff:203.0.113.7", 0, "*:*:7107"},
                                         {"example.com", 0, "*"},
                                         {"example.com", 22, "*:22"}}) {
    EXPECT_EQ(MaskedEndpoint(c.host, c.port), c.want) << c.host;
  }
}

}  // namespace
}  // namespace zanthera::clientpath
