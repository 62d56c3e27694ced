#include "device/bundle/scrub.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/format.h"
#include "core/ip.h"
#include "core/utf8.h"

namespace zanthera::clientbundle {

namespace {

struct RedactionRule {
  std::unique_ptr<RE2> pattern;
  std::string replacement;  // RE2 rewrite: \1 is the first group
};

std::unique_ptr<RE2> CompileRedaction(std::string_view pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  // The patterns are constants: one that does not compile is a defect of
  // this build, and redaction that silently matched nothing would leak.
  if (!re->ok()) {
    std::fprintf(stderr, "redaction pattern %s: %s\n", std::string(pattern).c_str(), re->error().c_str());
    std::abort();
  }
  return re;
}

// The credential passes, in order. A pass's output holds blanks ("[redacted
// email]"), which end the patterns of the passes after it, so whatever may
// hold another secret goes first: whole private-key blocks, then whole
// http(s) URLs (their credentials, paths and queries with them), then user
// and password before an "@" with or without a scheme, and only then the
// rules that match pieces (tickets, tokens, e-mail addresses, key names).
const std::vector<RedactionRule>& redactionRules() {
  static const std::vector<RedactionRule> rules = [] {
    std::vector<RedactionRule> r;
    auto add = [&](std::string_view pattern, std::string replacement) {
      r.push_back({CompileRedaction(pattern), std::move(replacement)});
    };
    add(R"((?s)-----BEGIN [^\-\r\n]*PRIVATE KEY-----.*?-----END [^\-\r\n]*PRIVATE KEY-----)", "[redacted private key]");
    add(R"re((?i)https?://[^\s"'<>]+)re", "[redacted URL]");
    add(R"(://[^/\s@]+:[^/\s@]+@)", "://[redacted]@");
    // user:password@host without a scheme, as proxy variables are often set.
    add(R"re((?m)(^|[\s=("',;])[^\s:@/"'=,;()\[\]]+:[^\s@/"']+@)re", R"(\1[redacted]@)");
    add(R"((^|[^A-Za-z0-9_-])v1\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{40,}([^A-Za-z0-9_-]|$))",
        R"(\1[redacted route ticket]\2)");
    add(R"(\beyJ[A-Za-z0-9_-]{4,}\.[A-Za-z0-9_-]{4,}\.[A-Za-z0-9_-]+)", "[redacted jwt]");
    // A header's whole value: cookies are credentials however short.
    add(R"re((?i)\b((?:set-)?cookie"?\s*:\s*)("[^"]*"|[^\r\n]+))re", R"(\1"[redacted]")");
    add(R"re((?i)\b((?:proxy-)?authorization"?\s*[:=]\s*"?)basic\s+[A-Za-z0-9+/=._~-]+)re", R"(\1Basic [redacted])");
    add(R"((?i)\b[A-Z0-9._%+\-]+@[A-Z0-9.\-]+\.[A-Z]{2,}\b)", "[redacted email]");
    // Key names with a prefix count too: snake_case, kebab-case and
    // environment names (wg_private_key, carrier-password, ZANTHERA_API_TOKEN).
    add(R"re((?i)\b((?:[a-z0-9]+[_-])*(?:(?:access|refresh|auth)[_-]?token|token|secret|secret[_-]?key|passwd|password|api[_-]?key|private[_-]?key))("?\s*[:=]\s*)("[^"]*"|[^\s",;]+))re",
        R"(\1\2"[redacted]")");
    add(R"((?i)\bbearer\s+[A-Za-z0-9._~+/=-]{8,})", "Bearer [redacted]");
    return r;
  }();
  return rules;
}

// A run of base64 characters long enough to be a key or token: padded, or
// unpadded with upper- and lower-case letters and digits all present (so a
// hex digest, a word run or a plain path stays).
const RE2& Base64Run() {
  static const auto re = CompileRedaction(R"([A-Za-z0-9+/_-]{40,}={0,2})");
  return *re;
}

bool LooksLikeToken(std::string_view run) {
  if (run.ends_with('=')) return true;
  bool upper = false, lower = false, digit = false;
  for (char c : run) {
    upper = upper || (c >= 'A' && c <= 'Z');
    lower = lower || (c >= 'a' && c <= 'z');
    digit = digit || (c >= '0' && c <= '9');
  }
  return upper && lower && digit;
}

const RE2& HomePattern() {
  static const auto re = CompileRedaction(R"((?i)(?:[A-Z]:\\Users\\|/(?:Users|home)/)[^/\\\s]+)");
  return *re;
}
const RE2& IPv4Pattern() {
  static const auto re = CompileRedaction(R"(\b(?:[0-9]{1,3}\.){3}[0-9]{1,3}\b)");
  return *re;
}
const RE2& IPv6Pattern() {
  static const auto re =
      CompileRedaction(R"((?i)(?:\[[0-9a-f:]+\]|(?:[0-9a-f]{0,4}:){2,}[0-9a-f:]{0,4})(?:/[0-9]{1,3})?)");
  return *re;
}
const RE2& HostPattern() {
  static const auto re =
      CompileRedaction(R"((^|[^/\\A-Za-z0-9_-])((?:[A-Za-z0-9](?:[A-Za-z0-9-]{0,62})\.)+[A-Za-z]{2,63})\b)");
  return *re;
}

// Every non-overlapping match of `re` from left to right replaced by what
// `fn` makes of its groups (group 0 the whole match); the patterns' context
// (\b, ^) is the whole text.
template <class Fn>
std::string ReplaceEach(const std::string& text, const RE2& re, Fn fn) {
  const int ngroups = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<size_t>(ngroups));
  re2::StringPiece input(text);
  std::string out;
  size_t pos = 0;
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, groups.data(), ngroups)) {
    size_t begin = static_cast<size_t>(groups[0].data() - text.data());
    size_t end = begin + groups[0].size();
    if (out.empty()) out.reserve(text.size());
    out.append(text, pos, begin - pos);
    out += fn(groups);
    if (end == begin) {
      if (end < text.size()) out += text[end];
      ++end;
    }
    pos = end;
  }
  if (pos == 0) return text;
  if (pos < text.size()) out.append(text, pos, std::string::npos);
  return out;
}

std::string_view PieceView(const re2::StringPiece& s) { return {s.data(), s.size()}; }

// Control characters out (tab and line feed stay), invalid UTF-8 as U+FFFD.
std::string CleanControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if ((c >= 0x20 && c != 0x7f) || c == '\t' || c == '\n') out += static_cast<char>(c);
      ++i;
      continue;
    }
    auto [rune, len] = core::DecodeRune(text, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (rune > 0x9f) out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

bool KeptClass(const core::IPAddr& a) {
  core::IPAddr u = a.Unmap();
  return u.IsPrivate() || u.IsLoopback() || u.IsLinkLocalUnicast() || u.IsUnspecified();
}

bool IsLogFileName(std::string_view host) {
  static constexpr std::string_view kNames[] = {"connect.log",  "connect.log.old",    "boot.log",
                                                "boot.log.old", "zanthera-shell.log", "zanthera-shell.log.old"};
  for (auto n : kNames) {
    if (host == n) return true;
  }
  return false;
}

}  // namespace

std::string MaskIP(std::string_view addr) {
  size_t dots = 0;
  for (char c : addr) dots += c == '.';
  if (dots == 3) {
    size_t first = addr.find('.');
    size_t second = addr.find('.', first + 1);
    size_t third = addr.find('.', second + 1);
    return fmt::format("{}.**{}", addr.substr(0, second), addr.substr(third));
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::string(addr);
  return fmt::format("{}:**", addr.substr(0, colon));
}

std::string MaskAddr(std::string_view addr) {
  core::IPAddr ip;
  int bits = 0;
  if (auto p = core::IPPrefix::Parse(addr)) {
    ip = p->Addr();
    bits = p->Bits();
  } else if (auto a = core::IPAddr::Parse(addr)) {
    ip = *a;
    bits = a->BitLen();
  } else {
    return std::string(addr);
  }
  core::IPAddr u = ip.Unmap();
  static const core::IPPrefix kShared(core::IPAddr::V4(100, 64, 0, 0), 10);
  if (KeptClass(ip) || (u.Is4() && kShared.Contains(u))) return std::string(addr);
  return fmt::format("{}/{}", MaskIP(ip.String()), bits);
}

std::string RedactCutPrivateKeys(std::string text) {
  static const auto marker = CompileRedaction(R"(-----(BEGIN|END) [^\-\r\n]*PRIVATE KEY-----)");
  constexpr std::string_view kRedacted = "[redacted private key]";
  struct Marker {
    size_t at, end;
    bool begin;
  };
  std::vector<Marker> found;
  re2::StringPiece input(text);
  re2::StringPiece g[2];
  size_t pos = 0;
  while (pos < text.size() && marker->Match(input, pos, text.size(), RE2::UNANCHORED, g, 2)) {
    const size_t at = static_cast<size_t>(g[0].data() - text.data());
    found.push_back({at, at + g[0].size(), PieceView(g[1]) == "BEGIN"});
    pos = at + g[0].size();
  }
  if (found.empty()) return text;
  // The tail first, so that the head's offsets stay valid.
  if (found.back().begin) text.replace(found.back().at, std::string::npos, std::string(kRedacted) + "\n");
  if (!found.front().begin) text.replace(0, found.front().end, kRedacted);
  return text;
}

std::string Scrub(std::string_view input) {
  std::string text = CleanControls(input);
  for (const auto& rule : redactionRules()) RE2::GlobalReplace(&text, *rule.pattern, rule.replacement);

  text = ReplaceEach(text, Base64Run(), [](const std::vector<re2::StringPiece>& g) {
    std::string_view m = PieceView(g[0]);
    if (!LooksLikeToken(m)) return std::string(m);
    return fmt::format("{}…[redacted {} chars]", m.substr(0, 4), m.size());
  });
  RE2::GlobalReplace(&text, HomePattern(), "<user-home>");

  text = ReplaceEach(text, IPv4Pattern(), [](const std::vector<re2::StringPiece>& g) {
    std::string_view m = PieceView(g[0]);
    auto a = core::IPAddr::Parse(m);
    if (!a || KeptClass(*a)) return std::string(m);
    return MaskIP(m);
  });

  text = ReplaceEach(text, IPv6Pattern(), [](const std::vector<re2::StringPiece>& g) {
    std::string_view m = PieceView(g[0]);
    bool bracketed = m.starts_with('[');
    std::string_view inner = m;
    while (!inner.empty() && (inner.front() == '[' || inner.front() == ']')) inner.remove_prefix(1);
    while (!inner.empty() && (inner.back() == '[' || inner.back() == ']')) inner.remove_suffix(1);
    size_t slash = inner.find('/');
    auto a = core::IPAddr::Parse(inner.substr(0, slash));
    if (!a || KeptClass(*a)) return std::string(m);
    std::string out = MaskIP(a->String());
    if (slash != std::string_view::npos) out += inner.substr(slash);
    return bracketed ? "[" + out + "]" : out;
  });

  text = ReplaceEach(text, HostPattern(), [](const std::vector<re2::StringPiece>& g) {
    std::string host = core::ToLowerASCII(PieceView(g[2]));
    if (host.starts_with("zanthera.cli.") || IsLogFileName(host)) return std::string(PieceView(g[0]));
    return fmt::format("{}[redacted hostname]", PieceView(g[1]));
  });
  return text;
}

}  // namespace zanthera::clientbundle
