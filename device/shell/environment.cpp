/*
 * Decides which proxy variables a shell should set or clear and writes that as shell code. Exports
 * first checks the current values for foreign proxies, through isManagedProxyURL and
 * splitProxyTarget, and then builds assignments that Render turns into text. No state is kept
 * here: what one run must remember for the next travels in the two bookkeeping variables, read
 * back through the VarReader. Release depends on them, so it yields code only after the
 * assignments of an earlier Exports were evaluated in that shell.
 */
#include "device/shell/environment.h"

#include <memory>
#include <optional>

#include <curl/curl.h>

#include "core/format.h"
#include "platform/net/addr.h"

namespace zanthera::clientshell {

namespace {

constexpr std::string_view kLoopbackHosts[] = {"127.0.0.1", "localhost", "::1"};

// "," + list + ",", so that membership is a search for ",NAME,".
std::string Fenced(std::string_view list) { return "," + std::string(list) + ","; }

// Both sides carry commas, so only a whole list element matches. An empty list becomes ",,", which
// contains no name.
bool Owns(const std::string& fenced, std::string_view name) {
  return fenced.find("," + std::string(name) + ",") != std::string::npos;
}

std::string UnsetLine(Kind kind, std::string_view name) {
  if (kind == Kind::kPowerShell) return "Remove-Item Env:\\" + std::string(name) + " -ErrorAction SilentlyContinue\n";
  return "unset " + std::string(name) + "\n";
}

// Keeps empty pieces: "a,,b" gives three, and an empty text gives one empty piece. The views point
// into the caller's text and must not outlive it.
std::vector<std::string_view> SplitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

struct CurlURLDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string URLPart(CURLU* u, CURLUPart part) {
  char* v = nullptr;
  std::string out;
  if (curl_url_get(u, part, &v, 0) == CURLUE_OK && v != nullptr) out = v;
  curl_free(v);
  return out;
}

// "<letters>://<loopback host>:<digits>" with an optional "/": the form this
// program writes and the usual one, whose host and port need no URL parser.
// libcurl, which parses every other URL, is loaded on its first use, and
// `shell-proxy env` runs before every prompt. Nothing for any other text.
std::optional<std::pair<std::string, std::string>> PlainLoopbackURL(std::string_view value) {
  auto sep = value.find("://");
  if (sep == 0) return std::nullopt;
  for (char c : value.substr(0, sep)) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return std::nullopt;
  }
  std::string_view rest = value.substr(sep + 3);
  if (rest.ends_with('/')) rest.remove_suffix(1);
  for (std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
    if (!rest.starts_with(host) || rest.size() <= host.size() + 1 || rest[host.size()] != ':') continue;
    std::string_view port = rest.substr(host.size() + 1);
    if (port.size() > 5) return std::nullopt;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    return std::pair{std::string(host == "[::1]" ? "::1" : host), std::string(port)};
  }
  return std::nullopt;
}

// Whether the text names one of the loopback hosts at all; a value that
// does not cannot be the program's own proxy, whatever else it holds.
bool MentionsLoopback(std::string_view value) {
  for (auto h : kLoopbackHosts) {
    if (value.find(h) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kZsh:
      return "zsh";
    case Kind::kBash:
      return "bash";
    case Kind::kPowerShell:
      return "powershell";
  }
  return "bash";
}

namespace detail {

std::pair<std::string, std::string> splitProxyTarget(std::string_view value) {
  // Only a value with a scheme can be a URL; a bare "host:port" would read
  // as the scheme "host" to a URL parser.
  if (value.find("://") != std::string_view::npos) {
    // The cheap form is tried first; libcurl is reached only when it gives nothing.
    if (auto plain = PlainLoopbackURL(value)) return *plain;
    std::unique_ptr<CURLU, CurlURLDeleter> u(curl_url());
    // The flag lets libcurl accept schemes it does not support itself. The copy supplies the
    // terminating NUL that a string_view does not promise.
    if (u && curl_url_set(u.get(), CURLUPART_URL, std::string(value).c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
      std::string host = URLPart(u.get(), CURLUPART_HOST);
      if (!host.empty()) {
        // libcurl returns an IPv6 host in brackets, while the loopback list holds the bare "::1".
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        return {host, URLPart(u.get(), CURLUPART_PORT)};
      }
    }
  }
  auto split = net::SplitHostPortText(value);
  if (!split) return {};
  std::string host = split->first;
  while (!host.empty() && host.front() == '[') host.erase(0, 1);
  while (!host.empty() && host.back() == ']') host.pop_back();
  return {host, split->second};
}

std::string mergeNoProxy(std::string_view current) {
  std::vector<std::string> kept;
  std::vector<std::string> seen;
  auto present = [&](const std::string& lower) {
    for (const auto& s : seen) {
      if (s == lower) return true;
    }
    return false;
  };
  for (auto entry : SplitOn(current, ',')) {
    std::string trimmed(core::TrimSpace(entry));
    if (trimmed.empty()) continue;
    std::string lower = core::ToLowerASCII(trimmed);
    if (present(lower)) continue;
    seen.push_back(lower);
    kept.push_back(trimmed);
  }
  for (auto def : kDefaultNoProxy) {
    std::string lower(def);
    if (present(lower)) continue;
    seen.push_back(lower);
    kept.emplace_back(def);
  }
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += ",";
    out += kept[i];
  }
  return out;
}

std::string Quote(Kind kind, std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c != '\'') {
      out += c;
    } else {
      // POSIX single quotes have no escape inside, so the quote is closed, an escaped one added
      // and a new one opened: a'b becomes 'a'\''b'. PowerShell doubles it instead: 'a''b'.
      out += kind == Kind::kPowerShell ? "''" : "'\\''";
    }
  }
  return out + "'";
}

}  // namespace detail

bool isManagedProxyURL(std::string_view value, const std::vector<uint16_t>& own_ports) {
  // Values without a loopback name are settled here, before any URL parsing.
  if (!MentionsLoopback(value)) return false;
  auto [host, port] = detail::splitProxyTarget(value);
  bool loopback = false;
  for (auto h : kLoopbackHosts) loopback |= host == h;
  if (!loopback) return false;
  for (uint16_t p : own_ports) {
    // Ports are compared as decimal text, so "65536" or an empty port matches no uint16_t.
    if (port == std::to_string(p)) return true;
  }
  return false;
}

ExportsResult Exports(std::string_view address, const std::vector<uint16_t>& own_ports, const VarReader& read) {
  // Returns the conflict message, or an empty string when the variable is blank or already names
  // one of the program's ports.
  auto check = [&](std::string_view name) -> std::string {
    std::string value(core::TrimSpace(read(name)));
    if (value.empty() || isManagedProxyURL(value, own_ports)) return {};
    return std::string(name) + " is already set in this shell (" + value + "); Zanthera is leaving it alone";
  };
  // Every variable is checked before the first assignment is built, so a conflict never comes with
  // a partial result.
  for (auto name : kManagedProxyVars) {
    if (auto conflict = check(name); !conflict.empty()) return {{}, conflict};
  }
  for (auto name : kGuardedProxyVars) {
    if (auto conflict = check(name); !conflict.empty()) return {{}, conflict};
  }

  const std::string url = "http://" + std::string(address);
  // The earlier ownership list counts only if the recorded URL equals the new one. Without that
  // record, a variable already holding the URL is taken as the user's. With it, the variable is
  // the user's only if the list omits it, which keeps ownership stable over repeated refreshes.
  const std::string owned_before = Fenced(read(kProxyVarsVar));
  const bool recorded_url = read(kProxyURLVar) == url;
  ExportsResult out;
  std::string owned;
  for (auto name : kManagedProxyVars) {
    // A variable the user had already set to exactly this URL stays theirs.
    const bool users = read(name) == url && (!recorded_url || !Owns(owned_before, name));
    if (!users) owned += (owned.empty() ? "" : ",") + std::string(name);
    out.assignments.push_back({std::string(name), url});
  }
  for (auto name : kNoProxyVars) out.assignments.push_back({std::string(name), detail::mergeNoProxy(read(name))});
  out.assignments.push_back({kProxyURLVar, url});
  out.assignments.push_back({kProxyVarsVar, owned});
  return out;
}

std::string Release(Kind kind, const VarReader& read) {
  const std::string url = read(kProxyURLVar);
  if (url.empty()) return {};
  const std::string owned = Fenced(read(kProxyVarsVar));
  std::string out;
  for (auto name : kManagedProxyVars) {
    // Both conditions are needed: a variable the user has since changed no longer equals the URL,
    // and one the user had set to that URL beforehand is not in the list.
    if (read(name) == url && Owns(owned, name)) out += UnsetLine(kind, name);
  }
  out += UnsetLine(kind, kProxyURLVar);
  out += UnsetLine(kind, kProxyVarsVar);
  return out;
}

std::string Render(Kind kind, const std::vector<Assignment>& assignments, std::string_view comment) {
  std::string out;
  if (!comment.empty()) {
    // Each line gets its own "# ", since text after a bare newline would run as code.
    for (auto line : SplitOn(comment, '\n')) out += "# " + std::string(line) + "\n";
  }
  for (const auto& a : assignments) {
    if (kind == Kind::kPowerShell) {
      out += "$env:" + a.Name + " = " + detail::Quote(kind, a.Value) + "\n";
    } else {
      out += "export " + a.Name + "=" + detail::Quote(kind, a.Value) + "\n";
    }
  }
  return out;
}

std::optional<Kind> ParseKind(std::string_view text) {
  std::string word = core::ToLowerASCII(core::TrimSpace(text));
  if (word == "zsh") return Kind::kZsh;
  if (word == "bash") return Kind::kBash;
  if (word == "pwsh" || word == "powershell") return Kind::kPowerShell;
  return std::nullopt;
}

std::optional<Kind> DetectKind(std::string_view os, std::string_view shell_path) {
  if (os == "windows") return Kind::kPowerShell;
  std::string_view path = core::TrimSpace(shell_path);
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Takes what follows the last slash, or the whole text without one, as for a login shell's
  // "-bash".
  std::string_view base = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  if (base == "zsh" || base == "-zsh") return Kind::kZsh;
  if (base == "bash" || base == "-bash" || base == "sh" || base == "-sh") return Kind::kBash;
  return std::nullopt;
}

}  // namespace zanthera::clientshell
