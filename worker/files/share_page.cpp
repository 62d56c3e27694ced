/*
 * Builds the share site's HTML as one string, written from left to right through a small builder:
 * Raw takes markup fixed in the code, Text escapes values. renderSharePage writes the head, the
 * header and the language form, then picks the locked or the open card by the page's Locked flag.
 * Visible wording goes through sharePage::T, which searches a dictionary loaded on first use when
 * the locale is zh-CN. The functions keep no other shared state, so a page depends on its own data
 * and the embedded files.
 */
#include "worker/files/share_page.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "core/json.h"
#include "worker/files/home_files.h"

namespace zanthera::workerfiles {

namespace {

// The selectors match class names and the input name "pin" written by the cards below; renaming
// one side alone drops the styling without an error.
constexpr std::string_view kStyle = R"(
*{box-sizing:border-box}
body{margin:0;background:#f6f7f9;color:#202b3b;font:15px system-ui,-apple-system,"Segoe UI",sans-serif}
header{background:#fff;border-bottom:1px solid #e3e6eb;padding:12px 20px;display:flex;align-items:center;gap:10px}
header svg{width:28px;height:28px}
header .product{font-weight:600}
header .muted{color:#6b7585;font-size:13px}
main{max-width:850px;margin:24px auto;padding:0 16px}
.card{background:#fff;border-radius:18px;padding:24px;margin-bottom:16px;box-shadow:0 1px 3px rgba(20,30,50,.08)}
.locked{max-width:440px;margin:40px auto;text-align:center}
.locked svg{width:40px;height:40px}
.alert{color:#b33838}
input[name=pin]{font:28px ui-monospace,monospace;letter-spacing:.4em;text-align:center;width:100%;padding:10px;margin:12px 0}
button,.primary{background:#1674e8;color:#fff;border:0;border-radius:10px;padding:10px 18px;font-size:15px;text-decoration:none;display:inline-block}
a{color:#286ac7}
.title{display:flex;justify-content:space-between;align-items:center;gap:12px}
.tag{color:#1a7f4b;font-size:13px}
table{width:100%;border-collapse:collapse}
th,td{text-align:left;padding:8px 4px;border-bottom:1px solid #eef0f3}
.size{text-align:right}
.lang{display:flex;gap:8px;align-items:center;justify-content:flex-end;font-size:13px}
footer{text-align:center;color:#6b7585;font-size:13px;margin:24px 0}
@media (max-width:600px){.title{flex-direction:column;align-items:flex-start}}
)";

// An unreadable file turns into empty text, so a lost mark leaves a page without its picture
// instead of failing the request.
std::string EmbeddedText(std::string_view name) {
  auto f = HomeFile(name);
  return f ? std::string(*f) : std::string();
}

// Appends pieces; values go in only through the escapers.
struct Html {
  std::string out;
  // Adds the bytes unchanged, so it is for literals, the stylesheet and the embedded marks; a
  // value from the page's data would be read as markup here.
  Html& Raw(std::string_view s) {
    out += s;
    return *this;
  }
  // Both kinds of quote are escaped, so the same call serves element content and quoted
  // attributes: a"b goes out as a&#34;b.
  Html& Text(std::string_view s) {
    out += escapeHTML(s);
    return *this;
  }
};

// Escapes the path alone for the query; callers still pass the result through Text for the
// attribute. Base "/links/x", action "/download" and path "a b/c" give
// "/links/x/download?path=a+b%2Fc".
std::string Href(const std::string& base, std::string_view action, const std::string& path) {
  return base + std::string(action) + "?path=" + escapeQuery(path);
}

// A GET form replaces the query of its target, so the hidden path field is what keeps the visitor
// in the same folder when the language changes.
void LanguageForm(Html& h, const sharePage& p) {
  h.Raw("<form class=\"lang\" method=\"get\" action=\"").Text(p.Base).Raw("\">");
  h.Raw("<input type=\"hidden\" name=\"path\" value=\"").Text(p.Current).Raw("\">");
  h.Raw("<label for=\"lang\">").Text(p.T("Language")).Raw("</label>");
  h.Raw("<select id=\"lang\" name=\"lang\">");
  const std::pair<std::string_view, std::string> options[] = {
      {"system", p.T("Follow system")}, {"en", "English"}, {"zh-CN", "简体中文"}};
  for (const auto& [value, label] : options) {
    h.Raw("<option value=\"").Text(value).Raw("\"");
    // Compares the preference, not the locale: with "system" resolved to zh-CN the page is
    // Chinese, yet "Follow system" stays selected.
    if (p.Preference == value) h.Raw(" selected");
    h.Raw(">").Text(label).Raw("</option>");
  }
  h.Raw("</select><button type=\"submit\">").Text(p.T("Apply")).Raw("</button></form>");
}

// Apart from the wording, only Error and Base are read here, so the share's name, size and entries
// do not appear on this card.
void LockedCard(Html& h, const sharePage& p) {
  h.Raw("<section class=\"card locked\">").Raw(workerMarkup());
  h.Raw("<h1>").Text(p.T("Someone shared files with you")).Raw("</h1>");
  h.Raw("<p>").Text(p.T("Enter the sender's 6-digit access code")).Raw("<br>");
  h.Text(p.T("to view and download the files.")).Raw("</p>");
  if (!p.Error.empty()) h.Raw("<p class=\"alert\" role=\"alert\">").Text(p.Error).Raw("</p>");
  h.Raw("<form method=\"post\" action=\"").Text(p.Base + "/unlock").Raw("\">");
  // A text field keeps leading zeros, so 004217 arrives as six characters. The pattern and lengths
  // are browser checks; Store::Authenticate tests the same form again.
  h.Raw(
      "<input type=\"text\" name=\"pin\" inputmode=\"numeric\" autocomplete=\"off\" pattern=\"[0-9]{6}\" "
      "minlength=\"6\" maxlength=\"6\" placeholder=\"······\" aria-label=\"");
  h.Text(p.T("6-digit access code")).Raw("\" required autofocus>");
  h.Raw("<button type=\"submit\">").Text(p.T("View files")).Raw("</button></form>");
  h.Raw("<p class=\"muted\"><small>").Text(p.T("No account or app required")).Raw("</small></p></section>");
}

// Rows follow the order of p.Entries, with no sorting here; an empty folder gives a table with
// just its heading.
void OpenCard(Html& h, const sharePage& p) {
  h.Raw("<section class=\"card\"><div class=\"title\"><div>");
  h.Raw("<div class=\"tag\">").Text(p.T("Access verified · Read only")).Raw("</div>");
  h.Raw("<h1>").Text(p.Name).Raw("</h1>");
  h.Raw("<p>").Text(humanBytes(p.Bytes)).Raw(" · ").Text(p.T("Expires")).Raw(" ").Text(p.Expires).Raw("</p></div>");
  h.Raw("<a class=\"primary\" href=\"").Text(p.Base + "/archive").Raw("\">").Text(p.T("Download all")).Raw("</a>");
  h.Raw("</div>");
  h.Raw("<p class=\"location\">");
  if (!p.Current.empty()) {
    h.Raw("<a href=\"").Text(Href(p.Base, "/", p.Parent)).Raw("\">").Text(p.T("Parent folder")).Raw("</a>");
    h.Raw(" / ").Text(p.Current);
  } else {
    h.Text(p.T("Shared files"));
  }
  h.Raw("</p><table><thead><tr><th>").Text(p.T("Name")).Raw("</th><th class=\"size\">").Text(p.T("Size"));
  h.Raw("</th></tr></thead><tbody>");
  for (const auto& e : p.Entries) {
    h.Raw("<tr><td><a href=\"");
    // A folder links back to this page with its own path and a file links to the download action.
    // The slash after a folder name is in the label, not in the link.
    if (e.Directory) {
      h.Text(Href(p.Base, "/", e.Path)).Raw("\">").Text(e.Name + "/").Raw("</a></td><td class=\"size\">");
      h.Text(p.T("Folder"));
    } else {
      h.Text(Href(p.Base, "/download", e.Path)).Raw("\">").Text(e.Name).Raw("</a></td><td class=\"size\">");
      h.Text(humanBytes(e.Size));
    }
    h.Raw("</td></tr>");
  }
  h.Raw("</tbody></table></section>");
}

}  // namespace

// The static is initialised once even when threads race for it, and the vector is never freed, so
// the returned reference stays valid until the process ends.
const std::vector<std::pair<std::string, std::string>>& publicDictionary() {
  static const auto* dict = [] {
    auto* d = new std::vector<std::pair<std::string, std::string>>();
    auto parsed = core::ParseJSON(EmbeddedText("zh-CN.json"));
    if (!parsed || !parsed->is_object()) {
      std::fputs("zanthera: the embedded home/zh-CN.json does not decode\n", stderr);
      std::abort();
    }
    for (const auto& [k, v] : parsed->items()) {
      // One number or nested object among the values stops the program rather than losing a single
      // translation.
      if (!v.is_string()) {
        std::fputs("zanthera: the embedded home/zh-CN.json holds a value that is not text\n", stderr);
        std::abort();
      }
      d->emplace_back(k, v.get<std::string>());
    }
    return d;
  }();
  return *dict;
}

// Matches the whole English text exactly, by linear search. Rewording a literal in the cards
// without changing its dictionary key makes that phrase fall back to English. The result is not
// escaped.
std::string sharePage::T(std::string_view text) const {
  if (Locale == "zh-CN") {
    for (const auto& [en, zh] : publicDictionary()) {
      if (en == text) return zh;
    }
  }
  return std::string(text);
}

// The unit is chosen before rounding: 1536 gives "1.5 KB", while 1048575 gives "1024.0 KB".
std::string humanBytes(int64_t n) {
  if (n >= 1073741824) return fmt::format("{:.1f} GB", static_cast<double>(n) / 1073741824.0);
  if (n >= 1048576) return fmt::format("{:.1f} MB", static_cast<double>(n) / 1048576.0);
  if (n < 1024) return fmt::format("{} B", n);
  return fmt::format("{:.1f} KB", static_cast<double>(n) / 1024.0);
}

std::string brandMarkup() { return EmbeddedText("brand.svg"); }
std::string workerMarkup() { return EmbeddedText("worker.svg"); }

// One pass over the input, so the ampersand of an entity just written is not escaped again. Bytes
// of multi-byte UTF-8 characters match no case and pass through whole.
std::string escapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Works on unsigned bytes, so those above 127 format as two hex digits: "é" in UTF-8 becomes
// %C3%A9. A literal plus becomes %2B and stays distinct from a blank.
std::string escapeQuery(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string renderSharePage(const sharePage& p) {
  Html h;
  h.Raw("<!DOCTYPE html>\n<html lang=\"").Text(p.Locale).Raw("\"><head><meta charset=\"utf-8\">");
  h.Raw("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">");
  h.Raw("<meta name=\"robots\" content=\"noindex,nofollow\">");
  h.Raw("<link rel=\"icon\" href=\"/favicon.svg\" type=\"image/svg+xml\">");
  h.Raw("<title>").Text("Zanthera · " + p.T("File sharing")).Raw("</title>");
  h.Raw("<style>").Raw(kStyle).Raw("</style></head><body>");
  h.Raw("<header>").Raw(brandMarkup()).Raw("<span class=\"product\">Zanthera</span>");
  h.Raw("<span class=\"muted\">").Text(p.T("File sharing")).Raw("</span></header><main>");
  LanguageForm(h, p);
  if (p.Locked) {
    LockedCard(h, p);
  } else {
    OpenCard(h, p);
  }
  h.Raw("</main><footer>").Text(p.T("Delivered by Zanthera · Files served by the sender's Worker"));
  h.Raw("</footer></body></html>\n");
  // A member of a local object is not moved implicitly on return; without the move the whole page
  // would be copied.
  return std::move(h.out);
}

}  // namespace zanthera::workerfiles
