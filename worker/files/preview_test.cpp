// The preview over a table of files in a temporary Home: images written by
// python3 (their headers only; padded to the size limits), text at the
// 256 KiB cut with a split character, Markdown in the renderer's safe mode,
// and the refusals; then one image and one refusal through the handler.

#include "worker/files/preview.h"

#include <optional>

#include <gtest/gtest.h>

#include "core/os_error.h"
#include "platform/httpserver/router.h"
#include "platform/httpserver/test_server.h"
#include "worker/files/store_test.h"

namespace zanthera::workerfiles {
namespace {

using wftest::RunProgram;

// png W H PAD FILE / gif FILE / jpeg W H FILE: an image header (PNG: a real
// IHDR with its CRC, then IEND), the file padded with zeros to PAD bytes.
constexpr const char* kImages = R"(
import struct, sys, zlib
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
kind = sys.argv[1]
if kind == "png":
    w, h, pad, path = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
    data += chunk(b"IDAT", zlib.compress(b"\0" * 4)) + chunk(b"IEND", b"")
    data += b"\0" * max(0, pad - len(data))
elif kind == "gif":
    path = sys.argv[2]
    data = b"GIF89a" + struct.pack("<HHBBB", 1, 1, 0x80, 0, 0) + b"\0\0\0\xff\xff\xff"
    data += b"\x2c" + struct.pack("<HHHHB", 0, 0, 1, 1, 0) + b"\x02\x02\x44\x01\x00\x3b"
else:
    w, h, path = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    app0 = b"JFIF\0\x01\x01\0\0\x01\0\x01\0\0"
    sof = struct.pack(">BHHB", 8, h, w, 3) + b"\x01\x11\x00\x02\x11\x00\x03\x11\x00"
    data = b"\xff\xd8" + b"\xff\xe0" + struct.pack(">H", len(app0) + 2) + app0
    data += b"\xff\xc0" + struct.pack(">H", len(sof) + 2) + sof + b"\xff\xd9"
open(path, "wb").write(data)
)";

// Extends the store fixture with generated images, so a test can place them in the same Home that
// store_ reads.
class PreviewTest : public wftest::StoreTest {
 protected:
  // The script prints nothing itself, so output of any kind counts as a failure. The ASSERT
  // returns from this helper alone; the calling test still runs on.
  void Python(std::vector<std::string> args) {
    // With -c, Python puts "-c" in sys.argv[0], so the first of args arrives as sys.argv[1], the
    // image kind.
    std::vector<std::string> argv = {"python3", "-c", kImages};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string out = RunProgram(argv);
    ASSERT_EQ(out, "") << out;
  }
};

// One row of the table. A non-empty error means the preview must fail and the other fields go
// unread; otherwise a non-empty content_type marks an image, and the remaining rows are text
// answered as JSON.
struct Case {
  std::string path;
  std::string error;         // expected failure text, "" for success
  std::string content_type;  // for images
  // Must be set in a text row, because the loop dereferences it without a check.
  std::optional<bool> truncated;
  // Needed where the text is cut: a truncated text is checked by its length, not against the file.
  std::optional<size_t> text_size;
  // Checked both ways: false requires that the reply has no "html" key.
  bool html = false;
};

TEST_F(PreviewTest, FilesTable) {
  ASSERT_EQ(::mkdir(H("docs").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(H("dir").c_str(), 0755), 0);
  // Without an extension the name decides: README is rendered as Markdown, LICENSE is plain text,
  // and noext is refused although its content is text too.
  testsupport::WriteAll(H("README"), "# Title\n\nSome *text*.\n");
  testsupport::WriteAll(H("docs/Readme.md"), "| a | b |\n|---|---|\n| 1 | ~~2~~ |\n\n- [x] done\n");
  // Starts like a heading, but the .txt name keeps it from being rendered.
  testsupport::WriteAll(H("readme.txt"), "# not markdown here\n");
  testsupport::WriteAll(H("LICENSE"), "MIT\n");
  testsupport::WriteAll(H("NOTES.MD"), "*upper*\n");
  // Exactly at the limit: 262144 bytes come back whole and not truncated.
  testsupport::WriteAll(H("exact.txt"), std::string(kPreviewTextLimit, 'a'));
  // 262142 bytes, then a 3-byte character across the cut at 262144.
  testsupport::WriteAll(H("split.txt"), std::string(kPreviewTextLimit - 2, 'a') + "\xe2\x82\xac");
  // The bad byte sits at offset 262144, just past the kept text, so the preview succeeds as
  // truncated instead of being refused as not UTF-8.
  testsupport::WriteAll(H("late-invalid.log"), std::string(kPreviewTextLimit, 'a') + "\xff");
  // The literal is split after \xff because c and d are hex digits and would otherwise be read as
  // part of the escape.
  testsupport::WriteAll(H("early-invalid.txt"),
                        "ab\xff"
                        "cd");
  // The length is explicit because a plain literal would end at the NUL and leave just "a". A NUL
  // is valid UTF-8, yet it is refused with the same text as a bad byte.
  testsupport::WriteAll(H("nul.txt"), std::string("a\0b", 3));
  testsupport::WriteAll(H("doc.pdf"), "%PDF-1.4\n");
  testsupport::WriteAll(H("logo.svg"), "<svg xmlns='http://www.w3.org/2000/svg'/>");
  testsupport::WriteAll(H("noext"), "plain\n");
  // PNG bytes under a .jpg name: the content has to match the extension, so this is refused.
  Python({"png", "1", "1", "0", H("photo.jpg")});
  // The extension is matched without regard to case.
  Python({"png", "2", "3", "0", H("UPPER.PNG")});
  Python({"gif", H("tiny.gif")});
  Python({"jpeg", "640", "480", H("photo.jpeg")});
  // Zeros after IEND bring the file to exactly 10485760 bytes, which is still accepted; over.png
  // has one byte more and is refused for its size.
  Python({"png", "1", "1", std::to_string(kPreviewImageLimit), H("limit.png")});
  Python({"png", "1", "1", std::to_string(kPreviewImageLimit + 1), H("over.png")});
  // 6000 x 4000 is 24000000 pixels, exactly kPreviewMaxPixels, and passes. One more row makes
  // 24006000 and is refused, however small the file is.
  Python({"png", "6000", "4000", "0", H("area.png")});
  Python({"png", "6000", "4001", "0", H("wide.png")});
  // A header with a zero width is refused, although its area is far below the limit.
  Python({"png", "0", "5", "0", H("empty.png")});
  testsupport::WriteAll(H("bmp.gif"), "BM\x36\0\0\0\0\0\0\0\x36\0\0\0\x28\0\0\0\1\0\0\0\1\0\0\0\1\0\x18\0");

  // The last three rows fail with the store's own errors: a directory and a path climbing out of
  // Home share one message, while a missing file has another.
  const std::vector<Case> cases = {
      {.path = "README", .truncated = false, .html = true},
      {.path = "docs/Readme.md", .truncated = false, .html = true},
      {.path = "readme.txt", .truncated = false},
      {.path = "LICENSE", .truncated = false},
      {.path = "NOTES.MD", .truncated = false, .html = true},
      {.path = "exact.txt", .truncated = false, .text_size = kPreviewTextLimit},
      {.path = "split.txt", .truncated = true, .text_size = kPreviewTextLimit - 2},
      {.path = "late-invalid.log", .truncated = true, .text_size = kPreviewTextLimit},
      {.path = "early-invalid.txt", .error = kPreviewNotUTF8},
      {.path = "nul.txt", .error = kPreviewNotUTF8},
      {.path = "doc.pdf", .error = kPreviewUnsupported},
      {.path = "logo.svg", .error = kPreviewUnsupported},
      {.path = "noext", .error = kPreviewUnsupported},
      {.path = "photo.jpg", .error = kPreviewImageUnsupported},
      {.path = "UPPER.PNG", .content_type = "image/png"},
      {.path = "tiny.gif", .content_type = "image/gif"},
      {.path = "photo.jpeg", .content_type = "image/jpeg"},
      {.path = "limit.png", .content_type = "image/png"},
      {.path = "over.png", .error = kPreviewImageTooLarge},
      {.path = "area.png", .content_type = "image/png"},
      {.path = "wide.png", .error = kPreviewImageUnsupported},
      {.path = "empty.png", .error = kPreviewImageUnsupported},
      {.path = "bmp.gif", .error = kPreviewImageUnsupported},
      {.path = "dir", .error = "invalid file request"},
      {.path = "../escape.txt", .error = "invalid file request"},
      {.path = "missing.txt", .error = "no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto p = previewFile(*store_, c.path, "");
    if (!c.error.empty()) {
      ASSERT_FALSE(p.has_value());
      // Looks for the expected text inside the message, so words around it, such as a path, do not
      // matter.
      EXPECT_NE(p.error().Message().find(c.error), std::string::npos) << p.error().Message();
      continue;
    }
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    // Text rows leave content_type empty, so this also checks that a JSON answer carries no image
    // type.
    EXPECT_EQ(p->ContentType, c.content_type);
    if (!c.content_type.empty()) {
      // The image must come back byte for byte, including the zero padding of limit.png.
      EXPECT_EQ(p->Image, testsupport::ReadAll(H(c.path)));
      continue;
    }
    EXPECT_EQ(p->JSON["truncated"].get<bool>(), *c.truncated);
    // The size is that of the file, not of the returned text: split.txt reports 262145 while its
    // text has 262142 bytes.
    EXPECT_EQ(p->JSON["size"].get<int64_t>(), static_cast<int64_t>(testsupport::ReadAll(H(c.path)).size()));
    const std::string text = p->JSON["text"].get<std::string>();
    if (c.text_size) {
      EXPECT_EQ(text.size(), *c.text_size);
    }
    if (!*c.truncated) {
      EXPECT_EQ(text, testsupport::ReadAll(H(c.path)));
    }
    EXPECT_EQ(p->JSON.contains("html"), c.html);
  }
  // The loop checks just the presence of "html", so two files are previewed again to look at what
  // was rendered.
  auto readme = previewFile(*store_, "README", "");
  ASSERT_TRUE(readme);
  EXPECT_EQ(readme->JSON["html"], "<h1>Title</h1>\n<p>Some <em>text</em>.</p>\n");
  auto table = previewFile(*store_, "docs/Readme.md", "");
  ASSERT_TRUE(table);
  const std::string html = table->JSON["html"].get<std::string>();
  EXPECT_NE(html.find("<table>"), std::string::npos) << html;
  EXPECT_NE(html.find("<del>2</del>"), std::string::npos) << html;
  // The "- [x] done" item must become a ticked checkbox.
  EXPECT_NE(html.find("checked=\"\""), std::string::npos) << html;
}

// The table passes an empty version, which skips the check; here "0-0" does not match the file
// just written, and the error is compared by kind rather than by text.
TEST_F(PreviewTest, StaleVersionIsFileChanged) {
  testsupport::WriteAll(H("a.md"), "x\n");
  auto stale = previewFile(*store_, "a.md", "0-0");
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().Is(FileChanged()));
}

// Needs no Home or store, since RenderMarkdown takes just the text.
TEST(PreviewMarkdown, RawHTMLAndDangerousLinksAreInert) {
  // For each input, present must occur in the HTML and absent must not. Raw tags are replaced
  // while the text between them stays; schemes are matched in either case; a data: link survives
  // for PNG and WebP images but not for text/html.
  struct {
    std::string markdown, present, absent;
  } cases[] = {
      {"<script>alert(1)</script>\n", "<!-- raw HTML omitted -->", "<script"},
      {"hi <b onclick=x>bold</b>\n", "<!-- raw HTML omitted -->bold<!-- raw HTML omitted -->", "onclick"},
      {"[a](javascript:alert(1))\n", "<a href=\"\">a</a>", "javascript"},
      {"[a](JavaScript:alert(1))\n", "<a href=\"\">a</a>", "alert"},
      {"[a](vbscript:msgbox)\n", "<a href=\"\">a</a>", "vbscript"},
      {"[a](FILE:///etc/passwd)\n", "<a href=\"\">a</a>", "passwd"},
      {"![i](data:text/html,x)\n", "src=\"\"", "data:text"},
      {"![i](data:image/png;base64,AAAA)\n", "src=\"data:image/png;base64,AAAA\"", "src=\"\""},
      {"![i](data:image/webp;base64,AAAA)\n", "src=\"data:image/webp;base64,AAAA\"", "src=\"\""},
      {"see https://example.test/x ok\n", "<a href=\"https://example.test/x\">", "&lt;a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.markdown);
    auto html = RenderMarkdown(c.markdown);
    ASSERT_TRUE(html) << html.error().Message();
    EXPECT_NE(html->find(c.present), std::string::npos) << *html;
    EXPECT_EQ(html->find(c.absent), std::string::npos) << *html;
  }
}

TEST_F(PreviewTest, ThroughTheHandler) {
  Python({"gif", H("tiny.gif")});
  testsupport::WriteAll(H("doc.pdf"), "%PDF-1.4\n");
  httpserver::Router router;
  // The router passes the request first and homePreview takes the writer first, so the lambda
  // swaps them.
  router.Handle("GET", "/home/api/preview",
                [this](httpserver::Request& r, httpserver::ResponseWriter& w) { return homePreview(*store_, w, r); });
  httpserver::testing::TestServer server(router.Handler());
  // Returns the raw reply, head and body in one string; Connection: close asks the server to end
  // the connection after it.
  auto get = [&](const std::string& target) {
    return httpserver::testing::Exchange(server.port,
                                         "GET " + target + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  };
  const std::string gif = get("/home/api/preview?path=tiny.gif");
  EXPECT_TRUE(gif.starts_with("HTTP/1.1 200")) << gif;
  EXPECT_NE(gif.find("Content-Type: image/gif\r\n"), std::string::npos) << gif;
  // The file's bytes must be the very end of the reply, so chunked framing, which adds a trailer
  // after the body, would fail here.
  EXPECT_TRUE(gif.ends_with(testsupport::ReadAll(H("tiny.gif"))));
  const std::string pdf = get("/home/api/preview?path=doc.pdf");
  EXPECT_TRUE(pdf.starts_with("HTTP/1.1 400")) << pdf;
  EXPECT_NE(pdf.find("{\"error\":\"" + std::string(kPreviewUnsupported) + "\"}"), std::string::npos) << pdf;
}

}  // namespace
}  // namespace zanthera::workerfiles
