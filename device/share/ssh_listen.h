#pragma once
// A Worker port published through SSH remote forwarding: one SSH
// connection from the device to the Worker's SSH server, one or two
// "tcpip-forward" requests on the Worker port, and a listener whose accepted
// connections are those that arrived there.
//
//   auto l = clientshare::SSHListen(ctx, "wkr_01", "10.64.0.2", 18080, "private", key_pem, pin32,
//                                   clientshare::PlainSSHDialer(10s));
//   auto conn = (*l)->Accept();   // a net::Stream: a connection to 10.64.0.2:18080 or 127.0.0.1:18080 there
//
// The server's version text must carry the field
// "zanthera-port-publishing-v2". A keepalive request goes every 10 s; a
// connection that has received nothing for 30 s (after set-up; a stopped
// server still acknowledges what we send) is taken as lost, and Accept then
// fails. Cancelling `ctx` ends everything at any time. Thread-safe.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/err.h"
#include "core/unique_fd.h"
#include "device/share/runtime.h"

namespace zanthera::clientshare {

// Reaches the Worker's SSH port ("ip:22") within `ctx`: a connected socket.
using SSHDialFunc = std::function<core::Result<core::UniqueFd>(const core::Context& ctx, const std::string& address)>;

// A plain TCP dialer with the given connect time-out.
SSHDialFunc PlainSSHDialer(std::chrono::nanoseconds timeout);

// Failures: "Worker port, access or SSH identity is not ready" (nothing
// dialled); "read Device SSH identity: <cause>"; the dial's error;
// "authenticate Worker SSH: <cause>"; WorkerUpgradeRequired(); an error that
// Is(PortUnavailable()), "Worker port is occupied or forwarding was refused
// (<bind address>:<port>): <refusal>". Nothing is left running after one.
[[nodiscard]] core::Result<std::unique_ptr<RemoteListener>> SSHListen(
    const core::Context& ctx, const std::string& worker_id, const std::string& worker_ip, uint16_t port,
    const std::string& access, const std::string& private_key, const std::string& host_key, const SSHDialFunc& dial);

namespace detail {
// The liveness rule: keepalive period and the silence that ends a connection.
inline constexpr auto kKeepalive = std::chrono::seconds(10);
inline constexpr auto kSilence = std::chrono::seconds(30);
// True when the version text carries the port publishing field.
bool OffersPortPublishing(std::string_view version);
}  // namespace detail

}  // namespace zanthera::clientshare
