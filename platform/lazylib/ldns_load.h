#pragma once
// libldns, loaded when the program first calls it rather than at start (only
// the engine's DNS builds and reads messages with it). Defines the ldns_*
// functions the program uses; the first call opens libldns.so.3 and later
// calls forward to it, so callers include <ldns/ldns.h> and call them as
// usual.
//
// When the library cannot be opened the constructors, clones, parsers to
// text and getters of lists and names give nullptr (as ldns does when out of
// memory), the calls returning ldns_status LDNS_STATUS_ERR, the flag and
// count getters false or 0, and ldns_get_errorstr_by_id the reason.
// Thread-safe: the one load runs under a function-local static.

#include <string>

namespace zanthera::lazylib {

inline constexpr char kLdnsLibrary[] = "libldns.so.3";

// Opens `library` and resolves every function forwarded to; "" when all of
// them were found, else what was missing.
std::string ProbeLdns(const char* library);

// "" once the process's libldns is loaded, else why it is not.
const std::string& LdnsLoadError();

}  // namespace zanthera::lazylib
