/*
 * Turns a flow's network and two ends into a byte key, hashes that key with the ID of each healthy
 * lane and dials through the lane with the largest digest. Both dial coroutines convert their
 * arguments to FlowEnd and then go through Pick, which SelectLaneFor shares, so a query and a dial
 * for one flow agree while the lanes stay as they are. New validates and sorts the lanes before a
 * set exists; after that SetHealthy and SetLane change them under the exclusive lock while Pick
 * reads them under the shared one.
 */
#include "device/engine/lane_set.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/format.h"
#include "platform/net/addr.h"

namespace zanthera::clientengine {

using core::Result;

namespace {

// The length goes first as four big-endian bytes, so "tcp" becomes 00 00 00 03 74 63 70. Without
// it the fields "ab", "c" and "a", "bc" would run together into the same key.
void Field(std::string& out, std::string_view v) {
  uint32_t n = static_cast<uint32_t>(v.size());
  char len[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                 static_cast<char>(n)};
  out.append(len, 4);
  out.append(v);
}

// An address is written back from its parsed form, so two spellings of one address hash alike. A
// name keeps its letter case, and an end with neither gives an empty field.
std::string HostText(const FlowEnd& e) { return e.addr.IsValid() ? e.addr.String() : e.name; }

using Digest = std::array<unsigned char, 32>;

// SHA-256 over the key followed by the ID in four big-endian bytes. Changing the hash, the byte
// order or the position of the ID would move flows to other lanes.
Digest Score(const std::string& key, uint32_t id) {
  std::string in = key;
  char be[4] = {static_cast<char>(id >> 24), static_cast<char>(id >> 16), static_cast<char>(id >> 8),
                static_cast<char>(id)};
  in.append(be, 4);
  Digest d{};
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

FlowEnd FromSocksaddr(const engine::Socksaddr& s) {
  FlowEnd e;
  if (s.addr.IsValid()) {
    e.addr = s.addr;
  } else {
    e.name = s.fqdn;
  }
  e.port = s.port;
  return e;
}

// A host that does not parse as an address is taken as a name, not as an error; only a failed
// split into host and port fails here.
Result<FlowEnd> ParseEnd(std::string_view text) {
  ZA_ASSIGN_OR_RETURN(auto hp, net::SplitHostPort(text));
  FlowEnd e;
  e.port = hp.second;
  if (auto a = core::IPAddr::Parse(hp.first)) {
    e.addr = *a;
  } else {
    e.name = hp.first;
  }
  return e;
}

engine::Socksaddr ToSocksaddr(const FlowEnd& e) {
  engine::Socksaddr s;
  if (e.addr.IsValid()) {
    s.addr = e.addr;
  } else {
    s.fqdn = e.name;
  }
  s.port = e.port;
  return s;
}

}  // namespace

// Ports are hashed as decimal text: 22 becomes 00 00 00 02 followed by "22". The ends are ordered,
// so the reverse direction of a flow has a key of its own and may get the other lane.
std::string FlowKey(std::string_view network, const FlowEnd& source, const FlowEnd& destination) {
  const std::string net = core::ToLowerASCII(network);
  std::string key;
  Field(key, net);
  Field(key, HostText(source));
  Field(key, std::to_string(source.port));
  Field(key, HostText(destination));
  Field(key, std::to_string(destination.port));
  return key;
}

Result<std::unique_ptr<LaneSet>> LaneSet::New(std::vector<OverlayLane> lanes) {
  // The checks below depend on this order: equal IDs become neighbours and lane 0, if present,
  // comes first.
  std::sort(lanes.begin(), lanes.end(), [](const OverlayLane& a, const OverlayLane& b) { return a.ID < b.ID; });
  if (lanes.empty() || lanes.size() > 2) {
    return core::Fail(fmt::format("engine: overlay lane count {} is outside [1,2]", lanes.size()));
  }
  for (size_t i = 0; i < lanes.size(); ++i) {
    if (!lanes[i].Dialer) return core::Fail(fmt::format("engine: overlay lane {} has no dialer", lanes[i].ID));
    if (i > 0 && lanes[i].ID == lanes[i - 1].ID) {
      return core::Fail(fmt::format("engine: duplicate overlay lane {}", lanes[i].ID));
    }
  }
  if (lanes.front().ID != 0) return core::Fail("engine: overlay lane zero is required");
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<LaneSet> set(new LaneSet());
  for (auto& l : lanes) set->lanes_.push_back(State{std::move(l), true});
  return set;
}

bool LaneSet::SetHealthy(uint32_t id, bool healthy) {
  std::unique_lock lock(mu_);
  for (auto& l : lanes_) {
    if (l.lane.ID == id) {
      l.healthy = healthy;
      return true;
    }
  }
  return false;
}

// The dialer and the health flag change under one lock, so Pick cannot see the new dialer with the
// old flag.
Result<void> LaneSet::SetLane(OverlayLane lane, bool healthy) {
  if (lane.ID >= 2 || !lane.Dialer) return core::Fail(fmt::format("engine: invalid overlay lane {}", lane.ID));
  std::unique_lock lock(mu_);
  for (auto& l : lanes_) {
    if (l.lane.ID == lane.ID) {
      l.lane.Dialer = std::move(lane.Dialer);
      l.healthy = healthy;
      return core::Ok();
    }
  }
  // New insists on lane 0, so of the IDs that pass the check above only 1 can still be absent.
  if (lanes_.size() < 2 && lane.ID == 1) {
    lanes_.push_back(State{std::move(lane), healthy});
    std::sort(lanes_.begin(), lanes_.end(), [](const State& a, const State& b) { return a.lane.ID < b.lane.ID; });
    return core::Ok();
  }
  return core::Fail(fmt::format("engine: cannot add overlay lane {}", lane.ID));
}

Result<std::shared_ptr<OverlayDialer>> LaneSet::Pick(std::string_view network, const FlowEnd& source,
                                                     const FlowEnd& destination, uint32_t* id) const {
  // The key is built before locking, which leaves only the scoring under the shared lock.
  std::string key = FlowKey(network, source, destination);
  std::shared_lock lock(mu_);
  const State* best = nullptr;
  Digest best_score{};
  for (const auto& l : lanes_) {
    if (!l.healthy) continue;
    Digest s = Score(key, l.lane.ID);
    // memcmp compares unsigned bytes, so a digest starting with 80 beats one starting with 7f. The
    // comparison is strict and lanes_ is in ID order, so a tie stays with the lower ID.
    if (!best || std::memcmp(s.data(), best_score.data(), s.size()) > 0) {
      best = &l;
      best_score = s;
    }
  }
  if (!best) return core::Fail("engine: no healthy overlay lane");
  if (id) *id = best->lane.ID;
  // The shared_ptr is copied while the lock is still held; the caller's copy keeps the dialer
  // alive if SetLane replaces it during a dial.
  return best->lane.Dialer;
}

Result<uint32_t> LaneSet::SelectLaneFor(std::string_view network, const FlowEnd& source,
                                        const FlowEnd& destination) const {
  uint32_t id = 0;
  ZA_RETURN_IF_ERROR(Pick(network, source, destination, &id));
  return id;
}

asio::awaitable<Result<std::unique_ptr<net::Stream>>> LaneSet::DialContext(core::Context ctx,
                                                                           const engine::Metadata* inbound,
                                                                           std::string network,
                                                                           engine::Socksaddr destination) {
  FlowEnd source;
  // Without an inbound the source stays empty, so such flows to one destination share a key and
  // therefore a lane.
  if (inbound) source = FromSocksaddr(inbound->source);
  auto dialer = Pick(network, source, FromSocksaddr(destination), nullptr);
  if (!dialer) co_return core::Fail(dialer.error());
  co_return co_await (*dialer)->DialContext(std::move(ctx), std::move(network), std::move(destination));
}

asio::awaitable<Result<std::unique_ptr<net::Stream>>> LaneSet::DialFlowContext(core::Context ctx, std::string network,
                                                                               std::string source,
                                                                               std::string destination) {
  auto src = ParseEnd(source);
  if (!src) co_return core::Fail(src.error());
  auto dst = ParseEnd(destination);
  if (!dst) co_return core::Fail(dst.error());
  // Pick reads the network before the dial below moves it away.
  auto dialer = Pick(network, *src, *dst, nullptr);
  if (!dialer) co_return core::Fail(dialer.error());
  engine::Socksaddr to = ToSocksaddr(*dst);
  co_return co_await (*dialer)->DialContext(std::move(ctx), std::move(network), std::move(to));
}

}  // namespace zanthera::clientengine
