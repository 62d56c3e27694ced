/*
 * Turns the daemon's running byte totals into speeds for the tray and, while no main window
 * exists, sets the tray state. Each Pass refreshes the monitor file, parses the status file, and
 * gives advance_tray_traffic a sample, or none, to compare with the one before. The outcome goes
 * into the TRAY_ atomics, from which tray_speed_text builds the row. The sampler's own fields have
 * no lock, so one thread at a time may run Pass; its hooks are called on that thread.
 */
#include "apps/desktop/traffic_sampler.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "apps/desktop/main_loop.h"
#include "apps/desktop/main_window.h"
#include "apps/desktop/shell_state.h"
#include "apps/desktop/tray.h"
#include "foundations/securefile/securefile.h"

namespace zanthera::desktop {

namespace {

using namespace std::chrono_literals;

// False when the sum does not fit in 64 bits; out then holds the wrapped value.
bool Add(std::uint64_t a, std::uint64_t b, std::uint64_t* out) { return !__builtin_add_overflow(a, b, out); }

std::uint64_t RoundedRate(std::uint64_t delta, double seconds) {
  const double rate = std::round(static_cast<double>(delta) / seconds);
  // As a double the literal is 2^64. A rate that high is clamped, because converting it to
  // uint64_t would be undefined.
  if (rate >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rate);
}

std::string OneDecimal(double v, const char* unit) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, unit);
  return buf;
}

}  // namespace

std::optional<TrayTrafficSnapshot> parse_tray_traffic_snapshot(std::string_view text) {
  using Json = nlohmann::json;
  // With exceptions off, bad JSON comes back as a discarded value, which fails the object check
  // below.
  Json j = Json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  TrayTrafficSnapshot s;
  // An absent optional key leaves the default, but a key that is present with the wrong type fails
  // the whole snapshot, optional or not. The same holds for count_of.
  auto text_of = [&](const char* key, std::string* out, bool required) {
    auto it = j.find(key);
    if (it == j.end()) return !required;
    if (!it->is_string()) return false;
    *out = it->get<std::string>();
    return true;
  };
  auto count_of = [&](const char* key, std::uint64_t* out, bool required) {
    auto it = j.find(key);
    if (it == j.end()) return !required;
    // A negative or fractional number is not unsigned to the parser, so -1 is refused and never
    // wraps to a huge count.
    if (!it->is_number_unsigned()) return false;
    *out = it->get<std::uint64_t>();
    return true;
  };
  auto written = j.find("written_at_unix");
  if (written == j.end() || !written->is_number_integer()) return std::nullopt;
  // A larger value would turn negative in the conversion below.
  if (written->is_number_unsigned() && written->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return std::nullopt;
  s.written_at_unix = written->get<std::int64_t>();
  if (!text_of("instance_id", &s.instance_id, true) || !text_of("connection_state", &s.connection_state, true) ||
      !text_of("network_access", &s.network_access, false) ||
      !text_of("captive_portal_url", &s.captive_portal_url, false) ||
      !count_of("tunnel_rx_bytes", &s.tunnel_rx_bytes, true) ||
      !count_of("tunnel_tx_bytes", &s.tunnel_tx_bytes, true) ||
      !count_of("public_exit_rx_bytes", &s.public_exit_rx_bytes, false) ||
      !count_of("public_exit_tx_bytes", &s.public_exit_tx_bytes, false))
    return std::nullopt;
  return s;
}

std::optional<TrayRates> advance_tray_traffic(std::optional<TrayTrafficSample>& slot,
                                              std::optional<TrayTrafficSample> sample) {
  std::optional<TrayTrafficSample> previous = std::move(slot);
  // The slot is replaced before the checks, so a refused pair still leaves the new sample as the
  // next baseline. An empty sample clears the slot, and the pass after it has no rate either.
  slot = std::move(sample);
  if (!slot || !previous || previous->instance_id != slot->instance_id) return std::nullopt;
  const TrayTrafficSample& p = *previous;
  const TrayTrafficSample& n = *slot;
  // A falling counter would wrap in the subtractions below. The four are compared singly, so exit
  // bytes going from 5 to 4 are refused even when the tunnel grew by more.
  if (n.tunnel_rx < p.tunnel_rx || n.tunnel_tx < p.tunnel_tx || n.exit_rx < p.exit_rx || n.exit_tx < p.exit_tx)
    return std::nullopt;
  // Time that stands still or runs backwards counts as 0 s and fails the minimum, which also keeps
  // zero out of the division. 100 bytes in exactly 0.25 s pass and give 400 B/s.
  const double seconds = n.at > p.at ? std::chrono::duration<double>(n.at - p.at).count() : 0.0;
  if (seconds < 0.25) return std::nullopt;
  std::uint64_t rx = 0, tx = 0;
  if (!Add(n.tunnel_rx - p.tunnel_rx, n.exit_rx - p.exit_rx, &rx) ||
      !Add(n.tunnel_tx - p.tunnel_tx, n.exit_tx - p.exit_tx, &tx))
    return std::nullopt;
  return TrayRates{RoundedRate(rx, seconds), RoundedRate(tx, seconds)};
}

std::string format_rate(std::uint64_t n) {
  if (n < 1000) return std::to_string(n) + " B/s";
  // Below ten of a unit printf rounds to one decimal; from ten up the integer division cuts. So
  // 9999 gives "10.0 KB/s", 10000 gives "10 KB/s" and 999999 gives "999 KB/s".
  if (n < 10000) return OneDecimal(static_cast<double>(n) / 1000.0, "KB/s");
  if (n < 1000000) return std::to_string(n / 1000) + " KB/s";
  if (n < 10000000) return OneDecimal(static_cast<double>(n) / 1000000.0, "MB/s");
  return std::to_string(n / 1000000) + " MB/s";
}

std::string tray_speed_text() {
  if (!TRAY_RATE_VALID.load()) return "↓ —    ↑ —";
  return "↓ " + format_rate(TRAY_RX_BPS.load()) + "    ↑ " + format_rate(TRAY_TX_BPS.load());
}

// The last write is dated 10 s back, past the 3 s interval, so the first Pass writes the monitor
// file at once.
TrayTrafficSampler::TrayTrafficSampler(std::string state_dir, Hooks hooks)
    : monitor_path_(state_dir + "/desktop-traffic-monitor"),
      status_path_(state_dir + "/daemon-status.json"),
      hooks_(std::move(hooks)),
      last_monitor_write_(core::MonoNow() - 10s) {}

void TrayTrafficSampler::Pass() {
  // The time moves on only after a successful write, so a failed one is tried again on the next
  // pass.
  if (core::MonoNow() - last_monitor_write_ >= 3s) {
    // Only its time counts for the daemon; it is private all the same.
    if (securefile::WriteFile(monitor_path_, std::to_string(getpid()), 0600)) last_monitor_write_ = core::MonoNow();
  }
  const core::MonoTime t = core::MonoNow();
  std::optional<TrayTrafficSnapshot> snap;
  if (auto text = securefile::ReadFile(status_path_)) snap = parse_tray_traffic_snapshot(*text);

  if (!hooks_.main_window_exists()) {
    // No usable file gives 0, as does a connection state not listed below. Captive access wins
    // over the connection state.
    std::uint8_t state = 0;
    if (snap) {
      if (snap->network_access == "captive") {
        state = 3;
      } else {
        const std::string& c = snap->connection_state;
        state = c == "reconnecting" ? 4 : c == "connecting" ? 2 : c == "connected" ? 1 : 0;
      }
    }
    if (TRAY_STATE.exchange(state) != state) hooks_.refresh_tray();
    // Not tied to a change of state: the hook is called on each such pass until main_window_exists
    // answers true.
    if (snap && snap->network_access == "captive" && !snap->captive_portal_url.empty()) hooks_.create_main_window();
  }

  std::optional<TrayTrafficSample> sample;
  if (snap && snap->connection_state == "connected") {
    const std::int64_t now = core::UnixSeconds(core::WallNow());
    const std::int64_t written = std::max<std::int64_t>(snap->written_at_unix, 0);
    // An age of 5 s is fresh and 6 s is not. A file dated ahead of the clock, or a clock before
    // 1970, also counts as fresh.
    const bool fresh = now < 0 || now <= written || now - written < 6;
    // The sums are only a check that the totals fit in 64 bits; the sample keeps the four counters
    // apart.
    std::uint64_t rx = 0, tx = 0;
    if (fresh && Add(snap->tunnel_rx_bytes, snap->public_exit_rx_bytes, &rx) &&
        Add(snap->tunnel_tx_bytes, snap->public_exit_tx_bytes, &tx)) {
      sample = TrayTrafficSample{snap->instance_id,          t,
                                 snap->tunnel_rx_bytes,      snap->tunnel_tx_bytes,
                                 snap->public_exit_rx_bytes, snap->public_exit_tx_bytes};
    }
  }
  // Called with an empty sample too, so that a stale or disconnected pass drops the old baseline.
  if (auto rates = advance_tray_traffic(previous_, std::move(sample))) {
    TRAY_RX_BPS = rates->rx;
    TRAY_TX_BPS = rates->tx;
    // Set after both rates, so a reader that sees it turn true finds them already stored.
    TRAY_RATE_VALID = true;
  } else {
    TRAY_RATE_VALID = false;
  }
  std::string text = tray_speed_text();
  // last_text_ starts without a value, which equals no string, so the first pass sends its text,
  // dashes included.
  if (text != last_text_) {
    last_text_ = text;
    hooks_.speed_text(text);
  }
}

void TrayTrafficSampler::Run(const core::Context& ctx) {
  // The first pass runs before any wait, even if the context has already ended.
  do {
    Pass();
  } while (core::Sleep(ctx, 1s));
}

void start_tray_traffic_sampler(std::string state_dir) {
  TrayTrafficSampler::Hooks hooks;
  hooks.main_window_exists = [] { return MAIN_WINDOW_CREATED.load(); };
  hooks.refresh_tray = [] { request_tray_state_refresh(); };
  hooks.create_main_window = [] { PostToMainLoop([] { (void)ensure_main_window("captive_portal"); }); };
  hooks.speed_text = [](const std::string& text) { PostToMainLoop([text] { apply_tray_speed_text(text); }); };
  // The closure owns the sampler, so the detached thread needs nothing from this frame.
  std::thread([sampler = TrayTrafficSampler(std::move(state_dir), std::move(hooks))]() mutable {
    sampler.Run(core::Background());
  }).detach();
}

}  // namespace zanthera::desktop
