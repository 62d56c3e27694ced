/*
 * Builds the daemon's connection tracker and its capture controller. captureHooks wraps the host
 * functions in lambdas, and newCaptureController hands that set to the controller. Events come
 * back through the Report hook to logCaptureEvent, which logs the text captureEventLine picks for
 * them.
 */
#include "cmd/zanthera/daemon/daemon_hooks.h"

#include <algorithm>

#include <fmt/format.h>

#include "cmd/zanthera/host/device_linux.h"
#include "cmd/zanthera/host/system_proxy.h"
#include "core/format.h"
#include "core/log.h"
#include "device/path/state.h"

namespace zanthera::cmd {

clientstate::ConnectionTracker newConnectionTracker(core::WallTime now) {
  return clientstate::ConnectionTracker(now, std::max(1, clientpath::NewRuntimePolicy(false).DataProbeFailureLimit));
}

// Kinds 1 and 5 use only the detail, kinds 2 to 4 only the service, which is quoted with its inner
// quotes escaped.
std::optional<std::string> captureEventLine(int kind, std::string_view service, std::string_view detail) {
  switch (kind) {
    case 1:
      return fmt::format("routing: system proxy released ({})", detail);
    case 2:
      return fmt::format("routing: DNS restored on {}", core::Quote(service));
    case 3:
      return fmt::format("routing: system proxy → 127.0.0.1:{} on {} (primary service)", kLocalProxyPort,
                         core::Quote(service));
    case 4:
      return fmt::format("routing: DNS enters TUN via {} on {}", kTUNDNSResolverText, core::Quote(service));
    case 5:
      return fmt::format("routing: TUN fake-IP cache invalidated ({})", detail);
    default:
      return std::nullopt;
  }
}

void logCaptureEvent(int kind, std::string_view service, std::string_view detail) {
  if (auto line = captureEventLine(kind, service, detail)) core::Log(*line);
}

clientcapture::Hooks captureHooks(const std::string& state_dir, std::function<void()> stop_engine) {
  clientcapture::Hooks h;
  // Asked once, while the hooks are built; a later change of the answer does not reach them.
  h.ManagedSystemProxy = !deviceIsOpenWrt();
  // Captured by copy, so the hook stays valid after the caller's string is gone.
  h.SyncSystemProxy = [state_dir] {
    systemProxySync s = syncSystemProxy(state_dir, kLocalProxyPort);
    return clientcapture::SyncResult{.Service = s.service, .Changed = s.touched, .Error = s.err};
  };
  h.ClearSystemProxy = [state_dir] { return clearStaleSystemProxy(state_dir, kLocalProxyPort); };
  // DNS is not pointed into the TUN on this platform: the engine hijacks it.
  h.SyncTUNDNS = [] { return clientcapture::SyncResult{}; };
  h.ClearTUNDNS = [] { return std::vector<std::string>{}; };
  h.FlushTUNExitCaches = [] { return flushTUNExitCaches(); };
  h.StopEngine = std::move(stop_engine);
  // The enum's numeric values must match the cases in captureEventLine: the cast hides a
  // renumbering from the compiler, and events would get another kind's line or none.
  h.Report = [](const clientcapture::Event& e) { logCaptureEvent(static_cast<int>(e.Kind), e.Service, e.Detail); };
  return h;
}

clientcapture::Controller newCaptureController(const std::string& state_dir, std::function<void()> stop_engine) {
  return clientcapture::Controller(captureHooks(state_dir, std::move(stop_engine)));
}

}  // namespace zanthera::cmd
