#pragma once
// Language runtimes on a Worker: which releases exist, what a user's
// selector means, copying a release from the image into the Worker user's
// persistent Home, and the script that runs a command with pinned releases.
//
//   ZA_ASSIGN_OR_RETURN(auto ids, workerruntime::Resolve({"node@22", "python@3.13"}));
//   for (const auto& id : ids) ZA_RETURN_IF_ERROR(workerruntime::Install(ctx, home, id));
//   std::string script = workerruntime::Script(home, "exec npm test", ids);
//
// Failures are plain errors (the commands exit with status 5). The image
// directory and the effective user are seams, so that tests need neither
// /opt nor another user. Thread-safe; two Installs of one release may race,
// and both succeed.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/err.h"
#include "core/seam.h"

namespace zanthera::workerruntime {

struct Release {
  std::string ID;            // "node@22.23.2"
  std::string Line;          // "node@22"
  bool Recommended = false;  // one per language
  std::string SupportUntil;  // "2027-04-30"
};

// The releases this program supports, in catalogue order.
const std::vector<Release>& Catalog();

// Where the image keeps its releases: "/opt/zanthera/runtimes".
extern core::Seam<std::string()> ImageRoot;
// The effective user id of the process.
extern core::Seam<uid_t()> EffectiveUID;

// True for an exact id: (node|python)@MAJOR.MINOR.PATCH.
bool IsExact(std::string_view id);
// "python3" for python ids, else "node".
std::string Executable(std::string_view id);
// HOME/.local/share/zanthera/runtimes/ID.
std::string InstalledDir(const std::string& home, std::string_view id);

// Every id exact ("invalid exact runtime binding %q") and no language twice
// ("multiple %s runtimes in one environment").
core::Result<void> Validate(const std::vector<std::string>& ids);

// The exact ids the selectors name, in their order: an exact id as it
// stands, "recommended" as every recommended release, else the first release
// whose id or line equals the selector ("unsupported runtime %q; use za
// runtime list"); then Validate on the whole.
core::Result<std::vector<std::string>> Resolve(const std::vector<std::string>& selectors);

// Makes the release present in the Home (bin/<executable> in its installed
// directory), copying it from the image through a temporary ".install-*"
// directory that never outlives the call. Refuses root, an incomplete
// directory in the way, and a release the image lacks.
core::Result<void> Install(const core::Context& ctx, const std::string& home, const std::string& id);

// The bash script that checks each release (exit 126 with the restore
// message when one is missing), puts their bin directories first on PATH,
// then HOME/.zanthera/bin, HOME/.local/bin and the system directories, and
// runs `command_line` in a clean bash. No ids: the command line itself.
std::string Script(const std::string& home, const std::string& command_line, const std::vector<std::string>& ids);

// 'text' with every ' written as '"'"': one word for bash, unexpanded.
std::string ShellQuote(std::string_view text);

// The home directory: $HOME, else the password database's entry of the
// effective user. Failure: "$HOME is not defined".
core::Result<std::string> HomeDir();

}  // namespace zanthera::workerruntime
