#include "device/engine/httpproxy/httpproxy.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <limits>
#include <mutex>
#include <optional>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include "core/base64.h"
#include "core/clock.h"
#include "core/format.h"
#include "core/os_error.h"
#include "device/engine/httpproxy/handoff.h"
#include "platform/engine/socks_server.h"
#include "platform/net/errors.h"
#include "platform/net/tls.h"

namespace zanthera::clientengine::httpproxy {

namespace {

namespace http = boost::beast::http;
using core::Result;
using engine::BufferedStream;
using engine::Socksaddr;

// Reads of a body passed through unchanged: as large as the engine's copy.
constexpr size_t kPassChunk = 256 << 10;

std::string_view View(boost::beast::string_view s) { return {s.data(), s.size()}; }

asio::awaitable<Result<void>> Send(net::Stream& s, const std::string& data) {
  co_return co_await s.Write(std::as_bytes(std::span(data.data(), data.size())));
}

const core::Err& InvalidRequest() {
  static const core::Err& e = *new core::Err("invalid HTTP proxy request");
  return e;
}
const core::Err& InvalidTarget() {
  static const core::Err& e = *new core::Err("invalid HTTP proxy request target");
  return e;
}

// A request target split the way the forwarding needs it.
struct Target {
  std::string scheme;    // lower case; empty for origin and authority form
  std::string host;      // "name", "name:port", "[v6]:port"; empty for origin form
  std::string resource;  // path and query, "/" when empty
  bool userinfo = false;
};

bool IsSchemeChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; }

// "scheme://authority/path?query"; nothing when the text has no scheme.
std::optional<Target> ParseAbsolute(std::string_view t) {
  size_t sep = t.find("://");
  if (sep == std::string_view::npos || sep == 0 || !std::isalpha(static_cast<unsigned char>(t[0]))) return std::nullopt;
  for (char c : t.substr(0, sep)) {
    if (!IsSchemeChar(c)) return std::nullopt;
  }
  Target out;
  out.scheme = core::ToLowerASCII(t.substr(0, sep));
  std::string_view rest = t.substr(sep + 3);
  size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    out.userinfo = true;
    authority.remove_prefix(at + 1);
  }
  out.host = std::string(authority);
  out.resource = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
  if (out.resource.front() == '?') out.resource.insert(0, "/");
  return out;
}

bool HasControlOrSpace(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; });
}

// The target as the request's URI, or a failure.
Result<Target> ParseTarget(bool connect, std::string_view raw) {
  if (raw.empty() || HasControlOrSpace(raw)) return core::Fail(InvalidRequest());
  if (size_t hash = raw.find('#'); hash != std::string_view::npos) {
    if (connect) return core::Fail(InvalidTarget());
    auto t = ParseAbsolute(raw.substr(0, hash));
    if (!t || (t->scheme != "http" && t->scheme != "https") || t->host.empty() || t->userinfo) {
      return core::Fail(InvalidTarget());
    }
    return *t;
  }
  if (connect) {
    if (auto t = ParseAbsolute(raw)) return *t;
    Target t;
    t.host = std::string(raw);  // authority form: "host:port"
    return t;
  }
  if (raw.front() == '/' || raw == "*") {
    Target t;
    t.resource = std::string(raw);
    return t;
  }
  if (auto t = ParseAbsolute(raw)) return *t;
  return core::Fail(InvalidRequest());
}

// The destination of a URI host: a missing port is 443 for https and wss,
// else 80; an IPv4-mapped address becomes IPv4.
Result<Socksaddr> Destination(const Target& t) {
  std::string_view h = t.host;
  std::string host;
  std::optional<uint16_t> port;
  if (!h.empty() && h.front() == '[') {
    size_t close = h.find(']');
    if (close == std::string_view::npos) return core::Fail(InvalidTarget());
    host = std::string(h.substr(1, close - 1));
    std::string_view after = h.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return core::Fail(InvalidTarget());
      after.remove_prefix(1);
      if (!after.empty()) {
        auto p = core::ParseDecimal<uint16_t>(after);
        if (!p) return core::Fail(InvalidTarget());
        port = *p;
      }
    }
  } else {
    size_t colon = h.rfind(':');
    if (colon != std::string_view::npos && h.find(':') == colon) {
      host = std::string(h.substr(0, colon));
      std::string_view p = h.substr(colon + 1);
      if (!p.empty()) {
        auto n = core::ParseDecimal<uint16_t>(p);
        if (!n) return core::Fail(InvalidTarget());
        port = *n;
      }
    } else {
      host = std::string(h);
    }
  }
  if (host.empty()) return core::Fail(InvalidTarget());
  Socksaddr d;
  if (auto a = core::IPAddr::Parse(host)) {
    d.addr = a->Unmap();
  } else {
    d.fqdn = host;
  }
  d.port = port ? *port : (t.scheme == "https" || t.scheme == "wss") ? 443 : 80;
  return d;
}

// The host with a port 80 dropped: "name", "1.2.3.4", "[::1]".
std::string WithoutPort80(const std::string& host) {
  if (!host.ends_with(":80")) return host;
  std::string_view bare(host.data(), host.size() - 3);
  if (bare.starts_with('[') && bare.ends_with(']')) return std::string(bare);
  if (bare.find(':') != std::string_view::npos) return host;  // an unbracketed IPv6 address has no port
  return std::string(bare);
}

using RequestParser = http::request_parser<http::buffer_body>;
using ResponseParser = http::response_parser<http::buffer_body>;

template <class Parser>
void Prepare(Parser& p) {
  p.header_limit(static_cast<std::uint32_t>(kMaxHead));
  p.body_limit(boost::none);
  p.eager(false);
}

// Parses one head from `in`. `at_start` tells whether nothing of this
// message was read yet (an end of stream there is a clean end).
template <class Parser>
asio::awaitable<Result<void>> ReadHead(Parser& p, BufferedStream& in) {
  bool any = false;
  for (;;) {
    if (in.Buffered() > 0) {
      any = true;
      boost::beast::error_code ec;
      auto bytes = in.BufferedBytes();
      size_t n = p.put(asio::buffer(bytes.data(), bytes.size()), ec);
      in.Consume(n);
      if (p.is_header_done()) co_return core::Ok();
      if (ec && ec != http::error::need_more) co_return core::Fail(InvalidRequest());
      if (n > 0 && in.Buffered() > 0) continue;
    }
    auto m = co_await in.ReadMore(kMaxHead);
    if (!m) {
      if (m.error().Is(engine::BufferFull())) co_return core::Fail(InvalidRequest());
      // The client left: between requests that is the end of the stream,
      // inside a head its end in the middle of a message.
      if (m.error().Is(engine::UnexpectedEOF())) {
        if (!any) co_return core::Fail(net::EndOfStream());
        co_return core::Fail(engine::UnexpectedEOF());
      }
      co_return core::Fail(m.error());
    }
  }
}

enum class Framing { kNone, kLength, kChunked, kClose };

// A body passed through unchanged (a length or the end of the stream, not
// chunked on either side): what was read ahead first, then moved in the
// kernel when `in` and `out_socket` (the socket that `out`'s writes reach,
// or null) are kernel sockets, else with large reads straight from the
// stream; never parsed.
asio::awaitable<Result<void>> PassBody(BufferedStream& in, net::Stream* out, net::Stream* out_socket,
                                       std::optional<uint64_t> length) {
  uint64_t left = length ? *length : std::numeric_limits<uint64_t>::max();
  while (left > 0 && in.Buffered() > 0) {
    auto bytes = in.BufferedBytes();
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, bytes.size()));
    if (out) {
      if (auto w = co_await out->Write(bytes.first(n)); !w) co_return core::Fail(w.error());
    }
    in.Consume(n);
    left -= n;
  }
  if (left == 0) co_return core::Ok();
  net::Stream* in_socket = in.KernelSocket();
  if (out && out_socket && in_socket) {
    auto moved = co_await engine::SpliceBytes(*in_socket, *out_socket, length ? std::optional(left) : std::nullopt);
    if (moved) {
      if (length && *moved < left) co_return core::Fail(engine::UnexpectedEOF());
      co_return core::Ok();
    }
    if (!moved.error().Is(engine::NoSplicePipe())) co_return core::Fail(moved.error());
  }
  std::vector<std::byte> buf(kPassChunk);
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    auto n = co_await in.ReadSome(std::span(buf).first(want));
    if (!n) co_return core::Fail(n.error());
    if (*n == 0) {
      if (!length) co_return core::Ok();  // the end of the stream ends the body
      co_return core::Fail(engine::UnexpectedEOF());
    }
    if (out) {
      if (auto w = co_await out->Write(std::span(buf).first(*n)); !w) co_return core::Fail(w.error());
    }
    left -= *n;
  }
  co_return core::Ok();
}

// One line of a chunked body's framing, without its CRLF.
asio::awaitable<Result<std::string>> ReadLine(BufferedStream& in) {
  for (;;) {
    auto bytes = in.BufferedBytes();
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (size_t eol = text.find("\r\n"); eol != std::string_view::npos) {
      std::string line(text.substr(0, eol));
      in.Consume(eol + 2);
      co_return line;
    }
    auto m = co_await in.ReadMore(kMaxHead);
    if (!m) co_return core::Fail(m.error().Is(engine::BufferFull()) ? InvalidRequest() : m.error());
  }
}

// The size a chunk-size line gives (its extensions ignored), or nothing
// when it is not one.
std::optional<uint64_t> ChunkSize(std::string_view line) {
  uint64_t n = 0;
  size_t i = 0;
  for (; i < line.size() && std::isxdigit(static_cast<unsigned char>(line[i])); ++i) {
    if (n >> 60) return std::nullopt;
    const char c = core::ToLowerASCII(line[i]);
    n = n * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  if (i == 0) return std::nullopt;
  std::string_view rest = line.substr(i);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  if (!rest.empty() && rest.front() != ';') return std::nullopt;
  return n;
}

// A chunked body from `in` to `out` (null: discarded): chunked again when
// `rechunk`, else its data alone (for an HTTP/1.0 client, which reads to
// the end of the connection). Each chunk's data passes as a body of that
// length (spliced into `out_socket` where it can); the sizes are written
// anew without extensions, and trailer fields are dropped.
asio::awaitable<Result<void>> RelayChunks(BufferedStream& in, net::Stream* out, net::Stream* out_socket, bool rechunk) {
  const core::Err bad("http body: invalid chunked framing");
  // Chunks that were all read ahead go out together, once what is left
  // must be waited for.
  std::string pending;
  auto flush = [&]() -> asio::awaitable<Result<void>> {
    if (pending.empty() || !out) co_return core::Ok();
    auto w = co_await Send(*out, pending);
    pending.clear();
    co_return w;
  };
  for (;;) {
    auto bytes = in.BufferedBytes();
    std::string_view ahead(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (ahead.find("\r\n") == std::string_view::npos || pending.size() >= kPassChunk) {
      if (auto w = co_await flush(); !w) co_return core::Fail(w.error());
    }
    auto line = co_await ReadLine(in);
    if (!line) co_return core::Fail(line.error());
    auto size = ChunkSize(*line);
    if (!size) co_return core::Fail(bad);
    if (*size == 0) break;
    if (rechunk) pending += fmt::format("{:x}\r\n", *size);
    if (in.Buffered() >= *size + 2) {
      // The whole chunk is here.
      bytes = in.BufferedBytes();
      size_t n = static_cast<size_t>(*size);
      if (bytes[n] != std::byte{'\r'} || bytes[n + 1] != std::byte{'\n'}) co_return core::Fail(bad);
      pending.append(reinterpret_cast<const char*>(bytes.data()), n);
      if (rechunk) pending += "\r\n";
      in.Consume(n + 2);
      continue;
    }
    if (auto w = co_await flush(); !w) co_return core::Fail(w.error());
    if (auto r = co_await PassBody(in, out, out_socket, *size); !r) co_return core::Fail(r.error());
    auto end = co_await ReadLine(in);
    if (!end) co_return core::Fail(end.error());
    if (!end->empty()) co_return core::Fail(bad);
    if (rechunk) pending += "\r\n";
  }
  for (size_t trailers = 0;;) {
    auto field = co_await ReadLine(in);
    if (!field) co_return core::Fail(field.error());
    if (field->empty()) break;
    trailers += field->size();
    if (trailers > kMaxHead) co_return core::Fail(InvalidRequest());
  }
  if (rechunk) pending += "0\r\n\r\n";
  if (auto w = co_await flush(); !w) co_return core::Fail(w.error());
  co_return core::Ok();
}

// Moves the body that `p` has begun to parse from `in` to `out`, chunked
// again when `framing` says so; `out` null discards it. `out_socket` is
// the kernel socket that `out`'s writes reach (or null), for data that
// passes unchanged.
template <class Parser>
asio::awaitable<Result<void>> RelayBody(Parser& p, BufferedStream& in, net::Stream* out, Framing framing,
                                        net::Stream* out_socket = nullptr) {
  if (framing == Framing::kNone) co_return core::Ok();
  if (p.chunked()) co_return co_await RelayChunks(in, out, out_socket, framing == Framing::kChunked);
  std::optional<uint64_t> length;
  if (framing == Framing::kLength) length = *p.content_length();
  co_return co_await PassBody(in, out, out_socket, length);
}

// Names of the hop-by-hop headers of a message (lower case): the fixed
// ones and those its first "Connection" value names.
template <class Fields>
std::set<std::string, std::less<>> HopByHop(const Fields& f) {
  std::set<std::string, std::less<>> out = {
      "proxy-connection", "proxy-authenticate", "proxy-authorization", "te", "trailers", "transfer-encoding",
      "upgrade",          "connection"};
  std::string_view conn = View(f[http::field::connection]);
  while (!conn.empty()) {
    size_t comma = conn.find(',');
    std::string_view name = core::TrimSpace(conn.substr(0, comma));
    if (!name.empty()) out.insert(core::ToLowerASCII(name));
    if (comma == std::string_view::npos) break;
    conn.remove_prefix(comma + 1);
  }
  return out;
}

// Writes the fields of `f` except those named in `skip` (lower case).
template <class Fields>
void AppendFields(std::string& out, const Fields& f, const std::set<std::string, std::less<>>& skip) {
  for (const auto& field : f) {
    if (skip.contains(core::ToLowerASCII(View(field.name_string())))) continue;
    out += View(field.name_string());
    out += ": ";
    out += View(field.value());
    out += "\r\n";
  }
}

std::string Version(unsigned v) { return fmt::format("HTTP/{}.{}", v / 10, v % 10); }

// A reply of our own, without a body.
std::string Reply(unsigned version, int status, std::string_view extra_headers) {
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  return fmt::format("{} {} {}\r\n{}Content-Length: 0\r\n\r\n", Version(version), status, View(reason), extra_headers);
}

bool SameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The user whose Basic credentials the request carries, when they pass.
std::optional<std::string> Authenticate(const Authenticator& auth, std::string_view header) {
  header = core::TrimSpace(header);
  if (header.size() < 6 || core::ToLowerASCII(header.substr(0, 6)) != "basic ") return std::nullopt;
  auto decoded = core::Base64Decode(core::TrimSpace(header.substr(6)));
  if (!decoded) return std::nullopt;
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string user = decoded->substr(0, colon);
  std::string_view pass = std::string_view(*decoded).substr(colon + 1);
  auto it = auth.find(user);
  if (it == auth.end()) return std::nullopt;
  bool ok = false;
  for (const auto& p : it->second) ok = SameSecret(p, pass) || ok;
  if (!ok) return std::nullopt;
  return user;
}

// Framing of a request body.
Framing RequestFraming(const RequestParser& p) {
  if (p.chunked()) return Framing::kChunked;
  if (auto n = p.content_length(); n && *n > 0) return Framing::kLength;
  return Framing::kNone;
}

asio::awaitable<void> RunHandler(StreamHandler handler, core::Context ctx, std::unique_ptr<net::Stream> end,
                                 Socksaddr source, Socksaddr destination, std::string user) {
  auto flow = handler(ctx, std::move(end), std::move(source), std::move(destination), std::move(user));
  co_await std::move(flow);
}

// Starts a flow to `dest` on the engine's end of a fresh handoff; returns
// the proxy's end.
asio::awaitable<std::unique_ptr<net::Stream>> Dial(const StreamHandler& handler, const core::Context& ctx,
                                                   net::Stream& client, const Socksaddr& source, const Socksaddr& dest,
                                                   const std::string& user,
                                                   const std::shared_ptr<DialOutcome>& outcome) {
  auto [ours, routed] = MakeHandoff(client.RemoteAddr(), client.LocalAddr(), outcome);
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, RunHandler(handler, ctx, std::move(routed), source, dest, user), asio::detached);
  co_return std::move(ours);
}

struct Conn {
  core::Context ctx;
  net::Stream& client;
  BufferedStream& reader;
  // The kernel socket under `reader` (or null), which writes to `client`
  // reach: a response body passed unchanged is spliced into it.
  net::Stream* client_socket;
  const StreamHandler& handler;
  Socksaddr source;
  std::string user;
};

// Answers 502 for a request that could not be sent; the dial error (when
// the engine reported one), the send error and a write error joined.
asio::awaitable<core::Err> BadGateway(Conn& c, unsigned version, DialOutcome& outcome, const core::Err& send_err) {
  std::vector<core::Err> errs;
  {
    std::lock_guard lock(outcome.mu);
    if (outcome.err) errs.push_back(*outcome.err);
  }
  errs.push_back(send_err);
  const std::string reply = Reply(version, 502, "");
  if (auto w = co_await Send(c.client, reply); !w) errs.push_back(w.error());
  co_return core::Join(std::move(errs));
}

// One forward request in flight: the request body going up and the
// response coming down run side by side on these.
struct ForwardExchange {
  Conn& c;
  BufferedStream& upstream;
  // What `upstream` reads and writes through (the handoff's end, or TLS
  // over it): its kernel socket, when it has one, takes a request body
  // passed unchanged.
  net::Stream& upstream_writer;
  bool head_request;
  unsigned version;  // the client's
  bool keep_alive;
  std::atomic<bool> upload_done{false};
  bool response_started = false;  // a final response head went to the client
  std::optional<core::Err> upload_err, response_err;
};

// The most interim (1xx) responses relayed before a final one.
constexpr int kMaxInterimResponses = 16;

asio::awaitable<void> UploadBody(ForwardExchange& x, RequestParser& p, Framing body) {
  auto r = co_await RelayBody(p, x.c.reader, &x.upstream, body, x.upstream_writer.KernelSocket());
  x.upload_done = true;
  if (!r) {
    x.upload_err = r.error();
    // The origin may be waiting for the rest of the body: end its wait.
    x.upstream.Close();
  }
}

// Relays interim responses (100 Continue, 103 Early Hints) as they come
// and then the final one with its body.
asio::awaitable<void> RelayResponse(ForwardExchange& x) {
  std::optional<ResponseParser> rp;
  for (int interim = 0;; ++interim) {
    rp.emplace();
    Prepare(*rp);
    if (x.head_request) rp->skip(true);
    if (auto h = co_await ReadHead(*rp, x.upstream); !h) {
      x.response_err = h.error();
      if (!x.upload_done) x.upstream.Close();
      co_return;
    }
    int status = static_cast<int>(rp->get().result_int());
    // 101 answers an upgrade, which this request did not ask for: it is
    // relayed as final and ends the connection.
    if (status / 100 != 1 || status == 101) break;
    if (interim == kMaxInterimResponses) {
      x.response_err = core::Err("http: too many interim responses");
      x.upstream.Close();
      co_return;
    }
    if (x.version < 11) continue;  // an HTTP/1.0 client knows no interim responses
    const auto& res = rp->get();
    std::string out =
        fmt::format("HTTP/{}.{} {} {}\r\n", res.version() / 10, res.version() % 10, status, View(res.reason()));
    AppendFields(out, res, HopByHop(res));
    out += "\r\n";
    if (auto w = co_await Send(x.c.client, out); !w) {
      x.response_err = w.error();
      x.upstream.Close();
      co_return;
    }
  }

  auto& res = rp->get();
  int status = static_cast<int>(res.result_int());
  bool body_allowed = !x.head_request && status / 100 != 1 && status != 204 && status != 304;
  Framing framing = Framing::kNone;
  if (body_allowed) {
    if (rp->chunked()) {
      framing = x.version >= 11 ? Framing::kChunked : Framing::kClose;
    } else if (rp->content_length()) {
      framing = *rp->content_length() > 0 ? Framing::kLength : Framing::kNone;
    } else {
      framing = Framing::kClose;
    }
  }
  if (framing == Framing::kClose || status == 101) x.keep_alive = false;
  std::string out =
      fmt::format("HTTP/{}.{} {} {}\r\n", res.version() / 10, res.version() % 10, status, View(res.reason()));
  auto rskip = HopByHop(res);
  rskip.insert("content-length");
  AppendFields(out, res, rskip);
  if (framing == Framing::kChunked) out += "Transfer-Encoding: chunked\r\n";
  if (auto n = rp->content_length(); n && framing != Framing::kChunked)
    out += fmt::format("Content-Length: {}\r\n", *n);
  if (x.keep_alive) {
    out += "Proxy-Connection: keep-alive\r\nConnection: keep-alive\r\nKeep-Alive: timeout=4\r\n";
  } else {
    out += "Connection: close\r\n";
  }
  out += "\r\n";
  x.response_started = true;
  if (auto w = co_await Send(x.c.client, out); !w) {
    x.response_err = w.error();
  } else if (auto b = co_await RelayBody(*rp, x.upstream, &x.c.client, framing, x.c.client_socket); !b) {
    x.response_err = b.error();
  }
  // The upload's last write may still be on its way back to it: give it a
  // moment (bounded) before judging the body unsent.
  asio::steady_timer settle(co_await asio::this_coro::executor);
  for (int i = 0; i < 100 && !x.upload_done; ++i) {
    settle.expires_after(std::chrono::milliseconds(i == 0 ? 0 : 10));
    co_await settle.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (!x.upload_done) {
    // A final answer came before the whole body went up (a refusal): the
    // rest of the body stays unread, so the connection cannot go on. The
    // upload stops on both of its ends (the client sees the end of our
    // side and stops sending).
    x.keep_alive = false;
    x.upstream.Close();
    (void)co_await x.c.client.CloseWrite();
  }
}

// One forward request: whether the connection serves another one, or the
// failure that ends it.
asio::awaitable<Result<bool>> Forward(Conn& c, RequestParser& p, const Target& target_in) {
  auto& req = p.get();
  unsigned version = req.version();
  bool keep_alive =
      version != 10 && core::ToLowerASCII(core::TrimSpace(View(req[http::field::proxy_connection]))) == "keep-alive";
  Framing body = RequestFraming(p);
  Target target = target_in;
  std::string host = !target.host.empty() ? target.host : std::string(View(req[http::field::host]));
  host = WithoutPort80(host);
  target.host = host;
  // Only http and https origins are spoken to here; any other scheme
  // (ftp://...) would otherwise be sent as plain HTTP to its port. CONNECT
  // stays the way to reach other protocols.
  bool known_scheme = target.scheme == "http" || target.scheme == "https";
  if (!known_scheme || target.host.empty()) {
    if (auto r = co_await RelayBody(p, c.reader, nullptr, body); !r) co_return core::Fail(r.error());
    const std::string reply = Reply(version, 400, "");
    if (auto w = co_await Send(c.client, reply); !w) co_return core::Fail(w.error());
    co_return true;
  }
  auto dest = Destination(target);
  if (!dest) co_return core::Fail(dest.error());

  auto outcome = std::make_shared<DialOutcome>();
  std::unique_ptr<net::Stream> up = co_await Dial(c.handler, c.ctx, c.client, c.source, *dest, c.user, outcome);
  if (target.scheme == "https") {
    // An absolute https URI: the origin is spoken to over TLS, verified.
    net::TLSConfig tc;
    tc.ServerName = dest->Host();
    auto tls = co_await net::TLSClient(c.ctx, std::move(up), tc);
    if (!tls) co_return core::Fail(co_await BadGateway(c, version, *outcome, tls.error()));
    up = std::move(*tls);
  }
  net::Stream& upstream_writer = *up;
  BufferedStream upstream(std::move(up));
  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", View(req.method_string()), target.resource, host);
  auto skip = HopByHop(req);
  skip.insert({"host", "content-length"});
  AppendFields(head, req, skip);
  if (body == Framing::kChunked) head += "Transfer-Encoding: chunked\r\n";
  if (body == Framing::kLength) head += fmt::format("Content-Length: {}\r\n", *p.content_length());
  head += "\r\n";

  if (auto w = co_await Send(upstream, head); !w) {
    upstream.Close();
    co_return core::Fail(co_await BadGateway(c, version, *outcome, w.error()));
  }
  // The body goes up while the response comes down: an origin may answer
  // "100 Continue" (which a client that sent "Expect: 100-continue" waits
  // for) or a final status before it has read the body.
  ForwardExchange x{c, upstream, upstream_writer, req.method() == http::verb::head, version, keep_alive};
  if (body == Framing::kNone) {
    x.upload_done = true;
    co_await RelayResponse(x);
  } else {
    using namespace asio::experimental::awaitable_operators;
    co_await (UploadBody(x, p, body) && RelayResponse(x));
  }
  upstream.Close();
  if (!x.response_started) {
    // No final response arrived: the upload's failure says more than the
    // closed stream it left behind.
    core::Err why = x.upload_err ? *x.upload_err : x.response_err ? *x.response_err : core::Err("http: no response");
    co_return core::Fail(co_await BadGateway(c, version, *outcome, why));
  }
  if (x.response_err) {
    std::vector<core::Err> errs;
    {
      std::lock_guard lock(outcome->mu);
      if (outcome->err) errs.push_back(*outcome->err);
    }
    errs.push_back(*x.response_err);
    co_return core::Fail(core::Join(std::move(errs)));
  }
  if (x.keep_alive) co_return true;
  c.client.Close();
  co_return false;
}

// An upgrade request: written on with its own hop-by-hop headers (the
// proxy's credentials excepted), then both ways copied.
asio::awaitable<Result<void>> Upgrade(Conn& c, RequestParser& p, const Target& target) {
  auto& req = p.get();
  auto dest = Destination(target);
  if (!dest) co_return core::Fail(dest.error());
  auto outcome = std::make_shared<DialOutcome>();
  std::unique_ptr<net::Stream> up = co_await Dial(c.handler, c.ctx, c.client, c.source, *dest, c.user, outcome);
  std::string host = !target.host.empty() ? target.host : std::string(View(req[http::field::host]));
  std::string head =
      fmt::format("{} {} {}\r\nHost: {}\r\n", View(req.method_string()), target.resource, Version(req.version()), host);
  AppendFields(head, req, {"host", "proxy-authorization", "proxy-connection"});
  head += "\r\n";
  if (auto w = co_await Send(*up, head); !w) {
    up->Close();
    co_return core::Fail(core::Wrap(w.error(), "http: write upgrade request"));
  }
  c.client.SetReadTimeout(std::chrono::nanoseconds(0));
  // Whatever the client sent after the head is read through `c.client`
  // (its reader holds it), so the copy delivers it first.
  auto [stats, err] =
      co_await engine::CopyBidirectional(c.client, *up, std::chrono::nanoseconds(0), engine::kRelayHalfClosedIdle);
  (void)stats;
  if (err) co_return core::Fail(*err);
  co_return core::Ok();
}

}  // namespace

asio::awaitable<Result<void>> HandleConnectionEx(core::Context ctx, std::unique_ptr<net::Stream> conn,
                                                 BufferedStream& reader, const Authenticator* auth,
                                                 StreamHandler handler, Socksaddr source) {
  Conn c{ctx, *conn, reader, reader.Upstream()->KernelSocket(), handler, source, ""};
  for (bool first = true;; first = false) {
    RequestParser p;
    Prepare(p);
    // Each head arrives within the handshake time (the first one's counts
    // from accept), however slowly its bytes trickle in.
    if (!first) reader.LimitHandshake(core::Later(core::MonoNow(), engine::InboundHandshakeLimits().timeout));
    auto h = co_await ReadHead(p, reader);
    reader.EndHandshake();
    if (!h) co_return core::Fail(core::Wrap(h.error(), "read http request"));
    auto& req = p.get();
    bool connect = req.method() == http::verb::connect;
    auto target = ParseTarget(connect, View(req.target()));
    if (!target) co_return core::Fail(core::Wrap(target.error(), "read http request"));

    if (auth) {
      auto user = Authenticate(*auth, View(req[http::field::proxy_authorization]));
      if (!user) {
        bool keep = req.version() != 10 &&
                    core::ToLowerASCII(core::TrimSpace(View(req[http::field::proxy_connection]))) == "keep-alive" &&
                    RequestFraming(p) == Framing::kNone;
        const std::string reply =
            Reply(req.version(), 407,
                  std::string("Proxy-Authenticate: Basic realm=\"zanthera\", charset=\"UTF-8\"\r\n") +
                      (keep ? "" : "Connection: close\r\n"));
        if (auto w = co_await Send(*conn, reply); !w) co_return core::Fail(w.error());
        if (keep) continue;
        co_return core::Fail("http: proxy authentication failed");
      }
      c.user = *user;
    }
    // A client-supplied X-Forwarded-For is passed on but never believed:
    // the flow's source stays the connection's peer.

    if (connect) {
      auto dest = Destination(*target);
      if (!dest) co_return core::Fail(core::Wrap(dest.error(), "read http request"));
      const std::string ok = fmt::format("{} 200 Connection established\r\n\r\n", Version(req.version()));
      if (auto w = co_await Send(*conn, ok); !w) co_return core::Fail(core::Wrap(w.error(), "write http response"));
      auto flow = handler(ctx, std::move(conn), source, *dest, c.user);
      co_await std::move(flow);
      co_return core::Ok();
    }
    if (core::ToLowerASCII(core::TrimSpace(View(req[http::field::connection]))) == "upgrade")
      co_return co_await Upgrade(c, p, *target);
    auto more = co_await Forward(c, p, *target);
    if (!more) co_return core::Fail(more.error());
    if (!*more) co_return core::Ok();  // keep-alive ended: the client was closed
  }
}

}  // namespace zanthera::clientengine::httpproxy
