#pragma once
// WGStreamBind: WireGuard packets as frames over one long-lived stream, the
// part every stream carrier shares. It keeps at most one session, dials it
// on demand (one dial at a time, 10 s each), replaces it without a gap on
// request, drops it on a read or write failure and redials from its receive
// loop with a back-off of 1, 2, 4, 8, 8, ... s. It does not know how a
// session is dialled: the carrier gives it a dialer.
//
//   WGStreamBind bind("192.0.2.7:443", [cfg](core::Context ctx) -> asio::awaitable<...> {
//     co_return co_await DialAndWritePreface(ctx, cfg);   // frames follow
//   });
//   auto opened = bind.Open(0);       // one receive function
//   bind.Send(packets, ep);           // "wgstream: carrier is still connecting" until up
//
// The frame, both directions: a 2-byte big-endian length, then that many
// packet bytes. Writers send at most 2048 packet bytes per frame.
//
// Sessions: none -> dialling -> up; up -> none on a read or write failure,
// RebindUnderlay, an abandoned Prepare or Close; up -> up (generation + 1)
// on a successful RefreshSession. Generations only grow.
//
// Locks: mu_ (session fields) and the write lock, taken write lock first.
// No network call runs under mu_. The device calls the receive function
// from one thread and Send from any; the data itself moves on the runtime
// (CarrierRuntime() unless the bind is given another), one reader per bind:
// a task that reads ahead of the receive function, up to 256 KiB, and a
// writer task per session that writes whatever frames have queued since
// its last write in one write.
//
// Only carriers include this header (it brings in Asio).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/context.h"
#include "core/err.h"
#include "device/tunnel/carriers/carrier.h"
#include "platform/net/stream.h"
#include "platform/wireguard/bind.h"

namespace zanthera::zantheraclient {

namespace asio = boost::asio;

// The runtime of the stream carriers: one thread that runs every carrier
// stream's reads, writes and deadlines and the binds' own tasks, so that a
// packet handed from one to the next wakes no other thread (on the
// process's many-threaded runtime each hand-off wakes one). Carriers dial
// their streams through a dialer on it and their binds run on it. Started
// on first use, stopped when the process exits. Nothing may block its
// thread: code on it waits only with co_await.
net::Runtime& CarrierRuntime();

// The largest packet a writer puts in one frame.
inline constexpr size_t kMaxWGFramePacket = 2048;

// Dials one new session: a stream that has passed every handshake and
// preface, so that the first bytes written to it are frames. Ends with ctx.
using WGStreamDialer = std::function<asio::awaitable<core::Result<std::unique_ptr<net::Stream>>>(core::Context)>;

// Writes one frame with one write. Over kMaxWGFramePacket bytes: nothing is
// written and "wgstream: frame of %d bytes exceeds the maximum"; a write
// failure is returned as it is.
asio::awaitable<core::Result<void>> WriteWGFrame(net::Stream& w, std::span<const uint8_t> packet);

// Reads frames from one stream through a buffer of its own, so that small
// frames cost no read each. One reader at a time.
class WGFrameReader {
 public:
  explicit WGFrameReader(net::Stream& stream) : stream_(stream), buf_(64 * 1024) {}

  // Fills `out` completely; end of stream before its first byte gives
  // net::EndOfStream(), inside it net::UnexpectedEndOfStream().
  asio::awaitable<core::Result<void>> ReadFull(std::span<uint8_t> out);

  // A whole frame from what is buffered, as ReadWGFrame gives it (a frame
  // too long for `out` fails the same way); nothing when more must be read.
  std::optional<core::Result<size_t>> TryBuffered(std::span<uint8_t> out);

 private:
  net::Stream& stream_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// Reads one frame into the start of `buf` and returns its length (0 is a
// frame). A length over buf.size(): "wgstream: frame of %d bytes exceeds the
// read buffer", the packet left unread. End of stream: net::EndOfStream() before
// the header or the packet begins, net::UnexpectedEndOfStream() inside either.
asio::awaitable<core::Result<size_t>> ReadWGFrame(WGFrameReader& r, std::span<uint8_t> buf);

// A numeric "ip:port" ("[v6]:port"); host names are refused.
core::Result<std::pair<core::IPAddr, uint16_t>> ParseNumericAddrPort(std::string_view text);

// The endpoint of a stream: the server's address. It has no source.
class wgStreamEndpoint final : public platform::wireguard::Endpoint {
 public:
  wgStreamEndpoint() = default;  // the empty endpoint
  wgStreamEndpoint(core::IPAddr addr, uint16_t port) : addr_(std::move(addr)), port_(port) {}
  void ClearSrc() override {}
  std::string SrcToString() const override { return ""; }
  core::IPAddr SrcIP() const override { return {}; }
  core::IPAddr DstIP() const override { return addr_; }
  std::string DstToString() const override;
  // The address bytes (4 or 16), then the port in little-endian order.
  std::vector<uint8_t> DstToBytes() const override;

 private:
  core::IPAddr addr_;
  uint16_t port_ = 0;
};

class WGStreamBind {
 public:
  // `dial` must not be empty (the program stops with "zantheraclient: nil
  // WG stream dialer"). Sessions move on `executor`'s threads, by default
  // CarrierRuntime()'s.
  WGStreamBind(std::string remote, WGStreamDialer dial);
  WGStreamBind(std::string remote, WGStreamDialer dial, asio::any_io_executor executor);
  ~WGStreamBind();  // closes; waits (bounded) for its dials to end
  WGStreamBind(const WGStreamBind&) = delete;
  WGStreamBind& operator=(const WGStreamBind&) = delete;

  // The bind side, as bind.h says. Open returns one receive function and
  // port 0 and never fails; it reopens a closed bind. Close ends the
  // session and every wait; the receive function then returns
  // core::NetClosed().
  core::Result<platform::wireguard::BindOpen> Open(uint16_t port);
  core::Result<void> Close();
  // A numeric "ip:port" as a wgStreamEndpoint; anything else fails.
  core::Result<platform::wireguard::EndpointPtr> ParseEndpoint(std::string_view text);
  // Writes each packet as one frame, in order, on the current session;
  // never waits for a dial. Without a session: "wgstream: carrier is still
  // connecting" (and a background dial starts unless one runs or the bind
  // is closed); the newest four such packets, if under 5 s old, are written
  // first on the session that dial brings up, so that a handshake sent
  // meanwhile is not lost. A failed write drops the session and is returned. Each
  // frame must be written within 10 s ("i/o timeout"), else the session is
  // dropped, so a stalled stream never holds up the device.
  core::Result<void> Send(std::span<const std::span<const uint8_t>> bufs, const platform::wireguard::EndpointPtr& ep);
  core::Result<void> SetMark(uint32_t) { return core::Ok(); }
  size_t BatchSize() const { return 1; }

  // The read deadline before each frame (60 s by default; zero or negative
  // disables it), from the next frame read on.
  void SetReadTimeout(std::chrono::nanoseconds d);

  // Makes sure a session is up. The dial keeps its own 10 s limit; when ctx
  // ends first, the dial is cancelled, the session discarded and ctx's
  // error returned.
  core::Result<void> Prepare(const core::Context& ctx);
  uint64_t SessionGeneration() const;
  std::pair<uint64_t, bool> activeSessionGeneration() const;
  // Make-before-break replacement of the current session. Failures:
  // ctx's error; core::NetClosed(); "wgstream: no established carrier
  // session to refresh" (0, 0); "wgstream: carrier session refresh is
  // already in progress" (g, g); the dial's error (the old session stays);
  // "wgstream: active carrier session changed while replacement was
  // dialing". Success: (g, g + 1), the old session closed.
  CarrierSessionRefresh RefreshSession(const core::Context& ctx);
  // The device's network changed: the session is discarded and the next
  // use dials anew.
  void RebindUnderlay();

  const std::string& Remote() const { return remote_; }
  carrierDialState& Dials();
  clientstate::CarrierDial dialReport(const std::string& route) const;

  struct Impl;

 private:
  std::string remote_;
  std::shared_ptr<Impl> impl_;
};

// A stream carrier over a WGStreamBind: everything but Remote and
// UpdateConfig, which the carrier adds.
class StreamCarrierBase : public streamCarrier {
 public:
  StreamCarrierBase(std::string remote, WGStreamDialer dial) : bind_(std::move(remote), std::move(dial)) {}

  core::Result<platform::wireguard::BindOpen> Open(uint16_t port) override { return bind_.Open(port); }
  core::Result<void> Close() override { return bind_.Close(); }
  core::Result<void> SetMark(uint32_t mark) override { return bind_.SetMark(mark); }
  core::Result<void> Send(std::span<const std::span<const uint8_t>> bufs,
                          const platform::wireguard::EndpointPtr& ep) override {
    return bind_.Send(bufs, ep);
  }
  core::Result<platform::wireguard::EndpointPtr> ParseEndpoint(std::string_view text) override {
    return bind_.ParseEndpoint(text);
  }
  size_t BatchSize() const override { return bind_.BatchSize(); }
  core::Result<void> Prepare(const core::Context& ctx) override { return bind_.Prepare(ctx); }
  void RebindUnderlay() override { bind_.RebindUnderlay(); }
  CarrierSessionRefresh RefreshSession(const core::Context& ctx) override { return bind_.RefreshSession(ctx); }
  std::string Remote() const override { return bind_.Remote(); }
  uint64_t SessionGeneration() const override { return bind_.SessionGeneration(); }
  std::pair<uint64_t, bool> activeSessionGeneration() const override { return bind_.activeSessionGeneration(); }
  clientstate::CarrierDial dialReport(const std::string& route) const override { return bind_.dialReport(route); }

  WGStreamBind& Bind() { return bind_; }

 protected:
  WGStreamBind bind_;
};

}  // namespace zanthera::zantheraclient
