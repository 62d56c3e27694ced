#pragma once
// plainTUN: the TUN device the userspace WireGuard device runs on, the
// platform's Linux TUN with an MTU the applier sets (setMTU) and an event
// queue of its own.
//
//   ZA_ASSIGN_OR_RETURN(auto tun, createPlainTUN("za0", 1420));
//   auto dev = Device::Create(tun, bind, logger);
//   tun->setMTU(1280);   // the device reads MTU() on the event
//
// The interface is not persistent: it disappears when the device closes its
// TUN device. The interface's own MTU is set over netlink by the applier;
// setMTU tells the running WireGuard device what to pad to.
//
// Thread-safe: Read from one thread, Write from several, setMTU and Close
// from any.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "core/err.h"
#include "platform/wireguard/tun.h"

namespace zanthera::zantheraclient {

inline constexpr size_t kMaxInterfaceNameBytes = 15;

class plainTUN final : public platform::wireguard::Tun {
 public:
  plainTUN(std::shared_ptr<platform::wireguard::Tun> file, std::string name, int mtu);
  ~plainTUN() override;

  int File() const override;
  core::Result<size_t> Read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override;
  core::Result<size_t> Write(std::span<const std::span<const uint8_t>> bufs, size_t offset) override;
  int MTU() const override { return static_cast<int>(mtu_.load()); }
  std::string Name() const override { return name_; }
  platform::wireguard::TunEventQueue& Events() override { return events_; }
  size_t BatchSize() const override { return 1; }
  // Closes the event queue and the device file. A second Close reports the
  // failure of closing the file again.
  core::Result<void> Close() override;

  // Stores `mtu` and, when it changed and the device is open, offers an
  // MTU-changed event without waiting (dropped when the queue is full).
  void setMTU(int mtu);

 private:
  std::shared_ptr<platform::wireguard::Tun> file_;
  std::string name_;
  std::atomic<int64_t> mtu_;
  std::mutex mu_;        // orders setMTU's offers against Close
  bool closed_ = false;  // guarded by mu_
  platform::wireguard::TunEventQueue events_{2};
};

// Opens /dev/net/tun as the TUN interface `name` (IFF_TUN | IFF_NO_PI) and
// queues the up event. Failures: "interface name %q is longer than 15
// bytes" (nothing is opened: the kernel would silently take another
// interface's name prefix), "open /dev/net/tun: %w", "TUNSETIFF %s: %w".
core::Result<std::shared_ptr<plainTUN>> createPlainTUN(const std::string& name, int mtu);

}  // namespace zanthera::zantheraclient
