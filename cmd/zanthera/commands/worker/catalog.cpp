/*
 * Builds a flat, sorted list of commands from the live command tree and prints it as JSON or as a
 * text table. A run first fetches the agent's context, because the state and reason of each
 * capability come from there, then walks the tree below the top-level names that the command
 * reference admits. Summaries and structure are read from the tree, while confirmation, text-only
 * output and capability are looked up by the command's path in tables kept here. A renamed or new
 * command therefore needs its table rows changed too: without one it is listed as changing
 * nothing.
 */
#include "cmd/zanthera/commands/worker/catalog.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/zanthera/commands/shared/cli_runtime.h"
#include "cmd/zanthera/commands/worker/agent.h"
#include "core/format.h"
#include "worker/agent/reference.h"
#include "zanthera/agent/v1/local.pb.h"

namespace zanthera::cmd {

namespace {

using cmdline::Command;
using cmdline::Invocation;
using core::Result;

// What changes something, and how it is confirmed. `home login` mints a
// login link, `home logout-all` ends every browser session and `home serve`
// opens Worker Home, `files cancel-upload` drops an upload's received part:
// changes made only when a user asks.
const std::map<std::string, std::string, std::less<>>& SafetyTable() {
  // Rows are matched exactly against the key that commandCatalogKey makes, so a row holds at most
  // three words, single spaces and no "za".
  static const std::map<std::string, std::string, std::less<>> table = {
      {"feedback submit", "user_intent"},
      {"feedback reply", "user_intent"},
      {"feedback ack", "user_intent"},
      {"runtime install", "user_intent"},
      {"runtime run", "user_intent"},
      {"ai use", "user_intent"},
      {"ai opencode enable", "user_intent"},
      {"ai opencode disable", "user_intent"},
      {"service create", "user_intent"},
      {"service restart", "user_intent"},
      {"service remove", "explicit_yes"},
      {"web domain add", "user_intent"},
      {"web domain verify", "user_intent"},
      {"web domain remove", "user_intent"},
      {"web publish", "public_exposure"},
      {"web pause", "user_intent"},
      {"web resume", "user_intent"},
      {"web remove", "user_intent"},
      {"cron add", "user_intent"},
      {"cron run", "user_intent"},
      {"cron disable", "user_intent"},
      {"cron enable", "user_intent"},
      {"cron remove", "explicit_yes"},
      {"secrets set", "sensitive_stdin"},
      {"secrets bind", "user_intent"},
      {"secrets unbind", "user_intent"},
      {"secrets remove", "explicit_yes"},
      {"home login", "user_intent"},
      {"home logout-all", "user_intent"},
      {"home serve", "user_intent"},
      {"files cancel-upload", "user_intent"},
  };
  return table;
}

// Commands that print only text, also under --json.
bool TextOnly(std::string_view key) {
  // Decides output_modes alone; a key missing here, such as "cron list", is listed as "human" and
  // "json" unless it is a pure group.
  static const std::set<std::string, std::less<>> keys = {
      "runtime install", "runtime run",     "service logs", "service remove", "cron logs",
      "cron disable",    "cron enable",     "cron remove",  "secrets bind",   "secrets unbind",
      "home login",      "home logout-all", "home serve",
  };
  return keys.contains(key);
}

// The result must equal a key of the capability reference for a state to be found. "web domain
// add" gives "public_web_domains", "web publish" gives "public_web", and "ai status" gives
// nothing.
std::string CommandCapability(std::string_view path) {
  // For a single word find returns npos, and substr then yields the whole path.
  const std::string_view first = path.substr(0, path.find(' '));
  if (first == "ai") return path.starts_with("ai opencode") ? "managed_services" : "";
  if (first == "web") return path.starts_with("web domain") ? "public_web_domains" : "public_web";
  if (first == "cron") return "managed_cron";
  if (first == "secrets") return "secrets";
  if (first == "service") return "managed_services";
  return "";
}

bool HasAvailableChildren(const Command& cmd);

// A group counts only if something runnable is reachable below it through available commands.
bool CountsAsChild(const Command& c) { return c.Available() && (c.Runnable() || HasAvailableChildren(c)); }

// The mutual recursion with CountsAsChild ends at a leaf, where any_of over no children is false.
bool HasAvailableChildren(const Command& cmd) {
  return std::any_of(cmd.Commands().begin(), cmd.Commands().end(), [](const auto& c) { return CountsAsChild(*c); });
}

// The pointers are borrowed from the tree, which must outlive the result.
std::vector<const Command*> ByName(const Command& cmd) {
  std::vector<const Command*> out;
  for (const auto& c : cmd.Commands()) out.push_back(c.get());
  std::stable_sort(out.begin(), out.end(), [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return out;
}

void appendCommandCatalog(std::vector<commandCatalogEntry>& out, const Command& cmd, const std::string& path,
                          const std::map<std::string, agent::CapabilityDoc>& rows) {
  commandCatalogEntry e;
  const std::string trimmed(core::TrimSpace(path));
  e.path = "za " + trimmed;
  e.summary = cmd.Short();
  e.capability = CommandCapability(trimmed);
  // A path deeper than three words shares the key, and so the safety class, of its first three.
  const std::string key = commandCatalogKey(trimmed);
  e.confirmation = commandConfirmation(key);
  e.mutates = !e.confirmation.empty();
  // A group that can itself be run does not stop here; it gets the modes of an ordinary command.
  if (HasAvailableChildren(cmd) && !cmd.Runnable()) {
    e.output_modes = {"help"};
  } else if (TextOnly(key)) {
    e.output_modes = {"text"};
  } else {
    e.output_modes = {"human", "json"};
  }
  // On a miss the state and reason stay empty, and ToJSON leaves them out.
  if (auto row = rows.find(e.capability); row != rows.end()) {
    e.capability_state = row->second.state;
    e.capability_reason = row->second.reason;
  }
  // Pushed before the recursion, so a parent precedes its children.
  out.push_back(std::move(e));
  for (const Command* child : ByName(cmd)) {
    // Skipping a hidden child skips its whole subtree, which is reached only through this call.
    if (!child->Hidden()) appendCommandCatalog(out, *child, trimmed + " " + child->Name(), rows);
  }
}

// Widths are minimums: longer values push the later columns right and are not cut.
// "managed_services:" alone fills 17 of its 18 places.
std::string CatalogText(const std::vector<commandCatalogEntry>& entries) {
  std::string text = fmt::format("{:<42} {:<8} {:<18} {}\n", "COMMAND", "CHANGES", "CAPABILITY", "OUTPUT");
  for (const auto& e : entries) {
    std::string capability = e.capability.empty() ? "-" : e.capability + ":" + e.capability_state;
    text += fmt::format("{:<42} {:<8} {:<18} {}\n", e.path, e.mutates ? "yes" : "no", capability,
                        fmt::join(e.output_modes, ","));
  }
  return text;
}

}  // namespace

std::string commandCatalogKey(const std::string& path) {
  std::vector<std::string_view> words;
  std::string_view rest = path;
  while (!rest.empty() && words.size() < 3) {
    rest = core::TrimSpace(rest);
    // Trailing blanks end the loop here instead of adding an empty word.
    if (rest.empty()) break;
    auto at = rest.find(' ');
    words.push_back(rest.substr(0, at));
    // `rest` keeps its leading space, which the next round trims, so runs of blanks collapse: "web
    // domain add x" becomes "web domain add".
    rest = at == std::string_view::npos ? std::string_view() : rest.substr(at);
  }
  return fmt::format("{}", fmt::join(words, " "));
}

std::string commandConfirmation(const std::string& key) {
  const auto& table = SafetyTable();
  auto it = table.find(key);
  return it == table.end() ? std::string() : it->second;
}

nlohmann::ordered_json ToJSON(const std::vector<commandCatalogEntry>& catalog) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // ordered_json keeps insertion order, so the order of these statements is the order of the
  // output.
  for (const auto& e : catalog) {
    nlohmann::ordered_json j;
    j["path"] = e.path;
    j["summary"] = e.summary;
    j["mutates"] = e.mutates;
    if (!e.capability.empty()) j["capability"] = e.capability;
    if (!e.capability_state.empty()) j["capability_state"] = e.capability_state;
    if (!e.capability_reason.empty()) j["capability_reason"] = e.capability_reason;
    j["output_modes"] = e.output_modes;
    if (!e.confirmation.empty()) j["confirmation"] = e.confirmation;
    list.push_back(std::move(j));
  }
  // The inner pair starts with a string, so the braces build an object with one member, not an
  // array.
  return nlohmann::ordered_json{{"commands", std::move(list)}};
}

std::vector<commandCatalogEntry> buildWorkerCommandCatalog(const Command& root, const agent::v1::Capabilities& caps) {
  std::map<std::string, agent::CapabilityDoc> rows;
  // emplace keeps the first row if a key occurs twice.
  for (auto& row : agent::CapabilityReference(caps)) rows.emplace(row.key, row);
  std::set<std::string, std::less<>> admitted;
  // Several reference lines of one command, such as its subcommands, collapse to one top-level
  // name.
  for (const auto& doc : agent::CommandReference()) admitted.insert(doc.Use.substr(0, doc.Use.find(' ')));
  std::vector<commandCatalogEntry> out;
  for (const Command* child : ByName(root)) {
    if (admitted.contains(child->Name())) appendCommandCatalog(out, *child, child->Name(), rows);
  }
  return out;
}

std::unique_ptr<Command> commandsCmd() {
  auto c = std::make_unique<Command>("commands");
  c->SetShort("Machine-readable Worker command and safety catalog");
  c->SetArgs(cmdline::NoArgs());
  c->SetRun([](const Invocation& inv) -> Result<void> {
    clientcli::Runtime rt = commandRuntime(inv);
    ZA_ASSIGN_OR_RETURN(auto context, getContext(inv, rt));
    auto entries = buildWorkerCommandCatalog(inv.cmd.Root(), context.capabilities());
    // The callback captures by reference and so may run only during this call.
    return rt.EmitJSON("zanthera.cli.commands/v1", ToJSON(entries), [&] { say(inv, CatalogText(entries)); });
  });
  return c;
}

}  // namespace zanthera::cmd
