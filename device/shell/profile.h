#pragma once
// The managed block in a shell's start-up file: its text for each dialect,
// and installing, finding and removing it.
//
//   std::string block = clientshell::Block(clientshell::Kind::kBash, "/usr/bin/zanthera", state_dir);
//   ZA_ASSIGN_OR_RETURN(bool changed, clientshell::Ensure(home + "/.bashrc", block, clientstatefile::AtomicWrite));
//
// The block stands between "# >>> zanthera shell proxy >>>" and
// "# <<< zanthera shell proxy <<<" in a paragraph of its own; it refreshes
// the shell's proxy variables when the file is read and before every
// prompt, and does nothing once the program file is gone. Only the first
// block of a file counts. A start-up file reached through a symbolic link is
// changed at the link's target (the link stays).
//
// The package writes nothing itself: new content goes through the caller's
// writer, which replaces the file as a whole. It only creates missing
// directories (0700) and deletes a start-up file that held nothing but the
// block. When root manages the file for another user, the caller passes
// that user's id: then the file the path leads to must be a regular file of
// that user with one link, and its directory that user's, or nothing is
// read or written (the caller also takes that user's file-system identity
// for the call, so the system checks every access as that user's).
//
// Failures are domain::Error records: code 2 for a block whose end marker
// is missing (never repaired automatically), code 5 otherwise. Blocking
// file-system calls only; thread-safe.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/err.h"
#include "device/shell/environment.h"

namespace zanthera::clientshell {

inline constexpr char kBeginMarker[] = "# >>> zanthera shell proxy >>>";
inline constexpr char kEndMarker[] = "# <<< zanthera shell proxy <<<";

// Replaces the file at `path` with `data` and the permission bits `mode`.
using Writer = std::function<core::Result<void>(const std::string& path, std::string_view data, mode_t mode)>;

// The start-up file of a dialect in `home`: .zshrc for zsh, .bashrc for
// bash (.bash_profile on "darwin"). Failures (code 5): "cannot resolve a
// home directory for the shell startup file" for an empty home, "no
// startup file is known for powershell" (PowerShell names its own profile).
[[nodiscard]] core::Result<std::string> ProfilePath(Kind kind, std::string_view os, std::string_view home);

// The block text (no newline after the end marker) that runs
// `<program> shell-proxy env --shell <kind>` (with --state `state_dir` when
// it is not empty), the program path and directory quoted for the dialect.
std::string Block(Kind kind, std::string_view program, std::string_view state_dir = {});

// Installs `block`, or replaces an older block in place; a new block goes to
// the end of the file. An identical block is left alone: nothing is written
// and the result is false. Failures: "managed shell block has no atomic
// writer", "create <dir>: <cause>", "write <path>: <cause>", and those of
// reading and locating the block (see the top of this file).
[[nodiscard]] core::Result<bool> Ensure(const std::string& path, std::string_view block, const Writer& write,
                                        std::optional<uid_t> owner = std::nullopt);

// Takes the block out. A file left empty is deleted, unless it was reached
// through a symbolic link (it is emptied then). No block: false, and no
// writer is needed. Failures: "managed shell block has no atomic writer",
// "remove <path>: <cause>", "write <path>: <cause>", and those of reading.
[[nodiscard]] core::Result<bool> Remove(const std::string& path, const Writer& write,
                                        std::optional<uid_t> owner = std::nullopt);

// Whether the file holds the block; a missing file holds none.
[[nodiscard]] core::Result<bool> Installed(const std::string& path, std::optional<uid_t> owner = std::nullopt);

namespace detail {

// The three parts of a start-up file around its first block.
struct Parsed {
  std::string before, block, after;
  bool found = false;
};

// Locates the block in `content` (`path` is for messages). A begin marker
// without an end marker fails with code 2 "<path> has a Zanthera block whose
// end marker is missing".
[[nodiscard]] core::Result<Parsed> parse(const std::string& path, std::string_view content);

// The parts joined with one empty line between the non-empty ones, ending
// in one newline; empty when all are empty.
std::string compose(std::string_view before, std::string_view block, std::string_view after);

}  // namespace detail

}  // namespace zanthera::clientshell
