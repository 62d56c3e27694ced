#pragma once
// lazylib: the libraries most commands never use, opened when the program
// first calls them rather than at start.
//
// Why. The program is started for every command, and most commands
// (--version, status, the local ones) never make an HTTP request, set up a
// redirect, read a domain name, build a DNS message, run the in-process
// network stack, dial a QUIC carrier, reach a Worker over SSH, speak
// rtnetlink or call OpenSSL. Linked as usual, libcurl, libnftables, ICU, libldns, liblwip, the
// QUIC stack (ngtcp2, nghttp3, GnuTLS), libssh, the previews' cmark-gfm and stb, the
// sign-in page check's gumbo and OpenSSL bring about forty more libraries into every
// start (Kerberos, LDAP, SSH, p11-kit, nettle, ...): 51 mapped instead of 10,
// and about 14 ms for `zanthera --version` instead of about 3.5 (16 ms for
// `status` instead of 5), on one core, against the same program with the
// libraries linked as usual (bench/startup/start_bench.sh). Of that, OpenSSL
// alone (the x86-64 stubs) is about 2 ms.
//
// What it costs. Each loader here defines, with the library's own names,
// every C function the program calls of it and forwards to the real one, so
// a new call needs its line in the loader (the link fails until then). In
// the build, CURL::libcurl, PkgConfig::NFTABLES, PkgConfig::ICU,
// PkgConfig::LDNS, PkgConfig::LWIP, PkgConfig::NGTCP2, PkgConfig::NGHTTP3,
// PkgConfig::GNUTLS, PkgConfig::LIBSSH, PkgConfig::MNL and the others CMakeLists.txt here
// lists (the time zone database's date::date-tz among them) are aliases of
// these loaders, so linking one of them links the loader, tests included. OpenSSL is bound
// by assembly stubs (openssl_stubs.S, x86-64 only; elsewhere it is linked as
// usual) listed in openssl_functions.h; a function missing there links
// OpenSSL at start again, which OpenSSLLoad.ProgramMapsNoLazyLibraryAtStart
// catches along with any of the others coming back. A library missing at
// run time surfaces at the first call instead of at start.
//
// This header: a shared library opened at the first call.
//
// A library built on it defines the C functions the program calls with their
// own names (callers include the library's usual header and call them as
// usual); each looks up the one process-wide table and forwards, or reports
// the library's own failure value when it could not be opened.
//
//   Opened lib(kLibrary);
//   lib.Resolve("nft_ctx_new", table.ctx_new);   // ... for every function
//   if (!lib.Error().empty()) ...                 // missing library or symbol
//
// The library stays mapped for the life of the process even when a symbol is
// missing: what it pulled in may have registered exit handlers.

#include <dlfcn.h>

#include <string>

namespace zanthera::lazylib {

class Opened {
 public:
  // Local: nothing else in the process binds to the library's symbols.
  explicit Opened(const char* library) : lib_(::dlopen(library, RTLD_NOW | RTLD_LOCAL)) {
    if (lib_ == nullptr) {
      const char* why = ::dlerror();
      error_ = why ? why : std::string(library) + ": cannot be opened";
    }
  }

  // Sets `out` to the function `name`; the first one missing is the error
  // (`what` names the library in it, e.g. "libcurl has no curl_url").
  template <class F>
  void Resolve(const char* what, const char* name, F& out) {
    if (lib_ == nullptr) return;
    void* sym = ::dlsym(lib_, name);
    if (sym == nullptr) {
      if (error_.empty()) error_ = std::string(what) + " has no " + name;
      return;
    }
    out = reinterpret_cast<F>(sym);
  }

  // "" when the library was opened and every function resolved.
  const std::string& Error() const { return error_; }

 private:
  void* lib_;
  std::string error_;
};

// A loader's table of one library's functions: the members a derived table
// adds, and why they are missing.
struct Table {
  std::string error;  // "" when every function of the table is set

  bool ok() const { return error.empty(); }
};

// Opens `library` and has `resolve(lib, table)` look the table's functions
// up; a table holding only the error when the library or one of them is
// missing.
template <class T, class F>
T LoadTable(const char* library, F resolve) {
  Opened lib(library);
  T table;
  resolve(lib, table);
  if (!lib.Error().empty()) {
    T none;
    none.error = lib.Error();
    return none;
  }
  return table;
}

}  // namespace zanthera::lazylib
