/*
 * Talks HTTP CONNECT to a proxy over a stream, then tests what lies behind it: a Worker's SOCKS
 * greeting, an IP echo or a canary's HTTP status. Each exchange wraps the stream in a
 * bufferedConn, which turns one absolute deadline into a new timeout before each stream read or
 * write and keeps bytes that arrived early. Whatever follows the CONNECT answer must therefore be
 * read through the same wrapper, or those bytes are lost. Failures come back as results whose text
 * or payload names the step or side that failed. ProbeViaProxy is the entry point that dials and
 * closes its own connection.
 */
#include "device/doctor/egress_probe.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/format.h"
#include "core/hex.h"
#include "core/ip.h"
#include "core/os_error.h"
#include "platform/net/tls.h"

namespace zanthera::clientdoctor {

using core::Result;

namespace {

// Only a view: the text must stay alive until the write has finished, which is why callers keep
// the request in a local variable.
std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// The one test a status line has to pass: " 200" anywhere in it.
bool StatusLineOK(std::string_view line) { return line.find(" 200") != std::string_view::npos; }

std::string Trimmed(std::string_view s) { return std::string(core::TrimSpace(s)); }

}  // namespace

// The stream stays the caller's and must outlive this wrapper; pass_close decides whether Close
// reaches it.
bufferedConn::bufferedConn(net::Stream& conn, core::MonoTime deadline, bool pass_close)
    : conn_(conn), deadline_(deadline), pass_close_(pass_close) {}

// Recomputes the time left before each stream read, so a peer that drips bytes cannot stretch the
// exchange: with a 5 s limit and 3 s used, the next read gets 2 s. The closed flag is checked
// first because the stream below may still be open.
Result<void> bufferedConn::ArmRead() {
  if (closed_) return core::Fail(core::NetClosed());
  auto left = deadline_ - core::MonoNow();
  if (left <= std::chrono::nanoseconds::zero()) return core::Fail(net::Timeout());
  conn_.SetReadTimeout(left);
  return core::Ok();
}

// Draws on the same deadline as the reads, so time spent waiting for an answer shortens the next
// write.
Result<void> bufferedConn::ArmWrite() {
  if (closed_) return core::Fail(core::NetClosed());
  auto left = deadline_ - core::MonoNow();
  if (left <= std::chrono::nanoseconds::zero()) return core::Fail(net::Timeout());
  conn_.SetWriteTimeout(left);
  return core::Ok();
}

// Call it only with an empty buffer: it resets both indexes before reading and would drop unread
// bytes.
asio::awaitable<Result<void>> bufferedConn::Fill() {
  if (auto r = ArmRead(); !r) co_return core::Fail(r.error());
  begin_ = 0;
  end_ = 0;
  auto n = co_await conn_.ReadSome(buf_);
  if (!n) co_return core::Fail(n.error());
  if (*n == 0) co_return core::Fail(net::EndOfStream());
  end_ = *n;
  // Counts bytes taken off the stream, not bytes handed out; subtracting Buffered() gives what has
  // been consumed.
  received_ += *n;
  co_return core::Ok();
}

// Serves leftover bytes first, without touching the stream or its deadline. With none left it
// reads straight into the caller's buffer, past the internal one. Either way it may return less
// than was asked for.
asio::awaitable<Result<size_t>> bufferedConn::ReadSome(std::span<std::byte> buf) {
  if (Buffered() == 0) {
    if (auto r = ArmRead(); !r) co_return core::Fail(r.error());
    auto n = co_await conn_.ReadSome(buf);
    if (n) received_ += *n;
    co_return n;
  }
  size_t n = std::min(buf.size(), Buffered());
  std::memcpy(buf.data(), buf_.data() + begin_, n);
  begin_ += n;
  co_return n;
}

asio::awaitable<Result<void>> bufferedConn::Write(std::span<const std::byte> data) {
  if (auto r = ArmWrite(); !r) co_return core::Fail(r.error());
  co_return co_await conn_.Write(data);
}

asio::awaitable<Result<void>> bufferedConn::CloseWrite() {
  if (auto r = ArmWrite(); !r) co_return core::Fail(r.error());
  co_return co_await conn_.CloseWrite();
}

void bufferedConn::Close() {
  closed_ = true;
  if (pass_close_) conn_.Close();
}

// Returns the line with its line feed. An end of stream before the first byte is a plain end, one
// in mid-line is an unexpected end. When a read fails, `partial` receives what had been gathered,
// which lets a caller use an unterminated last line.
asio::awaitable<Result<std::string>> bufferedConn::ReadLine(std::string* partial) {
  std::string line;
  for (;;) {
    if (Buffered() == 0) {
      auto r = co_await Fill();
      if (!r) {
        if (partial) *partial = line;
        if (!r.error().Is(net::EndOfStream())) co_return core::Fail(r.error());
        if (line.empty()) co_return core::Fail(net::EndOfStream());
        co_return core::Fail(net::UnexpectedEndOfStream());
      }
    }
    const char* start = reinterpret_cast<const char*>(buf_.data() + begin_);
    const void* lf = std::memchr(start, '\n', Buffered());
    // Takes up to and including the line feed, or the whole buffer when there is none. From
    // "OK\r\nabc" it takes 4 bytes and leaves "abc" for the next read.
    size_t take = lf ? static_cast<size_t>(static_cast<const char*>(lf) - start) + 1 : Buffered();
    // Checked before appending, so a peer that never sends a line feed cannot grow the line past
    // the limit.
    if (line.size() + take > kMaxAnswerLine) co_return core::Fail("line too long");
    line.append(start, take);
    begin_ += take;
    if (lf) co_return line;
  }
}

// Loops because one ReadSome may return only part. A zero-byte read is a plain end before the
// first byte and an unexpected end after it.
asio::awaitable<Result<void>> bufferedConn::ReadExact(std::span<std::byte> out) {
  size_t got = 0;
  while (got < out.size()) {
    auto n = co_await ReadSome(out.subspan(got));
    if (!n) co_return core::Fail(n.error());
    if (*n == 0) co_return core::Fail(got == 0 ? net::EndOfStream() : net::UnexpectedEndOfStream());
    got += *n;
  }
  co_return core::Ok();
}

namespace detail {

asio::awaitable<Result<int>> ReadResponseHead(bufferedConn& r) { return ReadResponseHead(r, nullptr); }

// Parses the status line strictly and reads up to the blank line, leaving the body unread. Any
// code from 100 to 999 is returned; the caller decides which ones are good. `status_line` is set
// before parsing, line ending included, so it is filled even when the answer is malformed.
asio::awaitable<Result<int>> ReadResponseHead(bufferedConn& r, std::string* status_line) {
  auto status = co_await r.ReadLine();
  if (!status) co_return core::Fail(status.error());
  if (status_line) *status_line = *status;
  std::string_view line = *status;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // "HTTP/1.1 200 Connection established": a version, a three-digit code,
  // an optional reason.
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos || !line.starts_with("HTTP/")) {
    co_return core::Fail(fmt::format("malformed HTTP response {}", core::Quote(line)));
  }
  std::string_view rest = line.substr(sp + 1);
  // With no reason text there is no second space, and the whole rest is taken as the code.
  std::string_view code_text = rest.substr(0, rest.find(' '));
  auto code = core::ParseDecimal<int>(code_text);
  // The length test refuses "0200", the lower bound refuses "099".
  if (code_text.size() != 3 || !code || *code < 100) {
    co_return core::Fail(fmt::format("malformed HTTP status code {}", core::Quote(code_text)));
  }
  size_t total = status->size();
  for (;;) {
    auto h = co_await r.ReadLine();
    if (!h) {
      // Even an end between two lines is a cut-off here, because the blank line that closes the
      // header has not come.
      co_return core::Fail(h.error().Is(net::EndOfStream()) ? net::UnexpectedEndOfStream() : h.error());
    }
    total += h->size();
    // The limit covers the sum, status line included; a limit per line alone would let short
    // headers go on without end.
    if (total > kMaxHeaderBlock) co_return core::Fail("header block too long");
    std::string_view hv = *h;
    while (!hv.empty() && (hv.back() == '\n' || hv.back() == '\r')) hv.remove_suffix(1);
    if (hv.empty()) break;
    if (hv.find(':') == std::string_view::npos) {
      co_return core::Fail(fmt::format("malformed MIME header line: {}", hv));
    }
  }
  co_return *code;
}

asio::awaitable<Result<void>> probeEgressHTTP(bufferedConn& conn, const EgressCanary& canary, std::string label) {
  // Declared before `reader` so that it is destroyed after it: over TLS, `reader` works on this
  // stream.
  std::unique_ptr<net::TLSStream> tls;
  std::unique_ptr<bufferedConn> reader;
  if (canary.TLSConfig) {
    // Copied because the handshake takes its settings by move and the canary is const.
    net::TLSConfig copy = *canary.TLSConfig;
    // The handshake runs inside the connection's deadline; the TLS layer may
    // close what it is given on failure, which must not close the caller's
    // connection.
    auto inner = std::make_unique<bufferedConn>(conn, conn.Deadline(), false);
    auto hs = co_await net::TLSClient(core::Background(), std::move(inner), std::move(copy));
    if (!hs) co_return core::Fail(core::Wrap(hs.error(), fmt::format("{} TLS", label)));
    tls = std::move(*hs);
    reader = std::make_unique<bufferedConn>(*tls, conn.Deadline(), false);
  } else {
    reader = std::make_unique<bufferedConn>(conn, conn.Deadline(), false);
  }
  std::string path = canary.Path.empty() ? "/" : canary.Path;
  std::string request =
      fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: Zanthera-Connectivity-Check\r\nConnection: close\r\n\r\n",
                  path, canary.Host);
  if (auto w = co_await reader->Write(Bytes(request)); !w) {
    co_return core::Fail(core::Wrap(w.error(), fmt::format("send {} HTTP probe", label)));
  }
  auto code = co_await ReadResponseHead(*reader);
  if (!code) co_return core::Fail(core::Wrap(code.error(), fmt::format("read {} HTTP probe", label)));
  // Any 2xx proves egress, so 204 passes; a redirect such as 301 fails.
  if (*code < 200 || *code > 299) co_return core::Fail(fmt::format("{} HTTP status {}", label, *code));
  co_return core::Ok();
}

}  // namespace detail

asio::awaitable<Result<int>> ReadResponseStatus(bufferedConn& r, std::string* status_line) {
  return detail::ReadResponseHead(r, status_line);
}

// Returns the wrapper, not just success, because it may already hold bytes that followed the SOCKS
// answer. The caller's stream must outlive it.
asio::awaitable<Result<std::unique_ptr<bufferedConn>>> openWorkerSOCKS(net::Stream& conn, std::string target,
                                                                       std::chrono::nanoseconds timeout) {
  // One deadline spans the CONNECT, its headers and the SOCKS greeting; no step gets a fresh
  // allowance.
  auto r = std::make_unique<bufferedConn>(conn, core::Later(core::MonoNow(), timeout));
  const std::string limit = core::FormatDuration(timeout);
  std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n\r\n", target);
  if (auto w = co_await r->Write(Bytes(request)); !w) co_return core::Fail(w.error());
  auto status = co_await r->ReadLine();
  if (!status) co_return core::Fail(core::Wrap(status.error(), fmt::format("no answer within {}", limit)));
  if (!StatusLineOK(*status)) co_return core::Fail(fmt::format("proxy answered {}", core::Quote(Trimmed(*status))));
  size_t total = status->size();
  for (;;) {
    auto h = co_await r->ReadLine();
    if (!h) co_return core::Fail(core::Wrap(h.error(), "incomplete CONNECT response"));
    total += h->size();
    if (total > kMaxHeaderBlock)
      co_return core::Fail(core::Wrap(core::Err("header block too long"), "incomplete CONNECT response"));
    if (core::TrimSpace(*h).empty()) break;
  }
  // SOCKS version 5, offering one method: no authentication.
  static constexpr std::array<std::byte, 3> kGreeting{std::byte{0x05}, std::byte{0x01}, std::byte{0x00}};
  if (auto w = co_await r->Write(kGreeting); !w) co_return core::Fail(core::Wrap(w.error(), "send Worker SOCKS probe"));
  std::array<std::byte, 2> answer{};
  if (auto a = co_await r->ReadExact(answer); !a) {
    co_return core::Fail(core::Wrap(a.error(), fmt::format("no Worker SOCKS answer within {}", limit)));
  }
  // Only version 5 with method 0 passes. A server that accepts no offered method answers 05 FF,
  // and both bytes then go into the message as hex.
  if (answer[0] != std::byte{0x05} || answer[1] != std::byte{0x00}) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(answer.data());
    co_return core::Fail(
        fmt::format("Worker SOCKS answered {}", core::HexEncode(std::span<const uint8_t>(bytes, answer.size()))));
  }
  co_return r;
}

// Succeeds with the reader at the first body byte. A status line without " 200" fails with an
// HTTPStatusAnswer payload, which lets callers tell a peer that answered badly from one that did
// not answer.
asio::awaitable<Result<void>> readHTTPStatusOK(bufferedConn& r, std::string label) {
  auto status = co_await r.ReadLine();
  if (!status) co_return core::Fail(core::Wrap(status.error(), fmt::format("no answer from {}", label)));
  if (!StatusLineOK(*status)) {
    std::string line = Trimmed(*status);
    co_return core::Fail(core::Err::WithPayload(fmt::format("{} answered {}", label, core::Quote(line)),
                                                HTTPStatusAnswer{.StatusLine = line}));
  }
  size_t total = status->size();
  for (;;) {
    auto h = co_await r.ReadLine();
    if (!h) co_return core::Fail(h.error());
    total += h->size();
    if (total > kMaxHeaderBlock) co_return core::Fail("header block too long");
    if (core::TrimSpace(*h).empty()) co_return core::Ok();
  }
}

namespace {

// The same failure, marked with the side of the exchange it came from.
core::Err MarkOutboundSide(const core::Err& e, OutboundSide side, bool answered, bool heard = false) {
  return core::Err::WithPayload(e.Message(), OutboundIPFailure{.Side = side, .Answered = answered, .Heard = heard},
                                {e});
}

bool IsStatusAnswer(const core::Err& e) { return e.Find<HTTPStatusAnswer>() != nullptr; }

}  // namespace

// Asks the echo host for the caller's address through the proxy, under one deadline for both
// exchanges. Each failure is marked with the side it belongs to, proxy or echo, whether that side
// gave an answer, and whether any byte of it was heard.
asio::awaitable<Result<std::string>> OutboundIPViaProxy(net::Stream& conn, std::chrono::nanoseconds timeout,
                                                        std::string user_agent, std::string echo_host) {
  using enum OutboundSide;
  bufferedConn r(conn, core::Later(core::MonoNow(), timeout));
  std::string connect = fmt::format("CONNECT {0}:80 HTTP/1.1\r\nHost: {0}:80\r\n\r\n", echo_host);
  if (auto w = co_await r.Write(Bytes(connect)); !w) co_return core::Fail(MarkOutboundSide(w.error(), kProxy, false));
  if (auto ok = co_await readHTTPStatusOK(r, "proxy"); !ok) {
    // Heard is the weaker mark: a few bytes of an unfinished status line set it, while answered
    // needs a whole line.
    co_return core::Fail(MarkOutboundSide(ok.error(), kProxy, IsStatusAnswer(ok.error()), r.Received() > 0));
  }
  // What arrives from here on is the echo's.
  const size_t connect_bytes = r.Received() - r.Buffered();
  auto heard = [&] { return r.Received() > connect_bytes; };
  std::string get =
      fmt::format("GET / HTTP/1.1\r\nHost: {}\r\nUser-Agent: {}\r\nConnection: close\r\n\r\n", echo_host, user_agent);
  if (auto w = co_await r.Write(Bytes(get)); !w) {
    co_return core::Fail(MarkOutboundSide(w.error(), kEcho, false, heard()));
  }
  if (auto ok = co_await readHTTPStatusOK(r, echo_host); !ok) {
    co_return core::Fail(MarkOutboundSide(ok.error(), kEcho, IsStatusAnswer(ok.error()), heard()));
  }
  std::string partial;
  auto line = co_await r.ReadLine(&partial);
  std::string body;
  if (line) {
    body = *line;
  } else if (!partial.empty()) {
    body = partial;  // a last line without a line feed, or cut off by the deadline
  } else {
    // Heard is simply true here, since the echo's status line and headers have already been read.
    co_return core::Fail(MarkOutboundSide(line.error(), kEcho, false, true));
  }
  std::string text = Trimmed(body);
  // Refuses a page or other text sent with status 200, and a cut-off line that no longer parses as
  // an address.
  if (!core::IPAddr::Parse(text)) {
    co_return core::Fail(MarkOutboundSide(core::Err(fmt::format("echo answered {}, not an address", core::Quote(text))),
                                          kEcho, true, true));
  }
  co_return text;
}

asio::awaitable<Result<void>> ProbeEgressViaProxy(net::Stream& conn, EgressCanary canary,
                                                  std::chrono::nanoseconds timeout) {
  // Checked before anything is written, so an unusable canary costs no traffic.
  if (canary.Host.empty() || canary.Host.size() >= 256 || canary.Port == 0) {
    co_return core::Fail("invalid egress canary");
  }
  bufferedConn r(conn, core::Later(core::MonoNow(), timeout));
  std::string host = canary.Host;
  // A colon in the host means an IPv6 address, which needs brackets to set it apart from the port.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string target = fmt::format("{}:{}", host, canary.Port);
  std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n\r\n", target);
  if (auto w = co_await r.Write(Bytes(request)); !w) {
    co_return core::Fail(core::Wrap(w.error(), "send public egress CONNECT"));
  }
  auto code = co_await detail::ReadResponseHead(r);
  if (!code) co_return core::Fail(core::Wrap(code.error(), "read public egress CONNECT"));
  // Only 200 opens the tunnel, though the canary behind it may answer with any 2xx.
  if (*code != 200) co_return core::Fail(fmt::format("public egress proxy status {}", *code));
  // Passes on the same wrapper, which carries the early tunnel bytes and the remaining time: of 10
  // s with 4 s used, TLS and the request share 6 s.
  co_return co_await detail::probeEgressHTTP(r, canary, "public egress");
}

// The parameters are taken by value so that the coroutine owns them while suspended. Dialing has
// its own limit; `timeout` starts only once the connection stands.
asio::awaitable<Result<void>> ProbeViaProxy(std::string proxy, EgressCanary canary, std::chrono::nanoseconds timeout) {
  net::Dialer dialer(co_await asio::this_coro::executor);
  auto [ctx, cancel] = core::WithTimeout(core::Background(), kProxyDialTimeout);
  auto conn = co_await dialer.DialContext(ctx, "tcp", proxy);
  // Called before the result is checked, so the timed context ends on success and failure alike.
  cancel();
  if (!conn) co_return core::Fail(conn.error());
  // The result is held, not returned at once, so that the connection is closed whether the probe
  // passed or failed.
  auto r = co_await ProbeEgressViaProxy(**conn, std::move(canary), timeout);
  (*conn)->Close();
  co_return r;
}

}  // namespace zanthera::clientdoctor
