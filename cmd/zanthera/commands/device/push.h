#pragma once
// `push SOURCE`: previews, and with --yes copies, one local project into
// ~/workspace/NAME on the Worker through the managed SSH alias. The project
// is scanned once (caches, repository metadata, secrets and symbolic links
// left out), then streamed as a tar archive from disk straight into `ssh`,
// ending in an entry only a whole stream carries; the remote shell unpacks
// it beside the destination and renames it into place once that entry
// arrived, refusing an existing destination.
//
//   root.AddCommand(cmd::pushCmd());

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/err.h"
#include "core/output.h"
#include "platform/cmdline/command.h"

namespace zanthera::cmd {

std::unique_ptr<cmdline::Command> pushCmd();

struct pushPlan {
  std::string Source;
  std::string Destination;
  int Files = 0;
  int64_t Bytes = 0;
  int ExcludedDirectories = 0;
  int ExcludedSensitive = 0;
  int ExcludedSymlinks = 0;
  bool Transferred = false;
  std::vector<std::string> Warnings;
};

struct projectEntry {
  std::string path;  // absolute
  std::string rel;   // relative to the project root, "/" separators
  struct stat info {};
};

struct projectScan {
  std::vector<projectEntry> entries;
  pushPlan plan;
};

// Whether a base name is a secret left out by default (case-insensitive).
bool sensitiveProjectFile(const std::string& name);

// Whether a destination name is acceptable (letters, digits, ".", "_", "-";
// 1 to 64, a letter or digit first).
bool validProjectName(const std::string& name);

// The walk, in byte order of names within each directory. Failure: code 5
// "scan project: <error>".
[[nodiscard]] core::Result<projectScan> scanProject(const std::string& root, const std::string& name,
                                                    bool include_sensitive);

// The name of the stream's last entry, an empty file that proves the
// stream whole: ".zanthera-complete-<upload_id>".
std::string pushCompletionName(const std::string& upload_id);

// The tar stream of the entries, each checked against its scan first, and
// then the completion entry of `upload_id`. On a failure the stream ends so
// that the unpacking tar fails too, and never carries the completion entry
// (a project holding a file of that name fails).
[[nodiscard]] core::Result<void> writeProjectArchive(const core::Output& out, const std::vector<projectEntry>& entries,
                                                     const std::string& upload_id);

// The one-line shell command that unpacks the stream on the Worker into a
// temporary directory beside the destination and moves it into place only
// when tar succeeded and the completion entry of `upload_id` arrived;
// anything else (an existing destination: exit 2; a stream that ended
// before that entry: exit 3; a signal) leaves neither the destination nor
// the temporary directory.
std::string pushRemoteCommand(const std::string& name, const std::string& upload_id);

// Runs `argv` (argv[0] looked up in PATH) with the archive of `entries` on
// its standard input, written by a task of its own; the program is killed
// when `ctx` ends. Failures, all code 5: "archive project: ..." when the
// archive failed on its own (the program then fails too, by design);
// "transfer project over the trusted SSH alias: ..." when the program
// failed; "archive project: ..." when only the archive did.
[[nodiscard]] core::Result<void> streamProjectInto(const core::Context& ctx, const std::vector<std::string>& argv,
                                                   const std::vector<projectEntry>& entries,
                                                   const std::string& upload_id);

}  // namespace zanthera::cmd
