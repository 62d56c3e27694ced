#pragma once
// Helpers of the integration tests that reach a real WireGuard peer in a
// namespace of their own: a veth from this test's namespace into it, a
// bounded poll for slow events (dial back-offs) and nft's packet counters.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/err.h"
#include "device/tunnel/applier/netns_env_test.h"
#include "testing/netns/netns.h"

namespace zanthera::zantheraclient {

// Polls `cond` every 50 ms for at most `limit`.
inline bool WaitLong(const std::function<bool()>& cond, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

// A veth pair from this namespace into `peer`: `ours` with `our_cidr` here,
// `theirs` with `their_cidr` there, both up.
inline core::Result<void> VethTo(const netns::Namespace& peer, const std::string& ours, const std::string& theirs,
                                 const std::string& our_cidr, const std::string& their_cidr) {
  ZA_RETURN_IF_ERROR(
      RunTool({"ip", "link", "add", ours, "type", "veth", "peer", "name", theirs, "netns", peer.Name()}));
  ZA_RETURN_IF_ERROR(RunTool({"ip", "addr", "add", our_cidr, "dev", ours}));
  ZA_RETURN_IF_ERROR(RunTool({"ip", "link", "set", ours, "up"}));
  ZA_RETURN_IF_ERROR(peer.Run({"ip", "addr", "add", their_cidr, "dev", theirs}));
  ZA_RETURN_IF_ERROR(peer.Run({"ip", "link", "set", theirs, "up"}));
  return core::Ok();
}

// The packets of the counter rule with `comment` in the output of
// `nft -j list chain ...`; -1 when the listing failed or has no such rule.
inline int64_t NftPackets(const core::Result<std::string>& listing, const std::string& comment) {
  if (!listing) return -1;
  auto j = nlohmann::json::parse(*listing, nullptr, false);
  if (j.is_discarded()) return -1;
  for (const auto& item : j["nftables"]) {
    if (!item.contains("rule") || item["rule"].value("comment", "") != comment) continue;
    for (const auto& e : item["rule"]["expr"])
      if (e.contains("counter")) return e["counter"]["packets"].get<int64_t>();
  }
  return -1;
}

}  // namespace zanthera::zantheraclient
