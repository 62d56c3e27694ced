#pragma once
// liblwip, loaded when the program first calls it rather than at start (only
// the in-process network stack runs lwIP). Defines the lwIP functions the
// program uses; the first call opens liblwip.so.0 and later calls forward to
// it, so callers include the lwIP headers and call them as usual.
//
// When the library cannot be opened tcpip_init calls its done function at
// once (no stack thread starts), the allocators and constructors give
// nullptr, the calls returning err_t ERR_IF, pbuf_copy_partial and pbuf_free
// 0, and the rest do nothing; LwipLoadError says why.
// Thread-safe: the one load runs under a function-local static.

#include <string>

namespace zanthera::lazylib {

inline constexpr char kLwipLibrary[] = "liblwip.so.0";

// Opens `library` and resolves every function forwarded to; "" when all of
// them were found, else what was missing.
std::string ProbeLwip(const char* library);

// "" once the process's liblwip is loaded, else why it is not.
const std::string& LwipLoadError();

}  // namespace zanthera::lazylib
