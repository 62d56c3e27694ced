#pragma once
// ActiveLink: the device's current carrier link in the form the daemon sends
// with every configuration poll (field `link` of the request). The caller
// sets its `path_telemetry` from PathTelemetry (path_telemetry.h).
//
//   auto link = clientrecovery::ActiveLink(cfg, rotations, [&] { return newestHandshakeAge(); });
//   if (link) link->mutable_path_telemetry()->CopyFrom(*clientrecovery::PathTelemetry(stats));
//
// Pure apart from the age function and the wall clock; thread-safe.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "device/networkpolicy/wireguard.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::clientrecovery {

// The age of the newest handshake, or none when no handshake is known.
using HandshakeAgeFunc = std::function<std::optional<std::chrono::nanoseconds>()>;

// The link of the first peer whose current candidate is a carrier endpoint
// (clientpath::ActiveEndpoint), or none. With an age function that reports a
// known, non-negative age, `last_handshake_unix` is the wall clock minus that
// age in Unix seconds; otherwise it stays 0.
std::optional<v1::DeviceLink> ActiveLink(const networkpolicy::WGConfig& cfg,
                                         const std::map<std::string, int64_t>& rotations,
                                         const HandshakeAgeFunc& age = nullptr);

}  // namespace zanthera::clientrecovery
