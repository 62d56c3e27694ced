/*
 * Checks the embedded rule sets against their text sources in three ways. Names and hashes are
 * compared with what Python computes from the written-out files. The decoded contents are then
 * compared line by line with a second reading of the sources in Python, so a mistake in the C++
 * compiler or reader cannot hide by appearing on both sides. Last, the decoded sets are queried
 * with the names and addresses the sources list. The tests need python3 on the path and the source
 * directory given by ZA_RULESET_SOURCES.
 */
#include "device/rulesets/bundled.h"

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/format.h"
#include "core/ip.h"
#include "platform/srs/srs.h"
#include "testing/support/temp_dir.h"

namespace zanthera::rulesets {
namespace {

// Writes the program to a temporary file, runs it through the shell and returns its standard
// output. Arguments are put in single quotes, so they must not contain one themselves. The script
// is gone once the function returns.
std::string Python(const std::string& program, const std::vector<std::string>& args) {
  testsupport::TempDir dir;
  testsupport::WriteAll(dir / "p.py", program);
  std::string cmd = "python3 " + dir / "p.py";
  for (const auto& a : args) cmd += " '" + a + "'";
  FILE* f = popen(cmd.c_str(), "r");
  EXPECT_NE(f, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while (f != nullptr && (n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // pclose gives the exit status, and only 0 passes, so a Python exception fails the test. A
  // failed popen is mapped to -1 and fails here as well.
  EXPECT_EQ(f != nullptr ? pclose(f) : -1, 0) << out;
  return out;
}

// Copies the bytes with their length, so zero bytes inside a compiled file are kept.
std::string Bytes(std::span<const unsigned char> d) {
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

TEST(BundledTest, ThirteenFilesWithTheirHashes) {
  std::vector<std::string> names;
  testsupport::TempDir dir;
  for (const auto& f : BundledFiles()) {
    names.emplace_back(f.name);
    // Written to disk under their own names so that Python hashes the same bytes without using any
    // of this program's code.
    testsupport::WriteAll(dir / std::string(f.name), Bytes(f.data));
  }
  // An exact list in order: adding or dropping a bundled file must be reflected here.
  EXPECT_EQ(names,
            (std::vector<std::string>{"geoip-cn.srs", "geosite-anthropic.srs", "geosite-apple.srs", "geosite-cn.srs",
                                      "geosite-docker.srs", "geosite-github.srs", "geosite-google-cn.srs",
                                      "geosite-google-gemini.srs", "geosite-google.srs", "geosite-microsoft.srs",
                                      "geosite-openai.srs", "geosite-steam.srs", "geosite-youtube.srs"}));
  std::string want = Python(R"(
import hashlib, os, sys
for n in sorted(os.listdir(sys.argv[1])):
    print(n, hashlib.sha256(open(os.path.join(sys.argv[1], n), 'rb').read()).hexdigest())
)",
                            {dir.Path()});
  std::string got;
  // Python prints in sorted order while this follows BundledFiles, so the comparison also requires
  // the files to be sorted by name.
  for (const auto& f : BundledFiles()) got += fmt::format("{} {}\n", f.name, f.sha256);
  EXPECT_EQ(got, want);
}

// Every file reads back to exactly what an independent reading of its source
// gives: names with their exact/suffix flags in reversed-name order,
// keywords, regexps, and merged address ranges.
TEST(BundledTest, FilesHoldTheirSources) {
  std::string want = Python(R"(
import ipaddress, os, sys
src = sys.argv[1]
for name in sorted(os.listdir(src)):
    if not name.endswith('.txt'):
        continue
    tag = name[:-4]
    lines = [l.strip() for l in open(os.path.join(src, name), encoding='utf-8')]
    lines = [l for l in lines if l and not l.startswith('#')]
    if tag.startswith('geoip-'):
        for v in (4, 6):
            rs = sorted((int(n.network_address), int(n.broadcast_address))
                        for n in (ipaddress.ip_network(l, strict=False) for l in lines) if n.version == v)
            merged = []
            for a, b in rs:
                if merged and a <= merged[-1][1] + 1:
                    merged[-1][1] = max(merged[-1][1], b)
                else:
                    merged.append([a, b])
            for a, b in merged:
                print(tag, 'R%d' % v, format(a, 'x'), format(b, 'x'))
        continue
    flags, kws, res = {}, [], []
    for l in lines:
        t, v = l.split(':', 1)
        if t == 'domain': flags[v] = flags.get(v, 0) | 2
        elif t == 'full': flags[v] = flags.get(v, 0) | 1
        elif t == 'keyword': kws.append(v)
        elif t == 'regexp': res.append(v)
        else: raise SystemExit('unknown line ' + l)
    for v in sorted(flags, key=lambda n: n[::-1].encode()):
        print(tag, 'D', flags[v], v)
    for v in kws: print(tag, 'K', v)
    for v in res: print(tag, 'X', v)
)",
                            {ZA_RULESET_SOURCES});
  std::string got;
  size_t total_rules = 0;
  for (const auto& f : BundledFiles()) {
    SCOPED_TRACE(f.name);
    auto set = srs::Read(Bytes(f.data));
    ASSERT_TRUE(set) << set.error().Message();
    // The contents are read from a single default rule, so a file with any other number of rules
    // must stop the test here.
    ASSERT_EQ(set->rules.size(), 1u);
    const auto& d = std::get<srs::DefaultRule>(set->rules[0].value);
    std::string tag(f.name.substr(0, f.name.size() - 4));
    // Prints an address as Python prints one 128-bit integer: without leading zeros, but with the
    // low half padded to 16 digits once the high half is not zero. High 1 and low 2 give a 1,
    // fifteen zeros and a 2.
    auto hex6 = [](const srs::AddressSet::V6& v) {
      return v.hi == 0 ? fmt::format("{:x}", v.lo) : fmt::format("{:x}{:016x}", v.hi, v.lo);
    };
    // The kinds must come in the same order as in the script, because the two texts are compared
    // as a whole. Kinds a file does not use add no lines.
    for (const auto& r : d.address_set.Ranges4()) got += fmt::format("{} R4 {:x} {:x}\n", tag, r.first, r.last);
    for (const auto& r : d.address_set.Ranges6()) got += fmt::format("{} R6 {} {}\n", tag, hex6(r.first), hex6(r.last));
    for (const auto& [name, flags] : d.domain_set.Entries()) got += fmt::format("{} D {} {}\n", tag, flags, name);
    for (const auto& k : d.domain_keywords) got += fmt::format("{} K {}\n", tag, k);
    for (const auto& x : d.domain_regexes) got += fmt::format("{} X {}\n", tag, x);
    // The domain set holds each name once, so this sum equals the number of source lines only
    // while no name is repeated there.
    if (tag == "geosite-cn") total_rules = d.domain_set.size() + d.domain_keywords.size() + d.domain_regexes.size();
  }
  EXPECT_EQ(got, want);
  // geosite-cn's 8,194 source lines, none of them naming one domain twice.
  EXPECT_EQ(total_rules, 8194u);
}

// The last address of a prefix: its host bits set.
core::IPAddr Last(const core::IPPrefix& p) {
  const core::IPPrefix m = p.Masked();
  // Sized for IPv6; an IPv4 address uses only the first four bytes.
  std::array<uint8_t, 16> b{};
  std::copy(m.Addr().data(), m.Addr().data() + m.Addr().size(), b.begin());
  for (int i = m.Bits(); i < m.Addr().BitLen(); ++i) b[i / 8] |= uint8_t(0x80 >> (i % 8));
  return m.Addr().Is4() ? core::IPAddr::FromBytes4(b.data()) : core::IPAddr::FromBytes16(b.data());
}

// Every file matches what its source names: each domain and the names below
// it, each full name, both ends of each prefix; and nothing of what no
// rule set lists.
TEST(BundledTest, FilesMatchWhatTheirSourcesName) {
  for (const auto& f : BundledFiles()) {
    SCOPED_TRACE(f.name);
    auto set = srs::Read(Bytes(f.data));
    ASSERT_TRUE(set) << set.error().Message();
    ASSERT_EQ(set->rules.size(), 1u);
    const auto& d = std::get<srs::DefaultRule>(set->rules[0].value);
    const std::string tag(f.name.substr(0, f.name.size() - 4));
    // The source has the bundled file's name with .txt in place of .srs, hence the four characters
    // cut from the tag above.
    std::istringstream source(testsupport::ReadAll(std::string(ZA_RULESET_SOURCES) + "/" + tag + ".txt"));
    size_t checked = 0;
    for (std::string text; std::getline(source, text);) {
      const std::string_view line = core::TrimSpace(text);
      if (line.empty() || line.starts_with('#')) continue;
      // Counts keyword and regexp lines too, although no branch below queries them; their text is
      // compared in the test before this one.
      ++checked;
      if (tag.starts_with("geoip-")) {
        auto p = core::IPPrefix::Parse(line);
        ASSERT_TRUE(p) << line;
        // Masked first, because a source line may have host bits set and the range starts at the
        // network address.
        EXPECT_TRUE(d.address_set.Contains(p->Masked().Addr())) << line;
        EXPECT_TRUE(d.address_set.Contains(Last(*p))) << line;
      } else if (line.starts_with("domain:")) {
        const std::string name(line.substr(7));
        EXPECT_TRUE(d.domain_set.Match(name)) << line;
        // A domain entry also covers the names below it, so an invented label in front must match.
        EXPECT_TRUE(d.domain_set.Match("a-sub." + name)) << line;
      } else if (line.starts_with("full:")) {
        // Only the name itself is queried, since a full entry promises nothing about names below
        // it.
        EXPECT_TRUE(d.domain_set.Match(line.substr(5))) << line;
      }
    }
    // Keeps an empty or unreadable source from passing with no line checked.
    EXPECT_GT(checked, 0u);
    // Loopback and documentation addresses, and the reserved .invalid domain, which no public list
    // should contain.
    for (const char* a : {"127.0.0.1", "192.0.2.1", "::1", "2001:db8::1"})
      EXPECT_FALSE(d.address_set.Contains(*core::IPAddr::Parse(a))) << a;
    EXPECT_FALSE(d.domain_set.Match("unlisted.invalid"));
  }
}

}  // namespace
}  // namespace zanthera::rulesets
