#pragma once
// A shared library opened when the program first calls it rather than at
// start, for the libraries that most commands never use.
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
