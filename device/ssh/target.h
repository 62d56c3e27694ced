#pragma once
// The Worker SSH target: which Worker to reach, at which overlay address,
// with which device key, and the Worker host key to pin.
//
//   clientssh::Target t{.WorkerID = "wkr_01J…", .IP = "10.64.0.2",
//                       .KeyPath = "/home/ann/.zanthera/id_ed25519", .HostPublicKey = pin32};
//   if (!clientssh::Complete(t)) ...
//   std::string json = clientssh::EncodeTarget(t);   // {"worker_id":…,"ip":…,"key_path":…,"host_public_key":…}
//
// Plain values; thread-safe.

#include <string>
#include <string_view>

#include "core/err.h"

namespace zanthera::clientssh {

inline constexpr char kHostAlias[] = "zanthera";
inline constexpr char kSSHUser[] = "zanthera";
inline constexpr int kSSHPort = 22;
inline constexpr size_t kHostKeySize = 32;

struct Target {
  std::string WorkerID;
  std::string IP;
  std::string KeyPath;
  std::string HostPublicKey;  // 32 raw bytes of an Ed25519 key, or empty while not reported

  bool operator==(const Target&) const = default;
};

// True for a non-empty text of ASCII letters, digits, "-", ".", ":" and "_".
bool validWorkerID(std::string_view id);

// True when the Worker ID is valid, the IP parses as an IPv4 or IPv6
// address and the key path is not empty (the host key is not looked at).
bool Complete(const Target& t);

// The path in double quotes when it holds a blank or a tab, else unchanged.
std::string QuotePath(std::string_view path);

// The dial address: the IP and port 22, the IP in brackets when it holds a
// colon.
std::string DialAddress(const Target& t);

// One compact JSON object (keys worker_id, ip, key_path, host_public_key,
// the key in padded standard base64), without a newline.
std::string EncodeTarget(const Target& t);

// The inverse; failures carry the decoder's text.
[[nodiscard]] core::Result<Target> DecodeTarget(std::string_view json);

// "ssh-ed25519 <base64 of the wire encoding>": the authorized-keys form of
// a 32-byte Ed25519 key.
std::string AuthorizedKeyLine(std::string_view raw_key);

// The SSH wire encoding of a 32-byte Ed25519 key.
std::string Ed25519Wire(std::string_view raw_key);

}  // namespace zanthera::clientssh
