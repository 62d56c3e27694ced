/*
 * Loads rule-set files into memory and answers name and address questions from them. LoadResolver
 * fills two members: domains_ maps a full tag such as "geosite-cn" to its prepared rules, and
 * loaded_ records which files were accepted. Prefixes and regular expressions are parsed at load
 * time, so the match methods just walk the rules of one tag and stop at the first hit.
 */
#include "device/engine/resolver.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include <re2/re2.h>

#include "device/networkpolicy/ruleset_install.h"
#include "device/statefile/state_dir.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::clientengine {
namespace {

constexpr std::string_view kExtension = ".srs";

// Matches on a dot boundary. For "a.dotted.test" and "dotted.test" the sizes are 13 and 11, so
// index 1 is checked and holds the dot. For "xplain.test" and "plain.test" index 0 holds "x", so
// there is no match.
bool SuffixMatch(std::string_view host, std::string_view suffix) {
  if (!suffix.empty() && suffix.front() == '.') suffix.remove_prefix(1);
  if (host == suffix) return true;
  return host.size() > suffix.size() && host.ends_with(suffix) && host[host.size() - suffix.size() - 1] == '.';
}

}  // namespace

// Both kinds of tag share one map; the prefix keeps "geoip-cn" apart from "geosite-cn".
bool Resolver::GeoIPMatch(std::string_view tag, const core::IPAddr& addr) const {
  auto it = domains_.find("geoip-" + std::string(tag));
  if (it == domains_.end() || !addr.IsValid()) return false;
  for (const auto& r : it->second) {
    if (r.rule.address_set.Contains(addr)) return true;
    for (const auto& p : r.prefixes)
      if (p.Contains(addr)) return true;
  }
  return false;
}

bool Resolver::GeositeMatch(std::string_view tag, std::string_view host) const {
  auto it = domains_.find("geosite-" + std::string(tag));
  if (it == domains_.end()) return false;
  for (const auto& r : it->second) {
    const auto& d = r.rule;
    if (d.domain_set.Match(host)) return true;
    if (std::find(d.domains.begin(), d.domains.end(), host) != d.domains.end()) return true;
    for (const auto& s : d.domain_suffixes)
      if (SuffixMatch(host, s)) return true;
    for (const auto& k : d.domain_keywords)
      if (host.find(k) != std::string_view::npos) return true;
    for (const auto& re : r.regexes)
      if (RE2::PartialMatch(re2::StringPiece(host.data(), host.size()), *re)) return true;
  }
  return false;
}

std::vector<std::string> Resolver::MissingData(const std::vector<v1::RouteRule>& rules) const {
  std::vector<std::string> missing;
  std::set<std::string> seen;
  auto note = [&](const std::string& kind, const std::string& tag) {
    std::string item = kind + ":" + tag;
    // Tags are marked as seen whether loaded or not, so a tag used by many rules is looked up
    // once.
    if (!seen.insert(item).second) return;
    if (!Loaded(kind + "-" + tag)) missing.push_back(std::move(item));
  };
  for (const auto& rule : rules) {
    for (const auto& t : rule.match().geosites()) note("geosite", t);
    for (const auto& t : rule.match().geoips()) note("geoip", t);
  }
  std::sort(missing.begin(), missing.end());
  return missing;
}

Resolver LoadResolver(const std::string& dir) {
  Resolver out;
  auto opened = clientstatefile::StateDir::Open(dir);
  if (!opened) return out;
  auto entries = networkpolicy::ListRulesetDir(*opened);
  if (!entries) return out;
  for (const auto& e : *entries) {
    // The size check drops a file named just ".srs", whose tag would be empty.
    if (!e.name.ends_with(kExtension) || e.name.size() == kExtension.size() || !S_ISREG(e.st.st_mode)) continue;
    auto bytes = opened->ReadFile(e.name, networkpolicy::kMaxRulesetFileBytes);
    if (!bytes) continue;
    auto set = srs::Read(*bytes);
    if (!set) continue;
    std::vector<Resolver::PlainRule> rules;
    // A file whose regexps compile past the bound is left out like one
    // that does not read.
    uint64_t regex_bytes = 0;
    for (auto& r : set->rules) {
      auto* d = std::get_if<srs::DefaultRule>(&r.value);
      if (d == nullptr) continue;
      // The rule is moved out of the parsed set, so the loops below must read plain.rule and not
      // *d.
      Resolver::PlainRule plain{std::move(*d), {}, {}};
      for (const auto& text : plain.rule.ip_prefixes) {
        if (auto p = core::IPPrefix::Parse(text)) plain.prefixes.push_back(*p);
      }
      for (const auto& text : plain.rule.domain_regexes) {
        // The total runs over all rules of the file. Checking before each compilation means that
        // at most one expression is compiled after the bound is reached.
        if (regex_bytes > srs::kMaxRegexBytes) break;
        auto re = std::make_shared<const re2::RE2>(text, re2::RE2::Quiet);
        if (!re->ok()) continue;
        regex_bytes += srs::RegexBytes(re->ProgramSize());
        plain.regexes.push_back(std::move(re));
      }
      rules.push_back(std::move(plain));
    }
    if (regex_bytes > srs::kMaxRegexBytes) continue;
    const std::string tag = e.name.substr(0, e.name.size() - kExtension.size());
    // Creates the entry even when the file gave no default rules. Such a tag counts as loaded and
    // matches nothing.
    auto& list = out.domains_[tag];
    for (auto& r : rules) list.push_back(std::move(r));
    out.loaded_.insert(tag);
  }
  return out;
}

}  // namespace zanthera::clientengine
