#pragma once
// LaneSet: the overlay's one or two lanes (0: the WireGuard interface, 1: a
// userspace overlay), each with a health flag. Every flow goes through one
// healthy lane chosen by rendezvous hashing of its five-part key, so a flow
// keeps its lane while the healthy set is unchanged and a lane going down
// moves only its own flows.
//
//   ZA_ASSIGN_OR_RETURN(auto lanes, LaneSet::New({{0, kernel_lane}}));
//   lanes->SetLane({1, userspace_lane}, true);
//   lanes->SetHealthy(1, false);            // its flows move to lane 0
//   auto s = co_await lanes->DialFlowContext(ctx, "tcp", "10.0.0.2:5000", "10.0.0.9:22");
//
// Thread-safety: any number of dials choose lanes at once; SetHealthy and
// SetLane take the write lock; no lock is held while dialling.

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/context.h"
#include "core/err.h"
#include "platform/engine/flow.h"
#include "platform/net/stream.h"

namespace zanthera::clientengine {

namespace asio = boost::asio;

class OverlayDialer {
 public:
  virtual ~OverlayDialer() = default;
  virtual asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> DialContext(core::Context ctx,
                                                                                  std::string network,
                                                                                  engine::Socksaddr destination) = 0;
  virtual asio::awaitable<core::Result<std::unique_ptr<engine::PacketConn>>> ListenPacket(
      core::Context ctx, engine::Socksaddr destination) = 0;
};

struct OverlayLane {
  uint32_t ID = 0;
  std::shared_ptr<OverlayDialer> Dialer;
};

// A host and port of a flow's end; the host keeps a zone ("fe80::1%eth0").
struct FlowEnd {
  core::IPAddr addr;  // valid when the host is an address
  std::string name;   // otherwise the name, verbatim
  uint16_t port = 0;
};

// The five length-prefixed fields a lane choice hashes: the network in
// lower case, source host, source port, destination host, destination port.
std::string FlowKey(std::string_view network, const FlowEnd& source, const FlowEnd& destination);

class LaneSet {
 public:
  // One or two lanes with distinct IDs including 0, each with a dialer;
  // every lane starts healthy.
  [[nodiscard]] static core::Result<std::unique_ptr<LaneSet>> New(std::vector<OverlayLane> lanes);

  // Whether a lane with that ID exists (its health is set then).
  bool SetHealthy(uint32_t id, bool healthy);
  // Replaces the dialer and health of a lane, or adds lane 1.
  [[nodiscard]] core::Result<void> SetLane(OverlayLane lane, bool healthy);

  // The lane for a flow: the healthy lane with the highest score.
  [[nodiscard]] core::Result<uint32_t> SelectLaneFor(std::string_view network, const FlowEnd& source,
                                                     const FlowEnd& destination) const;

  // Dials through the chosen lane; the source is the inbound connection's
  // (`inbound` null: none, an empty host and port 0).
  asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> DialContext(core::Context ctx,
                                                                          const engine::Metadata* inbound,
                                                                          std::string network,
                                                                          engine::Socksaddr destination);
  // Parses "host:port" texts ("[v6]:port") and dials through the chosen lane.
  asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> DialFlowContext(core::Context ctx, std::string network,
                                                                              std::string source,
                                                                              std::string destination);

 private:
  struct State {
    OverlayLane lane;
    bool healthy = true;
  };
  LaneSet() = default;
  core::Result<std::shared_ptr<OverlayDialer>> Pick(std::string_view network, const FlowEnd& source,
                                                    const FlowEnd& destination, uint32_t* id) const;

  mutable std::shared_mutex mu_;
  std::vector<State> lanes_;  // sorted by ID
};

}  // namespace zanthera::clientengine
