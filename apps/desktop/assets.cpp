/*
 * Answers requests for the program's own URI scheme from a table of Brotli-compressed files.
 * RegisterAssetScheme gives WebKit a heap state with the asset source and the content policy, and
 * WebKit passes it to ServeAssetRequest with each request. BuildAssetResponse turns the URI into
 * status, headers and body without touching WebKit, and ServeAssetRequest translates that into
 * WebKit objects. EmbeddedAssetSource looks up and decompresses a file on each call and caches
 * nothing.
 */
#include "apps/desktop/assets.h"

#include <brotli/decode.h>
#include <libsoup/soup.h>

#include "apps/desktop/embedded.h"

namespace zanthera::desktop {

namespace {

// The largest asset the program decompresses; the web interface is far below.
constexpr std::size_t kMaxAssetBytes = 32u << 20;

struct AssetSchemeState {
  AssetSource source;
  std::string csp;
};

void ServeAssetRequest(WebKitURISchemeRequest* request, gpointer data) {
  auto* state = static_cast<AssetSchemeState*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  AssetResponse r = BuildAssetResponse(state->source, uri ? uri : "", state->csp);
  // Copies the body, so the stream does not depend on `r`, which ends with this function.
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), r.reason.c_str());
  // WebKit takes the bare media type here; the charset travels in the header.
  const std::string media_type = r.content_type.substr(0, r.content_type.find(';'));
  webkit_uri_scheme_response_set_content_type(response, media_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", r.content_type.c_str());
  for (const auto& [name, value] : r.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  // Takes ownership of `headers`, which is why they are not released with the other objects below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void DeleteAssetSchemeState(gpointer data) { delete static_cast<AssetSchemeState*>(data); }

bool EndsWith(std::string_view s, std::string_view tail) {
  // The size test must come first, or the subtraction would wrap around for a short `s`.
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

std::optional<std::string> BrotliDecompress(std::string_view compressed, std::size_t limit) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  const auto* next_in = reinterpret_cast<const uint8_t*>(compressed.data());
  size_t avail_in = compressed.size();
  // This starting value lets the loop run at least once. All input is offered at once, so a
  // request for more input means a truncated stream: it ends the loop and counts as a failure.
  BrotliDecoderResult res = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (res == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t buf[16384];
    uint8_t* next_out = buf;
    size_t avail_out = sizeof buf;
    res = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
    // Tested after each block, so `out` can exceed `limit` by at most one 16384-byte buffer before
    // it is dropped.
    if (out.size() > limit) res = BROTLI_DECODER_RESULT_ERROR;
  }
  BrotliDecoderDestroyInstance(st);
  // Bytes left over after a complete stream are refused too.
  if (res != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

AssetSource EmbeddedAssetSource() {
  return [](std::string_view name) -> std::optional<std::string> {
    for (const EmbeddedFile& f : EmbeddedAssets()) {
      std::string_view stored = f.name;
      // The stored name minus its 3-character ending must equal the request: "index.html.br"
      // answers "index.html". Names without that ending are passed over.
      if (!EndsWith(stored, ".br") || stored.substr(0, stored.size() - 3) != name) continue;
      return BrotliDecompress({reinterpret_cast<const char*>(f.bytes.data()), f.bytes.size()}, kMaxAssetBytes);
    }
    return std::nullopt;
  };
}

std::string AssetContentType(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".woff2", "font/woff2"},
      {".ico", "image/x-icon"},
  };
  for (const auto& [ext, type] : kTypes) {
    // The whole ending must match, so "data.json" is not taken for ".js" and the order of the
    // table does not matter.
    if (EndsWith(name, ext)) return std::string(type);
  }
  return "application/octet-stream";
}

bool IsAppUri(std::string_view uri) {
  // The slash belongs to the prefix; without it, a longer host that merely begins with the origin
  // would match.
  const std::string prefix = std::string(kAppOrigin) + "/";
  return uri.substr(0, prefix.size()) == prefix;
}

std::string AppUri(std::string_view name) { return std::string(kAppOrigin) + "/" + std::string(name); }

AssetResponse BuildAssetResponse(const AssetSource& source, std::string_view uri, std::string_view csp) {
  AssetResponse r;
  // Added before the lookup, so a 404 carries both headers as well.
  r.headers.emplace_back("Content-Security-Policy", std::string(csp));
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  std::optional<std::string> body;
  std::string name;
  if (IsAppUri(uri)) {
    // IsAppUri has confirmed the slash, so skipping one character past the origin stays in range.
    std::string_view path = uri.substr(kAppOrigin.size() + 1);
    // "app.js?v=1#top" becomes "app.js"; with neither mark the whole path is kept. Nothing is
    // percent-decoded, so names are compared as they stand in the URI.
    path = path.substr(0, path.find_first_of("?#"));
    name = path.empty() ? "index.html" : std::string(path);
    // An unknown name and a file that fails to decompress both come back empty and end as the same
    // 404.
    body = source(name);
  }
  if (!body) {
    r.status = 404;
    r.reason = "Not Found";
    r.content_type = "text/plain; charset=utf-8";
    r.body = "not found";
    return r;
  }
  r.status = 200;
  r.reason = "OK";
  r.content_type = AssetContentType(name);
  r.body = std::move(*body);
  return r;
}

void RegisterAssetScheme(WebKitWebContext* context, AssetSource source, std::string csp) {
  auto* state = new AssetSchemeState{std::move(source), std::move(csp)};
  const std::string scheme(kAppScheme);
  // WebKit holds `state` from here on and releases it through DeleteAssetSchemeState; it must not
  // be deleted here.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), ServeAssetRequest, state, DeleteAssetSchemeState);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace zanthera::desktop
