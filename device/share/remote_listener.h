#pragma once
// The seam between port publishing and the transport that opens a Worker
// port: a listener whose accepted connections arrived at that port. Free of
// Asio, so that the daemon's headers can name it.
//
//   clientshare::RemoteListenFunc listen = [](const core::Context& ctx, const Worker& w, const Service& s) {
//     return clientshare::SSHListen(ctx, w.ID, w.IP, s.Port, s.Access, key, pin, dial);
//   };

#include <functional>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/err.h"
#include "device/share/config.h"

namespace zanthera::net {
class Stream;
}

namespace zanthera::clientshare {

// A listener on a Worker port.
class RemoteListener {
 public:
  virtual ~RemoteListener() = default;
  // Blocks for the next connection that arrived at the Worker port. A
  // failure means the publication is lost (the listener is closed).
  virtual core::Result<std::unique_ptr<net::Stream>> Accept() = 0;
  // Releases the Worker port; pending and later Accepts fail. Idempotent;
  // any thread.
  virtual void Close() = 0;
  // "127.0.0.1:<port>" as the Worker sees it.
  virtual std::string Addr() const = 0;
};

// Opens the listener of `service` on `worker`; `ctx` is the forward's and
// ends when the forward stops (the listener then ends too).
using RemoteListenFunc = std::function<core::Result<std::unique_ptr<RemoteListener>>(
    const core::Context& ctx, const Worker& worker, const Service& service)>;

}  // namespace zanthera::clientshare
