#pragma once
// Small pieces the daemon builds at set-up around its components: the
// connection tracker's starting state and the log lines of the capture
// controller's events.
//
//   auto tracker = cmd::newConnectionTracker(core::WallNow());
//   hooks.Report = [](const clientcapture::Event& e) {
//     cmd::logCaptureEvent(static_cast<int>(e.Kind), e.Service, e.Detail);
//   };

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/zanthera/daemon/loop_state.h"
#include "core/clock.h"
#include "device/capture/controller.h"
#include "device/state/connection_tracker.h"

namespace zanthera::cmd {

// The local proxy port the desktop system proxy points at.
inline constexpr int kLocalProxyPort = 9918;
// The resolver named when DNS is sent into the TUN.
inline constexpr char kTUNDNSResolverText[] = "1.1.1.1";

// "connecting" / "starting" since `now`, never ready, with the data-probe
// failure limit of the path policy (at least 1) as its threshold.
clientstate::ConnectionTracker newConnectionTracker(core::WallTime now);

// The log line of a capture event by its kind (1 system proxy released,
// 2 TUN DNS released, 3 system proxy set, 4 TUN DNS set, 5 exit caches
// flushed); none for any other kind.
std::optional<std::string> captureEventLine(int kind, std::string_view service, std::string_view detail);
// Logs that line, if any, through the standard log.
void logCaptureEvent(int kind, std::string_view service, std::string_view detail);

// The capture controller of this device, with no mode yet: the desktop
// system proxy of `state_dir`'s user pointed at 127.0.0.1:9918 (none on
// OpenWrt), TUN DNS left alone, the TUN's exit caches flushed on leaving it,
// `stop_engine` when TUN DNS cannot be set, events logged.
clientcapture::Controller newCaptureController(const std::string& state_dir, std::function<void()> stop_engine);
// The hooks it is built from (what the tests replace).
clientcapture::Hooks captureHooks(const std::string& state_dir, std::function<void()> stop_engine);

// The controller as the daemon's pass sees it.
class controllerCapture final : public loopCapture {
 public:
  explicit controllerCapture(clientcapture::Controller c) : c_(std::move(c)) {}
  core::Result<void> Sync(v1::TakeoverMode mode) override { return c_.Sync(mode); }
  void Release() override { c_.Release(); }

 private:
  clientcapture::Controller c_;
};

}  // namespace zanthera::cmd
