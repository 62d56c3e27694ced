#pragma once
// plainBind: the packet transport of the userspace device when no carrier
// bind is recorded (the kernel mode's fallback): plain UDP on IPv4 and IPv6
// at one port, answering UDP echo probes in front of the device.
//
//   auto bind = NewPlainBind(/*echo_probe=*/true);
//   auto dev = Device::Create(tun, bind, logger);
//
// Endpoints are literal "a.b.c.d:port" or "[v6]:port" (an IPv4-mapped
// address is stored as IPv4); names are never resolved. With echo answering
// on, a datagram of at least 15 bytes that begins with the probe header is
// sent back unchanged (within udpProbeLimiter's limits) and never reaches
// the device; shorter ones are WireGuard packets like any other.
//
// Thread-safe as every bind (bind.h): one receive task per family, senders
// from any thread; the two receive tasks share the echo limiter under a lock.

#include <functional>
#include <memory>
#include <mutex>

#include "core/clock.h"
#include "device/tunnel/applier/udp_echo.h"
#include "platform/wireguard/bind.h"

namespace zanthera::zantheraclient {

class plainBind final : public platform::wireguard::Bind, public std::enable_shared_from_this<plainBind> {
 public:
  using Clock = std::function<core::MonoTime()>;
  // `clock` dates the probes for the limiter (default core::MonoNow).
  explicit plainBind(bool echo_probe, Clock clock = {});

  // Listens on every local address of both families at `port` (0: the
  // system picks); one receive function per family.
  core::Result<platform::wireguard::BindOpen> Open(uint16_t port) override;
  // Without a socket: no error.
  core::Result<void> Close() override;
  // Marks both sockets (SO_MARK); the kernel's refusal is the error.
  core::Result<void> SetMark(uint32_t mark) override;
  // Each buffer as one datagram; an endpoint of another bind or a closed
  // bind: core::NetClosed().
  core::Result<void> Send(std::span<const std::span<const uint8_t>> bufs,
                          const platform::wireguard::EndpointPtr& ep) override;
  core::Result<platform::wireguard::EndpointPtr> ParseEndpoint(std::string_view text) override;
  size_t BatchSize() const override { return 1; }
  // The UDP sockets' own counters.
  const platform::wireguard::BindStats& Stats() const override;

  // Whether a probe from `source` is answered now (udpProbeLimiter).
  bool allowEcho(const core::IPAddr& source);

 private:
  platform::wireguard::ReceiveFunc wrap(platform::wireguard::ReceiveFunc inner);

  const bool echoProbe_;
  Clock clock_;
  std::shared_ptr<platform::wireguard::Bind> conn_;  // the UDP sockets of both families
  std::mutex limiterMu_;
  udpProbeLimiter echoLimiter_;  // guarded by limiterMu_
};

std::shared_ptr<plainBind> NewPlainBind(bool echo_probe, plainBind::Clock clock = {});

}  // namespace zanthera::zantheraclient
