#pragma once
// The side effects of a takeover mode outside the engine, applied and undone
// through the daemon's hooks.
//
//   clientcapture::Controller c(hooks);
//   ZA_RETURN_IF_ERROR(c.Sync(v1::TakeoverMode(2)));  // TUN: DNS into the TUN
//   ...
//   c.Release();                                      // at shutdown
//
// The controller knows no desktop and no resolver: it only decides which
// hook to call, owns what it set and reports every change through Report.
// No lock: the daemon's main-loop task is its only caller.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/err.h"

namespace zanthera::v1 {
enum TakeoverMode : int;
}  // namespace zanthera::v1

namespace zanthera::clientcapture {

enum class EventKind : uint8_t {
  EventProxyReleased = 1,
  EventTUNDNSReleased = 2,
  EventProxySynced = 3,
  EventTUNDNSSynced = 4,
  EventTUNExitCachesFlushed = 5,
};

struct Event {
  EventKind Kind{};
  std::string Service;
  std::string Detail;

  bool operator==(const Event&) const = default;
};

// What a sync hook says: the service it set, whether anything changed
// (also when it then failed part-way) and its failure.
struct SyncResult {
  std::string Service;
  bool Changed = false;
  std::optional<core::Err> Error;
};

// Every hook may be empty.
struct Hooks {
  bool ManagedSystemProxy = false;
  std::function<SyncResult()> SyncSystemProxy;
  std::function<std::vector<std::string>()> ClearSystemProxy;
  std::function<SyncResult()> SyncTUNDNS;
  std::function<std::vector<std::string>()> ClearTUNDNS;
  // The detail of what was flushed.
  std::function<core::Result<std::string>()> FlushTUNExitCaches;
  std::function<void()> StopEngine;
  std::function<void(const Event&)> Report;
};

class Controller {
 public:
  explicit Controller(Hooks hooks) : hooks_(std::move(hooks)) {}

  // Brings the side effects in line with `mode` (1 system proxy, 2 TUN,
  // 3 off; anything else counts as off).
  core::Result<void> Sync(v1::TakeoverMode mode);
  // Undoes what the controller owns: the system proxy, then TUN DNS.
  void Release();

 private:
  core::Result<void> FinishModeChange(int mode);
  void ReleaseProxy();
  void ReleaseTUNDNS();
  void Emit(Event e) const;

  Hooks hooks_;
  bool owns_proxy_ = false;
  bool owns_tun_dns_ = false;
  int last_mode_ = 0;
  bool has_mode_ = false;
};

// True when `dir` holds an entry named "proxy-takeover-ack" (of any kind;
// a failure to look counts as absent).
bool TakeoverAcked(const std::string& dir);

}  // namespace zanthera::clientcapture
