// rulesets_bench: the geo resolver against the obvious standard-library
// structures, in one run.
//
//   rulesets_bench [--domains N] [--lookups N]
//
// - Load: a rule set of N domain suffixes (default 50,000) read with
//   LoadResolver from its compiled file, against reading the same names from
//   a text list into a std::unordered_set. Each load runs in a fresh process
//   that reports its time and the growth of its resident set.
// - GeositeMatch per host, for hits (the names and names below them) and
//   misses, against a std::unordered_set lookup of the host and of every
//   suffix after a dot.
// - GeoIPMatch("cn", addr) on the built-in geoip-cn, against a binary search
//   in a sorted vector of the source's IPv4 ranges, for random IPv4
//   addresses.
// Ratios above 1 mean the resolver is slower.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/ip.h"
#include "device/engine/resolver.h"
#include "device/networkpolicy/ruleset_install.h"
#include "platform/srs/srs.h"

namespace {

using namespace zanthera;
using Clock = std::chrono::steady_clock;

volatile int64_t g_sink = 0;

long RssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

struct LoadFigures {
  double millis = 0;
  long rss_kib = 0;
};

// One load in a fresh process (this program with --child), so that neither
// side reuses memory the other freed: its time and resident-set growth.
LoadFigures InChild(const std::string& kind, const std::string& dir) {
  // popen runs a shell, whose /proc/self/exe is not ours: resolve it here.
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string cmd = "'" + self + "' --child " + kind + " '" + dir + "'";
  FILE* f = ::popen(cmd.c_str(), "r");
  LoadFigures out;
  if (f == nullptr || std::fscanf(f, "%lf %ld", &out.millis, &out.rss_kib) != 2) std::abort();
  ::pclose(f);
  return out;
}

int Child(const std::string& kind, const std::string& dir) {
  long before = RssKiB();
  auto start = Clock::now();
  if (kind == "resolver") {
    clientengine::Resolver geo = clientengine::LoadResolver(dir);
    g_sink = geo.Loaded("geosite-bench");
    std::printf("%f %ld\n", std::chrono::duration<double, std::milli>(Clock::now() - start).count(), RssKiB() - before);
  } else {
    std::unordered_set<std::string> set;
    std::ifstream in(dir + "/names.txt");
    for (std::string line; std::getline(in, line);) set.insert(line);
    g_sink = static_cast<int64_t>(set.size());
    std::printf("%f %ld\n", std::chrono::duration<double, std::milli>(Clock::now() - start).count(), RssKiB() - before);
  }
  return 0;
}

template <class F>
double NanosPerCall(size_t n, F&& f) {
  for (size_t i = 0; i < n / 10 + 1; ++i) f(i);
  auto start = Clock::now();
  for (size_t i = 0; i < n; ++i) f(i);
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(n);
}

std::string Label(std::mt19937_64& rnd) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s(4 + rnd() % 8, 'a');
  for (char& c : s) c = kChars[rnd() % 36];
  return s;
}

bool SuffixWalk(const std::unordered_set<std::string>& set, const std::string& host) {
  if (set.contains(host)) return true;
  for (size_t dot = host.find('.'); dot != std::string::npos; dot = host.find('.', dot + 1))
    if (set.contains(host.substr(dot + 1))) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--child") == 0) return Child(argv[2], argv[3]);
  size_t domains = 50'000, lookups = 1'000'000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--domains") == 0) domains = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--lookups") == 0) lookups = std::strtoul(argv[i + 1], nullptr, 10);
  }
  char tmpl[] = "/tmp/za-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;

  std::mt19937_64 rnd(20260731);
  const char* tlds[] = {"com", "net", "org", "cn", "io", "co.uk"};
  std::vector<std::string> names;
  srs::DomainSet::Builder builder;
  {
    std::unordered_set<std::string> unique;
    while (names.size() < domains) {
      std::string n = Label(rnd) + "." + tlds[rnd() % 6];
      if (rnd() % 3 == 0) n = Label(rnd) + "." + n;
      if (unique.insert(n).second) names.push_back(n);
    }
  }
  std::ofstream list(dir + "/names.txt");
  for (const auto& n : names) {
    builder.AddSuffix(n);
    list << n << "\n";
  }
  list.close();
  srs::DefaultRule rule;
  rule.domain_set = builder.Build();
  auto file = srs::Write(srs::RuleSet{{srs::Rule{rule}}});
  if (!file) return 1;
  std::ofstream(dir + "/geosite-bench.srs", std::ios::binary) << *file;
  if (!networkpolicy::InstallBundledRulesets(dir)) return 1;

  auto ours = InChild("resolver", dir);
  auto theirs = InChild("set", dir);
  std::printf("load %zu domains (+ the 13 built-in files for the resolver):\n", domains);
  std::printf("  LoadResolver          %8.1f ms  %7ld KiB RSS\n", ours.millis, ours.rss_kib);
  std::printf("  unordered_set         %8.1f ms  %7ld KiB RSS\n", theirs.millis, theirs.rss_kib);
  std::printf("  ratio                 %8.2f x    %7.2f x\n", ours.millis / theirs.millis,
              static_cast<double>(ours.rss_kib) / static_cast<double>(std::max(1L, theirs.rss_kib)));

  clientengine::Resolver geo = clientengine::LoadResolver(dir);
  std::unordered_set<std::string> set(names.begin(), names.end());
  std::vector<std::string> hits, misses;
  for (size_t i = 0; i < 4096; ++i) {
    const std::string& n = names[rnd() % names.size()];
    hits.push_back(i % 2 ? n : "www." + n);
    misses.push_back(Label(rnd) + "." + Label(rnd) + ".example");
  }
  for (const auto& h : hits)
    if (!geo.GeositeMatch("bench", h) || !SuffixWalk(set, h)) return 2;
  for (const auto& h : misses)
    if (geo.GeositeMatch("bench", h) || SuffixWalk(set, h)) return 2;
  auto row = [&](const char* what, const std::vector<std::string>& hosts) {
    double a = NanosPerCall(lookups, [&](size_t i) { g_sink = g_sink + geo.GeositeMatch("bench", hosts[i & 4095]); });
    double b = NanosPerCall(lookups, [&](size_t i) { g_sink = g_sink + SuffixWalk(set, hosts[i & 4095]); });
    std::printf("  %-6s GeositeMatch %7.1f ns   unordered_set walk %7.1f ns   ratio %5.2f\n", what, a, b, a / b);
  };
  std::printf("match per host:\n");
  row("hits", hits);
  row("misses", misses);

  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  {
    std::ifstream in(std::string(ZA_RULESET_SOURCES) + "/geoip-cn.txt");
    for (std::string line; std::getline(in, line);) {
      auto p = core::IPPrefix::Parse(line);
      if (!p || !p->Addr().Is4()) continue;
      auto b = p->Masked().Addr().As4();
      uint32_t first = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
      uint32_t size = p->Bits() == 0 ? 0xffffffffu : (uint32_t{1} << (32 - p->Bits())) - 1;
      ranges.push_back({first, first + size});
    }
    std::sort(ranges.begin(), ranges.end());
    // Merged, so that the range before an address is the only candidate.
    std::vector<std::pair<uint32_t, uint32_t>> merged;
    for (const auto& r : ranges) {
      if (!merged.empty() && uint64_t{r.first} <= uint64_t{merged.back().second} + 1) {
        merged.back().second = std::max(merged.back().second, r.second);
      } else {
        merged.push_back(r);
      }
    }
    ranges = std::move(merged);
  }
  std::vector<core::IPAddr> addrs;
  for (size_t i = 0; i < 4096; ++i) {
    uint32_t v = static_cast<uint32_t>(rnd());
    addrs.push_back(*core::IPAddr::Parse(std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." +
                                         std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255)));
  }
  // Both sides get the same address values; the baseline converts them to
  // a number itself, as any caller holding an address would.
  auto sorted_search = [&](const core::IPAddr& a) {
    auto b = a.As4();
    uint32_t v = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    auto it = std::upper_bound(ranges.begin(), ranges.end(), std::make_pair(v, 0xffffffffu));
    return it != ranges.begin() && std::prev(it)->second >= v;
  };
  int agree = 0;
  for (size_t i = 0; i < addrs.size(); ++i) agree += geo.GeoIPMatch("cn", addrs[i]) == sorted_search(addrs[i]);
  if (agree != static_cast<int>(addrs.size())) return 3;
  double a = NanosPerCall(lookups, [&](size_t i) { g_sink = g_sink + geo.GeoIPMatch("cn", addrs[i & 4095]); });
  double b = NanosPerCall(lookups, [&](size_t i) { g_sink = g_sink + sorted_search(addrs[i & 4095]); });
  std::printf("geoip-cn, random IPv4 (%zu merged ranges):\n", ranges.size());
  std::printf("  GeoIPMatch %7.1f ns   sorted-vector search %7.1f ns   ratio %5.2f\n", a, b, a / b);

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
