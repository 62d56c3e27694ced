/*
 * Forwards cmark-gfm, stb_image and gumbo calls to libraries opened on first use. Each of the
 * three has its own table, built once by its *Process function from the matching Load function and
 * shared by the forwarders at the end. A forwarder fetches that table, tests ok(), and without the
 * library returns null or 0 or does nothing. The loads are independent: a Markdown call opens
 * neither stb nor gumbo, and one missing library leaves the other two usable.
 */
#include "platform/lazylib/preview_load.h"

#include <gumbo.h>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>
#include <stb/stb_image.h>

#include "platform/lazylib/lazy_library.h"

namespace zanthera::lazylib {
namespace {

// One table spans two libraries: the last member comes from the extensions library, the others
// from the parser library.
struct CmarkApi : Table {
  decltype(&::cmark_parser_new) parser_new = nullptr;
  decltype(&::cmark_parser_free) parser_free = nullptr;
  decltype(&::cmark_parser_feed) parser_feed = nullptr;
  decltype(&::cmark_parser_finish) parser_finish = nullptr;
  decltype(&::cmark_parser_attach_syntax_extension) parser_attach_syntax_extension = nullptr;
  decltype(&::cmark_parser_get_syntax_extensions) parser_get_syntax_extensions = nullptr;
  decltype(&::cmark_find_syntax_extension) find_syntax_extension = nullptr;
  decltype(&::cmark_node_free) node_free = nullptr;
  decltype(&::cmark_render_html) render_html = nullptr;
  decltype(&::cmark_get_default_mem_allocator) get_default_mem_allocator = nullptr;
  decltype(&::cmark_gfm_core_extensions_ensure_registered) core_extensions_ensure_registered = nullptr;
};

// Both libraries are needed. The extensions are tried first and a failure there returns at once,
// so if both are bad the error is about the extensions.
CmarkApi LoadCmark(const char* library, const char* extensions_library) {
  // The extensions register themselves with the parser library they were
  // linked against, which opening them maps as well: the same one.
  CmarkApi api = LoadTable<CmarkApi>(extensions_library, [](Opened& lib, CmarkApi& t) {
    lib.Resolve("libcmark-gfm-extensions", "cmark_gfm_core_extensions_ensure_registered",
                t.core_extensions_ensure_registered);
  });
  if (!api.ok()) return api;
  auto core = LoadTable<CmarkApi>(library, [](Opened& lib, CmarkApi& t) {
    lib.Resolve("libcmark-gfm", "cmark_parser_new", t.parser_new);
    lib.Resolve("libcmark-gfm", "cmark_parser_free", t.parser_free);
    lib.Resolve("libcmark-gfm", "cmark_parser_feed", t.parser_feed);
    lib.Resolve("libcmark-gfm", "cmark_parser_finish", t.parser_finish);
    lib.Resolve("libcmark-gfm", "cmark_parser_attach_syntax_extension", t.parser_attach_syntax_extension);
    lib.Resolve("libcmark-gfm", "cmark_parser_get_syntax_extensions", t.parser_get_syntax_extensions);
    lib.Resolve("libcmark-gfm", "cmark_find_syntax_extension", t.find_syntax_extension);
    lib.Resolve("libcmark-gfm", "cmark_node_free", t.node_free);
    lib.Resolve("libcmark-gfm", "cmark_render_html", t.render_html);
    lib.Resolve("libcmark-gfm", "cmark_get_default_mem_allocator", t.get_default_mem_allocator);
  });
  if (!core.ok()) return core;
  // The second LoadTable call fills a table of its own, in which this member is still null.
  // Without the copy ok() would hold and the registration forwarder would call through a null
  // pointer.
  core.core_extensions_ensure_registered = api.core_extensions_ensure_registered;
  return core;
}

// The load runs inside the first call, and threads arriving meanwhile wait for it. Its result is
// kept either way, so a library installed later is not noticed by a running process.
const CmarkApi& CmarkProcess() {
  static const CmarkApi api = LoadCmark(kCmarkLibrary, kCmarkExtensionsLibrary);
  return api;
}

struct StbApi : Table {
  decltype(&::stbi_info_from_memory) info_from_memory = nullptr;
};

StbApi LoadStb(const char* library) {
  return LoadTable<StbApi>(
      library, [](Opened& lib, StbApi& t) { lib.Resolve("libstb", "stbi_info_from_memory", t.info_from_memory); });
}

const StbApi& StbProcess() {
  static const StbApi api = LoadStb(kStbLibrary);
  return api;
}

struct GumboApi : Table {
  decltype(&::gumbo_parse_with_options) parse_with_options = nullptr;
  decltype(&::gumbo_destroy_output) destroy_output = nullptr;
  const GumboOptions* default_options = nullptr;  // the library's kGumboDefaultOptions
};

// kGumboDefaultOptions is a variable, not a function, so what is resolved for it is the address of
// the library's own struct.
GumboApi LoadGumbo(const char* library) {
  return LoadTable<GumboApi>(library, [](Opened& lib, GumboApi& t) {
    lib.Resolve("libgumbo", "gumbo_parse_with_options", t.parse_with_options);
    lib.Resolve("libgumbo", "gumbo_destroy_output", t.destroy_output);
    lib.Resolve("libgumbo", "kGumboDefaultOptions", t.default_options);
  });
}

const GumboApi& GumboProcess() {
  static const GumboApi api = LoadGumbo(kGumboLibrary);
  return api;
}

}  // namespace

// The probes build tables of their own and keep just the error text, so they do not affect what
// the forwarders use.
std::string ProbeCmark(const char* library, const char* extensions_library) {
  return LoadCmark(library, extensions_library).error;
}
std::string ProbeStb(const char* library) { return LoadStb(library).error; }
std::string ProbeGumbo(const char* library) { return LoadGumbo(library).error; }

// These trigger the load themselves when no forwarder has run yet.
const std::string& CmarkLoadError() { return CmarkProcess().error; }
const std::string& StbLoadError() { return StbProcess().error; }
const std::string& GumboLoadError() { return GumboProcess().error; }

}  // namespace zanthera::lazylib

using zanthera::lazylib::CmarkProcess;
using zanthera::lazylib::GumboProcess;
using zanthera::lazylib::StbProcess;

extern "C" {

// ---- cmark-gfm ----

cmark_parser* cmark_parser_new(int options) {
  const auto& api = CmarkProcess();
  return api.ok() ? api.parser_new(options) : nullptr;
}

void cmark_parser_free(cmark_parser* parser) {
  // A parser exists only once the library was loaded.
  const auto& api = CmarkProcess();
  if (api.ok()) api.parser_free(parser);
}

void cmark_parser_feed(cmark_parser* parser, const char* buffer, size_t len) {
  const auto& api = CmarkProcess();
  if (api.ok()) api.parser_feed(parser, buffer, len);
}

cmark_node* cmark_parser_finish(cmark_parser* parser) {
  const auto& api = CmarkProcess();
  return api.ok() ? api.parser_finish(parser) : nullptr;
}

int cmark_parser_attach_syntax_extension(cmark_parser* parser, cmark_syntax_extension* extension) {
  const auto& api = CmarkProcess();
  return api.ok() ? api.parser_attach_syntax_extension(parser, extension) : 0;
}

cmark_llist* cmark_parser_get_syntax_extensions(cmark_parser* parser) {
  const auto& api = CmarkProcess();
  return api.ok() ? api.parser_get_syntax_extensions(parser) : nullptr;
}

// Extensions such as "table" are found once cmark_gfm_core_extensions_ensure_registered has run.
// Null is also the answer for an unknown name.
cmark_syntax_extension* cmark_find_syntax_extension(const char* name) {
  const auto& api = CmarkProcess();
  return api.ok() ? api.find_syntax_extension(name) : nullptr;
}

void cmark_node_free(cmark_node* node) {
  const auto& api = CmarkProcess();
  if (api.ok()) api.node_free(node);
}

// The string belongs to the caller, who frees it through the allocator from
// cmark_get_default_mem_allocator.
char* cmark_render_html(cmark_node* root, int options, cmark_llist* extensions) {
  const auto& api = CmarkProcess();
  return api.ok() ? api.render_html(root, options, extensions) : nullptr;
}

// Null without the library, so a caller that goes on to use its free member must first have got a
// parser from cmark_parser_new.
cmark_mem* cmark_get_default_mem_allocator() {
  const auto& api = CmarkProcess();
  return api.ok() ? api.get_default_mem_allocator() : nullptr;
}

// Has no result to return, so a failed load shows up later, when cmark_parser_new gives null.
void cmark_gfm_core_extensions_ensure_registered(void) {
  const auto& api = CmarkProcess();
  if (api.ok()) api.core_extensions_ensure_registered();
}

// ---- stb_image ----

int stbi_info_from_memory(stbi_uc const* buffer, int len, int* x, int* y, int* comp) {
  // When the load failed, x, y and comp are left unwritten, so callers must test the result before
  // reading them.
  const auto& api = StbProcess();
  return api.ok() ? api.info_from_memory(buffer, len, x, y, comp) : 0;
}

// ---- gumbo ----

// A stand-in with the library's name: callers pass its address, which the
// forwarders below exchange for the library's own defaults.
const GumboOptions kGumboDefaultOptions{};

// The exchange goes by address, not by content: &kGumboDefaultOptions becomes the library's
// struct, while a copy of it is passed on as it is, with its fields zero.
GumboOutput* gumbo_parse_with_options(const GumboOptions* options, const char* buffer, size_t buffer_length) {
  const auto& api = GumboProcess();
  if (!api.ok()) return nullptr;
  return api.parse_with_options(options == &kGumboDefaultOptions ? api.default_options : options, buffer,
                                buffer_length);
}

// Makes the same exchange as parsing, because gumbo frees the tree with the deallocator in the
// options. Parse and destroy must therefore be given the same options.
void gumbo_destroy_output(const GumboOptions* options, GumboOutput* output) {
  const auto& api = GumboProcess();
  if (api.ok()) api.destroy_output(options == &kGumboDefaultOptions ? api.default_options : options, output);
}

}  // extern "C"
