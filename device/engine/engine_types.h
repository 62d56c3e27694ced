#pragma once
// The client's own engine types, registered by name beside the engine's
// built-in ones:
//   "zanthera-mixed"  inbound: SOCKS4/4a/5 and HTTP proxy clients on one
//                     port; a CONNECT hears "200 Connection established"
//                     only once the outbound connected, else a status with
//                     Proxy-Status
//   "zanthera-socks"  outbound: the SOCKS outbound that opens once more after
//                     a momentary break of the SOCKS link and keeps the
//                     server's reply code
//
//   engine::Registry reg = clientengine::EngineRegistry();
//   auto opts = engine::DecodeOptions(json, reg);

#include "platform/engine/engine.h"

namespace zanthera::clientengine {

namespace asio = boost::asio;

// Adds the own types to `r` (replacing entries of the same names).
void RegisterOwnTypes(engine::Registry& r);

// The engine's default registry with the own types added.
engine::Registry EngineRegistry();

// Options of "zanthera-mixed": the engine's SOCKS inbound options and
// set_system_proxy.
struct MixedInboundOptions {
  engine::SocksInboundOptions socks;
  bool set_system_proxy = false;
};

core::Result<std::unique_ptr<engine::Inbound>> NewMixedInbound(engine::Services& s, const std::string& tag,
                                                               const MixedInboundOptions& o);
core::Result<std::unique_ptr<engine::Outbound>> NewRetrySOCKSOutbound(engine::Services& s, const std::string& tag,
                                                                      const engine::SocksOutboundOptions& o);

}  // namespace zanthera::clientengine
