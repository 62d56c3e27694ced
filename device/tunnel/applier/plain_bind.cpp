#include "device/tunnel/applier/plain_bind.h"

namespace zanthera::zantheraclient {

namespace wg = platform::wireguard;

plainBind::plainBind(bool echo_probe, Clock clock)
    : echoProbe_(echo_probe),
      clock_(clock ? std::move(clock) : Clock([] { return core::MonoNow(); })),
      conn_(wg::NewUdpBind()) {}

std::shared_ptr<plainBind> NewPlainBind(bool echo_probe, plainBind::Clock clock) {
  return std::make_shared<plainBind>(echo_probe, std::move(clock));
}

core::Result<wg::BindOpen> plainBind::Open(uint16_t port) {
  ZA_ASSIGN_OR_RETURN(wg::BindOpen opened, conn_->Open(port));
  for (auto& r : opened.receivers) r = wrap(std::move(r));
  return opened;
}

core::Result<void> plainBind::Close() { return conn_->Close(); }

core::Result<void> plainBind::SetMark(uint32_t mark) { return conn_->SetMark(mark); }

const wg::BindStats& plainBind::Stats() const { return conn_->Stats(); }

core::Result<void> plainBind::Send(std::span<const std::span<const uint8_t>> bufs, const wg::EndpointPtr& ep) {
  return conn_->Send(bufs, ep);
}

core::Result<wg::EndpointPtr> plainBind::ParseEndpoint(std::string_view text) { return conn_->ParseEndpoint(text); }

bool plainBind::allowEcho(const core::IPAddr& source) {
  std::lock_guard lock(limiterMu_);
  return echoLimiter_.allow(source.Unmap(), clock_());
}

wg::ReceiveFunc plainBind::wrap(wg::ReceiveFunc inner) {
  // The bind outlives its receive functions' calls only while the device
  // holds it, so the function keeps it alive.
  return
      [self = shared_from_this(), inner = std::move(inner)](std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                                            std::span<wg::EndpointPtr> eps) -> core::Result<size_t> {
        if (bufs.empty() || sizes.empty() || eps.empty()) return size_t{0};
        for (;;) {
          ZA_ASSIGN_OR_RETURN(size_t n, inner(bufs.first(1), sizes.first(1), eps.first(1)));
          if (n == 0) continue;
          const std::span<const uint8_t> datagram(bufs[0].data(), sizes[0]);
          if (!self->echoProbe_ || !IsUDPProbe(datagram)) return size_t{1};
          if (eps[0] && self->allowEcho(eps[0]->DstIP())) (void)self->conn_->Send(std::span(&datagram, 1), eps[0]);
          eps[0].reset();
        }
      };
}

}  // namespace zanthera::zantheraclient
