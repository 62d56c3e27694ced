#pragma once
// libssh, loaded when the program first calls it rather than at start (only
// the commands that reach a Worker over SSH use it). Defines the ssh_*
// functions the program uses; the first call opens libssh.so.4 and later
// calls forward to it, so callers include <libssh/libssh.h> and call them as
// usual.
//
// When the library cannot be opened the constructors give nullptr, the calls
// returning a status SSH_ERROR (SSH_AUTH_ERROR for authentication), the
// predicates "closed" and "at end", and ssh_get_error the reason.
// Thread-safe: the one load runs under a function-local static.

#include <string>

namespace zanthera::lazylib {

inline constexpr char kSshLibrary[] = "libssh.so.4";

// Opens `library` and resolves every function forwarded to; "" when all of
// them were found, else what was missing.
std::string ProbeSsh(const char* library);

// "" once the process's libssh is loaded, else why it is not.
const std::string& SshLoadError();

}  // namespace zanthera::lazylib
