#pragma once
// libcurl, loaded when the program first calls it rather than at start.
//
// Most commands never make an HTTP request, and mapping libcurl with the
// libraries it needs (TLS, Kerberos, LDAP, SSH, ...) cost more than all of
// their own work. This library defines the libcurl functions the program
// uses; the first call opens libcurl.so.4 and later calls forward to it, so
// callers include <curl/curl.h> and call curl_* as usual.
//
//   CURL* h = curl_easy_init();   // opens libcurl here, once per process
//
// When libcurl cannot be opened every function reports failure the way
// libcurl itself does for a failed start: curl_global_init gives
// CURLE_FAILED_INIT, the constructors nullptr, calls on handles their
// BAD_HANDLE codes, and curl_easy_strerror says why it is missing.
// Thread-safe: the one load runs under a function-local static.

#include <string>

namespace zanthera::lazylib {

// The file name opened: the soname of the libcurl ABI the headers describe.
inline constexpr char kCurlLibrary[] = "libcurl.so.4";

// Opens `library` and resolves every function this library forwards to;
// the library stays mapped for the life of the process either way.
// "" when all of them were found; else what was missing, e.g.
// "libcurl.so.4: cannot open shared object file: No such file or directory".
std::string ProbeCurl(const char* library);

// "" once the process's libcurl is loaded, else why it is not (loading it
// first if no curl function has been called yet).
const std::string& CurlLoadError();

}  // namespace zanthera::lazylib
