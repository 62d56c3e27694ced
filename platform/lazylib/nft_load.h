#pragma once
// libnftables, loaded when the program first calls it rather than at start
// (only the commands that set up the capture's redirect use it). Defines the
// nft_* functions the program uses; the first call opens libnftables.so.1
// and later calls forward to it, so callers include <nftables/libnftables.h>
// and call them as usual.
//
// When the library cannot be opened nft_ctx_new gives nullptr (as it does
// when libnftables fails to start), the calls taking a context -1, and
// nft_ctx_get_error_buffer the reason.
// Thread-safe: the one load runs under a function-local static.

#include <string>

namespace zanthera::lazylib {

inline constexpr char kNftLibrary[] = "libnftables.so.1";

// Opens `library` and resolves every function forwarded to; "" when all of
// them were found, else what was missing.
std::string ProbeNft(const char* library);

// "" once the process's libnftables is loaded, else why it is not.
const std::string& NftLoadError();

}  // namespace zanthera::lazylib
