// The loaders of cmark-gfm, stb_image and gumbo against the installed
// libraries: the process maps each only at its first call, calls forward to
// it (the library's own results come back), and a library that is missing
// or is another one is refused.

#include "platform/lazylib/preview_load.h"

#include <gumbo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>
#include <gtest/gtest.h>
#include <stb/stb_image.h>

#include "platform/lazylib/mapped_test.h"
#include "testing/gtest_main/skip.h"

namespace zanthera::lazylib {
namespace {

// Runs `call` in a child: 1 when `library` was mapped before it, 2 when it
// failed, 3 when the library is still not mapped after it, else 0.
int MappedAtTheFirstCall(const char* library, const std::function<bool()>& call) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (LibraryMapped(library)) ::_exit(1);
    if (!call()) ::_exit(2);
    ::_exit(LibraryMapped(library) ? 0 : 3);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string RenderMarkdown(const std::string& text) {
  cmark_gfm_core_extensions_ensure_registered();
  cmark_parser* parser = cmark_parser_new(CMARK_OPT_DEFAULT);
  if (parser == nullptr) return "";
  if (cmark_syntax_extension* table = cmark_find_syntax_extension("table")) {
    cmark_parser_attach_syntax_extension(parser, table);
  }
  cmark_parser_feed(parser, text.data(), text.size());
  cmark_node* doc = cmark_parser_finish(parser);
  char* html = cmark_render_html(doc, CMARK_OPT_DEFAULT, cmark_parser_get_syntax_extensions(parser));
  std::string out = html != nullptr ? html : "";
  cmark_get_default_mem_allocator()->free(html);
  cmark_node_free(doc);
  cmark_parser_free(parser);
  return out;
}

// A 1×1 PNG's signature and IHDR chunk: enough for stb's header reader.
const unsigned char kPNG[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I',  'H',  'D',  'R', 0,
                              0,    0,   3,   0,   0,    0,    2,    8,    6, 0, 0, 0,  0x1e, 0x3b, 0x92, 0x9c};

// First in this file, so no earlier test of the process has loaded them.
TEST(PreviewLoad, MapsEachLibraryAtItsFirstCall) {
  if (LibraryMapped("/libcmark-gfm") || LibraryMapped("/libstb.so") || LibraryMapped("/libgumbo.so")) {
    ZA_SKIP_MACHINE() << "a preview library was loaded by an earlier test of this process";
  }
  EXPECT_EQ(MappedAtTheFirstCall("/libcmark-gfm-extensions.so", [] { return !RenderMarkdown("*a*").empty(); }), 0);
  EXPECT_EQ(MappedAtTheFirstCall("/libstb.so",
                                 [] {
                                   int w = 0, h = 0, comp = 0;
                                   return stbi_info_from_memory(kPNG, sizeof kPNG, &w, &h, &comp) == 1;
                                 }),
            0);
  EXPECT_EQ(MappedAtTheFirstCall("/libgumbo.so",
                                 [] {
                                   const char html[] = "<p>x</p>";
                                   GumboOutput* out =
                                       gumbo_parse_with_options(&kGumboDefaultOptions, html, std::strlen(html));
                                   if (out == nullptr) return false;
                                   gumbo_destroy_output(&kGumboDefaultOptions, out);
                                   return true;
                                 }),
            0);
}

TEST(PreviewLoad, RefusesWhatIsNotTheLibrary) {
  EXPECT_EQ(ProbeCmark(kCmarkLibrary, kCmarkExtensionsLibrary), "");
  EXPECT_EQ(ProbeStb(kStbLibrary), "");
  EXPECT_EQ(ProbeGumbo(kGumboLibrary), "");
  const std::string missing = ProbeGumbo("libzanthera-absent.so.0");
  EXPECT_NE(missing.find("libzanthera-absent.so.0"), std::string::npos) << missing;
  EXPECT_EQ(ProbeStb("libz.so.1"), "libstb has no stbi_info_from_memory");
  EXPECT_EQ(ProbeGumbo("libz.so.1"), "libgumbo has no gumbo_parse_with_options");
  EXPECT_EQ(ProbeCmark(kCmarkLibrary, "libz.so.1"),
            "libcmark-gfm-extensions has no cmark_gfm_core_extensions_ensure_registered");
  EXPECT_EQ(ProbeCmark("libz.so.1", kCmarkExtensionsLibrary), "libcmark-gfm has no cmark_parser_new");
}

// Calls forward with their arguments and results: the extension renders a
// table, stb reads the image's size, gumbo finds the document's element
// under the library's own defaults (its tab stop among them).
TEST(PreviewLoad, ForwardsCallsAndTheirResults) {
  const std::string html = RenderMarkdown("| a | b |\n|---|---|\n| 1 | 2 |\n");
  EXPECT_NE(html.find("<table>"), std::string::npos) << html;
  EXPECT_EQ(CmarkLoadError(), "");

  int w = 0, h = 0, comp = 0;
  ASSERT_EQ(stbi_info_from_memory(kPNG, sizeof kPNG, &w, &h, &comp), 1);
  EXPECT_EQ(w, 3);
  EXPECT_EQ(h, 2);
  EXPECT_EQ(comp, 4);
  const unsigned char junk[] = "not an image";
  EXPECT_EQ(stbi_info_from_memory(junk, sizeof junk, &w, &h, &comp), 0);

  const char page[] = "<html><body><a href=\"/login\">sign in</a></body></html>";
  GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, page, std::strlen(page));
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(out->root->type, GUMBO_NODE_ELEMENT);
  EXPECT_EQ(out->root->v.element.tag, GUMBO_TAG_HTML);
  gumbo_destroy_output(&kGumboDefaultOptions, out);
  EXPECT_EQ(GumboLoadError(), "");
}

}  // namespace
}  // namespace zanthera::lazylib
