#include <algorithm>
#include <cmath>

#include "device/trace/trace.h"

namespace zanthera::clienttrace {

namespace {

bool IsMaskWord(std::string_view s) { return s == "private" || s == "cgnat"; }

bool IsKnownTool(std::string_view s) { return s == "traceroute" || s == "tracepath" || s == "tracert"; }

bool IsKnownFailure(std::string_view s) {
  return std::find(std::begin(kFailures), std::end(kFailures), s) != std::end(kFailures);
}

// An address text of a hop or a target as it may be reported: the mask
// words stay, an address becomes its reporting text, anything else none.
std::optional<std::string> ReportText(const std::string& text) {
  if (IsMaskWord(text)) return text;
  auto addr = core::IPAddr::Parse(text);
  if (!addr) return std::nullopt;
  return reportAddress(*addr);
}

Hop SanitizeHop(const Hop& in) {
  Hop out{.Index = in.Index};
  for (const auto& a : in.Addresses) {
    if (out.Addresses.size() >= kMaxHopAddresses) break;
    auto text = ReportText(a);
    if (!text) continue;
    if (std::find(out.Addresses.begin(), out.Addresses.end(), *text) != out.Addresses.end()) continue;
    out.Addresses.push_back(std::move(*text));
  }
  for (double v : in.RTTMS) {
    if (out.RTTMS.size() >= kMaxHopRTTs) break;
    if (std::isfinite(v) && v >= 0 && v <= kMaxRTTMS) out.RTTMS.push_back(v);
  }
  out.TimedOut = out.Addresses.empty();
  return out;
}

// Whether the target's own text is one of the addresses of the incoming hops.
bool TargetAmongHops(const Trace& in) {
  auto target = core::IPAddr::Parse(in.TargetIP);
  if (!target) return false;
  return std::any_of(in.Hops.begin(), in.Hops.end(), [&](const Hop& h) {
    return std::any_of(h.Addresses.begin(), h.Addresses.end(), [&](const std::string& a) {
      auto addr = core::IPAddr::Parse(a);
      return addr && addr->Unmap() == target->Unmap();
    });
  });
}

}  // namespace

Report SanitizeReport(const Report& report) {
  Report out{.Schema = std::string(kReportSchema)};
  for (const auto& in : report.Traces) {
    if (out.Traces.size() >= kMaxReportTraces) break;
    // A target masked by an earlier pass keeps its word, so that sanitising
    // twice (the section, then the whole report) keeps such traces.
    auto target = ReportText(in.TargetIP);
    if (!target) continue;
    Trace t{.TargetIP = std::move(*target)};
    t.Tool = IsKnownTool(in.Tool) ? in.Tool : "unavailable";
    std::string failure = IsKnownFailure(in.Failure) ? in.Failure : "";
    for (const auto& hop : in.Hops) {
      if (t.Hops.size() >= static_cast<size_t>(kMaxHops)) break;
      if (hop.Index < 1 || hop.Index > kMaxHops) continue;
      bool seen = std::any_of(t.Hops.begin(), t.Hops.end(), [&](const Hop& h) { return h.Index == hop.Index; });
      if (seen) continue;
      t.Hops.push_back(SanitizeHop(hop));
    }
    std::stable_sort(t.Hops.begin(), t.Hops.end(), [](const Hop& a, const Hop& b) { return a.Index < b.Index; });
    const bool on_a_hop = std::any_of(t.Hops.begin(), t.Hops.end(), [&](const Hop& h) {
      return std::find(h.Addresses.begin(), h.Addresses.end(), t.TargetIP) != h.Addresses.end();
    });
    if (IsMaskWord(t.TargetIP)) {
      // A masked target equals every masked hop, so the hops cannot tell
      // whether it was reached: the verdict of the raw run stands (the raw
      // target among the raw hops, or the flag the run or an earlier pass
      // set), and only with a hop that carries the same word.
      t.Reached = on_a_hop && (in.Reached || TargetAmongHops(in));
    } else {
      t.Reached = on_a_hop;
    }
    if (t.Reached) {
      t.Status = "reached";
    } else if (!t.Hops.empty()) {
      t.Status = "partial";
    } else {
      t.Status = "failed";
      t.Failure = std::move(failure);
    }
    out.Traces.push_back(std::move(t));
  }
  return out;
}

}  // namespace zanthera::clienttrace
