#pragma once
// Opening a Linux TUN interface: /dev/net/tun attached to an interface by
// name, the descriptor non-blocking and close-on-exec.
//
//   ZA_ASSIGN_OR_RETURN(auto t, tun::Open("zanthera-tun", IFF_TUN | IFF_NO_PI));
//   // t.fd reads and writes whole packets; t.name is the kernel's name.
//
// The interface is not persistent: it goes when the last descriptor closes.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/err.h"
#include "core/unique_fd.h"

namespace zanthera::tun {

// The kernel keeps at most 15 bytes of an interface name.
inline constexpr size_t kMaxNameBytes = 15;

struct Opened {
  core::UniqueFd fd;
  std::string name;  // as the kernel named the interface
};

// Opens /dev/net/tun and attaches it to the interface `name` with the
// TUNSETIFF `flags` (IFF_TUN, IFF_NO_PI, IFF_VNET_HDR, ...). Failures:
// "interface name %q is longer than 15 bytes" (nothing is opened: the kernel
// would silently take a prefix that may name another interface),
// "open /dev/net/tun: <errno text>", "TUNSETIFF <name>: <errno text>" (the
// errno kept).
core::Result<Opened> Open(std::string_view name, int flags);

}  // namespace zanthera::tun
