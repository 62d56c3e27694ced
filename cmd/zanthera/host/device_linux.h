#pragma once
// The Linux pieces around the WireGuard interface: which applier brings it
// up, the mark on the tunnel's outer sockets on OpenWrt, the tear-down when
// the daemon ends, the interface removal of `disconnect`, the doctor's
// "tunnel" check, the resolver-cache flush after TUN capture, and the
// retirement of the bypass rule older versions left in v2rayA's nftables
// chain.
//
//   ZA_ASSIGN_OR_RETURN(auto applier, cmd::newApplier("za0"));
//   ...
//   cmd::teardownTunnel(applier, "za0");   // never fails, at most ~3 s
//
// Every operating-system interaction goes through the function values
// below. Thread-safe; no locks of its own.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/err.h"
#include "core/seam.h"
#include "device/tunnel/applier/link_kind.h"

namespace zanthera::zantheraclient {
class Applier;
}

namespace zanthera::cmd {

// Whether path recovery may fall back to stream carriers; cleared for good
// when kernel WireGuard is chosen.
extern std::atomic<bool> streamFallbackSupported;

// Marks or binds an outer socket so it leaves the device outside the tunnel.
using ProtectFunc = std::function<core::Result<void>(int fd)>;

inline constexpr int kOuterSocketMark = 0x40;

// What the daemon brings the interface up with: kernel WireGuard over
// generic netlink, or the userspace device on a TUN interface whose outer
// sockets go through `protect`.
struct applierConfig {
  std::string Device;
  bool ForceUserspace = false;  // false: kernel WireGuard
  ProtectFunc protect;          // userspace only; empty off OpenWrt
};

// The transport's applier as these hooks see it: whether it is the
// userspace applier, and that applier's Detach (which closes the device,
// its control socket and its carrier bind, and may block).
class hostApplier {
 public:
  virtual ~hostApplier() = default;
  virtual const applierConfig& Config() const = 0;
  virtual bool Userspace() const { return Config().ForceUserspace; }
  virtual void Detach() = 0;
  // The applier the daemon applies configurations with; none for stand-ins.
  virtual std::shared_ptr<zantheraclient::Applier> Transport() const { return nullptr; }
};

// Builds the transport's applier for a configuration: by default a
// zantheraclient::WgctrlApplier for kernel WireGuard, else a
// LinuxUserspaceApplier (forced userspace core, `protect` on its carriers,
// the hybrid carrier bind).
extern core::Seam<core::Result<std::shared_ptr<hostApplier>>(const applierConfig& config)> makeApplier;

// The configuration newApplier builds for `device` in this environment.
[[nodiscard]] core::Result<applierConfig> chooseApplier(const std::string& device);
[[nodiscard]] core::Result<std::shared_ptr<hostApplier>> newApplier(const std::string& device);

// The SO_MARK protection on OpenWrt (ZANTHERA_OPENWRT=1 or the marker
// file), else empty.
ProtectFunc deviceOuterSocketProtect();

// Runs a close function once, in a task of its own, and lets the caller
// wait for it a bounded time; a close that overruns keeps running until it
// ends or the process exits.
class boundedCloser {
 public:
  explicit boundedCloser(std::function<void()> close);
  ~boundedCloser();
  boundedCloser(const boundedCloser&) = delete;
  boundedCloser& operator=(const boundedCloser&) = delete;
  // True when the close finished within `d`.
  bool Wait(std::chrono::nanoseconds d);

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  std::function<void()> close_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::once_flag started_;
  std::thread task_;
};

// Detaches the userspace applier (at most 3 s), then deletes the interface;
// absorbs every error. A detach that overruns keeps the applier alive
// until it ends.
void teardownTunnel(std::shared_ptr<hostApplier> applier, const std::string& device);
// True when `detach` was absent or finished within `limit`; `remove` runs
// either way, its error dropped.
bool teardownLinuxTunnel(const std::function<void()>& detach, const std::function<core::Result<void>()>& remove,
                         std::chrono::nanoseconds limit);

// Deletes the interface `device` when this program made it (see
// deleteTunnelLink; `recorded` is the name the daemon wrote to wg.iface, ""
// without one); success when it does not exist. Any other link is refused
// and left alone.
[[nodiscard]] core::Result<void> removeWGInterface(const std::string& device, std::string_view recorded);
core::Err wgRemoveError(const std::string& device, bool root, const core::Err& cause);

// The doctor's check as plain fields (the agent API's Check: status 1 OK,
// 2 WARN, 3 FAIL).
struct doctorCheck {
  std::string name;
  int status = 0;
  std::string detail, hint;
  bool operator==(const doctorCheck&) const = default;
};
inline constexpr int kCheckOK = 1, kCheckWarn = 2, kCheckFail = 3;

// The "tunnel" check of `device` and the peers' /32 IPv4 addresses.
std::pair<doctorCheck, std::vector<std::string>> inspectTunnel(const std::string& device);

// Flushes systemd-resolved's cache when it runs: "systemd-resolved cache",
// or "" when nothing applies.
[[nodiscard]] core::Result<std::string> flushTUNExitCaches();

// Removes the rule and set older versions placed into v2rayA's table on
// OpenWrt; foreign rules and sets are never touched.
[[nodiscard]] core::Result<void> retireExternalProxyBypass();
[[nodiscard]] core::Result<void> removeExternalProxyBypass(const std::string& nft);
std::string nftMarkedRuleHandle(std::string_view listing, std::string_view set, std::string_view comment);
bool nftSetAttributed(std::string_view listing, std::string_view comment);

// ---- Operating-system function values ------------------------------------

extern core::Seam<core::Result<void>(int fd, int mark)> setSocketMark;
extern core::Seam<bool()> resolvedAvailable;
extern core::Seam<core::Result<std::string>(const core::Context& ctx)> flushResolvedCaches;
extern core::Seam<core::Result<std::string>(const std::string& name)> lookPath;
extern core::Seam<bool()> deviceIsOpenWrt;
extern core::Seam<core::Result<std::string>(const core::Context& ctx, const std::string& program,
                                            const std::vector<std::string>& args)>
    runCommand;
// The payload of deleteTunnelLink's refusal of a link this program did not
// make.
using foreignLink = zantheraclient::ForeignLink;

// Deletes a link only when this program made it: a WireGuard link, or a
// TUN link as the userspace device makes one (TUN not TAP, not persistent,
// no owner or group) whose name is `recorded`, the daemon's record of its
// interface. OpenVPN's tun0 or a virtual machine's tap0 stay, whatever name
// was asked for. False when no link has that name. Any other link is
// refused with "interface %s exists and is not a WireGuard or TUN device of
// this program (<what it is>)" (payload foreignLink) and left alone. The
// link is deleted by the index that was checked.
extern core::Seam<core::Result<bool>(std::string_view name, std::string_view recorded)> deleteTunnelLink;
// deleteTunnelLink's refusal text for the link named `name` when it can
// never be this program's tunnel interface (a loopback, an Ethernet or
// bridge link, a TAP, persistent or reserved TUN device). "" when no link
// has that name, when it could be ours (WireGuard, a plain TUN device) or
// when the lookup failed, so that the daemon's own check decides then.
extern core::Seam<std::string(std::string_view name)> foreignInterfaceRefusal;
// The directory of userspace WireGuard control sockets.
extern core::Seam<std::string()> wireGuardSocketDir;

namespace detail {
// The check from a control socket's "get" reply (or the failure to read
// it; `missing` when no such device exists), as of `now`.
std::pair<doctorCheck, std::vector<std::string>> inspectReply(const std::string& device,
                                                              const core::Result<std::string>& reply, bool missing,
                                                              std::chrono::system_clock::time_point now);
}  // namespace detail

}  // namespace zanthera::cmd
