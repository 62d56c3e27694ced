/*
 * Decides whether an argument list may be run by comparing it with a fixed table of rows; whatever
 * no row accepts is refused. validate_cli_args walks the table from Rows, and Matches first wants
 * equal lengths and then lets the Slot at each position judge its argument, by exact word or by
 * rule. The rules rest on cli_token, bounded_cli_value, validate_share_args and the digit helpers.
 * The table is built on first use and only read afterwards.
 */
#include "apps/desktop/allowlist.h"

#include <cstdint>
#include <functional>

#include "core/utf8.h"

namespace zanthera::desktop {

namespace {

// Empty input counts as a failure, so callers need no check of their own. The plain range test
// does not depend on the locale.
bool Digits(std::string_view v) {
  if (v.empty()) return false;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// ASCII digits, optionally after one "+", that fit in `max`.
std::optional<std::uint64_t> Unsigned(std::string_view v, std::uint64_t max) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (!Digits(v)) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    // The bound is tested after each digit, so n is at most `max` before the next multiplication.
    // Callers pass at most UINT32_MAX, so 64 bits cannot overflow however long the input is: 65536
    // against 65535 goes 6, 65, 655, 6553, 65536 and stops.
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > max) return std::nullopt;
  }
  return n;
}

// `width_max` bounds the parse, `low` and `high` the accepted value. Leading zeros and one plus
// sign pass, as the value is judged and not the spelling: "+10000" is 10000.
bool InRange(std::string_view v, std::uint64_t width_max, std::uint64_t low, std::uint64_t high) {
  auto n = Unsigned(v, width_max);
  return n && *n >= low && *n <= high;
}

using Rule = std::function<bool(std::string_view)>;

// One position of a row: a fixed word, or a value rule.
struct Slot {
  // A view, not a copy, so the text must outlive the table; the rows here pass string literals.
  std::string_view word;
  Rule rule;
  Slot(const char* w) : word(w) {}      // NOLINT: rows read as lists of words
  Slot(Rule r) : rule(std::move(r)) {}  // NOLINT
  // An unset rule is what marks a fixed word. Words are compared exactly, so case counts.
  bool Matches(std::string_view arg) const { return rule ? rule(arg) : arg == word; }
};

Rule Token(std::size_t n) {
  return [n](std::string_view v) { return cli_token(v, n); };
}
Rule Value(std::size_t n) {
  return [n](std::string_view v) { return bounded_cli_value(v, n); };
}
const Rule kEmail = [](std::string_view v) { return bounded_cli_value(v, 254) && v.find('@') != v.npos; };
const Rule kCode = [](std::string_view v) { return v.size() == 6 && Digits(v); };
// Limits the length, not the value: ten digits pass with leading zeros, eleven fail.
const Rule kRuleIndex = [](std::string_view v) { return v.size() <= 10 && Digits(v); };
const Rule kRate = [](std::string_view v) { return InRange(v, UINT32_MAX, 0, 10000); };
const Rule kConnections = [](std::string_view v) { return InRange(v, UINT32_MAX, 1, 256); };
const Rule kPort = [](std::string_view v) { return InRange(v, UINT16_MAX, 1024, 65535); };
const Rule kTarget = [](std::string_view v) { return validate_share_args(v); };
const Rule kExpiry = [](std::string_view v) { return v == "1h" || v == "session" || v == "persistent"; };
const Rule kAccess = [](std::string_view v) { return v == "worker" || v == "private"; };

using Row = std::vector<Slot>;

const std::vector<Row>& Rows() {
  // Built once, on the first call, under the language's thread-safe static initialisation. The
  // rows copy rules such as kCode, so that call must come after this file's constants are
  // initialised, not from another file's static initialiser.
  static const std::vector<Row> rows = [] {
    // Row order carries no meaning. A token may not start with a dash, which is why `exit
    // --cancel` needs a row of its own beside `exit` with a token.
    std::vector<Row> r = {
        {"logout"},
        {"connect", "--json"},
        {"disconnect", "--json"},
        {"exit", "--json"},
        {"status", "--json"},
        {"doctor", "--json"},
        {"routing", "--json"},
        {"devices", "--json"},
        {"shell-proxy", "--json"},
        {"remembered-account", "--json"},
        {"remembered-account", "forget"},
        {"ssh", "--json"},
        {"ssh", "setup"},
        {"portal", "--json"},
        {"portal", "resume"},
        {"autostart", "on"},
        {"autostart", "off"},
        {"delete-account", "--send-code"},
        {"status", "--local", "--json"},
        {"doctor", "--report", "--json"},
        {"doctor", "--enhanced", "--json"},
        {"autostart", "status", "--json"},
        {"shell-proxy", "on", "--json"},
        {"shell-proxy", "off", "--json"},
        {"desktop-cli-link", "status", "--json"},
        {"desktop-service", "handoff", "--json"},
        {"network", "proxy", "--json"},
        {"network", "off", "--json"},
        {"network", "tun", "--json"},
        {"exit", "--cancel", "--json"},
        {"exit", Token(64), "--json"},
        {"devices", "revoke", Token(128)},
        {"share", "list", "--json"},
        {"share", "status", "--json"},
        {"worker", "home", "--open", "--json"},
        {"devices", "rename", Token(128), Value(128)},
        {"share", "pause", "--all", "--json"},
        {"share", "resume", "--all", "--json"},
        {"share", "pause", Token(64), "--json"},
        {"share", "resume", Token(64), "--json"},
        {"share", "remove", Token(64), "--json"},
        {"routing", "smart", "--wait", "45s", "--json"},
        {"routing", "direct", "--wait", "45s", "--json"},
        {"routing", "global", "--wait", "45s", "--json"},
        {"delete-account", "--confirm", "DELETE", "--code", kCode},
        {"login", "--email", kEmail, "--send-code", "--json"},
        {"routing", "test", Value(255), "--wait", "45s", "--json"},
        {"routing", "rule", "add", Value(1024), "--wait", "45s"},
        {"routing", "rule", "rm", kRuleIndex, "--wait", "45s"},
        {"login", "--email", kEmail, "--code", kCode, "--json"},
        {"share", "limits", "--upload-mbps", kRate, "--download-mbps", kRate, "--max-connections", kConnections,
         "--json"},
    };
    // The share rows: `update` may leave the expiry out, only `add` may be
    // saved disabled.
    auto share = [](const char* verb) {
      // The common stem has 11 slots. `update` gets rows of 12 (no expiry) and 14 arguments, `add`
      // rows of 14 and 15 (disabled).
      return Row{"share",    verb,     Token(64), "--target", kTarget, "--worker",
                 Token(128), "--port", kPort,     "--access", kAccess};
    };
    Row update = share("update");
    update.emplace_back("--json");
    r.push_back(update);
    for (const char* verb : {"add", "update"}) {
      Row row = share(verb);
      row.emplace_back("--expires");
      row.emplace_back(kExpiry);
      row.emplace_back("--json");
      r.push_back(row);
    }
    Row disabled = share("add");
    disabled.emplace_back("--expires");
    disabled.emplace_back(kExpiry);
    disabled.emplace_back("--disabled");
    disabled.emplace_back("--json");
    r.push_back(disabled);
    return r;
  }();
  return rows;
}

bool Matches(const Row& row, const std::vector<std::string>& args) {
  // Must come first: it keeps args[i] in range and refuses surplus arguments after an otherwise
  // matching start.
  if (row.size() != args.size()) return false;
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (!row[i].Matches(args[i])) return false;
  }
  return true;
}

// One dotted-decimal octet: 1 to 3 digits, no leading zero, at most 255.
std::optional<int> Octet(std::string_view v) {
  // Three digits at most keep the sum below 1000. Some address parsers read a leading zero as
  // octal, so "010" could mean 8 elsewhere; a single "0" passes.
  if (v.empty() || v.size() > 3 || !Digits(v) || (v.size() > 1 && v.front() == '0')) return std::nullopt;
  int n = 0;
  for (char c : v) n = n * 10 + (c - '0');
  if (n > 255) return std::nullopt;
  return n;
}

}  // namespace

std::string join_args(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Arguments are not quoted, so one that holds a blank cannot be told from two in the result.
    if (i) out += ' ';
    out += args[i];
  }
  return out;
}

bool cli_token(std::string_view v, std::size_t max) {
  if (v.empty() || v.size() > max || v.front() == '-') return false;
  for (char c : v) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool bounded_cli_value(std::string_view v, std::size_t max) {
  if (v.empty() || v.size() > max || v.front() == '-') return false;
  for (std::size_t i = 0; i < v.size();) {
    auto [r, len] = core::DecodeRune(v, i);
    // A zero length would leave i where it is and loop forever. The ranges cover C0, DEL and C1:
    // the bytes c2 85 decode to U+0085 and are refused.
    if (len == 0 || r < 0x20 || (r >= 0x7f && r <= 0x9f)) return false;
    i += len;
  }
  return true;
}

bool validate_share_args(std::string_view target) {
  const auto colon = target.rfind(':');
  if (colon == target.npos) return false;
  std::string_view host = target.substr(0, colon);
  const std::string_view port_text = target.substr(colon + 1);
  // Needed before Unsigned, which would accept "+80".
  if (!Digits(port_text)) return false;
  auto port = Unsigned(port_text, UINT16_MAX);
  if (!port || *port == 0) return false;
  int octets[4];
  for (int i = 0; i < 4; ++i) {
    const auto dot = host.find('.');
    // True when the expectation is broken: a dot must follow each of the first three octets and
    // none the fourth. "10.0.0" has no dot at i = 2, "10.0.0.1.5" still has one at i = 3.
    if ((i < 3) == (dot == host.npos)) return false;
    auto o = Octet(i < 3 ? host.substr(0, dot) : host);
    if (!o) return false;
    octets[i] = *o;
    if (i < 3) host.remove_prefix(dot + 1);
  }
  const int a = octets[0], b = octets[1];
  return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) || a == 127;
}

std::optional<std::string> validate_cli_args(const std::vector<std::string>& args) {
  for (const Row& row : Rows()) {
    if (Matches(row, args)) return std::nullopt;
  }
  return "renderer is not allowed to run `" + join_args(args) + "`";
}

}  // namespace zanthera::desktop
