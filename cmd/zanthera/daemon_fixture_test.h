#pragma once
// Shared pieces of the daemon step tests: a network document with this
// device and one Worker, profiles and smart-policy caches written the way
// the commands write them.

#include <fmt/format.h>

#include <string>

#include "packages/clientrouting/profile_store.h"
#include "packages/networkpolicy/test_documents.h"
#include "testing/support/temp_dir.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::cmd::testfx {

namespace fx = networkpolicy::fixtures;

inline constexpr char kDevice[] = "dev_1";
inline constexpr char kWorker[] = "wkr_1";

// This device and a Worker that publishes its SOCKS egress on 10.20.30.11:1080.
inline v1::NetworkConfig Doc() {
  v1::NetworkConfig doc = fx::Document();
  doc.set_version(7);
  fx::AddPeer(doc, kDevice, "10.20.30.2", 'a');
  auto* w = fx::AddPeer(doc, kWorker, "10.20.30.11", 'b');
  w->set_egress_socks_port(1080);
  fx::AddEndpoint(w, v1::TRANSPORT_WG_UDP, "198.51.100.7", 51820, "ep1");
  return doc;
}

inline void SaveProfile(const std::string& dir, v1::TakeoverMode takeover) {
  v1::RoutingProfile p;
  p.set_mode(v1::ROUTING_MODE_REGION_SMART);
  p.set_takeover(takeover);
  clientrouting::ProfileStore store{dir, nullptr, nullptr, nullptr};
  auto r = store.Save(p);
  if (!r) throw std::runtime_error(r.error().Message());
}

inline void WriteSmartPolicy(const std::string& dir, const std::string& id, uint64_t revision,
                             const std::string& strategy) {
  testsupport::WriteAll(dir + "/smart-policy.json",
                        fmt::format(R"({{"policy_id":"{}","revision":{},"access_region":"unknown","strategy":"{}",)"
                                    R"("selection_reason":"pinned","refresh_after_unix":0,"updated_unix":1}})",
                                    id, revision, strategy));
}

}  // namespace zanthera::cmd::testfx
