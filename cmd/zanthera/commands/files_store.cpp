/*
 * Places the file store under the invoking user's home; both functions spell out the state path,
 * so a change must be made in both.
 */
#include "cmd/zanthera/commands/files_store.h"

#include "cmd/zanthera/host/state_dir.h"

namespace zanthera::cmd {

core::Result<std::string> filesStateDir() {
  ZA_ASSIGN_OR_RETURN(std::string home, invokerHome());
  return home + "/.zanthera/files";
}

core::Result<std::unique_ptr<workerfiles::Store>> openFilesStore() {
  ZA_ASSIGN_OR_RETURN(std::string home, invokerHome());
  return workerfiles::Store::Open(home, home + "/.zanthera/files");
}

}  // namespace zanthera::cmd
