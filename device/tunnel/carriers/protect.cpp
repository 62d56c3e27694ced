/*
 * Builds a shared, immutable dialer on the process runtime's executor, which takes over the
 * caller's protect function.
 */
#include "device/tunnel/carriers/protect.h"

#include <utility>

#include "platform/net/stream.h"

namespace zanthera::zantheraclient {

std::shared_ptr<const net::Dialer> NewProtectedDialer(ProtectFunc protect) {
  return std::make_shared<const net::Dialer>(
      net::ProtectedDialer(net::Runtime::Process().Executor(), std::move(protect)));
}

}  // namespace zanthera::zantheraclient
