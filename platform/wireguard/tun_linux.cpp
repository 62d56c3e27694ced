// The Linux TUN device. The descriptor is non-blocking: a read tries the
// descriptor first and only then waits in poll together with an eventfd that
// Close writes, so a busy tunnel costs one system call per packet and Close
// always ends a waiting read.

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "packages/core/os_error.h"
#include "platform/wireguard/tun.h"

namespace zanthera::platform::wireguard {
namespace {

class LinuxTun final : public Tun {
 public:
  LinuxTun(int fd, int wake, std::string name, int mtu) : fd_(fd), wake_(wake), name_(std::move(name)), mtu_(mtu) {
    events_.Offer(TunEvent::kUp);
  }
  ~LinuxTun() override {
    (void)Close();
    ::close(fd_);
    ::close(wake_);
  }

  int File() const override { return fd_; }

  core::Result<size_t> Read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override {
    if (bufs.empty() || sizes.empty()) return size_t{0};
    for (;;) {
      if (closed_.load(std::memory_order_acquire)) return core::Fail(core::ErrnoErr(EBADF, "read", "/dev/net/tun"));
      ssize_t n = ::read(fd_, bufs[0].data() + offset, bufs[0].size() - offset);
      if (n >= 0) {
        sizes[0] = static_cast<size_t>(n);
        return size_t{1};
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return core::Fail(core::ErrnoErr(errno, "read", "/dev/net/tun"));
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return core::Fail(core::ErrnoErr(errno, "poll", "/dev/net/tun"));
    }
  }

  core::Result<size_t> Write(std::span<const std::span<const uint8_t>> bufs, size_t offset) override {
    size_t written = 0;
    for (auto b : bufs) {
      if (b.size() <= offset) {
        ++written;
        continue;
      }
      for (;;) {
        ssize_t n = ::write(fd_, b.data() + offset, b.size() - offset);
        if (n >= 0) break;
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          // The kernel's queue is full; wait briefly for room rather than drop.
          pollfd p{fd_, POLLOUT, 0};
          ::poll(&p, 1, 100);
          if (closed_.load()) return core::Fail(core::ErrnoErr(EBADF, "write", "/dev/net/tun"));
          continue;
        }
        return core::Fail(core::ErrnoErr(errno, "write", "/dev/net/tun"));
      }
      ++written;
    }
    return written;
  }

  int MTU() const override { return mtu_.load(); }
  std::string Name() const override { return name_; }
  TunEventQueue& Events() override { return events_; }
  size_t BatchSize() const override { return 1; }

  core::Result<void> Close() override {
    std::lock_guard lock(mu_);
    if (closed_.exchange(true)) return core::Ok();
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    events_.Close();
    // The descriptor itself closes on destruction, once the device's reader
    // has let go, so a reader inside read() never sees a reused number.
    return core::Ok();
  }

 private:
  int fd_;
  int wake_;
  std::string name_;
  std::atomic<int> mtu_;
  std::mutex mu_;
  std::atomic<bool> closed_{false};
  TunEventQueue events_{2};
};

}  // namespace

core::Result<std::shared_ptr<Tun>> CreateLinuxTun(const std::string& name, int mtu) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return core::Fail(core::ErrnoErr(errno, "open", "/dev/net/tun"));
  ifreq ifr{};
  // The kernel takes at most 15 bytes of the name.
  std::memcpy(ifr.ifr_name, name.data(), std::min(name.size(), size_t{IFNAMSIZ - 1}));
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    int e = errno;
    ::close(fd);
    return core::Fail(core::Err(fmt::format("TUNSETIFF {}: {}", name, core::ErrnoText(e)),
                                {core::ErrnoErr(e, "ioctl", "/dev/net/tun")}));
  }
  // The interface's MTU matches what the device pads to (best effort: the
  // owner may set it again over netlink).
  if (int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); s >= 0) {
    ifreq mr{};
    std::memcpy(mr.ifr_name, ifr.ifr_name, IFNAMSIZ);
    mr.ifr_mtu = mtu;
    ::ioctl(s, SIOCSIFMTU, &mr);
    ::close(s);
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return std::shared_ptr<Tun>(std::make_shared<LinuxTun>(fd, wake, name, mtu));
}

}  // namespace zanthera::platform::wireguard
