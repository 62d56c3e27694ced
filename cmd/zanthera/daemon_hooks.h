#pragma once
// Small pieces the daemon builds at set-up around its components: the
// connection tracker's starting state and the log lines of the capture
// controller's events.
//
//   auto tracker = cmd::newConnectionTracker(core::WallNow());
//   hooks.Report = [](const clientcapture::Event& e) {
//     cmd::logCaptureEvent(static_cast<int>(e.Kind), e.Service, e.Detail);
//   };

#include <optional>
#include <string>
#include <string_view>

#include "packages/clientstate/connection_tracker.h"
#include "packages/core/clock.h"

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

}  // namespace zanthera::cmd
