// `traffic`: the Worker's own ledger of the destinations it dialled, hour by
// hour, newest first, with the failing destinations at the top of each hour.

#include <algorithm>
#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "cmd/zanthera/commands/shared/cli_runtime.h"
#include "cmd/zanthera/commands/worker/agent.h"
#include "cmd/zanthera/commands/worker/welcome.h"
#include "core/format.h"
#include "core/utf8.h"
#include "foundations/domain/error.h"
#include "zanthera/agent/v1/local.pb.h"

namespace zanthera::cmd {

namespace {

using namespace std::chrono_literals;
using cmdline::Command;
using cmdline::Invocation;
using core::Result;

// Width in terminal columns of the destination cell. The header row in TrafficText writes the same
// 40 as a literal, so the two must change together or the numbers drift away from their titles.
constexpr size_t kDestColumn = 40;

// The destination's cell: a name wider than the column keeps its start and
// its end, cut between characters and measured in terminal columns (a wide
// character takes two); padded to the column by the same measure. What the
// agent sent is shown as valid UTF-8 with its control bytes escaped.
std::string DestCell(const std::string& dest) {
  // The order matters: invalid UTF-8 is repaired before escaping, and shortening comes last
  // because an escaped control byte takes more columns than the byte itself. Shortening first
  // could let the cell grow past the column again.
  std::string cell = core::ShortenToWidth(core::EscapeControlBytes(core::ToValidUTF8(dest)), kDestColumn, 12);
  const size_t width = core::DisplayWidth(cell);
  // Both operands are unsigned, so the test also keeps the subtraction from wrapping when the cell
  // already fills the column. A 15-column name gets 25 spaces.
  if (width < kDestColumn) cell.append(kDestColumn - width, ' ');
  return cell;
}

// Rounds up by adding one nanosecond less than an hour before the integer division: 1h gives 1, 1h
// plus 1ns gives 2, and 90 minutes gives 2. Zero and negative durations ask for one hour instead
// of failing.
uint32_t HoursOf(std::chrono::nanoseconds since) {
  if (since <= 0ns) return 1;
  const auto hours = (since + 1h - 1ns) / 1h;
  return static_cast<uint32_t>(std::clamp<int64_t>(hours, 1, UINT32_MAX));
}

// Takes the response by value because the sort below reorders its destinations in place; the
// caller's message keeps the agent's order for JSON output. Hours are printed in the order
// received, so newest first depends on the agent.
std::string TrafficText(agent::v1::TrafficDestinationsResponse response, bool failures_only) {
  if (response.windows().empty()) return "no traffic recorded in that window\n";
  std::string text;
  for (auto& w : *response.mutable_windows()) {
    auto& dests = *w.mutable_destinations();
    // Timeouts and failures count alike: a destination with 2 timeouts and 1 failure (3) comes
    // before one with 2 failures, whatever their bytes. Equal counts fall back to bytes, largest
    // first, and the stable sort leaves full ties in the agent's order.
    std::stable_sort(dests.begin(), dests.end(), [](const auto& a, const auto& b) {
      const int64_t fa = a.dial_timeouts() + a.dial_failures();
      const int64_t fb = b.dial_timeouts() + b.dial_failures();
      if (fa != fb) return fa > fb;
      return a.bytes() > b.bytes();
    });
    const std::time_t start = static_cast<std::time_t>(w.window_start_unix());
    std::tm at{};
    (void)::gmtime_r(&start, &at);  // every start was checked to have a date
    text += fmt::format("\n{:%Y-%m-%d %H:%M} UTC — {} destination(s)", at, dests.size());
    if (w.truncated())
      text += "  [this hour overflowed the Worker's per-window bound; the tail is folded into (other)]";
    text += "\n";
    // An hour without destinations gets no table header. With the failures filter on, a note
    // explains the gap; otherwise the heading with its count of 0 stands alone.
    if (!dests.empty()) {
      text += fmt::format("  {:<40} {:>8} {:>8} {:>8} {:>8} {:>10}\n", "destination", "dialled", "timeout", "failed",
                          "conns", "bytes");
      for (const auto& d : dests) {
        // The first placeholder has no width because DestCell has already padded its text.
        text += fmt::format("  {} {:>8} {:>8} {:>8} {:>8} {:>10}\n", DestCell(d.dest()), d.dials(), d.dial_timeouts(),
                            d.dial_failures(), d.connections(), d.bytes());
      }
    } else if (failures_only) {
      text += "  (no failed dials this hour)\n";
    }
  }
  return text;
}

}  // namespace

std::unique_ptr<Command> trafficCmd() {
  auto c = std::make_unique<Command>("traffic");
  c->SetShort("Which destinations this Worker dialled, and which failed");
  c->SetLong(
      "Per-destination dial counts from this Worker's own ledger, newest hour first.\n\n"
      "This is the Worker's view, not a device's: it covers every device's traffic that\n"
      "this Worker dialled, and it cannot say which device asked. Hostnames are reduced\n"
      "to their registrable domain; literal addresses are kept as dialled. Nothing here\n"
      "is uploaded.\n\n"
      "  za traffic --since 3h --failures-only");
  c->SetArgs(cmdline::NoArgs());
  c->Flags().Duration("since", 1h, "how far back to read, rounded up to whole hours");
  c->Flags().Bool("failures-only", false, "only destinations with at least one failed or timed-out dial");
  c->PersistentFlags().String("state", "", "state directory (default ~/.zanthera)");
  c->SetRun([](const Invocation& inv) -> Result<void> {
    clientcli::Runtime rt = commandRuntime(inv);
    connect::Request<agent::v1::TrafficDestinationsRequest> req;
    req.message.set_hours(HoursOf(inv.Duration("since")));
    req.message.set_failures_only(inv.Bool("failures-only"));
    ZA_ASSIGN_OR_RETURN(auto traffic, callAgent(inv, rt, kAgentCallLimit, [&](const auto& agent, const auto& ctx) {
                          return agent.TrafficDestinations(ctx, req);
                        }));
    // Every start is converted once before any output, so an hour that gmtime_r cannot represent
    // fails the command under --json as well as in text. TrafficText relies on this pass when it
    // ignores the result of the same conversion.
    for (const auto& w : traffic.windows()) {
      const std::time_t start = static_cast<std::time_t>(w.window_start_unix());
      std::tm at{};
      if (::gmtime_r(&start, &at) == nullptr) {
        return core::Fail(domain::Newf(domain::kCodePlatform,
                                       "the agent reported a traffic hour starting at {}, outside the calendar",
                                       w.window_start_unix()));
      }
    }
    return rt.EmitProto("zanthera.cli.traffic/v1", traffic,
                        [&] { say(inv, TrafficText(traffic, inv.Bool("failures-only"))); });
  });
  return c;
}

}  // namespace zanthera::cmd
