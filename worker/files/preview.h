#pragma once
// homePreview: a file of Home shown in place before it is downloaded. Small
// PNG, JPEG and GIF images come back as their own bytes with an image
// content type; small UTF-8 text files as JSON {text, truncated, size}, and
// Markdown files also rendered to HTML (GitHub-flavoured, in the renderer's
// safe mode: raw HTML omitted, script and file links emptied). Anything else
// is refused with a message that asks the owner to download the file.
//
//   router.Handle("GET", "/home/api/preview",
//                 [&](auto& r, auto& w) { return workerfiles::homePreview(store, w, r); });
//
// Query `path` (a store path) and `version` (empty: no version check). At
// most 10485761 bytes (images) or 262145 bytes (text) are read; image
// headers are decoded only after our own signature check, never pixels.
// Errors answer through `respond` (api.h): the store's (400 "invalid file
// request", 404, 409 "file changed; refresh before retrying") and the
// texts below with 400. Nothing is written anywhere.
//
// Thread-safe: the file work runs through Offload; the store must outlive
// the call.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/err.h"
#include "core/json.h"
#include "platform/httpserver/handler.h"
#include "worker/files/store.h"

namespace zanthera::workerfiles {

inline constexpr int64_t kPreviewImageLimit = 10485760;
inline constexpr int64_t kPreviewTextLimit = 262144;
inline constexpr int64_t kPreviewMaxPixels = 24000000;

// The refusals of the preview.
inline constexpr const char* kPreviewImageTooLarge = "图片超过 10 MiB，请下载后查看";
inline constexpr const char* kPreviewImageUnsupported = "图片格式不受支持或尺寸过大，请下载后查看";
inline constexpr const char* kPreviewUnsupported = "此文件暂不支持预览，请下载后查看";
inline constexpr const char* kPreviewNotUTF8 = "仅支持 UTF-8 文本预览，请下载后查看";

// What a preview answers: image bytes with their type, or the JSON reply.
struct Preview {
  std::string ContentType;  // "image/png", ...; empty for JSON
  std::string Image;
  core::ordered_json JSON;
};

// The preview of `path` at `version` (blocks on the file; no Offload).
[[nodiscard]] core::Result<Preview> previewFile(Store& store, const std::string& path, const std::string& version);

// Writes the whole reply to GET /home/api/preview.
boost::asio::awaitable<void> homePreview(Store& store, httpserver::ResponseWriter& w, httpserver::Request& r);

// GitHub-flavoured Markdown (tables, strikethrough, autolinks, task lists)
// to HTML in the renderer's safe mode.
[[nodiscard]] core::Result<std::string> RenderMarkdown(std::string_view text);

}  // namespace zanthera::workerfiles
