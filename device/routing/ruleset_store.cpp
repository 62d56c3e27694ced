/*
 * Installs the bundled rule sets into a directory, passes the resulting files to an optional
 * callback and checks that a rule's tags have data files. Both install methods and the tag check
 * share HandOff, and InstallBundledOnChange adds a process-wide map of stamps to skip needless
 * installs.
 */
#include "device/routing/ruleset_store.h"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <set>

#include "device/networkpolicy/ruleset_install.h"
#include "foundations/domain/error.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::clientrouting {
namespace {

void HandOff(const RulesetStore& store) {
  if (!store.Handoff) return;
  // A directory that is missing, or a link in its place, is handed nothing.
  auto dir = networkpolicy::OpenRulesetDir(store.Dir, /*create=*/false);
  if (!dir) return;
  // The directory goes first, and it is handed over even if its listing fails.
  std::vector<std::string> paths{dir->Path()};
  if (auto entries = networkpolicy::ListRulesetDir(*dir)) {
    for (const auto& e : *entries) {
      // A file with a second hard link is also reachable under another name, so changing its owner
      // here would change it there too.
      if (S_ISREG(e.st.st_mode) && e.st.st_nlink == 1) paths.push_back(dir->Join(e.name));
    }
  }
  store.Handoff(paths);
}

}  // namespace

core::Result<void> RulesetStore::InstallBundled() const {
  ZA_RETURN_IF_ERROR(networkpolicy::InstallBundledRulesets(Dir));
  HandOff(*this);
  return core::Ok();
}

core::Result<void> RulesetStore::InstallBundledOnChange() const {
  // The stamp of each directory as this process's last install left it.
  static std::mutex mu;
  static std::map<std::string, std::string> stamps;
  // Read before taking the lock, which guards only the map. The install also runs unlocked, so two
  // threads may both install.
  const std::string before = networkpolicy::RulesetInstallStamp(Dir);
  {
    std::lock_guard lock(mu);
    auto it = stamps.find(Dir);
    // An empty stamp never counts as unchanged.
    if (!before.empty() && it != stamps.end() && it->second == before) return core::Ok();
  }
  auto installed = InstallBundled();
  std::string after = installed ? networkpolicy::RulesetInstallStamp(Dir) : std::string();
  std::lock_guard lock(mu);
  // Forgetting the entry after a failure makes the next call install again.
  if (after.empty()) {
    stamps.erase(Dir);
  } else {
    stamps[Dir] = std::move(after);
  }
  return installed;
}

core::Result<void> RulesetStore::RequireMatchTags(const v1::RouteMatch& match) const {
  (void)networkpolicy::InstallBundledRulesets(Dir);
  // Runs before the check so that files just installed count as present.
  HandOff(*this);

  auto dir = networkpolicy::OpenRulesetDir(Dir, /*create=*/false);
  auto present = [&](const std::string& file) {
    // If the directory cannot be opened, every tag is reported missing.
    if (!dir) return false;
    auto st = dir->Lstat(file);
    return st && S_ISREG(st->st_mode);
  };
  std::set<std::string> missing;  // sorted, each name once
  for (const auto& t : match.geosites())
    if (!present("geosite-" + t + ".srs")) missing.insert("geosite-" + t);
  for (const auto& t : match.geoips())
    if (!present("geoip-" + t + ".srs")) missing.insert("geoip-" + t);
  if (missing.empty()) return core::Ok();

  std::string list;
  for (const auto& name : missing) list += (list.empty() ? "" : ", ") + name;
  return core::Fail(domain::New(domain::kCodeIncompatible, "this install has no rule-set data for: " + list)
                        .WithHint("the bundled snapshot covers common tags (`geosite-cn`, `geosite-apple`, …); the "
                                  "long tail arrives with the ruleset download channel (plan §7.6 ④) — until then "
                                  "express it as a DOMAIN-SUFFIX rule"));
}

}  // namespace zanthera::clientrouting
