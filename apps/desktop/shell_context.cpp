/*
 * Creates the shared context on the first call, with do-nothing callbacks.
 */
#include "apps/desktop/shell_context.h"

namespace zanthera::desktop {

ShellContext& Shell() {
  static ShellContext shell;
  return shell;
}

}  // namespace zanthera::desktop
