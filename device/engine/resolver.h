#pragma once
// Resolver: geosite and geoip answers from the installed rule-set files, for
// route evaluation outside the running engine (route tests, the doctor).
//
//   clientengine::Resolver geo = clientengine::LoadResolver(state_dir + "/rulesets");
//   networkpolicy::Evaluate(rules, fallback, &geo, "chatgpt.com", {}, "", "tcp", 443);
//   geo.MissingData(rules);   // {"geosite:netflix"} when that tag has no file
//
// The tag of a file is its name without ".srs" ("geosite-cn"). Only rules of
// the default kind count; logical rules are the engine's and are skipped.
// Unreadable or damaged files are skipped silently and their tags count as
// missing, so the resolver never fails.
//
// Immutable after LoadResolver; safe to share between threads.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/ip.h"
#include "device/networkpolicy/proto_fwd.h"
#include "device/networkpolicy/rules.h"
#include "platform/srs/srs.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace zanthera::clientengine {

class Resolver final : public networkpolicy::GeoResolver {
 public:
  Resolver() = default;

  // Whether any rule of "geoip-" + tag holds the address: one of its IP
  // prefixes (unparsable ones skipped) or its compact address set.
  bool GeoIPMatch(std::string_view tag, const core::IPAddr& addr) const override;

  // Whether any rule of "geosite-" + tag matches the host, compared as given:
  // its compact domain set, an exact domain, a suffix on a dot boundary (one
  // leading "." of the suffix ignored), a keyword the host contains, or a
  // regular expression found in the host.
  bool GeositeMatch(std::string_view tag, std::string_view host) const override;

  // "geosite:" t and "geoip:" t for every tag the rules' matches use whose
  // file was not loaded, each once, sorted ascending.
  std::vector<std::string> MissingData(const std::vector<v1::RouteRule>& rules) const;

  // Whether the file of `tag` ("geosite-cn") was read.
  bool Loaded(std::string_view tag) const { return loaded_.contains(tag); }

 private:
  friend Resolver LoadResolver(const std::string& dir);

  // One default rule with what matching needs prepared once.
  struct PlainRule {
    srs::DefaultRule rule;
    std::vector<core::IPPrefix> prefixes;
    std::vector<std::shared_ptr<const re2::RE2>> regexes;
  };

  std::map<std::string, std::vector<PlainRule>, std::less<>> domains_;
  std::set<std::string, std::less<>> loaded_;
};

// Reads every "*.srs" file of `dir`, relative to the directory opened once
// and without following a link; a missing or unlistable directory gives an
// empty resolver.
Resolver LoadResolver(const std::string& dir);

}  // namespace zanthera::clientengine
