#pragma once

// The program's own asset scheme: the web interface is served from
// "zanthera://localhost/<name>", out of the files built into the program
// (brotli-compressed at build time). Every answer, 404s included, carries the
// configured Content-Security-Policy; names that are not built in answer 404.
// The scheme is registered secure, so its pages count as a secure context.
//
//   RegisterAssetScheme(webkit_web_context_get_default(), EmbeddedAssetSource(), cfg.csp);
//   webkit_web_view_load_uri(view, AppUri("index.html").c_str());
//
// BuildAssetResponse is pure and thread-safe; RegisterAssetScheme runs on the
// main thread, once per web context.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <webkit2/webkit2.h>

namespace zanthera::desktop {

inline constexpr std::string_view kAppScheme = "zanthera";
inline constexpr std::string_view kAppOrigin = "zanthera://localhost";

// The bytes of the asset at a path without its leading "/", or nullopt.
using AssetSource = std::function<std::optional<std::string>(std::string_view name)>;

// The built-in web interface, decompressed on each request.
AssetSource EmbeddedAssetSource();

// Decompresses a brotli stream of at most `limit` output bytes; nullopt when
// the stream is damaged or larger.
std::optional<std::string> BrotliDecompress(std::string_view compressed, std::size_t limit);

struct AssetResponse {
  int status = 0;
  std::string reason;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The Content-Type of a name, by its extension (octet-stream otherwise).
std::string AssetContentType(std::string_view name);

// The answer to a request for `uri` on the app scheme: the asset with its
// type, or 404; the path "/" names "index.html".
AssetResponse BuildAssetResponse(const AssetSource& source, std::string_view uri, std::string_view csp);

// Whether `uri` is a page of the app scheme and origin.
bool IsAppUri(std::string_view uri);

// "zanthera://localhost/" + name.
std::string AppUri(std::string_view name);

// Serves `source` as the app scheme in `context` and marks the scheme secure.
void RegisterAssetScheme(WebKitWebContext* context, AssetSource source, std::string csp);

}  // namespace zanthera::desktop
