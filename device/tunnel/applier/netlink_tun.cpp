/*
 * Wraps the platform's TUN file and passes packets straight through to it, while keeping an MTU
 * and an event queue of its own. createPlainTUN checks the name, opens the file and builds the
 * wrapper, whose constructor queues the up event. Reads and writes take no lock here; mu_ covers
 * closing and offering events.
 */
#include "device/tunnel/applier/netlink_tun.h"

#include <cerrno>

#include <fmt/format.h>

#include "core/format.h"
#include "core/os_error.h"

namespace zanthera::zantheraclient {

namespace wg = platform::wireguard;

plainTUN::plainTUN(std::shared_ptr<wg::Tun> file, std::string name, int mtu)
    : file_(std::move(file)), name_(std::move(name)), mtu_(mtu) {
  events_.Offer(wg::TunEvent::kUp);
}

plainTUN::~plainTUN() { (void)Close(); }

int plainTUN::File() const { return file_ ? file_->File() : -1; }

core::Result<size_t> plainTUN::Read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) {
  return file_->Read(bufs, sizes, offset);
}

core::Result<size_t> plainTUN::Write(std::span<const std::span<const uint8_t>> bufs, size_t offset) {
  return file_->Write(bufs, offset);
}

core::Result<void> plainTUN::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return core::Fail(core::ErrnoErr(EBADF, "close", "/dev/net/tun"));
  closed_ = true;
  events_.Close();
  if (!file_) return core::Fail(core::ErrnoErr(EINVAL, "close", "/dev/net/tun"));
  return file_->Close();
}

void plainTUN::setMTU(int mtu) {
  // The value is stored even if the event is then dropped or the device is closed. A full queue of
  // two already holds an MTU event, as the up event is offered once, and whoever pops it finds the
  // newest value in MTU().
  if (mtu_.exchange(mtu) == mtu) return;
  std::lock_guard lock(mu_);
  if (!closed_) (void)events_.Offer(wg::TunEvent::kMTUUpdate);
}

core::Result<std::shared_ptr<plainTUN>> createPlainTUN(const std::string& name, int mtu) {
  if (name.size() > kMaxInterfaceNameBytes)
    return core::Fail(
        fmt::format("interface name {} is longer than {} bytes", core::Quote(name), kMaxInterfaceNameBytes));
  auto file = wg::CreateLinuxTun(name, mtu);
  if (!file) return core::Fail(file.error());
  return std::make_shared<plainTUN>(std::move(*file), name, mtu);
}

}  // namespace zanthera::zantheraclient
