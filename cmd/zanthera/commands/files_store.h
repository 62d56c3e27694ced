#pragma once
// The file store of the invoking user's home: Home is that home, the state
// directory its `.zanthera/files`.
//
//   ZA_ASSIGN_OR_RETURN(auto store, cmd::openFilesStore());
//   ... store->NewHomeTicket(origin) ...
//   (void)store->Close();
//
// Blocks on the file system and the database.

#include <memory>
#include <string>

#include "packages/core/err.h"
#include "packages/workerfiles/store.h"

namespace zanthera::cmd {

// The state directory of the invoking user's file store.
[[nodiscard]] core::Result<std::string> filesStateDir();

// Opens the store (Store::Open's errors; the home's when it cannot be found).
[[nodiscard]] core::Result<std::unique_ptr<workerfiles::Store>> openFilesStore();

}  // namespace zanthera::cmd
