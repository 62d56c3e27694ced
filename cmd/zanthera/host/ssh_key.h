#pragma once
// The device's API key as its OpenSSH key, id_ed25519 in the state directory.
//
//   ZA_ASSIGN_OR_RETURN(std::string key_path, cmd::exportSSHKey(identity, state_dir));
//   // ssh -i <key_path> ...
//
// The file is an unencrypted OpenSSH private key ("openssh-key-v1" in PEM
// form, mode 0600). It is rewritten only when it does not already hold the
// same Ed25519 key, so an unchanged key keeps its file (and its mtime).
//
// Thread-safe; concurrent exports replace the file whole (the last wins).

#include <optional>
#include <string>
#include <string_view>

#include "core/err.h"
#include "device/tunnel/control/identity.h"

namespace zanthera::cmd {

inline constexpr char kSSHKeyFile[] = "id_ed25519";

// Writes id_ed25519 in `state_dir` unless it holds the identity's key
// already, and returns its path. Failures: "marshal ssh key: %w",
// "write ssh key: %w".
[[nodiscard]] core::Result<std::string> exportSSHKey(const zantheraclient::Identity& id, const std::string& state_dir);

// The PEM text of an unencrypted OpenSSH private key with an empty comment.
[[nodiscard]] core::Result<std::string> MarshalOpenSSHEd25519(const zantheraclient::Ed25519Key& key);

// The 64-byte key of an unencrypted OpenSSH Ed25519 private key, or nothing
// for anything else (another type, encrypted, malformed).
std::optional<zantheraclient::Ed25519Key> ParseOpenSSHEd25519(std::string_view pem);

// "ssh-ed25519 <base64>": the public key as authorized_keys and ssh-keygen -y
// show it.
std::string AuthorizedKey(const zantheraclient::Ed25519Public& pub);

}  // namespace zanthera::cmd
