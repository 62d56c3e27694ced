#pragma once

// The tray's traffic sampler: a thread that once a second tells the daemon a
// desktop is watching (desktop-traffic-monitor in the state directory, the
// process id, rewritten every 3 s), reads daemon-status.json, turns its
// byte counters into receive and send rates for the tray's speed row, and
// while no main window exists sets the tray state from the file and creates
// the (hidden) main window when a Wi-Fi sign-in page waits.
//
//   start_tray_traffic_sampler(state_dir);    // once, at set-up
//   std::string row = tray_speed_text();      // "↓ 1.5 KB/s    ↑ 0 B/s"
//
// The rates are atomics written by the sampler; everything that touches the
// tray or a window is posted to the loop thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.h"
#include "core/context.h"

namespace zanthera::desktop {

inline std::atomic<std::uint64_t> TRAY_RX_BPS{0};
inline std::atomic<std::uint64_t> TRAY_TX_BPS{0};
inline std::atomic<bool> TRAY_RATE_VALID{false};

// The part of daemon-status.json the sampler reads.
struct TrayTrafficSnapshot {
  std::string instance_id;
  std::int64_t written_at_unix = 0;
  std::string connection_state;
  std::string network_access;
  std::string captive_portal_url;
  std::uint64_t tunnel_rx_bytes = 0;
  std::uint64_t tunnel_tx_bytes = 0;
  std::uint64_t public_exit_rx_bytes = 0;
  std::uint64_t public_exit_tx_bytes = 0;
};
// nullopt when the text is not an object with the required keys.
std::optional<TrayTrafficSnapshot> parse_tray_traffic_snapshot(std::string_view text);

struct TrayTrafficSample {
  std::string instance_id;
  core::MonoTime at;
  std::uint64_t tunnel_rx = 0;
  std::uint64_t tunnel_tx = 0;
  std::uint64_t exit_rx = 0;
  std::uint64_t exit_tx = 0;
};
struct TrayRates {
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;
  bool operator==(const TrayRates&) const = default;
};
// The rates between the sample in `slot` and `sample`, which then takes the
// slot.
std::optional<TrayRates> advance_tray_traffic(std::optional<TrayTrafficSample>& slot,
                                              std::optional<TrayTrafficSample> sample);

// "999 B/s", "1.5 KB/s", "10 KB/s", "2.3 MB/s", "12 MB/s" (powers of 1000).
std::string format_rate(std::uint64_t bytes_per_second);
// The speed row: the rates, or dashes while none are valid.
std::string tray_speed_text();

// One sampler; Pass is one round of its loop.
class TrayTrafficSampler {
 public:
  struct Hooks {
    // Whether the main window exists (it then owns the tray state).
    std::function<bool()> main_window_exists;
    // TRAY_STATE changed.
    std::function<void()> refresh_tray;
    // A sign-in page waits and no main window exists.
    std::function<void()> create_main_window;
    // The speed row's text changed.
    std::function<void(const std::string&)> speed_text;
  };
  TrayTrafficSampler(std::string state_dir, Hooks hooks);

  void Pass();
  // Pass once a second until `ctx` ends (the shell's never does).
  void Run(const core::Context& ctx);

 private:
  std::string monitor_path_;
  std::string status_path_;
  Hooks hooks_;
  core::MonoTime last_monitor_write_;
  std::optional<TrayTrafficSample> previous_;
  std::optional<std::string> last_text_;
};

// Starts the process's sampler thread (detached, for the life of the
// process) with the shell's hooks.
void start_tray_traffic_sampler(std::string state_dir);

}  // namespace zanthera::desktop
