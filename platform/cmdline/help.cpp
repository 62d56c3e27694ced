// The help text of a command.

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/cmdline/command.h"

namespace zanthera::cmdline {

namespace {

// Drops trailing newlines and spaces so that the caller alone decides the blank lines after a
// text.
std::string TrimRight(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// "  -s, --name type   usage (default x)" lines, names padded to one column.
std::string FlagLines(const std::vector<const Flag*>& flags) {
  // The rows are collected before any is printed, since the column width is known only once the
  // longest left part has been seen.
  std::vector<std::pair<std::string, std::string>> rows;
  size_t width = 0;
  for (const Flag* f : flags) {
    std::string left =
        f->Shorthand() ? fmt::format("  -{}, --{}", f->Shorthand(), f->Name()) : fmt::format("      --{}", f->Name());
    if (f->TakesValue()) left += " " + std::string(TypeWord(f->Type()));
    std::string right = f->Usage();
    if (auto d = f->DefaultText(); !d.empty()) right += " (default " + d + ")";
    width = std::max(width, left.size());
    rows.emplace_back(std::move(left), std::move(right));
  }
  std::string out;
  for (const auto& [left, right] : rows) {
    // The longest left part gets three spaces and shorter ones get more: "  -f, --force" (13)
    // beside "      --verbose" (15) is padded with 15 - 13 + 3 = 5. Width is the maximum, so the
    // unsigned subtraction cannot wrap.
    out += left + std::string(width - left.size() + 3, ' ') + right + "\n";
  }
  return out;
}

// With any_group set, the group argument is ignored. The pointers are borrowed from cmd and must
// not outlive it.
std::vector<const Command*> SortedAvailable(const Command& cmd, const std::string& group, bool any_group) {
  std::vector<const Command*> out;
  for (const auto& c : cmd.Commands()) {
    if (!c->Available()) continue;
    if (any_group || c->GroupID() == group) out.push_back(c.get());
  }
  std::sort(out.begin(), out.end(), [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return out;
}

}  // namespace

std::string Command::HelpText() const {
  std::string out;
  std::string about = TrimRight(long_.empty() ? short_ : long_);
  if (!about.empty()) out += about + "\n\n";

  // Gathered before anything else is printed about commands, because the usage line, the command
  // list and the closing hint all depend on whether it is empty.
  std::vector<const Command*> available = SortedAvailable(*this, "", true);
  out += "Usage:\n";
  // A command with both an action and available subcommands gets two usage lines, and one without
  // an action gets only the "[command]" line.
  if (run_) {
    std::string line = parent_ ? parent_->CommandPath() + " " + use_ : use_;
    out += "  " + line + (EffectiveFlags().empty() ? "" : " [flags]") + "\n";
  }
  if (!available.empty()) out += "  " + CommandPath() + " [command]\n";

  if (!aliases_.empty()) {
    out += "\nAliases:\n  " + Name();
    for (const auto& a : aliases_) out += ", " + a;
    out += "\n";
  }

  if (!example_.empty()) out += "\nExamples:\n" + TrimRight(example_) + "\n";

  if (!available.empty()) {
    // Measured over all available commands, not per group, so the descriptions line up across
    // group headings.
    size_t width = 0;
    for (const Command* c : available) width = std::max(width, c->Name().size());
    auto line = [&](const Command* c) {
      // Without a description the name is not padded, which avoids trailing spaces.
      if (c->Short().empty()) return "  " + c->Name() + "\n";
      return "  " + c->Name() + std::string(width - c->Name().size() + 3, ' ') + c->Short() + "\n";
    };
    if (groups_.empty()) {
      out += "\nAvailable Commands:\n";
      for (const Command* c : available) out += line(c);
    } else {
      for (const auto& g : groups_) {
        auto members = SortedAvailable(*this, g.id, false);
        if (members.empty()) continue;
        out += "\n" + g.title + "\n";
        for (const Command* c : members) out += line(c);
      }
      // A command whose group id matches no declared group would otherwise appear nowhere in the
      // help.
      std::vector<const Command*> ungrouped;
      for (const Command* c : available) {
        bool known = std::any_of(groups_.begin(), groups_.end(), [&](const Group& g) { return g.id == c->GroupID(); });
        if (!known) ungrouped.push_back(c);
      }
      if (!ungrouped.empty()) {
        out += "\nAdditional Commands:\n";
        for (const Command* c : ungrouped) out += line(c);
      }
    }
  }

  std::vector<const Flag*> local, inherited;
  for (const auto& f : flags_.All()) {
    if (!f->Hidden()) local.push_back(f.get());
  }
  // The command's own persistent flags count as local here; only those of its ancestors go under
  // "Global Flags".
  for (const auto& f : persistent_.All()) {
    if (!f->Hidden()) local.push_back(f.get());
  }
  for (const Command* c = parent_; c; c = c->parent_) {
    for (const auto& f : c->persistent_.All()) {
      // An ancestor's flag is listed only if looking up its name from this command gives that very
      // flag, so one shadowed by another flag of the same name is left out.
      if (f->Hidden() || LookupFlag(f->Name()) != f.get()) continue;
      inherited.push_back(f.get());
    }
  }
  auto by_name = [](const Flag* a, const Flag* b) { return a->Name() < b->Name(); };
  std::sort(local.begin(), local.end(), by_name);
  std::sort(inherited.begin(), inherited.end(), by_name);
  if (!local.empty()) out += "\nFlags:\n" + FlagLines(local);
  if (!inherited.empty()) out += "\nGlobal Flags:\n" + FlagLines(inherited);

  if (!available.empty()) {
    out += "\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.\n";
  }
  return out;
}

}  // namespace zanthera::cmdline
