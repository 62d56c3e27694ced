#pragma once
// Bind: the packet transport under the device. The device never touches a
// socket; it asks its bind to open, hands it encrypted messages with an
// endpoint, and calls the receive functions the bind returned, each from a
// task of its own.
//
//   auto bind = NewUdpBind();
//   auto opened = bind->Open(51820);           // receive functions + port
//   auto ep = bind->ParseEndpoint("192.0.2.1:51820");
//   bind->Send(packets, *ep);
//
// What every implementation owes the device:
//   - After Close, every receive function returns promptly with
//     core::NetClosed() (a sentinel: test with err.Is(core::NetClosed())),
//     and Send fails.
//   - Open may follow Close any number of times.
//   - No receive call fills more than BatchSize() packets.
// What the device owes every implementation:
//   - Receive functions get BatchSize() buffers and Send at most BatchSize()
//     packets, as BatchSize() was when the bind last opened.
//   - Every "endpoint=" a set operation carries is handed to ParseEndpoint
//     unchanged, even when it equals the peer's current endpoint (a carrier
//     bind takes that as the route being in use); DstToString() is what the
//     get operation prints back.
//   - Send, ParseEndpoint and SetMark are safe from any thread while receive
//     functions run; each receive function is called by one thread at a time.
// Endpoints are immutable after creation, except for ClearSrc.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/err.h"
#include "core/ip.h"
#include "core/os_error.h"

namespace zanthera::platform::wireguard {

class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // Forgets a remembered local source address.
  virtual void ClearSrc() = 0;
  virtual std::string SrcToString() const = 0;
  virtual core::IPAddr SrcIP() const = 0;
  virtual core::IPAddr DstIP() const = 0;
  // The text the control protocol prints as the peer's endpoint.
  virtual std::string DstToString() const = 0;
  // Bytes that identify the remote side (cookies are bound to them).
  virtual std::vector<uint8_t> DstToBytes() const = 0;
};
using EndpointPtr = std::shared_ptr<Endpoint>;

// Fills up to bufs.size() packets into `bufs`, their lengths into `sizes` and
// their senders into `eps`; returns how many. Blocks until at least one
// packet arrives or the bind closes.
using ReceiveFunc = std::function<core::Result<size_t>(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                                       std::span<EndpointPtr> eps)>;

// What a bind did on its own to get packets out, for the device's
// statistics. Thread-safe (plain counters).
struct BindStats {
  std::atomic<uint64_t> segmented_messages{0};   // messages the kernel segmented (UDP_SEGMENT)
  std::atomic<uint64_t> unsegmented_resends{0};  // segmented messages refused and resent one datagram at a time
  std::atomic<uint64_t> segmentation_off{0};     // times segmentation to one destination was turned off
};

struct BindOpen {
  std::vector<ReceiveFunc> receivers;
  uint16_t port = 0;  // the port actually bound (0 for binds without ports)
};

class Bind {
 public:
  virtual ~Bind() = default;
  // Starts receiving on `port` (0: any). Failure: the listen error.
  virtual core::Result<BindOpen> Open(uint16_t port) = 0;
  virtual core::Result<void> Close() = 0;
  // Marks outgoing packets (SO_MARK where that exists).
  virtual core::Result<void> SetMark(uint32_t mark) = 0;
  // Sends each buffer as one datagram to `ep`, in order; the first failure
  // is returned. An endpoint of another bind: core::NetClosed() or a bind error.
  virtual core::Result<void> Send(std::span<const std::span<const uint8_t>> bufs, const EndpointPtr& ep) = 0;
  // Parses an endpoint text (a literal address and port for UDP); never
  // resolves names.
  virtual core::Result<EndpointPtr> ParseEndpoint(std::string_view text) = 0;
  virtual size_t BatchSize() const = 0;
  // Counters of what the bind did on its own (all zero for a bind that
  // hands every packet on as it came).
  virtual const BindStats& Stats() const;
};

// The plain UDP bind: IPv4 and IPv6 sockets on one port, batched with
// recvmmsg/sendmmsg, with kernel segmentation (UDP_SEGMENT) and receive
// coalescing (UDP_GRO) where the kernel has them; `log` hears once of each
// one refused. Endpoints are "a.b.c.d:port" or "[v6]:port".
//
// Outer datagrams may be fragmented (IPv4 without DF), so a path whose MTU
// is below the tunnel's still carries every packet. A segmented message the
// kernel refuses for one destination (its segments exceed the route's MTU,
// or the route's device cannot segment) is resent one datagram at a time,
// and that destination gets such messages no more until kSegmentationRetry
// has passed on core::MonoNow or the bind reopens; other destinations keep
// segmentation.
std::shared_ptr<Bind> NewUdpBind(std::function<void(std::string_view)> log = nullptr);

}  // namespace zanthera::platform::wireguard
