/*
 * Defines the curl_* functions themselves and forwards each call through a table of pointers taken
 * from a libcurl opened at run time. Process() builds that table on first use and keeps it, and
 * every entry point fetches it before doing anything else. The table is all or nothing: either
 * each pointer is set, or the error text is and callers get a failure value, null or no action.
 * The two variadic functions must first read their argument, since C cannot pass on an open
 * argument list.
 */
#include "platform/lazylib/curl_load.h"

#include <cstdarg>

// The definitions below are the plain functions; the type-checking macros
// of <curl/curl.h> would stand in their place.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

#include "platform/lazylib/lazy_library.h"

namespace zanthera::lazylib {
namespace {

// The pointer types are taken from the declarations in <curl/curl.h>, so they follow the headers.
// decltype does not evaluate its operand, so nothing is called here. Forwarders test only ok(),
// not the single pointer, so a member added here also needs its Resolve line in Load.
struct Api {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_free) free = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_strerror) multi_strerror = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_strerror) url_strerror = nullptr;
  std::string error;  // "" when every member above is set

  bool ok() const { return error.empty(); }
};

// Failures collect in `lib` and are looked at once, after the last Resolve. For a library with
// none of these functions, the test expects the error to name curl_global_init, so that lookup has
// to stay first.
Api Load(const char* library) {
  Opened lib(library);
  Api api;
  lib.Resolve("libcurl", "curl_global_init", api.global_init);
  lib.Resolve("libcurl", "curl_free", api.free);
  lib.Resolve("libcurl", "curl_slist_append", api.slist_append);
  lib.Resolve("libcurl", "curl_slist_free_all", api.slist_free_all);
  lib.Resolve("libcurl", "curl_easy_init", api.easy_init);
  lib.Resolve("libcurl", "curl_easy_cleanup", api.easy_cleanup);
  lib.Resolve("libcurl", "curl_easy_reset", api.easy_reset);
  lib.Resolve("libcurl", "curl_easy_setopt", api.easy_setopt);
  lib.Resolve("libcurl", "curl_easy_getinfo", api.easy_getinfo);
  lib.Resolve("libcurl", "curl_easy_strerror", api.easy_strerror);
  lib.Resolve("libcurl", "curl_multi_init", api.multi_init);
  lib.Resolve("libcurl", "curl_multi_cleanup", api.multi_cleanup);
  lib.Resolve("libcurl", "curl_multi_add_handle", api.multi_add_handle);
  lib.Resolve("libcurl", "curl_multi_remove_handle", api.multi_remove_handle);
  lib.Resolve("libcurl", "curl_multi_perform", api.multi_perform);
  lib.Resolve("libcurl", "curl_multi_poll", api.multi_poll);
  lib.Resolve("libcurl", "curl_multi_wakeup", api.multi_wakeup);
  lib.Resolve("libcurl", "curl_multi_info_read", api.multi_info_read);
  lib.Resolve("libcurl", "curl_multi_strerror", api.multi_strerror);
  lib.Resolve("libcurl", "curl_url", api.url);
  lib.Resolve("libcurl", "curl_url_cleanup", api.url_cleanup);
  lib.Resolve("libcurl", "curl_url_set", api.url_set);
  lib.Resolve("libcurl", "curl_url_get", api.url_get);
  lib.Resolve("libcurl", "curl_url_strerror", api.url_strerror);
  // A libcurl without one of them is not used at all.
  if (!lib.Error().empty()) {
    // A fresh table drops the pointers that did resolve, so an Api with an error holds only null
    // pointers.
    Api none;
    none.error = lib.Error();
    return none;
  }
  return api;
}

// C++ runs the initialiser of a local static once, and threads arriving meanwhile wait for it. A
// failed load is kept as well: it is not tried again in this process.
const Api& Process() {
  static const Api api = Load(kCurlLibrary);
  return api;
}

// Reads the one argument that follows `option` with the type libcurl reads
// it with (the option's number says which) and passes it on as that type.
CURLcode SetOpt(const Api& api, CURL* handle, CURLoption option, va_list ap) {
  // libcurl numbers an option as the base of its type plus an index: longs from 0, object pointers
  // from 10000, functions from 20000, offsets from 30000, blobs from 40000. The tests must stay in
  // rising order, as each relies on the ones before it. CURLOPT_URL, 10002, fails the first and is
  // read as a pointer by the second.
  const int kind = static_cast<int>(option);
  // The caller has to pass a real long, such as 1L; reading a plain int as long is undefined.
  if (kind < CURLOPTTYPE_OBJECTPOINT) return api.easy_setopt(handle, option, va_arg(ap, long));
  if (kind < CURLOPTTYPE_FUNCTIONPOINT) return api.easy_setopt(handle, option, va_arg(ap, void*));
  // The callback's own signature is not known here, so it travels as a generic function pointer.
  if (kind < CURLOPTTYPE_OFF_T) {
    using AnyFunction = void (*)();
    return api.easy_setopt(handle, option, va_arg(ap, AnyFunction));
  }
  // curl_off_t is 64 bits even where long is 32, so offsets cannot share the long branch.
  if (kind < CURLOPTTYPE_BLOB) return api.easy_setopt(handle, option, va_arg(ap, curl_off_t));
  // A blob option takes a pointer to a curl_blob, which passes through as a plain pointer.
  return api.easy_setopt(handle, option, va_arg(ap, void*));
}

}  // namespace

// Fills a table of its own and keeps only the error, so the table used by the curl_* functions is
// not touched.
std::string ProbeCurl(const char* library) { return Load(library).error; }

// The reference points into the static table, so it stays valid after the call.
const std::string& CurlLoadError() { return Process().error; }

}  // namespace zanthera::lazylib

using zanthera::lazylib::Process;

extern "C" {

CURLcode curl_global_init(long flags) {
  const auto& api = Process();
  return api.ok() ? api.global_init(flags) : CURLE_FAILED_INIT;
}

void curl_free(void* p) {
  // Memory from libcurl exists only once it was loaded.
  const auto& api = Process();
  if (api.ok()) api.free(p);
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* data) {
  const auto& api = Process();
  // nullptr is also libcurl's own answer for a failed append. The caller's list is left as it was
  // and still belongs to the caller.
  return api.ok() ? api.slist_append(list, data) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  const auto& api = Process();
  if (api.ok()) api.slist_free_all(list);
}

CURL* curl_easy_init() {
  const auto& api = Process();
  return api.ok() ? api.easy_init() : nullptr;
}

void curl_easy_cleanup(CURL* handle) {
  const auto& api = Process();
  if (api.ok()) api.easy_cleanup(handle);
}

void curl_easy_reset(CURL* handle) {
  const auto& api = Process();
  if (api.ok()) api.easy_reset(handle);
}

CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  const auto& api = Process();
  // Returns before va_start, so this path has no va_end to match.
  if (!api.ok()) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  // SetOpt is written with its namespace because the using-declaration above brings in Process
  // alone.
  const CURLcode rc = zanthera::lazylib::SetOpt(api, handle, option, ap);
  va_end(ap);
  return rc;
}

CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  const auto& api = Process();
  // On this path the caller's output variable is not written, so its value means nothing unless
  // CURLE_OK came back.
  if (!api.ok()) return CURLE_FAILED_INIT;
  // Every CURLINFO takes a pointer to where the answer goes.
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);
  va_end(ap);
  return api.easy_getinfo(handle, info, out);
}

const char* curl_easy_strerror(CURLcode code) {
  const auto& api = Process();
  if (api.ok()) return api.easy_strerror(code);
  // Without libcurl the text is the load error whatever the code, even for CURLE_OK. It lives in
  // the static table and must not be freed.
  return api.error.c_str();
}

CURLM* curl_multi_init() {
  const auto& api = Process();
  return api.ok() ? api.multi_init() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  const auto& api = Process();
  // curl_multi_init gives nullptr when the load failed, so no valid multi handle can reach this
  // branch.
  return api.ok() ? api.multi_cleanup(multi) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
  const auto& api = Process();
  return api.ok() ? api.multi_add_handle(multi, handle) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
  const auto& api = Process();
  return api.ok() ? api.multi_remove_handle(multi, handle) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  const auto& api = Process();
  return api.ok() ? api.multi_perform(multi, running) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra[], unsigned int extra_nfds, int timeout_ms,
                          int* numfds) {
  const auto& api = Process();
  // Without libcurl this returns at once instead of waiting for timeout_ms, and numfds is not
  // written. A loop that ignores the result would spin.
  return api.ok() ? api.multi_poll(multi, extra, extra_nfds, timeout_ms, numfds) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
  const auto& api = Process();
  return api.ok() ? api.multi_wakeup(multi) : CURLM_BAD_HANDLE;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* msgs_in_queue) {
  const auto& api = Process();
  if (api.ok()) return api.multi_info_read(multi, msgs_in_queue);
  // Zeroes the count so that a caller draining the queue by it stops; a null pointer is allowed
  // here.
  if (msgs_in_queue != nullptr) *msgs_in_queue = 0;
  return nullptr;
}

const char* curl_multi_strerror(CURLMcode code) {
  const auto& api = Process();
  if (api.ok()) return api.multi_strerror(code);
  return api.error.c_str();
}

CURLU* curl_url() {
  const auto& api = Process();
  return api.ok() ? api.url() : nullptr;
}

void curl_url_cleanup(CURLU* url) {
  const auto& api = Process();
  if (api.ok()) api.url_cleanup(url);
}

CURLUcode curl_url_set(CURLU* url, CURLUPart what, const char* part, unsigned int flags) {
  const auto& api = Process();
  return api.ok() ? api.url_set(url, what, part, flags) : CURLUE_BAD_HANDLE;
}

CURLUcode curl_url_get(CURLU* url, CURLUPart what, char** part, unsigned int flags) {
  const auto& api = Process();
  // On failure *part keeps its old value, so the caller should check the code before using or
  // freeing it.
  return api.ok() ? api.url_get(url, what, part, flags) : CURLUE_BAD_HANDLE;
}

const char* curl_url_strerror(CURLUcode code) {
  const auto& api = Process();
  if (api.ok()) return api.url_strerror(code);
  // Same fallback as the other strerror functions: the reason the load failed, not a text for
  // `code`.
  return api.error.c_str();
}

}  // extern "C"
