/*
 * Turns the contents of a rule-set file into a matcher that tells whether a connection's
 * destination belongs to the set. ReadSRSRuleSet parses the file and SRSMatcher::New lowers its
 * names, then compiles each rule into a tree of nodes that point back into the parsed set. Match
 * walks the trees top down and changes no state, while the flags behind HasNames and HasAddresses
 * are gathered once during compiling. The parsed set must stay untouched after that, since the
 * nodes refer to it.
 */
#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/format.h"
#include "platform/engine/router.h"
#include "platform/srs/srs.h"

namespace zanthera::engine {

namespace {

// A compiled rule set: its rules with their patterns compiled once. A rule
// of the set matches when its names match the destination name or its
// addresses the destination address; the set matches when any rule does.
class SRSMatcher final : public KindedRuleSet {
 public:
  struct Node {
    // Points into the matcher's set_, so a node is valid only while set_ lives and its rule
    // vectors are neither resized nor reassigned.
    const srs::Rule* rule = nullptr;
    std::vector<std::shared_ptr<RE2>> regexes;  // default rules
    std::vector<core::IPPrefix> prefixes;
    std::vector<Node> children;  // logical rules
  };

  static core::Result<std::unique_ptr<SRSMatcher>> New(srs::RuleSet set) {
    auto m = std::unique_ptr<SRSMatcher>(new SRSMatcher);
    // The set reaches its final place before Compile runs, because each node keeps the address of
    // its rule there.
    m->set_ = std::move(set);
    for (auto& r : m->set_.rules) LowerNames(r);
    for (const auto& r : m->set_.rules) {
      auto n = m->Compile(r);
      if (!n) return core::Fail(n.error());
      m->nodes_.push_back(std::move(*n));
    }
    return m;
  }

  bool Match(const Metadata& md) const override {
    for (const auto& n : nodes_) {
      if (MatchNode(n, md)) return true;
    }
    return false;
  }
  bool HasNames() const override { return names_; }
  bool HasAddresses() const override { return addresses_; }

 private:
  SRSMatcher() = default;

  core::Result<Node> Compile(const srs::Rule& r) {
    Node n;
    n.rule = &r;
    if (const auto* d = std::get_if<srs::DefaultRule>(&r.value)) {
      RE2::Options opts;
      opts.set_log_errors(false);
      for (const auto& re : d->domain_regexes) {
        auto p = std::make_shared<RE2>(re, opts);
        if (!p->ok()) return core::Fail(fmt::format("domain regex {:?}: {}", re, p->error()));
        regex_bytes_ += srs::RegexBytes(p->ProgramSize());
        // The total runs over the whole set, nested rules included, and is checked after each
        // pattern, so compiling stops at the first one that crosses the limit.
        if (regex_bytes_ > srs::kMaxRegexBytes) {
          return core::Fail(fmt::format("rule set: its domain regexps compile past the {} bytes a set may take",
                                        srs::kMaxRegexBytes));
        }
        n.regexes.push_back(std::move(p));
      }
      for (const auto& text : d->ip_prefixes) {
        auto p = core::IPPrefix::Parse(text);
        if (!p) return core::Fail(p.error());
        n.prefixes.push_back(p->Masked());
      }
      // Flags are only ever raised, so one rule at any depth with a name condition is enough for
      // HasNames.
      names_ = names_ || !d->domains.empty() || !d->domain_suffixes.empty() || !d->domain_keywords.empty() ||
               !d->domain_regexes.empty() || !d->domain_set.empty();
      addresses_ = addresses_ || !d->ip_prefixes.empty() || !d->address_set.empty();
    } else {
      for (const auto& c : std::get<srs::LogicalRule>(r.value).rules) {
        auto child = Compile(c);
        if (!child) return core::Fail(child.error());
        n.children.push_back(std::move(*child));
      }
    }
    return n;
  }

  // Names are case-insensitive: a set's names are compared in lower case,
  // whatever case the file wrote them in.
  static void LowerNames(srs::Rule& r) {
    if (auto* d = std::get_if<srs::DefaultRule>(&r.value)) {
      // Regexes stay as written, since lowering would change their meaning: \D would become \d.
      for (auto* names : {&d->domains, &d->domain_suffixes, &d->domain_keywords}) {
        for (auto& n : *names) n = core::ToLowerASCII(n);
      }
      return;
    }
    for (auto& c : std::get<srs::LogicalRule>(r.value).rules) LowerNames(c);
  }

  // A leading dot is optional: "example.com" and ".example.com" both match "example.com" and
  // "a.example.com". "badexample.com" fails, as the character before the suffix is 'd' and not a
  // dot.
  static bool SuffixMatch(std::string_view host, std::string_view suffix) {
    if (!suffix.empty() && suffix.front() == '.') suffix.remove_prefix(1);
    if (host == suffix) return true;
    return host.size() > suffix.size() && host.ends_with(suffix) && host[host.size() - suffix.size() - 1] == '.';
  }

  static bool MatchNode(const Node& n, const Metadata& md) {
    if (const auto* d = std::get_if<srs::DefaultRule>(&n.rule->value)) {
      // A name not yet canonical (one a sniff found) is lowered here.
      const std::string& fqdn = md.destination.fqdn;
      bool upper = std::any_of(fqdn.begin(), fqdn.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
      const std::string lowered = upper ? core::ToLowerASCII(fqdn) : std::string();
      const std::string& host = upper ? lowered : fqdn;
      bool any = false;
      if (!host.empty()) {
        any = d->domain_set.Match(host);
        for (const auto& x : d->domains) any = any || x == host;
        for (const auto& x : d->domain_suffixes) any = any || SuffixMatch(host, x);
        for (const auto& x : d->domain_keywords) any = any || host.find(x) != std::string::npos;
        for (const auto& re : n.regexes) any = any || RE2::PartialMatch(host, *re);
      }
      // An IPv4 address mapped into IPv6 is unwrapped first, so that it meets the IPv4 prefixes.
      core::IPAddr a = md.destination.addr.Unmap();
      if (!any && a.IsValid()) {
        any = d->address_set.Contains(a);
        for (const auto& p : n.prefixes) any = any || p.Contains(a);
      }
      // Inversion comes last and covers names and addresses together, so an inverted rule matches
      // a destination with neither.
      return any != d->invert;
    }
    const auto& l = std::get<srs::LogicalRule>(n.rule->value);
    // The starting value is also the answer for a rule without children: true for kAnd, false for
    // the other mode, before inversion.
    bool all = l.mode == srs::LogicalMode::kAnd;
    bool result = all;
    for (const auto& c : n.children) {
      bool m = MatchNode(c, md);
      if (all && !m) {
        result = false;
        break;
      }
      if (!all && m) {
        result = true;
        break;
      }
    }
    return result != l.invert;
  }

  srs::RuleSet set_;
  std::vector<Node> nodes_;
  bool names_ = false, addresses_ = false;
  uint64_t regex_bytes_ = 0;  // what the compiled regexps take, as srs::RegexBytes counts it
};

}  // namespace

core::Result<std::shared_ptr<const RuleSetMatcher>> ReadSRSRuleSet(std::string_view file) {
  auto set = srs::Read(file);
  if (!set) return core::Fail(set.error());
  auto m = SRSMatcher::New(std::move(*set));
  if (!m) return core::Fail(m.error());
  return std::shared_ptr<const RuleSetMatcher>(std::move(*m));
}

}  // namespace zanthera::engine
