#pragma once
// OpenSSL (libssl and libcrypto), bound when the program first calls it
// rather than at start.
//
// Relocating the two libraries was a quarter of the start of every command,
// and most commands (status, --version, the local ones) never call OpenSSL.
// The program links stubs with the OpenSSL names instead of the libraries
// (openssl_stubs.S, x86-64; other machines link OpenSSL as usual): callers
// include the OpenSSL headers and call as usual, and the first call opens
// libssl.so.3, resolves every function of openssl_functions.h and goes on
// into the real one. A program that cannot open libssl cannot do what it was
// asked to either: the first call then ends the process with the loader's
// reason and exit status 127, as a library missing at start would.
// Thread-safe: the first calls of several threads load once.

#include <string>

namespace zanthera::lazylib {

// The file name opened: the soname of the libssl ABI the headers describe.
inline constexpr char kOpenSSLLibrary[] = "libssl.so.3";

// Opens `library` and resolves every function of openssl_functions.h
// through it (libssl and what it depends on); the library stays mapped. ""
// when all of them were found, else the first that was missing, e.g.
// "libz.so.1 has no BIO_ctrl". Fills no slot.
std::string ProbeOpenSSL(const char* library);

// Whether this process has bound the stubs yet.
bool OpenSSLBound();

}  // namespace zanthera::lazylib
