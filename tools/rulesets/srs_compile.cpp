// zanthera-srs-compile: compiles a plain-text rule-set source into a rule-set
// file.
//
//   zanthera-srs-compile geosite geosite-cn.txt geosite-cn.srs
//   zanthera-srs-compile geoip geoip-cn.txt geoip-cn.srs
//
// A geosite source holds "domain:NAME", "full:NAME", "keyword:TEXT" and
// "regexp:RE" lines; a geoip source one CIDR prefix a line. Blank lines and
// lines starting with "#" are skipped; anything else fails the build with the
// line number, so a bad source never becomes a silently smaller rule set.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/format.h"
#include "core/ip.h"
#include "platform/srs/srs.h"

namespace {

using zanthera::core::Fail;
using zanthera::core::Result;
using zanthera::core::TrimSpace;
namespace srs = zanthera::srs;

Result<srs::RuleSet> Compile(std::string_view kind, const std::string& text) {
  srs::DefaultRule rule;
  srs::DomainSet::Builder domains;
  srs::AddressSet::Builder addresses;
  size_t line_no = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line = TrimSpace(std::string_view(text).substr(start, end - start));
    start = end + 1;
    ++line_no;
    if (line.empty() || line.front() == '#') continue;
    auto bad = [&](std::string_view why) { return Fail(fmt::format("line {}: {}: {}", line_no, why, line)); };
    if (kind == "geoip") {
      auto p = zanthera::core::IPPrefix::Parse(line);
      if (!p) return bad("not an IP prefix");
      addresses.Add(*p);
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon + 1 == line.size()) return bad("not a rule");
    std::string_view type = line.substr(0, colon), value = line.substr(colon + 1);
    if (type == "domain") {
      domains.AddSuffix(value);
    } else if (type == "full") {
      domains.AddExact(value);
    } else if (type == "keyword") {
      rule.domain_keywords.emplace_back(value);
    } else if (type == "regexp") {
      re2::RE2 re(value, re2::RE2::Quiet);
      if (!re.ok()) return bad("invalid regular expression (" + re.error() + ")");
      rule.domain_regexes.emplace_back(value);
    } else {
      return bad("unknown rule type");
    }
  }
  rule.domain_set = domains.Build();
  rule.address_set = addresses.Build();
  srs::RuleSet set;
  set.rules.push_back(srs::Rule{std::move(rule)});
  return set;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || (std::string_view(argv[1]) != "geosite" && std::string_view(argv[1]) != "geoip")) {
    std::fprintf(stderr, "usage: zanthera-srs-compile geosite|geoip SOURCE OUTPUT\n");
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "zanthera-srs-compile: cannot read %s\n", argv[2]);
    return 1;
  }
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto set = Compile(argv[1], text);
  if (!set) {
    std::fprintf(stderr, "zanthera-srs-compile: %s: %s\n", argv[2], set.error().Message().c_str());
    return 1;
  }
  auto file = srs::Write(*set);
  if (!file) {
    std::fprintf(stderr, "zanthera-srs-compile: %s\n", file.error().Message().c_str());
    return 1;
  }
  // Write beside the output and rename, so an interrupted build never leaves
  // a partial file that looks up to date.
  std::string tmp = std::string(argv[3]) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(file->data(), static_cast<std::streamsize>(file->size()));
    if (!out.flush()) {
      std::fprintf(stderr, "zanthera-srs-compile: cannot write %s\n", tmp.c_str());
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), argv[3]) != 0) {
    std::perror("zanthera-srs-compile: rename");
    return 1;
  }
  return 0;
}
