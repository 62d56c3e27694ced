#pragma once
// The device identity: the durable credential set kept in identity.json of
// the state directory.
//
//   ZA_ASSIGN_OR_RETURN(auto id, zantheraclient::LoadOrCreate(state_dir));
//   ZA_ASSIGN_OR_RETURN(bool created, id.EnsurePrivateLane1());
//   if (created) ZA_RETURN_IF_ERROR(id.Save(state_dir));
//
// It holds the node id the control plane assigned at registration, the
// account and overlay address of that registration, the Ed25519 API key
// (which signs node-authentication challenges and is the device's SSH key),
// the X25519 WireGuard key of the interface and the keys of the private lanes
// (only lane 1 exists).
//
// identity.json is one JSON object, two-space indented, no final newline:
//   worker_id, account_id (only when set), overlay_ip, api_private_key (88
//   base64 characters), wg_private_key (44), private_lanes (only with a lane:
//   [{lane_id, node_ref?, overlay_ip?, wg_private_key}]).
// Mode 0600; a state directory that Save creates gets 0700.
//
// Failures are plain errors prefixed "zantheraclient: " (no domain::Error), so
// a command that shows one exits with code 5.
//
// Thread-safety: an Identity has no lock; each process loads its own copy and
// changes it from one task.

#include <cstdint>
#include <map>
#include <string>

#include "core/err.h"
#include "device/tunnel/control/ed25519.h"
#include "platform/wireguard/crypto.h"

namespace google::protobuf {
template <typename T>
class RepeatedPtrField;
}  // namespace google::protobuf

namespace zanthera::v1 {
class PrivateOverlayLane;
}  // namespace zanthera::v1

namespace zanthera::zantheraclient {

inline constexpr char kIdentityFile[] = "identity.json";
inline constexpr uint32_t kPrivateLane1 = 1;

using WGKey = platform::wireguard::Key;

struct PrivateLaneIdentity {
  uint32_t LaneID = kPrivateLane1;
  std::string NodeRef;    // as the control plane last served it; empty until then
  std::string OverlayIP;  // as the control plane last served it; empty until then
  WGKey WGPrivate{};
};

struct Identity {
  std::string WorkerID;   // the node id; empty while unregistered
  std::string AccountID;  // the account of the registration; may be empty
  std::string OverlayIP;  // dotted IPv4 as last stored; may be empty
  Ed25519Key APIPrivate{};
  WGKey WGPrivate{};
  std::map<uint32_t, PrivateLaneIdentity> PrivateLanes;

  const std::string& NodeID() const { return WorkerID; }
  void SetNodeID(std::string id) { WorkerID = std::move(id); }
  bool Registered() const { return !WorkerID.empty(); }

  // The last 32 bytes of APIPrivate.
  Ed25519Public APIPublic() const;
  // X25519 of the base point by WGPrivate.
  WGKey WGPublic() const;

  // Adds lane 1 with a fresh key unless it exists; true when it did. Never
  // writes the file. Failure: "zantheraclient: generate private lane key: %w".
  [[nodiscard]] core::Result<bool> EnsurePrivateLane1();

  // Stores what a configuration reply serves for the lanes this identity
  // holds; true when a node reference or overlay address changed. Never
  // writes the file, and changes nothing when it fails:
  //   "zantheraclient: control served an unknown private lane %d"
  //   "zantheraclient: control served private lane %d for another key"
  [[nodiscard]] core::Result<bool> ApplyPrivateLanes(
      const google::protobuf::RepeatedPtrField<v1::PrivateOverlayLane>& served);

  // Replaces identity.json in `state_dir` atomically (mode 0600, handed to
  // the invoking user under root), creating the directory (0700) first.
  // Failures: "zantheraclient: create state dir: %w", the encoder's, or the
  // write's own failure (the previous file stays intact).
  [[nodiscard]] core::Result<void> Save(const std::string& state_dir) const;
};

// Reads identity.json in `state_dir`; a missing file gives a fresh identity
// that is not written. The file is opened without following a symbolic link
// and must be a regular file; group or other permission bits are removed on
// the open descriptor, with one log line. Failures:
//   "zantheraclient: read identity: %w"
//   "zantheraclient: identity file %s is readable by other users (%v) and cannot be tightened: %w"
//   "zantheraclient: identity file is corrupt: %w"
[[nodiscard]] core::Result<Identity> LoadOrCreate(const std::string& state_dir);

// The file's bytes to an identity. Failures:
//   "zantheraclient: identity is not valid JSON: %w"
//   "zantheraclient: identity file has a malformed auth key"
//   "zantheraclient: identity file has a malformed wg key: %w"
//   "zantheraclient: identity file has an invalid private lane id"
//   "zantheraclient: identity file has a malformed private lane key: %w"
[[nodiscard]] core::Result<Identity> DecodeIdentity(std::string_view data);

// An identity to the file's bytes. Failure (null): "zantheraclient: encode a nil identity".
[[nodiscard]] core::Result<std::string> EncodeIdentity(const Identity* identity);

// A fresh, unregistered identity without lanes. Failures:
//   "zantheraclient: generate auth key: %w", "zantheraclient: generate wg key: %w"
[[nodiscard]] core::Result<Identity> newIdentity();

// A fresh clamped X25519 private key from the system's secure random source.
[[nodiscard]] core::Result<WGKey> GenerateWGKey();

}  // namespace zanthera::zantheraclient
