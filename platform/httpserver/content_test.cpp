/*
 * Tests the range parser, the media type functions and the HTTP date functions by direct calls,
 * and ServeContent through a TestServer. The server tests send raw request text with Exchange and
 * search the raw reply, so status line, header fields and body are checked as they go over the
 * wire. Their handlers serve content from memory, and their requests ask for the connection to be
 * closed after the reply.
 */
#include "platform/httpserver/content.h"

#include <atomic>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/httpserver/test_server.h"

namespace zanthera::httpserver {
namespace {

using testing::Count;
using testing::Exchange;
using testing::TestServer;

// A row with an error text must fail with exactly that text, and its `want` is not looked at.
// Every other row must parse into exactly the listed ranges, in order.
TEST(ParseRange, Table) {
  struct Case {
    std::string header;
    // The end in a header is inclusive and clipped to the body: "bytes=90-200" of 100 bytes covers
    // 90 to 99, hence {90, 10}.
    std::vector<std::pair<int64_t, int64_t>> want;  // start, length
    // Empty when the parse must succeed; with an empty `want` too, the result is a success without
    // ranges.
    std::string err;
    // Kept last so that rows can leave it out; the rows for an empty body set 0.
    int64_t size = 100;
  } cases[] = {
      {"", {}, ""},
      {"bytes=0-1", {{0, 2}}, ""},
      {"bytes=10-", {{10, 90}}, ""},
      {"bytes=-5", {{95, 5}}, ""},
      {"bytes=-500", {{0, 100}}, ""},
      {"bytes=90-200", {{90, 10}}, ""},
      {"bytes=0-1, 5-6", {{0, 2}, {5, 2}}, ""},
      {"bytes=0-1,,200-", {{0, 2}}, ""},
      {"bytes=100-", {}, "invalid range: failed to overlap"},
      {"bytes=999999-", {}, "invalid range: failed to overlap"},
      {"bytes=5-1", {}, "invalid range"},
      {"bytes=x-1", {}, "invalid range"},
      {"bytes=-", {}, "invalid range"},
      {"bytes=1", {}, "invalid range"},
      {"items=0-1", {}, "invalid range"},
      // A suffix of no bytes selects nothing; a suffix of an empty body is
      // answered by the whole (empty) body.
      {"bytes=-0", {}, "invalid range: failed to overlap"},
      {"bytes=-0, 0-1", {{0, 2}}, ""},
      {"bytes=-0", {}, "invalid range: failed to overlap", 0},
      {"bytes=0-", {}, "invalid range: failed to overlap", 0},
      {"bytes=-5", {}, "", 0},
      {"bytes=0-, -5", {}, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header + " of " + std::to_string(c.size));
    auto r = ParseRange(c.header, c.size);
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    // Must stop the test on a mismatch, since the loop below indexes both lists with the same i.
    ASSERT_EQ(r->size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ((*r)[i].start, c.want[i].first);
      EXPECT_EQ((*r)[i].length, c.want[i].second);
    }
  }
}

// The extension is matched without regard to case, and a dot in a directory name does not start
// one. Sniffing skips blanks before an HTML signature.
TEST(ContentType, ByExtensionElseSniffed) {
  EXPECT_EQ(TypeByExtension("a/report.PDF"), "application/pdf");
  EXPECT_EQ(TypeByExtension("notes.txt"), "text/plain; charset=utf-8");
  EXPECT_EQ(TypeByExtension("dir.d/noext"), "");
  EXPECT_EQ(DetectContentType("%PDF-1.7 ..."), "application/pdf");
  EXPECT_EQ(DetectContentType("  <!DOCTYPE html><html>"), "text/html; charset=utf-8");
  EXPECT_EQ(DetectContentType("just words\n"), "text/plain; charset=utf-8");
  // The length is passed because the text starts with a zero byte: built from the pointer alone,
  // the string would be empty.
  EXPECT_EQ(DetectContentType(std::string("\x00\x01\x02", 3)), "application/octet-stream");
}

// All three spellings name the same second. The second has a two-digit year, 94 read as 1994, and
// the third pads the day with a space.
TEST(HTTPDate, ThreeForms) {
  for (const char* s :
       {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    SCOPED_TRACE(s);
    auto t = ParseHTTPDate(s);
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, 784111777);
  }
  EXPECT_EQ(FormatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_FALSE(ParseHTTPDate("yesterday"));
}

// "0123456789" served as "digits" (no extension: sniffed as text), with an
// ETag and a modification time.
constexpr std::time_t kMod = 784111777;
const std::string kBody = "0123456789";

// The ETag is set before ServeContent runs, because the conditions on "v1" are judged against the
// reply's own header.
Handler Digits() {
  return [](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    w.Head().Set("ETag", "\"v1\"");
    co_await ServeContent(w, r, "digits", kMod, static_cast<int64_t>(kBody.size()),
                          [](int64_t off, std::span<char> buf) -> asio::awaitable<core::Result<size_t>> {
                            // Needs an offset of at most 10: at 3 a large buffer gets 10 - 3 = 7
                            // bytes, at 10 it gets 0, which means the end. A larger offset would
                            // wrap the unsigned subtraction.
                            size_t n = std::min(buf.size(), kBody.size() - static_cast<size_t>(off));
                            std::copy_n(kBody.data() + off, n, buf.data());
                            co_return n;
                          });
  };
}

// Two rows are easy to misread. "bytes=0-9,0-9" asks for 20 bytes of a 10-byte body and gets a
// plain 200, although joined it would be one valid range. W/"v1" still matches the strong tag
// "v1", as If-None-Match compares weakly.
TEST(ServeContent, RangesAndConditions) {
  TestServer s(Digits());
  // kNow is kMod written as a date and kBefore is one second earlier, so the date conditions are
  // tried right at their boundary.
  const std::string kNow = "Sun, 06 Nov 1994 08:49:37 GMT", kBefore = "Sun, 06 Nov 1994 08:49:36 GMT";
  struct Case {
    // Each header line in `headers` carries its own line end, because the text is put directly
    // before the blank line that closes the request head.
    std::string name, headers;
    std::vector<std::string> want;
    std::string body;  // "" to skip
  } cases[] = {
      {"whole",
       "",
       {"200 OK", "Content-Length: 10\r\n", "Accept-Ranges: bytes\r\n", "ETag: \"v1\"\r\n", "Last-Modified: " + kNow,
        "Content-Type: text/plain; charset=utf-8"},
       kBody},
      {"open-ended range",
       "Range: bytes=3-\r\n",
       {"206 Partial Content", "Content-Range: bytes 3-9/10\r\n"},
       "3456789"},
      {"suffix range", "Range: bytes=-2\r\n", {"206 Partial Content", "Content-Range: bytes 8-9/10\r\n"}, "89"},
      {"unsatisfiable", "Range: bytes=999999-\r\n", {"416 Range Not Satisfiable", "Content-Range: bytes */10\r\n"}, ""},
      {"more than the whole", "Range: bytes=0-9,0-9\r\n", {"200 OK", "Content-Length: 10\r\n"}, kBody},
      {"If-None-Match", "If-None-Match: \"x\", W/\"v1\"\r\n", {"304 Not Modified", "ETag: \"v1\""}, ""},
      {"If-None-Match other", "If-None-Match: \"x\"\r\n", {"200 OK"}, kBody},
      {"If-Match other", "If-Match: \"x\"\r\n", {"412 Precondition Failed"}, ""},
      {"If-Match star", "If-Match: *\r\n", {"200 OK"}, kBody},
      {"If-Modified-Since same", "If-Modified-Since: " + kNow + "\r\n", {"304 Not Modified"}, ""},
      {"If-Modified-Since earlier", "If-Modified-Since: " + kBefore + "\r\n", {"200 OK"}, kBody},
      {"If-Unmodified-Since earlier", "If-Unmodified-Since: " + kBefore + "\r\n", {"412 Precondition Failed"}, ""},
      {"If-Range current", "Range: bytes=0-1\r\nIf-Range: \"v1\"\r\n", {"206 Partial Content"}, "01"},
      {"If-Range stale", "Range: bytes=0-1\r\nIf-Range: \"v0\"\r\n", {"200 OK"}, kBody},
      {"If-Range date", "Range: bytes=0-1\r\nIf-Range: " + kBefore + "\r\n", {"200 OK"}, kBody},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = Exchange(s.port, "GET /f HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + c.headers + "\r\n");
    for (const auto& w : c.want) EXPECT_NE(got.find(w), std::string::npos) << got;
    if (!c.body.empty()) {
      // The first blank line ends the head; the body starts four bytes further, and comparing all
      // that follows also catches surplus bytes.
      size_t end = got.find("\r\n\r\n");
      ASSERT_NE(end, std::string::npos);
      EXPECT_EQ(got.substr(end + 4), c.body);
    }
    // A 304 carries no body, so it must not announce a type for one.
    if (got.find(" 304 ") != std::string::npos) {
      EXPECT_EQ(got.find("Content-Type"), std::string::npos) << got;
    }
  }
}

TEST(ServeContent, SeveralRangesAsMultipart) {
  TestServer s(Digits());
  std::string got = Exchange(s.port, "GET /f HTTP/1.1\r\nHost: x\r\nConnection: close\r\nRange: bytes=0-1,5-6\r\n\r\n");
  ASSERT_NE(got.find("206 Partial Content"), std::string::npos) << got;
  size_t b = got.find("multipart/byteranges; boundary=");
  ASSERT_NE(b, std::string::npos) << got;
  size_t b_end = got.find("\r\n", b);
  // 31 is the length of "multipart/byteranges; boundary=". The boundary is taken from the reply
  // because the test cannot know it beforehand.
  std::string boundary = got.substr(b + 31, b_end - b - 31);
  size_t body_at = got.find("\r\n\r\n") + 4;
  std::string body = got.substr(body_at);
  // The first delimiter has no line end before it, the later ones do, and the closing one ends in
  // "--".
  std::string want = "--" + boundary +
                     "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01"
                     "\r\n--" +
                     boundary +
                     "\r\nContent-Range: bytes 5-6/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n56"
                     "\r\n--" +
                     boundary + "--\r\n";
  EXPECT_EQ(body, want);
  // The declared length covers delimiters and part heads as well, not just the four content bytes.
  EXPECT_NE(got.find("Content-Length: " + std::to_string(want.size()) + "\r\n"), std::string::npos) << got;
}

// Many small ranges cost a read each: overlapping and adjacent ones are
// sent as one part, and past 32 parts the whole body goes out, in a
// handful of reads instead of one per range.
TEST(ServeContent, JoinsAndCapsRanges) {
  const std::string body(4000, 'b');
  std::atomic<int> reads{0};
  // `body` and `reads` are declared before the server and so destroyed after it, which keeps the
  // captured references valid as long as it exists.
  TestServer s([&](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    co_await ServeContent(w, r, "f.txt", kMod, static_cast<int64_t>(body.size()),
                          [&](int64_t off, std::span<char> buf) -> asio::awaitable<core::Result<size_t>> {
                            ++reads;
                            size_t n = std::min(buf.size(), body.size() - static_cast<size_t>(off));
                            std::copy_n(body.data() + off, n, buf.data());
                            co_return n;
                          });
  });
  // Builds one-byte ranges: ranges(3, 2) gives "bytes=0-0,2-2,4-4", with gaps that prevent
  // joining, and ranges(3, 1) gives "bytes=0-0,1-1,2-2", which joins into one. With 1,900 at step
  // 2 the last is 3798, still inside the 4000 bytes.
  auto ranges = [](int count, int step) {
    std::string out = "bytes=";
    for (int i = 0; i < count; ++i) out += fmt::format("{}{}-{}", i == 0 ? "" : ",", i * step, i * step);
    return out;
  };
  struct Case {
    std::string name, range, status;
    int parts;      // multipart parts; 0 for a single body
    int max_reads;  // reads of the content at most
  } cases[] = {
      {"1,900 apart", ranges(1900, 2), "200 OK", 0, 2},
      {"1,900 adjacent", ranges(1900, 1), "206 Partial Content", 0, 2},
      {"overlapping, out of order", "bytes=50-99,0-60", "206 Partial Content", 0, 2},
      {"32 apart", ranges(32, 2), "206 Partial Content", 32, 32},
      {"33 apart", ranges(33, 2), "200 OK", 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for each request, so that a case is charged only for its own reads.
    reads = 0;
    std::string got =
        Exchange(s.port, "GET /f HTTP/1.1\r\nHost: x\r\nConnection: close\r\nRange: " + c.range + "\r\n\r\n");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + c.status)) << got.substr(0, 200);
    // A single-range 206 has one Content-Range in its head, a multipart reply has one per part,
    // and a 200 has none.
    EXPECT_EQ(Count(got, "Content-Range: bytes "), c.parts == 0 && c.status.starts_with("206") ? 1 : c.parts);
    EXPECT_LE(reads.load(), c.max_reads);
  }
  // The count above does not show where the joined range lies: 50-99 and 0-60 must come out as
  // 0-99.
  std::string got =
      Exchange(s.port, "GET /f HTTP/1.1\r\nHost: x\r\nConnection: close\r\nRange: bytes=50-99,0-60\r\n\r\n");
  EXPECT_NE(got.find("Content-Range: bytes 0-99/4000\r\n"), std::string::npos) << got.substr(0, 300);
}

}  // namespace
}  // namespace zanthera::httpserver
