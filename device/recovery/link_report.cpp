/*
 * Builds a DeviceLink from the endpoint that ActiveEndpoint picks for the configuration and
 * rotation counts, and dates its last handshake when the caller supplies a usable age.
 */
#include "device/recovery/link_report.h"

#include "core/clock.h"
#include "device/path/assembly.h"

namespace zanthera::clientrecovery {

std::optional<v1::DeviceLink> ActiveLink(const networkpolicy::WGConfig& cfg,
                                         const std::map<std::string, int64_t>& rotations, const HandshakeAgeFunc& age) {
  const auto active = clientpath::ActiveEndpoint(cfg, rotations);
  if (!active.Found) return std::nullopt;
  v1::DeviceLink link;
  link.set_transport(static_cast<v1::Transport>(active.Transport));
  link.set_endpoint_host(active.Host);
  link.set_endpoint_port(active.Port);
  if (age) {
    // A negative age would place the handshake in the future, so it is treated like an unknown
    // one.
    if (auto a = age(); a && *a >= std::chrono::nanoseconds::zero()) {
      const auto at = core::WallNow() - std::chrono::duration_cast<core::WallTime::duration>(*a);
      link.set_last_handshake_unix(core::UnixSeconds(at));
    }
  }
  return link;
}

}  // namespace zanthera::clientrecovery
