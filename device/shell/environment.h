#pragma once
// The proxy environment of a terminal: which variables a shell should take
// so that terminal tools use the engine's local proxy, which ones to clear
// again, and that code in the shell's own syntax.
//
//   auto reader = [](std::string_view name) { return core::Getenv(std::string(name)).value_or(""); };
//   auto e = clientshell::Exports("127.0.0.1:9918", {9918, 7890}, reader);
//   std::string code = e.conflict.empty()
//                          ? clientshell::Render(clientshell::Kind::kBash, e.assignments, "")
//                          : clientshell::Release(clientshell::Kind::kBash, reader);
//
// A refresh records in two bookkeeping variables which proxy URL it set and
// which of the four proxy variables it owns, so that a later refresh or a
// release tells the program's values from ones the user set. A proxy the
// user chose elsewhere (any other host or port) is never overwritten.
//
// Pure functions of their arguments; thread-safe.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zanthera::clientshell {

// A shell dialect. zsh and bash share the POSIX syntax and differ only in
// the prompt hook of the managed block.
enum class Kind { kZsh, kBash, kPowerShell };

// "zsh", "bash" or "powershell".
std::string_view KindName(Kind kind);

// One variable to set.
struct Assignment {
  std::string Name;
  std::string Value;
  bool operator==(const Assignment&) const = default;
};

// The value of a variable in the shell being served; empty when unset.
using VarReader = std::function<std::string(std::string_view name)>;

// The variables this program sets or unsets, in order.
inline constexpr std::string_view kManagedProxyVars[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"};
// A foreign value here blocks the exports; these are never set.
inline constexpr std::string_view kGuardedProxyVars[] = {"ALL_PROXY", "all_proxy"};
inline constexpr std::string_view kNoProxyVars[] = {"NO_PROXY", "no_proxy"};
inline constexpr char kProxyURLVar[] = "ZANTHERA_SHELL_PROXY_URL";
inline constexpr char kProxyVarsVar[] = "ZANTHERA_SHELL_PROXY_VARS";
inline constexpr std::string_view kDefaultNoProxy[] = {"localhost", "127.0.0.1", "::1"};

struct ExportsResult {
  std::vector<Assignment> assignments;  // empty exactly when conflict is set
  std::string conflict;
};

// The eight assignments that point a shell at "http://" + `address`: the
// four proxy variables, NO_PROXY and no_proxy merged with the defaults, the
// proxy URL and the owned names (comma-joined). A proxy variable the user
// had already set to exactly that URL stays the user's (left out of the
// owned names). When a proxy variable or ALL_PROXY/all_proxy holds a proxy
// that is not the program's own (see isManagedProxyURL), nothing is
// assigned and `conflict` reads "<NAME> is already set in this shell
// (<value>); Zanthera is leaving it alone".
ExportsResult Exports(std::string_view address, const std::vector<uint16_t>& own_ports, const VarReader& read);

// Code that unsets the proxy variables this program still owns in the shell
// (those that hold the recorded URL and are named as owned) and the two
// bookkeeping variables; empty when no URL is recorded. The no-proxy
// variables are never unset.
std::string Release(Kind kind, const VarReader& read);

// Comment lines ("# " + each line of `comment`, none when it is empty)
// followed by one line per assignment: export NAME='value' in POSIX syntax,
// $env:NAME = 'value' in PowerShell, each with the dialect's quoting.
std::string Render(Kind kind, const std::vector<Assignment>& assignments, std::string_view comment);

// "zsh", "bash", "pwsh" or "powershell", trimmed, in any case.
std::optional<Kind> ParseKind(std::string_view text);

// The dialect of a login shell: powershell on "windows"; else by the last
// element of the path: zsh for "zsh"/"-zsh", bash for "bash", "-bash", "sh"
// and "-sh"; nothing for any other shell (fish, dash, tcsh, "").
std::optional<Kind> DetectKind(std::string_view os, std::string_view shell_path);

// Whether `value` names the program's own proxy: host exactly "127.0.0.1",
// "localhost" or "::1" and a port among `own_ports`, whatever the scheme.
bool isManagedProxyURL(std::string_view value, const std::vector<uint16_t>& own_ports);

namespace detail {
// Host and port of a proxy value: from a URL of any scheme that has a host,
// else from a bare "host:port"; both empty when neither works.
std::pair<std::string, std::string> splitProxyTarget(std::string_view value);
// The no-proxy value with the defaults added (see Exports).
std::string mergeNoProxy(std::string_view current);
// `value` between single quotes in the dialect's syntax.
std::string Quote(Kind kind, std::string_view value);
}  // namespace detail

}  // namespace zanthera::clientshell
