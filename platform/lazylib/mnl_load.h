#pragma once
// libmnl, loaded when the program first calls it rather than at start (only
// what speaks rtnetlink uses it: the daemon's routes, links and their
// monitor, kernel WireGuard). Defines the mnl_* functions the program uses;
// the first call opens libmnl.so.0 and later calls forward to it, so callers
// include <libmnl/libmnl.h> and call them as usual.
//
// When the library cannot be opened mnl_socket_open2 gives no socket with
// errno ELIBACC, as a failure to open one; the socket calls fail the same
// way (-1, ELIBACC). The message and attribute helpers, which cannot fail,
// are reached only with a message of a socket that was opened: called
// without the library they end the process with the reason, rather than
// build a message that is not there.
// Thread-safe: the one load runs under a function-local static.

#include <string>

namespace zanthera::lazylib {

inline constexpr char kMnlLibrary[] = "libmnl.so.0";

// Opens `library` and resolves every function forwarded to; "" when all of
// them were found, else what was missing.
std::string ProbeMnl(const char* library);

// "" once the process's libmnl is loaded, else why it is not.
const std::string& MnlLoadError();

}  // namespace zanthera::lazylib
