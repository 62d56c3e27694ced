/*
 * Checks the name's length, opens the device, attaches it with TUNSETIFF and reads the resulting
 * name back.
 */
#include "platform/tun/tun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/format.h"
#include "core/os_error.h"

namespace zanthera::tun {

core::Result<Opened> Open(std::string_view name, int flags) {
  static_assert(kMaxNameBytes == IFNAMSIZ - 1);
  if (name.size() > kMaxNameBytes)
    return core::Fail(
        fmt::format("interface name {} is longer than {} bytes", core::Quote(std::string(name)), kMaxNameBytes));
  core::UniqueFd fd{::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC)};
  if (!fd.valid()) return core::Fail(core::ErrnoErr(errno, "open", "/dev/net/tun"));
  ifreq ifr{};
  // At most 15 bytes go into the 16-byte zeroed field, so a terminating NUL remains.
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  ifr.ifr_flags = static_cast<short>(flags);
  if (::ioctl(fd.fd, TUNSETIFF, &ifr) < 0) {
    // Saved first, since the formatting calls below could change errno.
    const int e = errno;
    return core::Fail(core::Err(fmt::format("TUNSETIFF {}: {}", name, core::ErrnoText(e)),
                                {core::ErrnoErr(e, "ioctl", "/dev/net/tun")}));
  }
  Opened out;
  out.fd = std::move(fd);
  // The kernel writes its chosen name back into ifr: "zatmpl%d" may return as "zatmpl0".
  out.name.assign(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
  return out;
}

}  // namespace zanthera::tun
