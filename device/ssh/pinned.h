#pragma once
// Reaching the Worker's SSH server with its host key pinned.
//
//   ZA_ASSIGN_OR_RETURN(auto client, clientssh::DialPinned(ctx, target));   // the file client's connection
//   if (auto ok = clientssh::Probe(ctx, target); !ok && clientssh::RetryableProbeError(ok.error())) ...
//
// The server is accepted only when its host key equals the target's 32-byte
// Ed25519 pin (compared by SSH wire encoding); the client signs in as
// "zanthera" with the device key alone and offers only ssh-ed25519 host keys
// (platform/ssh). Every call blocks on the network, bounded by its own time
// limits and by `ctx`. Thread-safe; nothing is shared between calls.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/err.h"
#include "device/ssh/target.h"
#include "platform/ssh/client.h"

namespace zanthera::clientssh {

inline constexpr auto kConnectTimeout = std::chrono::seconds(10);
inline constexpr auto kDialHandshakeTimeout = std::chrono::seconds(15);
inline constexpr auto kProbeHandshakeTimeout = std::chrono::seconds(10);

// The payload of a host key that differs from the pin; its text is
// "Worker SSH identity does not match (expected <pin>, received <met>);
// connection stopped" with both as fingerprints.
struct hostIdentityError {
  std::string expected;
  std::string received;
};

// "SHA256:" and the unpadded base64 of the SHA-256 of a key's wire encoding.
std::string Fingerprint(std::string_view wire_key);

// The error carrying a hostIdentityError for the two wire encodings.
core::Err HostIdentityMismatch(std::string_view expected_wire, std::string_view received_wire);

struct PinnedConfig {
  ssh::ClientConfig config;  // user, key, the pin check; handshake within kConnectTimeout
  std::string pin_wire;      // the pin's wire encoding
};

// The settings shared by the probe and the Home login. Failures, in order:
// "read device SSH key: …", "parse device SSH key: …", "Worker has not
// reported a valid SSH identity; run `zanthera ssh setup` again shortly".
[[nodiscard]] core::Result<PinnedConfig> pinnedClientConfig(const Target& t);

// An authenticated connection to the Worker (the caller owns it). "Worker SSH
// identity is not ready" for a pin that is not 32 bytes, before any file or
// the network is touched; the key file's failures; the dial's and the
// handshake's failures (a key other than the pin fails the handshake).
[[nodiscard]] core::Result<std::unique_ptr<ssh::Client>> DialPinned(const core::Context& ctx, const Target& t);

// Ok when the managed ssh_known_hosts beside the key agrees with the pin and
// one handshake with the Worker succeeds. Failures: pinnedClientConfig's;
// "read managed SSH identity: …"; "managed SSH identity is invalid; run
// `zanthera ssh setup` again"; "parse managed SSH identity: …"; the
// hostIdentityError of a differing file key; the dial's and handshake's.
[[nodiscard]] core::Result<void> Probe(const core::Context& ctx, const Target& t);

// Whether a probe failure may be retried: never for a host identity
// mismatch; yes for the network and an ended stream; no for the rest.
bool RetryableProbeError(const core::Err& err);

}  // namespace zanthera::clientssh
