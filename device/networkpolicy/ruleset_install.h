#pragma once
// The built-in rule sets, installed into the rule-set directory of the state
// directory, with the install record version.json that tells our own copies
// from separately verified ones.
//
//   ZA_RETURN_IF_ERROR(networkpolicy::InstallBundledRulesets(state_dir + "/rulesets"));
//
// The directory is opened once without following a link (a link in its
// place is refused) and every inspection, read and atomic replace happens
// relative to that descriptor, never through a link planted in it. Under root
// the files written are handed to the invoking user by descriptor. Files that
// are not built in are never touched.
//
// Concurrent installers are safe: every file and the record are replaced
// atomically, so readers see whole files and the last writer wins with the
// same bytes.

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/err.h"
#include "device/statefile/state_dir.h"

namespace zanthera::networkpolicy {

inline constexpr char kRulesetRecordFile[] = "version.json";

// The largest rule-set file the installer reads back to hash; a larger one
// cannot be a copy of ours and is replaced.
inline constexpr size_t kMaxRulesetFileBytes = size_t{16} << 20;

// Opens the rule-set directory `dir` without following a link at its last
// element; with `create`, makes it (0755) and its state directory (0700) when
// missing, handing what it creates to the invoking user under root.
// Failures: "networkpolicy: refusing symlinked ruleset directory <dir>";
// "networkpolicy: create ruleset dir: <cause>".
[[nodiscard]] core::Result<clientstatefile::StateDir> OpenRulesetDir(const std::string& dir, bool create);

// One entry of a rule-set directory with its status, not following a link.
struct RulesetEntry {
  std::string name;
  struct stat st {};
};

// The entries of `dir` ("." and ".." left out, at most 100,000), read
// through the descriptor. Failure: "list <dir>: <errno text>".
[[nodiscard]] core::Result<std::vector<RulesetEntry>> ListRulesetDir(const clientstatefile::StateDir& dir);

// Installs or refreshes every built-in file and the record. A verified copy
// (source "verified", a version above the built-in one and a matching hash)
// is kept; any other copy whose hash differs from the built-in one is
// replaced. The first failure ends the installation (files installed before
// it stay):
//   "networkpolicy: create ruleset dir: %w", "networkpolicy: refusing symlinked ruleset directory %s",
//   "networkpolicy: read ruleset state: %w", "networkpolicy: inspect %s: %w",
//   "networkpolicy: refusing symlinked ruleset %s", "networkpolicy: read %s: %w",
//   "networkpolicy: install %s: %w", "networkpolicy: write ruleset state: %w".
[[nodiscard]] core::Result<void> InstallBundledRulesets(const std::string& dir);

// What decides whether InstallBundledRulesets(dir) would change anything:
// the built-in version and, not following links, the identity, size, mode,
// owner and change times of the directory, of every built-in file and of the
// record. Writing, replacing, removing, adding, re-owning or re-moding any of
// them changes it. "" when the directory cannot be opened.
std::string RulesetInstallStamp(const std::string& dir);

}  // namespace zanthera::networkpolicy
