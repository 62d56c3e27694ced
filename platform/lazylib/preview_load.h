#pragma once
// The libraries of the Worker's file previews and of the daemon's sign-in
// page check, loaded when the program first calls them rather than at start
// (only a Markdown or image preview and a captive-portal probe use them):
// cmark-gfm with its extensions, stb_image's header reader and gumbo.
// Defines the functions the program uses; the first call opens the library
// and later calls forward to it, so callers include <cmark-gfm.h>,
// <cmark-gfm-core-extensions.h>, <stb/stb_image.h> and <gumbo.h> and call
// them as usual (kGumboDefaultOptions included: passed to the forwarders it
// stands for the library's own defaults).
//
// When a library cannot be opened the constructors and parsers give nullptr
// (as they do when out of memory), the extension lookup and attachment
// "none" and "not attached", stbi_info_from_memory "not an image", and the
// *LoadError functions the reason.
// Thread-safe: each load runs under a function-local static.

#include <string>

namespace zanthera::lazylib {

inline constexpr char kCmarkLibrary[] = "libcmark-gfm.so.0.29.0.gfm.6";
inline constexpr char kCmarkExtensionsLibrary[] = "libcmark-gfm-extensions.so.0.29.0.gfm.6";
inline constexpr char kStbLibrary[] = "libstb.so.0";
inline constexpr char kGumboLibrary[] = "libgumbo.so.1";

// Opens each library given and resolves every function forwarded to; ""
// when all of them were found, else what was missing.
std::string ProbeCmark(const char* library, const char* extensions_library);
std::string ProbeStb(const char* library);
std::string ProbeGumbo(const char* library);

// "" once the process's library is loaded, else why it is not.
const std::string& CmarkLoadError();
const std::string& StbLoadError();
const std::string& GumboLoadError();

}  // namespace zanthera::lazylib
