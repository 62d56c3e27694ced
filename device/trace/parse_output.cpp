/*
 * Reads the text output of a route trace into hops ordered by index, and tells whether the target
 * answered. Each line with a leading hop number is split at blanks to find addresses, then
 * searched again for round-trip times. Addresses are masked by reportAddress before they are
 * stored, so the comparison with the target has to use the parsed address first.
 */
#include <algorithm>
#include <charconv>
#include <map>
#include <memory>

#include <re2/re2.h>

#include "core/format.h"
#include "device/trace/trace.h"

namespace zanthera::clienttrace {

namespace {

const RE2& HopLinePattern() {
  static const RE2 re(R"(^\s*([0-9]+)[?:]?\s+)");
  return re;
}

const RE2& RTTPattern() {
  static const RE2 re(R"((?i)<?([0-9]+(?:\.[0-9]+)?)\s*ms)");
  return re;
}

const core::IPPrefix& SharedAddressSpace() {
  static const core::IPPrefix p(core::IPAddr::V4(100, 64, 0, 0), 10);
  return p;
}

constexpr std::string_view kTokenTrim = "()[],: ";

std::string_view TrimTokenChars(std::string_view s) {
  size_t b = s.find_first_not_of(kTokenTrim);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kTokenTrim);
  return s.substr(b, e - b + 1);
}

bool IsTraceBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

std::string reportAddress(const core::IPAddr& addr) {
  core::IPAddr a = addr.Unmap();
  if (a.Is4() && SharedAddressSpace().Contains(a)) return "cgnat";
  if (a.IsPrivate() || a.IsLoopback() || a.IsLinkLocalUnicast() || a.IsUnspecified()) return "private";
  return a.String();
}

std::pair<std::vector<Hop>, bool> parseOutput(std::string_view output, const core::IPAddr& target) {
  std::map<int, Hop> hops;
  bool reached = false;
  size_t pos = 0;
  // The bound is inclusive so that text after the last newline is read too; size() + 1 ends the
  // loop.
  while (pos <= output.size()) {
    size_t nl = output.find('\n', pos);
    std::string_view line = output.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? output.size() + 1 : nl + 1;

    std::string number;
    if (!RE2::PartialMatch(line, HopLinePattern(), &number)) continue;
    auto index = core::ParseDecimal<int>(number);
    if (!index || *index < 1 || *index > kMaxHops) continue;

    Hop hop{.Index = *index};
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && IsTraceBlank(line[i])) ++i;
      size_t start = i;
      while (i < line.size() && !IsTraceBlank(line[i])) ++i;
      if (start == i) break;
      auto addr = core::IPAddr::Parse(TrimTokenChars(line.substr(start, i - start)));
      if (!addr) continue;
      if (*addr == target) reached = true;
      std::string text = reportAddress(*addr);
      if (hop.Addresses.size() < kMaxHopAddresses &&
          std::find(hop.Addresses.begin(), hop.Addresses.end(), text) == hop.Addresses.end()) {
        hop.Addresses.push_back(std::move(text));
      }
    }

    re2::StringPiece rest(line.data(), line.size());
    std::string value;
    // FindAndConsume moves rest past each match. "<1 ms" counts as 1.
    for (size_t n = 0; n < kMaxHopRTTs && RE2::FindAndConsume(&rest, RTTPattern(), &value); ++n) {
      double ms = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
      if (ec == std::errc() && end == value.data() + value.size()) hop.RTTMS.push_back(ms);
    }
    hop.TimedOut = hop.Addresses.empty();
    // A later line with the same index replaces the earlier hop whole, while reached stays set.
    hops[*index] = std::move(hop);
  }
  std::vector<Hop> out;
  out.reserve(hops.size());
  for (auto& [index, hop] : hops) out.push_back(std::move(hop));
  return {std::move(out), reached};
}

}  // namespace zanthera::clienttrace
