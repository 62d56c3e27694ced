#pragma once
// Validation of the workspace's network document.
//
//   if (auto ok = networkpolicy::Validate(doc); !ok) return std::unexpected(ok.error());
//
// A valid document has members with distinct non-empty node references,
// distinct 32-byte WireGuard keys and distinct overlay addresses inside one
// IPv4 /24 subnet (host octet 10 to 254); direct endpoints are well formed and
// relay endpoints name their relay route; announced routes (allowed_ips) are
// IPv4, no wider than /8, and overlap neither the subnet nor another member's
// routes.
//
// Pure, thread-safe.

#include "core/err.h"
#include "device/networkpolicy/proto_fwd.h"

namespace zanthera::networkpolicy {

// Nothing when `doc` is valid, else the first failure in check order:
//   "networkpolicy: workspace_id is empty"
//   "networkpolicy: invalid subnet %q: %w"
//   "networkpolicy: subnet %s must be an IPv4 /24"
//   then per member: empty or duplicate node_ref, key length, shared key,
//   overlay_ip parse, outside subnet, host octet band, shared address, its
//   endpoints in order; then the announced routes of all members.
// Parse failures keep the parser's error as the cause.
[[nodiscard]] core::Result<void> Validate(const v1::NetworkConfig& doc);

}  // namespace zanthera::networkpolicy
