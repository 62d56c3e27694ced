#pragma once
// Egress probes: does traffic that enters the local proxy come out where it
// should? Each probe runs one scripted exchange over a connection the caller
// has already opened to an HTTP CONNECT proxy (the engine's mixed inbound):
// it asks the proxy for a tunnel and then speaks to the target through it.
//
//   auto proxy = co_await dialer.DialContext(ctx, "tcp", "127.0.0.1:9918");
//   auto socks = co_await clientdoctor::openWorkerSOCKS(**proxy, "100.64.0.1:1080", 8s);
//   if (!socks) ...    // "proxy answered \"HTTP/1.1 502 Bad Gateway\""
//   auto ok = co_await clientdoctor::ProbeEgressViaProxy(**other, canary, 8s);
//
// No probe dials or closes the connection it is given: the caller closes it
// when the probe returns. Each probe sets one absolute deadline (now + the
// limit) that covers every read, write and handshake of its exchange.
//
// Only data-plane code includes this header (it needs Asio). The probes keep
// no shared state; each may run concurrently with others on distinct
// connections.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/clock.h"
#include "core/context.h"
#include "core/err.h"
#include "device/doctor/egress_canary.h"
#include "platform/net/forwarding_stream.h"
#include "platform/net/stream.h"
#include "platform/net/tls_config.h"

namespace zanthera::clientdoctor {

namespace asio = boost::asio;

// Every buffered reader a probe puts over a connection holds this much.
inline constexpr size_t kProbeBufferSize = 4096;
// A line or header block of a proxy or server answer longer than this is
// refused rather than buffered without bound.
inline constexpr size_t kMaxAnswerLine = 16 * 1024;
inline constexpr size_t kMaxHeaderBlock = 64 * 1024;
// The public IP-echo service: for "GET /" over plain HTTP on port 80 it
// answers with the caller's public address as the first body line. A
// setting of this build; the port, path and answer are fixed.
inline constexpr std::string_view kIPEchoHost = "api.ipify.org";
// ProbeViaProxy's limit for opening the connection to the proxy.
inline constexpr std::chrono::milliseconds kProxyDialTimeout{1500};

// A connection paired with the buffered reader that has been reading from
// it: reads drain the buffer first, everything else acts on the connection.
// It borrows the connection (which must outlive it) and enforces an
// absolute deadline: every operation on the connection gets the time left
// as its timeout, and fails with net::Timeout() once none is left.
class bufferedConn final : public net::ForwardingStream {
 public:
  // `pass_close` false: Close only ends this wrapper's use of the
  // connection (for layers that close their inner stream on failure).
  bufferedConn(net::Stream& conn, core::MonoTime deadline, bool pass_close = true);

  asio::awaitable<core::Result<size_t>> ReadSome(std::span<std::byte> buf) override;
  asio::awaitable<core::Result<void>> Write(std::span<const std::byte> data) override;
  asio::awaitable<core::Result<void>> CloseWrite() override;
  void Close() override;
  net::Stream* Upstream() override { return &conn_; }
  // Every byte goes through the buffer and the deadline.
  net::Stream* KernelSocket() override { return nullptr; }

  // One line up to and including its line feed (at most kMaxAnswerLine
  // bytes). The end of the stream before any byte gives
  // net::EndOfStream(); within a line, net::UnexpectedEndOfStream(). On
  // any failure but an over-long line, `*partial` (when given) holds what
  // was read of the line.
  asio::awaitable<core::Result<std::string>> ReadLine(std::string* partial = nullptr);
  // Exactly out.size() bytes.
  asio::awaitable<core::Result<void>> ReadExact(std::span<std::byte> out);
  // Bytes read from the connection but not yet taken.
  size_t Buffered() const { return end_ - begin_; }
  // Bytes read from the connection so far, taken or not.
  size_t Received() const { return received_; }
  core::MonoTime Deadline() const { return deadline_; }

 private:
  core::Result<void> ArmRead();
  core::Result<void> ArmWrite();
  asio::awaitable<core::Result<void>> Fill();

  net::Stream& conn_;
  core::MonoTime deadline_;
  bool pass_close_;
  bool closed_ = false;
  std::array<std::byte, kProbeBufferSize> buf_{};
  size_t begin_ = 0;
  size_t end_ = 0;
  size_t received_ = 0;
};

// Proves that the proxy forwards to the Worker's egress `target` ("host:port")
// and that a SOCKS5 server there accepts unauthenticated clients: a CONNECT
// whose status line contains " 200", then the greeting 05 01 00 answered by
// 05 00 (no SOCKS request follows). Returns the reader positioned after
// the answer. Failures: "no answer within %s: %w", "proxy answered %q",
// "incomplete CONNECT response: %w", "send Worker SOCKS probe: %w",
// "no Worker SOCKS answer within %s: %w", "Worker SOCKS answered %x"; a
// write of the CONNECT fails with the write's own error.
asio::awaitable<core::Result<std::unique_ptr<bufferedConn>>> openWorkerSOCKS(net::Stream& conn, std::string target,
                                                                             std::chrono::nanoseconds timeout);

// A CONNECT to the canary through the proxy that must answer 200, then a GET
// of its path (over TLS when it has TLS settings) that must answer 2xx.
// Failures: "invalid egress canary" (nothing written), "send public egress
// CONNECT: %w", "read public egress CONNECT: %w", "public egress proxy
// status %d", "public egress TLS: %w", "send public egress HTTP probe: %w",
// "read public egress HTTP probe: %w", "public egress HTTP status %d".
asio::awaitable<core::Result<void>> ProbeEgressViaProxy(net::Stream& conn, EgressCanary canary,
                                                        std::chrono::nanoseconds timeout);

// Which side of OutboundIPViaProxy's exchange failed, as a payload of its
// error: the proxy (its CONNECT) or the IP-echo service behind it.
enum class OutboundSide { kProxy, kEcho };
struct OutboundIPFailure {
  OutboundSide Side = OutboundSide::kProxy;
  // That side answered, but not as asked: a status line without " 200"
  // (HTTPStatusAnswer then also holds it), or an echo that is no address.
  // False when it did not answer: a write or read failed.
  bool Answered = false;
  // Some byte of that side's answer arrived, whole or not. An echo that
  // stays silent after the proxy accepted the CONNECT means the proxy
  // carried nothing.
  bool Heard = false;
};

// The payload of readHTTPStatusOK's "%s answered %q": the trimmed line.
struct HTTPStatusAnswer {
  std::string StatusLine;
};

// The public address that proxied traffic leaves from: a CONNECT to the
// IP-echo host's port 80, then "GET /" with `user_agent` through the
// tunnel; the first body line, trimmed, when it is an IPv4 or IPv6
// address (returned as sent, not re-formatted). One deadline of now +
// `timeout` covers the whole exchange. Failures: "no answer from proxy:
// %w", "proxy answered %q", "no answer from <echo host>: %w", "<echo host>
// answered %q", "echo answered %q, not an address", a write's or a header
// read's own error; each carries OutboundIPFailure. `echo_host` is the
// setting (tests point it at their own echo).
asio::awaitable<core::Result<std::string>> OutboundIPViaProxy(net::Stream& conn, std::chrono::nanoseconds timeout,
                                                              std::string user_agent,
                                                              std::string echo_host = std::string(kIPEchoHost));

// One canary through the proxy at `proxy` ("host:port"): a fresh connection
// dialled within 1.5 s, ProbeEgressViaProxy, close. A failed dial is the
// dial's error.
asio::awaitable<core::Result<void>> ProbeViaProxy(std::string proxy, EgressCanary canary,
                                                  std::chrono::nanoseconds timeout);

// Reads a status line that must contain " 200" and the header lines after
// it, up to the first blank one, leaving `r` at the body. Failures: "no
// answer from %s: %w" (with `label`), "%s answered %q" (the trimmed line,
// with an HTTPStatusAnswer), "header block too long", or a header read's
// own error.
asio::awaitable<core::Result<void>> readHTTPStatusOK(bufferedConn& r, std::string label);

// The status code of one HTTP/1.x response head read from `r`, as
// detail::ReadResponseHead reads it, with the status line as read (line ends
// included) in `*status_line` once it has been read; bytes after the head
// stay buffered in `r`.
asio::awaitable<core::Result<int>> ReadResponseStatus(bufferedConn& r, std::string* status_line);

namespace detail {

// The status code of one HTTP/1.x response head read from `r` (status line
// and header block); the body is left unread. Failures: "malformed HTTP
// response %q", "malformed HTTP status code %q", "malformed MIME header
// line: %s", "header block too long", the reader's own.
asio::awaitable<core::Result<int>> ReadResponseHead(bufferedConn& r);
// The same, also giving the status line as read (line ends included) in
// `*status_line` once it has been read.
asio::awaitable<core::Result<int>> ReadResponseHead(bufferedConn& r, std::string* status_line);

// The GET of a canary over `conn` (already tunnelled to it), with `label`
// in the error texts.
asio::awaitable<core::Result<void>> probeEgressHTTP(bufferedConn& conn, const EgressCanary& canary, std::string label);

}  // namespace detail

}  // namespace zanthera::clientdoctor
