#pragma once

// What the rest of the program asks of the shell proxy: the interactive menu
// marks its current choice and the doctor reports whether a terminal started
// now would be proxied.

namespace zanthera::cmd {

// Whether the managed shell-proxy block is present in every start-up file of
// the invoking user's login shell.
bool shellProxyHookInstalled();

// Whether standard output is a terminal (a character device).
bool readInATerminal();

}  // namespace zanthera::cmd
