#pragma once
// The managed SSH files of a state directory, and the managed Include line
// in the user's own SSH configuration.
//
//   auto store = clientssh::NewStore(state_dir, clientstatefile::AtomicWrite);
//   ZA_RETURN_IF_ERROR(store.Write(target));            // ssh_known_hosts, ssh_config, ssh_target.json
//   ZA_ASSIGN_OR_RETURN(bool added, clientssh::EnsureInclude(home + "/.ssh/config", store.ConfigPath(),
//                                                            clientstatefile::AtomicWrite));
//
// ssh_config points `ssh zanthera` (and `ssh <worker id>`) at the Worker's
// overlay address with the device key and a private known-hosts file that
// holds the pinned host key under the Worker ID, with strict host key
// checking. Every file is written whole through the writer (the reader sees
// the old or the new file) with mode 0600, set again after the write. No
// lock is taken: concurrent writers each replace whole files, the last wins.
// Failures are domain Errors with code 5 unless stated.

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "core/err.h"
#include "core/seam.h"
#include "device/ssh/target.h"

namespace zanthera::clientssh {

inline constexpr char kIncludeMarker[] = "# Zanthera workspace (added by `zanthera ssh setup`)";

// Replaces a file atomically with the bytes and mode.
using Writer = std::function<core::Result<void>(const std::string& path, std::string_view data, mode_t mode)>;

// Sets a file's mode (the store's second step after each write).
extern core::Seam<core::Result<void>(const std::string& path, mode_t mode)> SetMode;

struct Store {
  std::string Dir;
  Writer AtomicWrite;  // null: a read-only store (Load only)

  std::string ConfigPath() const { return Dir + "/ssh_config"; }
  std::string KnownHostsPath() const { return Dir + "/ssh_known_hosts"; }
  std::string TargetPath() const { return Dir + "/ssh_target.json"; }

  // Validates the target and replaces ssh_known_hosts, ssh_config and
  // ssh_target.json in this order (a failure part-way leaves the earlier
  // ones replaced). Failures: "Worker SSH target is incomplete"; code 2
  // "Worker SSH identity is not ready yet" (hint "wait a few seconds for the
  // Worker heartbeat, then run `zanthera ssh setup` again") for a key that
  // is not 32 bytes; "managed SSH store has no atomic writer"; "write
  // managed SSH known_hosts: …", "secure managed SSH known_hosts: …", the
  // failures of writeConfig, "encode managed SSH target: …", "write managed
  // SSH target: …", "secure managed SSH target: …".
  [[nodiscard]] core::Result<void> Write(const Target& t) const;

  // Reads and validates ssh_target.json. A read failure (a missing file) is
  // returned as it is; "read managed SSH target: …" for a file that does not
  // decode; "managed SSH target is incomplete" for an incomplete target or
  // a key that is not 32 bytes. The key file is not looked at.
  [[nodiscard]] core::Result<Target> Load() const;

  // Writes ssh_config alone: "write managed ssh config: …", "secure managed
  // ssh config: …".
  [[nodiscard]] core::Result<void> writeConfig(const Target& t) const;
};

Store NewStore(std::string dir, Writer writer);

// The nine lines of ssh_config for `t` in a store over `dir`.
std::string ManagedConfigText(const Target& t, const Store& store);

// "Include <QuotePath(include_path)>".
std::string IncludeLine(std::string_view include_path);

// Both read and write the user's file as it is, or, when it is a symbolic
// link (into the user's dotfiles), the file it leads to, which stays where
// it is and keeps the link; a link that cannot be followed, or leads to
// anything but a regular file owned by the user whose file identity the
// thread holds, is refused with "<path> is a symbolic link …" and nothing
// is written.
//
// Puts the marker and the Include line at the top of the user's file
// (followed by an empty line when it had content) unless a line, trimmed,
// already equals the Include line; creates the file's directories (0700).
// A missing file counts as empty. Returns whether the file changed.
// Failures: "read <path>: …", "create ~/.ssh: …", "managed SSH include has
// no atomic writer", "write <path>: …".
[[nodiscard]] core::Result<bool> EnsureInclude(const std::string& config_path, const std::string& include_path,
                                               const Writer& writer);

// Drops every Include line of ours, and the marker right before one (with
// an empty line after the pair); a marker standing alone is kept. A missing
// file changes nothing. Returns whether the file changed. Failures: "read
// <path>: …", "managed SSH include has no atomic writer", "write <path>: …".
[[nodiscard]] core::Result<bool> RemoveInclude(const std::string& config_path, const std::string& include_path,
                                               const Writer& writer);

// Reads a user's SSH configuration, following a symbolic link as the user's
// own tools do; nothing for a missing file. The caller takes the user's
// file-system identity first when running as root (AsInvokingUser).
extern core::Seam<core::Result<std::optional<std::string>>(const std::string& path)> ReadUserFile;

}  // namespace zanthera::clientssh
