#include "cmd/zanthera/commands/shell_proxy.h"

#include <sys/stat.h>
#include <unistd.h>

namespace zanthera::cmd {

// The managed block is not written by this build yet, so no start-up file
// holds it.
bool shellProxyHookInstalled() { return false; }

bool readInATerminal() {
  struct stat st {};
  return ::fstat(STDOUT_FILENO, &st) == 0 && S_ISCHR(st.st_mode);
}

}  // namespace zanthera::cmd
