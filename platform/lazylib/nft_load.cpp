/*
 * Forwards the nft_* calls through a table of function pointers that is filled on the first one.
 * Each forwarder gets the table from NftProcess, checks ok(), and either calls through the pointer
 * or returns its failure value. The outcome of that load is kept for the life of the process, so a
 * failed load is not tried again.
 */
#include "platform/lazylib/nft_load.h"

#include <nftables/libnftables.h>

#include "platform/lazylib/lazy_library.h"

namespace zanthera::lazylib {
namespace {

struct Api {
  decltype(&::nft_ctx_new) ctx_new = nullptr;
  decltype(&::nft_ctx_free) ctx_free = nullptr;
  decltype(&::nft_ctx_buffer_output) ctx_buffer_output = nullptr;
  decltype(&::nft_ctx_buffer_error) ctx_buffer_error = nullptr;
  decltype(&::nft_ctx_get_error_buffer) ctx_get_error_buffer = nullptr;
  decltype(&::nft_run_cmd_from_buffer) run_cmd_from_buffer = nullptr;
  std::string error;  // "" when every member above is set

  bool ok() const { return error.empty(); }
};

// All or nothing: when a name is missing, the pointers already found are dropped and a table
// holding just the error is returned. nft_ctx_new is resolved first, so probing libz.so.1 reports
// "libnftables has no nft_ctx_new".
Api Load(const char* library) {
  Opened lib(library);
  Api api;
  lib.Resolve("libnftables", "nft_ctx_new", api.ctx_new);
  lib.Resolve("libnftables", "nft_ctx_free", api.ctx_free);
  lib.Resolve("libnftables", "nft_ctx_buffer_output", api.ctx_buffer_output);
  lib.Resolve("libnftables", "nft_ctx_buffer_error", api.ctx_buffer_error);
  lib.Resolve("libnftables", "nft_ctx_get_error_buffer", api.ctx_get_error_buffer);
  lib.Resolve("libnftables", "nft_run_cmd_from_buffer", api.run_cmd_from_buffer);
  if (!lib.Error().empty()) {
    Api none;
    none.error = lib.Error();
    return none;
  }
  return api;
}

const Api& NftProcess() {
  static const Api api = Load(kNftLibrary);
  return api;
}

}  // namespace

// Fills a separate table and discards it, leaving the process's own table as it was.
std::string ProbeNft(const char* library) { return Load(library).error; }

const std::string& NftLoadError() { return NftProcess().error; }

}  // namespace zanthera::lazylib

using zanthera::lazylib::NftProcess;

extern "C" {

struct nft_ctx* nft_ctx_new(uint32_t flags) {
  const auto& api = NftProcess();
  return api.ok() ? api.ctx_new(flags) : nullptr;
}

void nft_ctx_free(struct nft_ctx* ctx) {
  // A context exists only once the library was loaded.
  const auto& api = NftProcess();
  if (api.ok()) api.ctx_free(ctx);
}

int nft_ctx_buffer_output(struct nft_ctx* ctx) {
  const auto& api = NftProcess();
  return api.ok() ? api.ctx_buffer_output(ctx) : -1;
}

int nft_ctx_buffer_error(struct nft_ctx* ctx) {
  const auto& api = NftProcess();
  return api.ok() ? api.ctx_buffer_error(ctx) : -1;
}

// Without the library the text belongs to the static table, so it stays valid between calls and
// must not be freed.
const char* nft_ctx_get_error_buffer(struct nft_ctx* ctx) {
  const auto& api = NftProcess();
  return api.ok() ? api.ctx_get_error_buffer(ctx) : api.error.c_str();
}

int nft_run_cmd_from_buffer(struct nft_ctx* nft, const char* buf) {
  const auto& api = NftProcess();
  return api.ok() ? api.run_cmd_from_buffer(nft, buf) : -1;
}

}  // extern "C"
