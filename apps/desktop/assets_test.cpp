/*
 * Checks the answers of the app scheme against the files really built into the program, with no
 * webview or GTK loop involved. Requests go through BuildAssetResponse as plain URI strings, and
 * the tests look at the status, type, policy header and body that come back. The brotli limits and
 * the origin check are tested directly, since the responses and the bridge's page check rest on
 * them.
 */
#include "apps/desktop/assets.h"

#include <gtest/gtest.h>

#include "apps/desktop/config.h"
#include "apps/desktop/embedded.h"

namespace zanthera::desktop {
namespace {

// BuildAssetResponse takes the policy as an argument, so the tests compare the header with this
// exact text.
constexpr std::string_view kCsp = "default-src 'self'; style-src 'self' 'unsafe-inline'";

// The placeholder lets a missing header fail an EXPECT_EQ with a readable value. The name must
// match in case, and the first match wins.
std::string HeaderOf(const AssetResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "<absent>";
}

TEST(AssetScheme, EveryBuiltInAssetIsServedWhole) {
  auto source = EmbeddedAssetSource();
  // Without this an empty table would let the loop below pass with nothing checked.
  ASSERT_FALSE(EmbeddedAssets().empty());
  for (const EmbeddedFile& f : EmbeddedAssets()) {
    // Stored names carry the compression suffix and requested ones do not: "main.js.br" loses its
    // last 3 characters and is asked for as "main.js".
    std::string name(f.name.substr(0, f.name.size() - 3));
    SCOPED_TRACE(name);
    ASSERT_TRUE(f.name.ends_with(".br"));
    AssetResponse r = BuildAssetResponse(source, AppUri(name), kCsp);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, AssetContentType(name));
    EXPECT_EQ(HeaderOf(r, "Content-Security-Policy"), kCsp);
    EXPECT_FALSE(r.body.empty());
    // Compressed at build time: the stored bytes are not the served ones.
    EXPECT_NE(r.body, std::string(reinterpret_cast<const char*>(f.bytes.data()), f.bytes.size()));
  }
}

// The first frame is static markup that paints without any script; its one
// script is the deferred entry module that replaces it once initialised.
TEST(AssetScheme, FirstFrameIsAStaticPageWithoutScript) {
  AssetResponse r = BuildAssetResponse(EmbeddedAssetSource(), "zanthera://localhost/", kCsp);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
  EXPECT_NE(r.body.find("<title>Zanthera</title>"), std::string::npos);
  const std::string entry = "<script type=\"module\" src=\"main.js\"></script>";
  const auto at = r.body.find("<script");
  EXPECT_EQ(r.body.substr(at, entry.size()), entry);
  // The search starts one past the first match, so a second script tag anywhere later in the page
  // fails the test.
  EXPECT_EQ(r.body.find("<script", at + 1), std::string::npos);
  EXPECT_NE(r.body.find("<span class=\"brand\">zanthera</span>"), std::string::npos);
  std::size_t rows = 0;
  for (auto p = r.body.find("skeleton-row"); p != std::string::npos; p = r.body.find("skeleton-row", p + 1)) ++rows;
  EXPECT_EQ(rows, 4u);
  for (const char* name : {"main.js", "app.js", "home.js", "zh.js", "build_settings.js"}) {
    EXPECT_EQ(BuildAssetResponse(EmbeddedAssetSource(), AppUri(name), kCsp).content_type,
              "text/javascript; charset=utf-8")
        << name;
  }
}

TEST(AssetScheme, UnknownNamesAndOtherOriginsAnswer404WithThePolicy) {
  // Covers a name that is not built in, a directory prefix, a parent step, a foreign host, a
  // foreign scheme and an empty string.
  const char* uris[] = {
      "zanthera://localhost/missing.js", "zanthera://localhost/ui/index.html", "zanthera://localhost/../index.html",
      "zanthera://other/index.html",     "https://localhost/index.html",       "",
  };
  for (const char* uri : uris) {
    SCOPED_TRACE(uri);
    AssetResponse r = BuildAssetResponse(EmbeddedAssetSource(), uri, kCsp);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(HeaderOf(r, "Content-Security-Policy"), kCsp);
  }
}

TEST(AssetScheme, QueryAndFragmentDoNotChangeTheAsset) {
  // Both "?v=2" and "#x" must be cut off before the lookup, leaving "frame.css".
  AssetResponse r = BuildAssetResponse(EmbeddedAssetSource(), "zanthera://localhost/frame.css?v=2#x", kCsp);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "text/css; charset=utf-8");
}

TEST(AssetScheme, ContentTypesByExtension) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {{"a.html", "text/html; charset=utf-8"},
               {"a.css", "text/css; charset=utf-8"},
               {"a.js", "text/javascript; charset=utf-8"},
               {"a.svg", "image/svg+xml"},
               {"a.png", "image/png"},
               {"a", "application/octet-stream"}};
  for (const Case& c : cases) EXPECT_EQ(AssetContentType(c.name), c.type) << c.name;
}

TEST(AssetScheme, DamagedOrOversizedBrotliIsRefused) {
  auto source = EmbeddedAssetSource();
  const EmbeddedFile& f = EmbeddedAssets().front();
  std::string stored(reinterpret_cast<const char*>(f.bytes.data()), f.bytes.size());
  // 1 << 20 allows 1 MiB of output, so the refusals of the cut and extended streams below come
  // from the damage and not from the limit.
  auto whole = BrotliDecompress(stored, 1 << 20);
  ASSERT_TRUE(whole);
  EXPECT_FALSE(BrotliDecompress(stored.substr(0, stored.size() / 2), 1 << 20));
  // One byte after the end of the stream counts as damage too.
  EXPECT_FALSE(BrotliDecompress(stored + "x", 1 << 20));
  // The limit is inclusive: one byte less than the real size is refused, the exact size passes.
  EXPECT_FALSE(BrotliDecompress(stored, whole->size() - 1));
  EXPECT_TRUE(BrotliDecompress(stored, whole->size()));
}

TEST(AssetScheme, AppUrisAreThoseOfTheAppOrigin) {
  EXPECT_TRUE(IsAppUri("zanthera://localhost/index.html"));
  // The slash after the host is required. A bare prefix match on the origin would also accept the
  // longer host on the next line.
  EXPECT_FALSE(IsAppUri("zanthera://localhost"));
  EXPECT_FALSE(IsAppUri("zanthera://localhost.evil/index.html"));
  EXPECT_FALSE(IsAppUri("data:text/html,hi"));
  EXPECT_FALSE(IsAppUri("https://example.invalid/"));
}

}  // namespace
}  // namespace zanthera::desktop
