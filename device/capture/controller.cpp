#include "device/capture/controller.h"

#include <sys/stat.h>

namespace zanthera::clientcapture {

namespace {

constexpr int kSystemProxy = 1;
constexpr int kTUN = 2;

}  // namespace

void Controller::Emit(Event e) const {
  if (hooks_.Report) hooks_.Report(e);
}

core::Result<void> Controller::Sync(v1::TakeoverMode mode) {
  const int m = static_cast<int>(mode);
  if (m == kTUN) {
    ReleaseProxy();
    SyncResult r = hooks_.SyncTUNDNS ? hooks_.SyncTUNDNS() : SyncResult{};
    if (r.Changed) owns_tun_dns_ = true;
    if (r.Error) {
      // No traffic may be captured by a TUN whose DNS cannot work.
      if (hooks_.StopEngine) hooks_.StopEngine();
      return core::Fail(*r.Error);
    }
    if (!r.Service.empty()) owns_tun_dns_ = true;
    if (r.Changed) Emit({EventKind::EventTUNDNSSynced, r.Service, {}});
    last_mode_ = kTUN;
    has_mode_ = true;
    return core::Ok();
  }
  if (m == kSystemProxy && hooks_.ManagedSystemProxy) {
    ReleaseTUNDNS();
    SyncResult r = hooks_.SyncSystemProxy ? hooks_.SyncSystemProxy() : SyncResult{};
    if (r.Changed) owns_proxy_ = true;
    if (r.Error) return core::Fail(*r.Error);
    owns_proxy_ = true;
    if (r.Changed) Emit({EventKind::EventProxySynced, r.Service, {}});
    return FinishModeChange(m);
  }
  ReleaseProxy();
  ReleaseTUNDNS();
  return FinishModeChange(m);
}

core::Result<void> Controller::FinishModeChange(int mode) {
  if (has_mode_ && last_mode_ == kTUN && mode != kTUN && hooks_.FlushTUNExitCaches) {
    // On failure the mode stays TUN, so that the next Sync flushes again.
    auto detail = hooks_.FlushTUNExitCaches();
    if (!detail) return core::Fail(detail.error());
    if (!detail->empty()) Emit({EventKind::EventTUNExitCachesFlushed, {}, *detail});
  }
  last_mode_ = mode;
  has_mode_ = true;
  return core::Ok();
}

void Controller::ReleaseProxy() {
  if (!owns_proxy_) return;
  if (hooks_.ClearSystemProxy) {
    for (const auto& item : hooks_.ClearSystemProxy()) Emit({EventKind::EventProxyReleased, {}, item});
  }
  owns_proxy_ = false;
}

void Controller::ReleaseTUNDNS() {
  if (!owns_tun_dns_) return;
  if (hooks_.ClearTUNDNS) {
    for (const auto& item : hooks_.ClearTUNDNS()) Emit({EventKind::EventTUNDNSReleased, item, {}});
  }
  owns_tun_dns_ = false;
}

void Controller::Release() {
  ReleaseProxy();
  ReleaseTUNDNS();
}

bool TakeoverAcked(const std::string& dir) {
  struct stat st {};
  return ::lstat((dir + "/proxy-takeover-ack").c_str(), &st) == 0;
}

}  // namespace zanthera::clientcapture
