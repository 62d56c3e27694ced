#pragma once
// ICU's common library, loaded when the program first calls it rather than
// at start (only domain names in the routing rules need it). Defines the
// ICU functions the program uses; the first call opens libicuuc.so.<major>
// of the version the headers describe and later calls forward to it, so
// callers include the usual <unicode/...> headers and call them as usual.
//
// When the library cannot be opened, uidna_openUTS46 and
// uidna_nameToASCII_UTF8 fail with U_MISSING_RESOURCE_ERROR, u_errorName
// gives the reason, and the character functions answer for ASCII only.
// Thread-safe: the one load runs under a function-local static.

#include <string>

namespace zanthera::lazylib {

// Opens `library` and resolves every function forwarded to; "" when all of
// them were found, else what was missing.
std::string ProbeIcu(const char* library);

// The library the process opens, e.g. "libicuuc.so.72".
const char* IcuLibrary();

// "" once the process's ICU is loaded, else why it is not.
const std::string& IcuLoadError();

}  // namespace zanthera::lazylib
