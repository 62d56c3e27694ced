/*
 * Turns a stored file into a preview: the unchanged bytes of an image, or a JSON reply with text
 * and, for Markdown, rendered HTML. homePreview takes path and version from the query and hands
 * the blocking work to previewFile, which opens the file through the store and picks the image or
 * text branch by name. Contents are then checked against that choice, and reads are bounded by a
 * limit. An empty ContentType in the result tells homePreview to answer with JSON instead of image
 * bytes.
 */
#include "worker/files/preview.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <string_view>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <stb/stb_image.h>

#include "core/format.h"
#include "core/os_error.h"
#include "core/utf8.h"
#include "platform/httpserver/blocking.h"
#include "worker/files/api.h"

namespace zanthera::workerfiles {

namespace {

using core::Result;

// From the last "." of the last element on, lower-cased; "" without one.
std::string Extension(std::string_view path) {
  // Only the last element counts, so "a.d/notes" has no extension. A name such as ".env" is all
  // extension, which is how it matches the text list.
  const size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? "" : core::ToLowerASCII(last.substr(dot));
}

// The last element once trailing "/" are gone, lower-cased ("." for "",
// "/" for slashes alone).
std::string BaseNameOf(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  return core::ToLowerASCII(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// ext is matched against the file name, while format is both compared with the signature and used
// in the content type. That is why ".jpg" and ".jpeg" share "jpeg".
struct ImageKind {
  std::string_view ext, format;
};
constexpr ImageKind kImageKinds[] = {{".png", "png"}, {".jpg", "jpeg"}, {".jpeg", "jpeg"}, {".gif", "gif"}};

// Entries must be lower-case and start with a dot, because Extension returns them in that form.
constexpr std::string_view kTextExtensions[] = {
    ".txt", ".md",  ".markdown", ".json", ".csv", ".log", ".yaml", ".yml", ".toml", ".xml", ".html", ".htm",  ".css",
    ".js",  ".mjs", ".jsx",      ".ts",   ".tsx", ".py",  ".go",   ".rs",  ".sh",   ".sql", ".ini",  ".conf", ".env"};
// Compared with the whole last element, so "README" matches but "readme.bin" does not.
constexpr std::string_view kTextNames[] = {"readme", "license", "dockerfile"};

// The format that the first bytes show; stb would take more kinds (BMP,
// PSD, ...), so the signature decides before it looks.
std::string_view SniffFormat(std::string_view b) {
  // These literals end at their first NUL when turned into a view, so a signature that contains
  // one would need an explicit length.
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return "png";
  if (b.starts_with("\xff\xd8\xff")) return "jpeg";
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return "gif";
  return "";
}

// Reads at most `limit` bytes from the start of `fd`.
Result<std::string> ReadPrefix(int fd, int64_t limit) {
  std::string out;
  std::array<char, 65536> buf;
  while (static_cast<int64_t>(out.size()) < limit) {
    // The last read is cut to what is left: with a limit of 65537 the first asks for 65536 bytes
    // and the next for 1.
    const size_t want = static_cast<size_t>(std::min<int64_t>(buf.size(), limit - static_cast<int64_t>(out.size())));
    ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply repeated.
      if (errno == EINTR) continue;
      return core::Fail(core::ErrnoErr(errno, "read"));
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  return out;
}

Result<Preview> PreviewImage(const OpenFile& f, std::string_view format) {
  // Refuses a large file by its recorded size before reading any of it.
  if (f.Stat.st_size > kPreviewImageLimit) return core::Fail(kPreviewImageTooLarge);
  ZA_ASSIGN_OR_RETURN(std::string bytes, ReadPrefix(f.File.Fd(), kPreviewImageLimit + 1));
  // The extra byte requested above shows that the file grew after its size was taken.
  if (static_cast<int64_t>(bytes.size()) > kPreviewImageLimit) return core::Fail(FileChanged());
  // Name and contents must agree: a JPEG stored as "x.png" is refused.
  if (SniffFormat(bytes) != format) return core::Fail(kPreviewImageUnsupported);
  int w = 0, h = 0, comp = 0;
  // Reads only the dimensions and decodes no pixels. They are multiplied in 64 bits because 65536
  // by 65536 would overflow an int. The cast of the size needs kPreviewImageLimit to stay within
  // int.
  if (stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()), &w, &h,
                            &comp) != 1 ||
      w < 1 || h < 1 || int64_t{w} * int64_t{h} > kPreviewMaxPixels) {
    return core::Fail(kPreviewImageUnsupported);
  }
  return Preview{.ContentType = "image/" + std::string(format), .Image = std::move(bytes)};
}

}  // namespace

Result<std::string> RenderMarkdown(std::string_view text) {
  // Extensions must be registered before they can be found by name below.
  cmark_gfm_core_extensions_ensure_registered();
  // CMARK_OPT_DEFAULT is the safe mode: raw HTML becomes a comment and
  // dangerous link destinations are emptied.
  const int options = CMARK_OPT_DEFAULT;
  std::unique_ptr<cmark_parser, decltype(&cmark_parser_free)> parser(cmark_parser_new(options), cmark_parser_free);
  if (!parser) return core::Fail("markdown renderer unavailable");
  for (const char* name : {"table", "strikethrough", "autolink", "tasklist"}) {
    cmark_syntax_extension* ext = cmark_find_syntax_extension(name);
    // Must happen before any text is fed, since the extensions take part in parsing.
    if (ext == nullptr || cmark_parser_attach_syntax_extension(parser.get(), ext) == 0) {
      return core::Fail("markdown extension unavailable: " + std::string(name));
    }
  }
  cmark_parser_feed(parser.get(), text.data(), text.size());
  std::unique_ptr<cmark_node, decltype(&cmark_node_free)> doc(cmark_parser_finish(parser.get()), cmark_node_free);
  if (!doc) return core::Fail("markdown rendering failed");
  // The extension list belongs to the parser, so the parser has to stay alive until rendering is
  // done.
  char* html = cmark_render_html(doc.get(), options, cmark_parser_get_syntax_extensions(parser.get()));
  if (html == nullptr) return core::Fail("markdown rendering failed");
  std::string out(html);
  // The string came from cmark's allocator and has to be given back to the same one.
  cmark_get_default_mem_allocator()->free(html);
  return out;
}

Result<Preview> previewFile(Store& store, const std::string& path, const std::string& version) {
  ZA_ASSIGN_OR_RETURN(OpenFile f, store.Read(path, version));
  const std::string ext = Extension(path);
  for (const auto& kind : kImageKinds) {
    // An image extension settles the matter: if the contents do not fit, the file is not tried as
    // text.
    if (ext == kind.ext) return PreviewImage(f, kind.format);
  }
  const std::string base = BaseNameOf(path);
  const bool named = std::ranges::find(kTextNames, base) != std::end(kTextNames);
  if (!named && std::ranges::find(kTextExtensions, ext) == std::end(kTextExtensions)) {
    return core::Fail(kPreviewUnsupported);
  }
  // One byte over the limit tells a longer file from one that ends exactly at the limit, which is
  // not truncated.
  ZA_ASSIGN_OR_RETURN(std::string text, ReadPrefix(f.File.Fd(), kPreviewTextLimit + 1));
  const bool truncated = static_cast<int64_t>(text.size()) > kPreviewTextLimit;
  if (truncated) {
    text.resize(kPreviewTextLimit);
    // Back to a whole character: a cut one leaves at most 3 bytes behind.
    for (int i = 0; i < 3 && !core::ValidUTF8(text); ++i) text.pop_back();
  }
  // Bad bytes further inside survive the trimming above and are refused here. NUL is valid UTF-8,
  // so it needs its own test.
  if (!core::ValidUTF8(text) || text.find('\0') != std::string::npos) return core::Fail(kPreviewNotUTF8);
  // size is that of the whole file, so it can exceed the length of a truncated text.
  core::ordered_json reply = {{"text", text}, {"truncated", truncated}, {"size", int64_t{f.Stat.st_size}}};
  // "readme" counts as Markdown only without an extension; "readme.txt" stays plain text. The HTML
  // is rendered from the text after any cut.
  if (ext == ".md" || ext == ".markdown" || base == "readme") {
    ZA_ASSIGN_OR_RETURN(std::string html, RenderMarkdown(text));
    reply["html"] = std::move(html);
  }
  return Preview{.JSON = std::move(reply)};
}

asio::awaitable<void> homePreview(Store& store, httpserver::ResponseWriter& w, httpserver::Request& r) {
  // path and version live in the coroutine frame, so the references captured below stay valid
  // while it waits.
  const std::string path = r.Query("path").value_or("");
  const std::string version = r.Query("version").value_or("");
  // Opening, reading and rendering block, so they are offloaded and not run directly in the
  // coroutine.
  auto p = co_await httpserver::Offload([&] { return previewFile(store, path, version); });
  if (!p) {
    co_await respond(w, core::Fail(p.error()));
    co_return;
  }
  if (p->ContentType.empty()) {
    co_await respond(w, std::move(p->JSON));
    co_return;
  }
  w.Head().Set("Content-Type", p->ContentType);
  // Headers must be complete before WriteHeader. After it the status is 200 and a failure can no
  // longer be reported as an error reply.
  w.Head().Set("Content-Length", std::to_string(p->Image.size()));
  w.WriteHeader(200);
  (void)co_await w.WriteText(p->Image);  // a broken connection ends the exchange
}

}  // namespace zanthera::workerfiles
