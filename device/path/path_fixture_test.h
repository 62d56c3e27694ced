/*
 * Builds peers whose candidate strings, identities and credential entries agree with each other,
 * and drives a State through proofs and failures at a controlled time. Tests describe a peer as a
 * list of Cand values, pass it to MakePeer, and then address candidates by their index in that
 * list. Credential expiry is counted from the same start time as the fixture's clock.
 */
#pragma once
// Test peers and a path-state fixture on a FakeClock, shared by the path
// tests.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/path/state.h"

namespace zanthera::clientpath::testsupport {

using namespace std::chrono_literals;
using networkpolicy::WGPeer;

// One candidate of a test peer: "udp", "quic" or "stream" on a host.
struct Cand {
  std::string cls;
  std::string id;
  std::string host = "203.0.113.1";
  // A negative value gives a credential that has already expired at the start.
  int64_t expires_in = 3600;  // seconds after the test's start; credentials only
  bool salamander = true;
  bool relay = false;
};

constexpr int64_t kStartUnix = 1'700'000'000;

inline WGPeer MakePeer(const std::vector<Cand>& cands, std::string ref = "node-a") {
  WGPeer p;
  p.NodeRef = std::move(ref);
  p.PublicKey = "pk-" + p.NodeRef;
  for (const auto& c : cands) {
    // A colon marks an IPv6 host, which needs brackets before a port can follow.
    const std::string host = c.host.find(':') == std::string::npos ? c.host : "[" + c.host + "]";
    std::string cand;
    if (c.cls == "udp") {
      // The id is not part of this string, so two UDP candidates need different hosts to be
      // distinct.
      cand = host + ":51820";
      p.EndpointIdentities.push_back("wg_udp:" + c.id);
    } else if (c.cls == "quic") {
      cand = "quic://bm9kZQ/" + c.id + "/" + host + ":443";
      p.EndpointIdentities.push_back("wg_quic:" + c.id);
      p.WGQUICEndpoints[cand] = {.EndpointID = c.id,
                                 .ViaEdge = c.relay,
                                 .Server = host + ":443",
                                 .ServerName = "w.example",
                                 .RouteTicket = "t",
                                 .CarrierPassword = "p",
                                 .SalamanderPassword = c.salamander ? "s" : "",
                                 .ExpiresUnix = kStartUnix + c.expires_in};
    } else {
      cand = "tls://bm9kZQ/" + c.id + "/" + host + ":443";
      p.EndpointIdentities.push_back("wg_tls:" + c.id);
      p.WGTLSEndpoints[cand] = {.EndpointID = c.id,
                                .ViaEdge = c.relay,
                                .Server = host + ":443",
                                .ServerName = "w.example",
                                .RouteTicket = "t",
                                .CarrierPassword = "p",
                                .ExpiresUnix = kStartUnix + c.expires_in};
    }
    p.Endpoints.push_back(cand);
  }
  return p;
}

class PathTest : public ::testing::Test {
 public:
  Now At() const { return Now{clock.Mono(), clock.Wall()}; }
  void Prove(const WGPeer& p, int i) { st.proveEndpoint(p, i, At()); }
  void Fail(const WGPeer& p, int i, int times = 1) {
    // The clock does not move between repeats, so they all count as failures at one instant.
    for (int k = 0; k < times; ++k) st.failEndpoint(p, i, At());
  }

  core::FakeClock clock{core::FromUnixSeconds(kStartUnix)};
  // Must stay above st: members are initialised in declaration order, and st reads the policy.
  RuntimePolicy policy = NewRuntimePolicy(false);
  State st = NewState(policy.EscapeHold, policy.RelayHold);
};

}  // namespace zanthera::clientpath::testsupport
