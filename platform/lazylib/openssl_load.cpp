#include "platform/lazylib/openssl_load.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "platform/lazylib/lazy_library.h"
#include "platform/lazylib/openssl_functions.h"

// The stubs' slots, one pointer per function of openssl_functions.h in its
// order (openssl_stubs.S).
extern "C" void* zanthera_openssl_slots[];
extern "C" void* zanthera_openssl_slots_end[];

namespace zanthera::lazylib {
namespace {

constexpr const char* kNames[] = {
#define ZA_OPENSSL_NAME(name) #name,
    ZA_OPENSSL_FUNCTIONS(ZA_OPENSSL_NAME)
#undef ZA_OPENSSL_NAME
};
constexpr size_t kCount = sizeof kNames / sizeof kNames[0];

std::atomic<bool> bound{false};

// Resolves every name into `out` (kCount pointers); "" or what was missing.
std::string Resolve(const char* library, void** out) {
  Opened lib(library);
  for (size_t i = 0; i < kCount; ++i) lib.Resolve(library, kNames[i], out[i]);
  return lib.Error();
}

}  // namespace

std::string ProbeOpenSSL(const char* library) {
  void* found[kCount] = {};
  return Resolve(library, found);
}

bool OpenSSLBound() { return bound.load(std::memory_order_acquire); }

}  // namespace zanthera::lazylib

// Called by the stubs' binder with no slot filled for the function called.
// Fills all of them once; a failure ends the process, as the dynamic loader
// does for a library missing at start.
extern "C" __attribute__((visibility("hidden"))) void zanthera_openssl_load() {
  using namespace zanthera::lazylib;
  static std::once_flag once;
  std::call_once(once, [] {
    if (static_cast<size_t>(zanthera_openssl_slots_end - zanthera_openssl_slots) != kCount) {
      std::fputs("zanthera: the OpenSSL stubs and their names disagree\n", stderr);
      ::_exit(127);
    }
    void* found[kCount] = {};
    const std::string error = Resolve(kOpenSSLLibrary, found);
    if (!error.empty()) {
      std::fprintf(stderr, "zanthera: error while loading shared libraries: %s\n", error.c_str());
      ::_exit(127);
    }
    // Each slot is read by the stubs without a lock: a whole aligned
    // pointer, written once, after the library is fully loaded.
    for (size_t i = 0; i < kCount; ++i) __atomic_store_n(&zanthera_openssl_slots[i], found[i], __ATOMIC_RELEASE);
    bound.store(true, std::memory_order_release);
  });
}
