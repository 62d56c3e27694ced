#include "cmd/zanthera/host/port_wait.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/os_error.h"
#include "device/daemon/process_runtime.h"
#include "foundations/domain/error.h"

namespace zanthera::cmd {

namespace {

using core::Fail;
using core::Ok;
using core::Result;

// One try at listening on 127.0.0.1:`port`; the listener is closed at once.
// SO_REUSEADDR lets a port whose old connections linger in TIME_WAIT count
// as free, as it will for the engine's own listener.
Result<void> TryListen(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(core::ErrnoErr(errno, "socket"));
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  if (rc == 0) rc = ::listen(fd, 1);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(core::ErrnoErr(err, "listen"));
  return Ok();
}

}  // namespace

Result<void> waitProxyPortFree(const core::Context& ctx, int port, std::chrono::nanoseconds budget) {
  const std::string address = fmt::format("127.0.0.1:{}", port);
  const auto deadline = core::Later(core::MonoNow(), budget);
  while (true) {
    if (TryListen(port)) return Ok();
    if (core::MonoNow() >= deadline) {
      return Fail(domain::New(domain::kCodePlatform, fmt::format("the engine port {} is in use", address))
                      .WithHint("another tunnel daemon or an unrelated process holds it — " +
                                clientdaemon::ProcessRuntime{}.PortOwnerCommand(port, true) + " shows which"));
    }
    if (!core::Sleep(ctx, kProxyPortRetry)) {
      if (auto e = ctx.Err()) return Fail(*e);
    }
  }
}

}  // namespace zanthera::cmd
