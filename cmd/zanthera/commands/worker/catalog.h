#pragma once
// `commands` on a Worker: the machine-readable catalogue of the Worker
// command tree for AI tools and scripts. Every command path with its
// summary, whether it changes anything and which confirmation it needs,
// the capability it depends on and that capability's state here, and its
// output forms; built from the live tree, limited to the top-level names of
// the command reference.

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/cmdline/command.h"

namespace zanthera::agent::v1 {
class Capabilities;
}  // namespace zanthera::agent::v1

namespace zanthera::cmd {

std::unique_ptr<cmdline::Command> commandsCmd();

// One path of the catalogue, written as JSON in this order; `capability`,
// `capability_state`, `capability_reason` and `confirmation` are left out
// when empty.
struct commandCatalogEntry {
  std::string path;  // "za web domain add"
  std::string summary;
  bool mutates = false;
  std::string capability;
  std::string capability_state;
  std::string capability_reason;
  std::vector<std::string> output_modes;  // ["help"], ["text"] or ["human", "json"]
  std::string confirmation;               // "explicit_yes", "public_exposure", "sensitive_stdin", "user_intent"
};
nlohmann::ordered_json ToJSON(const std::vector<commandCatalogEntry>& catalog);

// The first three words of a path without "za" ("web domain add").
std::string commandCatalogKey(const std::string& path);
// The safety class of a key: empty for a key that changes nothing.
std::string commandConfirmation(const std::string& key);

// The entries of every visible command below the admitted top-level
// children of `root`, depth first, children in name order.
std::vector<commandCatalogEntry> buildWorkerCommandCatalog(const cmdline::Command& root,
                                                           const agent::v1::Capabilities& caps);

}  // namespace zanthera::cmd
