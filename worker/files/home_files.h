#pragma once
// The embedded web files of Worker Home ("home/" + name): the page
// (index.html, app.js, hash.js, i18n.js, style.css), its dictionary
// zh-CN.json, which the public share site reads too, and the marks
// brand.svg and worker.svg.
//
//   auto dict = workerfiles::HomeFile("zh-CN.json");   // nothing when missing
//
// Read-only data; thread-safe.

#include <optional>
#include <span>
#include <string_view>

namespace zanthera::workerfiles {

struct HomeAsset {
  std::string_view Name;
  std::span<const unsigned char> Bytes;
  std::string_view SHA256;
};

// Every embedded file, in build order (generated at build time).
std::span<const HomeAsset> HomeAssets();

// The bytes of the embedded file `name`, nothing when there is none.
std::optional<std::string_view> HomeFile(std::string_view name);

}  // namespace zanthera::workerfiles
