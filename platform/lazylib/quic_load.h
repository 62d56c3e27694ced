#pragma once
// The QUIC stack — ngtcp2 with its GnuTLS crypto helper, nghttp3 and GnuTLS —
// loaded when the program first calls into it rather than at start. Only the
// datagram carrier speaks QUIC, yet mapping and relocating those libraries
// and what GnuTLS needs (p11-kit, nettle, gmp, libtasn1, libunistring, ...)
// cost every command more than a status report's own work. This library
// defines the ngtcp2_*, nghttp3_* and gnutls_* functions the program uses;
// the first call opens all four libraries and later calls forward to them,
// so callers include the usual headers and call them as usual.
//
// When a library cannot be opened, or lacks a function, the whole stack
// stays unloaded and every function reports failure the way its library
// does when it cannot start: the constructors and other int-returning calls
// give NGTCP2_ERR_INTERNAL, NGHTTP3_ERR_NOMEM or GNUTLS_E_LIB_IN_ERROR_STATE
// (the crypto callbacks NGTCP2_ERR_CALLBACK_FAILURE and the GnuTLS session
// helpers -1), the pointer getters nullptr, the certificate status
// GNUTLS_CERT_INVALID, and the *strerror functions say why it is missing.
// Thread-safe: the one load runs under a function-local static.

#include <string>

namespace zanthera::lazylib {

// The file names opened: the sonames of the ABIs the headers describe.
struct QuicLibraries {
  const char* ngtcp2 = "libngtcp2.so.9";
  const char* ngtcp2_crypto = "libngtcp2_crypto_gnutls.so.2";
  const char* nghttp3 = "libnghttp3.so.3";
  const char* gnutls = "libgnutls.so.30";
};

// Opens `libraries` and resolves every function this library forwards to;
// they stay mapped for the life of the process either way. "" when all of
// them were found; else the first thing missing, e.g. "libnghttp3 has no
// nghttp3_conn_del".
std::string ProbeQuic(const QuicLibraries& libraries);

// "" once the process's QUIC stack is loaded, else why it is not (loading it
// first if none of its functions has been called yet).
const std::string& QuicLoadError();

}  // namespace zanthera::lazylib
