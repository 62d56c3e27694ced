#pragma once
// The flow model: what the engine knows of one connection, the packet
// interface beside platform/net's Stream, the handshake report an inbound
// receives once the outbound connected or failed, and the copy that joins
// two streams.
//
// Data-plane header (Asio awaitables); configuration code does not need it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/context.h"
#include "core/err.h"
#include "core/ip.h"
#include "core/seam.h"
#include "platform/net/forwarding_stream.h"
#include "platform/net/stream.h"

namespace zanthera::engine {

namespace asio = boost::asio;

// A destination or source: a name, an address, or both (a sniffed name of a
// connection to an address), and a port.
struct Socksaddr {
  std::string fqdn;
  core::IPAddr addr;
  uint16_t port = 0;

  bool operator==(const Socksaddr& o) const = default;
  bool IsName() const { return !fqdn.empty() && !addr.IsValid(); }
  bool IsValid() const { return !fqdn.empty() || addr.IsValid(); }
  // "host:port", "[v6]:port"; the name when there is one.
  std::string String() const;
  // The address when there is one, else the name.
  std::string Host() const;

  // "host:port" parsed: an IP literal becomes an address, anything else a name.
  static core::Result<Socksaddr> Parse(std::string_view hostport);
  static Socksaddr FromEndpointText(std::string_view hostport);  // invalid on failure
};

// What the engine knows of a flow; the router fills in what it learns.
struct Metadata {
  std::string inbound;       // tag
  std::string inbound_type;  // "socks", ...
  std::string network;       // "tcp" or "udp"
  Socksaddr source;
  Socksaddr inbound_local;  // our end of the inbound connection
  Socksaddr destination;
  std::string protocol;  // sniffed: "tls", "http", "dns", or empty
  std::string user;      // the authenticated user, if any
  // The local process that opened the flow, looked up on first use.
  std::optional<std::string> process_name;
  // Addresses the destination name resolved to (set by the router when a
  // rule needs them and the name was resolved).
  std::vector<core::IPAddr> destination_addresses;
  // How long a UDP association may be silent (0: the router's default).
  std::chrono::nanoseconds udp_timeout{0};

  // Looks the process up once (empty when it cannot be found).
  const std::string& ProcessName();
};

// The executable name of the local process whose socket has the local end
// `source` and the remote end `peer` (our inbound's end), found through
// /proc; empty when there is none. A seam for tests.
extern core::Seam<std::string(std::string_view network, const Socksaddr& source, const Socksaddr& peer)>
    FindProcessName;

// A datagram conversation. One read and one write may be pending at once;
// Close from any thread ends them with core::NetClosed().
class PacketConn {
 public:
  // One datagram of a batched read: its bytes, somewhere inside the slot it
  // was read into, and its source.
  struct Received {
    std::span<std::byte> data;
    Socksaddr from;
  };

  virtual ~PacketConn() = default;
  // One datagram into `buf` (truncated to it) and its source.
  virtual asio::awaitable<core::Result<std::pair<size_t, Socksaddr>>> ReadFrom(std::span<std::byte> buf) = 0;
  virtual asio::awaitable<core::Result<void>> WriteTo(std::span<const std::byte> data, const Socksaddr& to) = 0;

  // Waits for a datagram as ReadFrom does, then takes those already queued
  // behind it without waiting: up to slots.size() (and out.size()), each
  // read into its own slot, in order. Returns how many, at least one; fails
  // as ReadFrom. A conversation that keeps datagrams whole only up to its
  // slot (one that drops a truncated one) needs slots of
  // net::kMaxDatagram. The default reads one with ReadFrom.
  virtual asio::awaitable<core::Result<size_t>> ReadBatch(std::span<const std::span<std::byte>> slots,
                                                          std::span<Received> out);
  // Sends datagrams[i] to to[i] (to.size() == datagrams.size()), in order,
  // waiting as WriteTo does, with as few system calls as the conversation
  // can. A datagram that cannot go is dropped and the rest still go; the
  // first failure is returned once all were tried, except NetClosed, which
  // ends the batch at once. The default calls WriteTo for each.
  virtual asio::awaitable<core::Result<void>> WriteBatchTo(std::span<const std::span<const std::byte>> datagrams,
                                                           std::span<const Socksaddr> to);
  virtual void Close() = 0;
  virtual std::string LocalAddr() const = 0;
};

// Implemented by inbound connections that answer their client only once the
// outbound is known: a SOCKS reply, an HTTP "200 Connection established".
class HandshakeReporter {
 public:
  virtual ~HandshakeReporter() = default;
  // `upstream` is the connected outbound stream (its local end is the
  // address a SOCKS reply names).
  virtual asio::awaitable<core::Result<void>> HandshakeSuccess(net::Stream& upstream) = 0;
  virtual asio::awaitable<core::Result<void>> HandshakeFailure(const core::Err& err) = 0;
};

// Implemented by inbound streams that speak to the connected outbound
// themselves (an HTTP proxy's forward request, which moves each message
// with its own framing and can splice a body from its client's socket):
// instead of copying between the two, the router hands the outbound to
// Relay once the handshake was reported, and closes both when it returns.
// Relay returns once the inbound is done with `upstream`; false at once
// when the stream was already used as a stream, which the router then
// copies as any other.
class UpstreamRelay {
 public:
  virtual ~UpstreamRelay() = default;
  virtual asio::awaitable<bool> Relay(net::Stream& upstream) = 0;
};

// Finds the reporter on `s` or below it through net::ForwardingStream::Upstream.
HandshakeReporter* FindReporter(net::Stream& s);

// Reports the outcome once: success with the outbound, or failure.
asio::awaitable<core::Result<void>> ReportHandshake(net::Stream& conn, net::Stream* upstream, const core::Err* err);

// A stream with a read buffer in front of it, for handshakes that peek and
// read exact lengths. Bytes read ahead are handed out by later reads, so the
// data after the handshake is never lost.
class BufferedStream final : public net::ForwardingStream {
 public:
  explicit BufferedStream(std::unique_ptr<net::Stream> s, size_t capacity = 4096);
  ~BufferedStream() override;

  // The next byte, without consuming it. 0 bytes at end of stream: an
  // "unexpected EOF" failure.
  asio::awaitable<core::Result<std::byte>> Peek();
  // Exactly buf.size() bytes (an "unexpected EOF" failure when the stream
  // ends first).
  asio::awaitable<core::Result<void>> ReadFull(std::span<std::byte> buf);
  size_t Buffered() const { return end_ - begin_; }
  // Reads more bytes behind those already buffered, growing the buffer up
  // to `limit` bytes for a handshake whose head must be seen whole (an HTTP
  // request head). Fails with BufferFull() when `limit` bytes are held, with
  // UnexpectedEOF() at end of stream.
  asio::awaitable<core::Result<void>> ReadMore(size_t limit);
  // Drops the first n buffered bytes (n <= Buffered()). A buffer grown by
  // ReadMore shrinks back once it is empty.
  void Consume(size_t n);
  // What was read ahead and not consumed yet.
  std::span<const std::byte> BufferedBytes() const { return std::span(buf_).subspan(begin_, end_ - begin_); }

  // Bounds the handshake as a whole: once `deadline` (on core::MonoNow,
  // so that a test's FakeClock moves it) passed, reads fail
  // with net::Timeout() however often bytes trickle in (a read time-out
  // alone restarts with every byte). A second call only moves the
  // deadline earlier. `on_end`, when given, runs once when the handshake
  // ends: at EndHandshake or when the stream is destroyed.
  void LimitHandshake(std::chrono::steady_clock::time_point deadline, std::function<void()> on_end = {});
  // The handshake is over: reads keep only the read time-out.
  void EndHandshake();

  // Writes, closes and addresses are the inner stream's.
  asio::awaitable<core::Result<size_t>> ReadSome(std::span<std::byte> buf) override;
  void SetReadTimeout(std::chrono::nanoseconds d) override;
  net::Stream* Upstream() override { return inner_.get(); }
  // The socket underneath once nothing read ahead is left to hand out.
  net::Stream* KernelSocket() override { return begin_ == end_ ? inner_->KernelSocket() : nullptr; }

 private:
  asio::awaitable<core::Result<void>> Fill();
  // Fails once the handshake deadline passed; else gives the inner stream
  // a read time-out that ends at the deadline.
  core::Result<void> ArmHandshakeDeadline();
  std::unique_ptr<net::Stream> inner_;
  std::vector<std::byte> buf_;
  size_t begin_ = 0, end_ = 0;
  std::chrono::nanoseconds read_timeout_{0};
  std::optional<std::chrono::steady_clock::time_point> handshake_deadline_;
  std::function<void()> on_handshake_end_;
};

// The sentinel of a stream that ended inside a fixed-length field:
// "unexpected EOF".
const core::Err& UnexpectedEOF();

// The sentinel of BufferedStream::ReadMore at its limit: "buffer full".
const core::Err& BufferFull();

struct CopyStats {
  uint64_t up = 0;    // a -> b
  uint64_t down = 0;  // b -> a
};

// Copies both ways until both directions ended: the end of one side's data
// ends the other side's writing (half-close), and a flow in which nothing
// moved for `idle` (0: no limit) is closed, as is a flow with one direction
// ended in which nothing moved for `half_closed_idle` (0: `idle` applies);
// so is a flow one of whose
// streams was closed from elsewhere (for a stream whose close can be waited
// for: net::Stream::NotifyClosed). Closes both streams at the end.
// The first failure, if any, is returned beside the counts. Between two
// kernel sockets (net::Stream::KernelSocket) the bytes move through a pipe
// in the kernel; pipes are lent to a direction only while it moves bytes.
// How long a relayed connection may stay quiet once one side has ended its
// data: an open connection may idle for ever, but one whose other side
// vanished without closing would otherwise hold both sockets until the
// engine stops.
inline constexpr std::chrono::nanoseconds kRelayHalfClosedIdle = std::chrono::minutes(5);
// The limit the router's relays use: kRelayHalfClosedIdle. A seam for
// tests, which shorten it.
extern core::Seam<std::chrono::nanoseconds()> RelayHalfClosedIdle;

asio::awaitable<std::pair<CopyStats, std::optional<core::Err>>> CopyBidirectional(
    net::Stream& a, net::Stream& b, std::chrono::nanoseconds idle, std::chrono::nanoseconds half_closed_idle = {});

// Moves bytes from `in` to `out`, two kernel sockets (net::Stream::
// KernelSocket), through a pipe in the kernel: `limit` bytes, or all until
// in's end of stream without a limit. The count moved (short of `limit`
// when `in` ended first), or the first failure of either side; at
// NoSplicePipe() no pipe could be had and nothing moved.
asio::awaitable<core::Result<uint64_t>> SpliceBytes(net::Stream& in, net::Stream& out, std::optional<uint64_t> limit);

// SpliceBytes' failure when the process has no pipe to lend: "no pipe for splice".
const core::Err& NoSplicePipe();

// The payload of a failed SOCKS request: the server's reply code, carried to
// the local client unchanged.
struct SocksReply {
  uint8_t code = 0;
};

// The standard permission-denied error of a rejected flow.
const core::Err& PermissionDenied();

}  // namespace zanthera::engine
