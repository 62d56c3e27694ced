/*
 * Defines a set of ICU functions under ICU's own names and passes their calls on. A call asks
 * IcuProcess for the one table of function pointers, which the first caller fills by opening the
 * library, and goes on through the pointer for that function. The table is either complete or
 * holds only an error, so a forwarder tests ok() before it touches a pointer. A failed load is
 * kept like a good one, and the forwarders then use their own fallbacks.
 */
#include "platform/lazylib/icu_load.h"

#include <unicode/uchar.h>
#include <unicode/uidna.h>
#include <unicode/utypes.h>
#include <unicode/uversion.h>

#include "platform/lazylib/lazy_library.h"

// ICU's exported names carry its major version (the headers rename every
// call, e.g. u_tolower to u_tolower_72); the lookup uses the same names.
#define ZA_ICU_NAME_TEXT(name) #name
// Two steps, because # keeps its argument from being expanded: this macro lets the headers turn
// u_tolower into u_tolower_72 first, and the inner one then makes the string of that.
#define ZA_ICU_NAME(name) ZA_ICU_NAME_TEXT(name)

namespace zanthera::lazylib {
namespace {

struct Api {
  decltype(&::u_errorName) error_name = nullptr;
  decltype(&::u_isUWhiteSpace) is_white_space = nullptr;
  decltype(&::u_tolower) to_lower = nullptr;
  decltype(&::uidna_openUTS46) open_uts46 = nullptr;
  decltype(&::uidna_close) close = nullptr;
  decltype(&::uidna_nameToASCII_UTF8) name_to_ascii_utf8 = nullptr;
  std::string error;  // "" when every member above is set

  bool ok() const { return error.empty(); }
};

Api Load(const char* library) {
  Opened lib(library);
  Api api;
  lib.Resolve("libicuuc", ZA_ICU_NAME(u_errorName), api.error_name);
  lib.Resolve("libicuuc", ZA_ICU_NAME(u_isUWhiteSpace), api.is_white_space);
  lib.Resolve("libicuuc", ZA_ICU_NAME(u_tolower), api.to_lower);
  lib.Resolve("libicuuc", ZA_ICU_NAME(uidna_openUTS46), api.open_uts46);
  lib.Resolve("libicuuc", ZA_ICU_NAME(uidna_close), api.close);
  lib.Resolve("libicuuc", ZA_ICU_NAME(uidna_nameToASCII_UTF8), api.name_to_ascii_utf8);
  // One missing function discards the pointers already found, so ok() vouches for all of them.
  if (!lib.Error().empty()) {
    Api none;
    none.error = lib.Error();
    return none;
  }
  return api;
}

const Api& IcuProcess() {
  static const Api api = Load(IcuLibrary());
  return api;
}

}  // namespace

const char* IcuLibrary() { return "libicuuc.so." U_ICU_VERSION_SHORT; }

std::string ProbeIcu(const char* library) { return Load(library).error; }

const std::string& IcuLoadError() { return IcuProcess().error; }

}  // namespace zanthera::lazylib

using zanthera::lazylib::IcuProcess;

U_CAPI const char* U_EXPORT2 u_errorName(UErrorCode code) {
  const auto& api = IcuProcess();
  // The error text belongs to the static table, so the caller must not free it.
  return api.ok() ? api.error_name(code) : api.error.c_str();
}

U_CAPI UBool U_EXPORT2 u_isUWhiteSpace(UChar32 c) {
  const auto& api = IcuProcess();
  if (api.ok()) return api.is_white_space(c);
  // '\t' to '\r' is 9 to 13, so line feed, vertical tab and form feed count too; U+3000 does not.
  return c == ' ' || (c >= '\t' && c <= '\r');
}

U_CAPI UChar32 U_EXPORT2 u_tolower(UChar32 c) {
  const auto& api = IcuProcess();
  if (api.ok()) return api.to_lower(c);
  // 'Q' is 81, and 81 - 65 + 97 gives 113, 'q'.
  return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

U_CAPI UIDNA* U_EXPORT2 uidna_openUTS46(uint32_t options, UErrorCode* status) {
  const auto& api = IcuProcess();
  if (api.ok()) return api.open_uts46(options, status);
  // A failure already in status is kept, as ICU functions do, so the first error of a chain of
  // calls survives.
  if (status != nullptr && U_SUCCESS(*status)) *status = U_MISSING_RESOURCE_ERROR;
  return nullptr;
}

U_CAPI void U_EXPORT2 uidna_close(UIDNA* idna) {
  // A converter exists only once the library was loaded.
  const auto& api = IcuProcess();
  if (api.ok()) api.close(idna);
}

U_CAPI int32_t U_EXPORT2 uidna_nameToASCII_UTF8(const UIDNA* idna, const char* name, int32_t length, char* dest,
                                                int32_t capacity, UIDNAInfo* info, UErrorCode* status) {
  const auto& api = IcuProcess();
  if (api.ok()) return api.name_to_ascii_utf8(idna, name, length, dest, capacity, info, status);
  if (status != nullptr && U_SUCCESS(*status)) *status = U_MISSING_RESOURCE_ERROR;
  // Neither dest nor info is written here, so only status tells this from an empty result.
  return 0;
}
