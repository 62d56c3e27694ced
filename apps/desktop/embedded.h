#pragma once

// Files built into the desktop program: its configuration text, the web
// interface (each file brotli-compressed at build time, named with ".br"),
// and the script given to the main webview before any page script runs.
//
//   for (const EmbeddedFile& f : EmbeddedAssets()) use(f.name, f.bytes);

#include <span>
#include <string_view>

namespace zanthera::desktop {

struct EmbeddedFile {
  std::string_view name;
  std::span<const unsigned char> bytes;
  std::string_view sha256;
};

// desktop.json, bridge.js and the tray pictures, as written.
std::span<const EmbeddedFile> EmbeddedProgramFiles();
// The web interface, "index.html.br" and the like.
std::span<const EmbeddedFile> EmbeddedAssets();

// The program file of that name as text; empty when there is none.
std::string_view EmbeddedProgramText(std::string_view name);

}  // namespace zanthera::desktop
