#pragma once
// RulesetStore: the installation of the built-in rule sets for a command or
// the daemon, the hand-back of the rule-set files to the invoking user, and
// the check that a new user rule's geosite and geoip tags have data.
//
//   clientrouting::RulesetStore store{state_dir + "/rulesets", clientstatefile::ChownToInvoker};
//   ZA_RETURN_IF_ERROR(store.InstallBundled());
//   ZA_RETURN_IF_ERROR(store.RequireMatchTags(rule.match()));   // code 6 when a tag has no file
//
// The hand-back names only the directory and the regular single-link files
// in it, listed through the directory opened without following a link: a
// link planted as the directory, or as an entry, is never handed over.
//
// Thread-safe as far as Handoff is.

#include <functional>
#include <string>
#include <vector>

#include "core/err.h"
#include "device/networkpolicy/proto_fwd.h"

namespace zanthera::clientrouting {

struct RulesetStore {
  // The rule-set directory, "rulesets" in the state directory.
  std::string Dir;
  // Given the directory followed by the paths of its files; may be unset.
  std::function<void(const std::vector<std::string>&)> Handoff;

  // networkpolicy::InstallBundledRulesets (its error returned unchanged),
  // then the hand-back.
  [[nodiscard]] core::Result<void> InstallBundled() const;

  // InstallBundled, unless this process already installed into Dir and
  // nothing the install depends on changed since
  // (networkpolicy::RulesetInstallStamp). For callers that install on every
  // pass: an unchanged directory costs a few status reads.
  [[nodiscard]] core::Result<void> InstallBundledOnChange() const;

  // Installs (a failure is not reported here) and hands back, then requires
  // "geosite-<tag>.srs" and "geoip-<tag>.srs" for every tag of the match.
  // Failure: code 6 "this install has no rule-set data for: " and the missing
  // names ("geosite-netflix"), sorted and joined with ", ", with a hint.
  [[nodiscard]] core::Result<void> RequireMatchTags(const v1::RouteMatch& match) const;
};

}  // namespace zanthera::clientrouting
