// The "https" transport: DNS over HTTPS (RFC 8484), one POST per query over
// HTTP/1.1 on TLS, with a few kept-alive connections.
//
//   Exchange ── idle connection? ──yes──> POST ── ok ──> back to the pool
//                    │ no                    │ failed before any answer on a
//                    v                       │ reused connection
//               dial (injected) ─> TLS ──────┴──> one fresh connection, once
//
// TLS is platform/net's (net::TLSClient) over the injected dialer's stream;
// Beast speaks HTTP over it through an adapter that gives the stream Asio's
// stream interface.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "core/clock.h"
#include "core/os_error.h"
#include "platform/dns/exchange_internal.h"
#include "platform/dns/local_config.h"
#include "platform/dns/transport.h"
#include "platform/net/awaitable_tuple.h"
#include "platform/net/errors.h"
#include "platform/net/tls.h"

namespace zanthera::dns {

namespace {

namespace http = boost::beast::http;
using boost::system::error_code;
using net::kTuple;

// Connections idle longer than this are not reused (servers drop them).
constexpr std::chrono::seconds kIdleLimit{30};
constexpr size_t kMaxIdle = 4;
// A CA file holds a few certificates.
constexpr size_t kMaxCAFile = 1 << 20;

// net::Stream as an Asio stream, for Beast. One read and one write may be
// pending at once, as the stream allows. A failure of the stream is kept so
// that the exchange reports it (with its errno or Timeout()) instead of the
// error code Asio sees.
class StreamAdapter {
 public:
  using executor_type = asio::any_io_executor;

  StreamAdapter(asio::any_io_executor ex, std::shared_ptr<net::Stream> stream)
      : ex_(std::move(ex)), stream_(std::move(stream)), failure_(std::make_shared<Failure>()) {}

  executor_type get_executor() const { return ex_; }
  std::optional<core::Err> failure() const {
    std::lock_guard lock(failure_->mu);
    return failure_->err;
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto handler, const Buffers& bufs) {
          asio::mutable_buffer b = First<asio::mutable_buffer>(bufs);
          Start(std::move(handler), ReadOp(stream_, b, failure_));
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto handler, const Buffers& bufs) {
          asio::const_buffer b = First<asio::const_buffer>(bufs);
          Start(std::move(handler), WriteOp(stream_, b, failure_));
        },
        token, buffers);
  }

 private:
  struct Failure {
    mutable std::mutex mu;
    std::optional<core::Err> err;  // guarded by mu: the first failure
  };

  template <class B, class Buffers>
  static B First(const Buffers& bufs) {
    for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
      if (B(*it).size() > 0) return B(*it);
    }
    return B();
  }

  static error_code Keep(Failure& f, const core::Err& e) {
    {
      std::lock_guard lock(f.mu);
      if (!f.err) f.err = e;
    }
    if (int en = core::ErrnoOf(e)) return error_code(en, boost::system::system_category());
    return asio::error::connection_aborted;
  }

  // The operations are coroutines with their state as parameters, so
  // nothing they use lives in a closure that ends before they run.
  static asio::awaitable<std::pair<error_code, size_t>> ReadOp(std::shared_ptr<net::Stream> s, asio::mutable_buffer b,
                                                               std::shared_ptr<Failure> f) {
    if (b.size() == 0) co_return std::pair{error_code(), size_t{0}};
    auto n = co_await s->ReadSome(std::span(static_cast<std::byte*>(b.data()), b.size()));
    if (!n) co_return std::pair{Keep(*f, n.error()), size_t{0}};
    if (*n == 0) co_return std::pair{error_code(asio::error::eof), size_t{0}};
    co_return std::pair{error_code(), *n};
  }

  static asio::awaitable<std::pair<error_code, size_t>> WriteOp(std::shared_ptr<net::Stream> s, asio::const_buffer b,
                                                                std::shared_ptr<Failure> f) {
    auto w = co_await s->Write(std::span(static_cast<const std::byte*>(b.data()), b.size()));
    if (!w) co_return std::pair{Keep(*f, w.error()), size_t{0}};
    co_return std::pair{error_code(), b.size()};
  }

  template <class Handler>
  void Start(Handler handler, asio::awaitable<std::pair<error_code, size_t>> op) {
    asio::co_spawn(ex_, std::move(op),
                   [h = std::move(handler)](std::exception_ptr, std::pair<error_code, size_t> r) mutable {
                     h(r.first, r.second);
                   });
  }

  asio::any_io_executor ex_;
  std::shared_ptr<net::Stream> stream_;
  std::shared_ptr<Failure> failure_;
};

struct Conn {
  Conn(asio::any_io_executor ex, std::shared_ptr<net::Stream> s) : tls(std::move(s)), io(std::move(ex), tls) {}
  std::shared_ptr<net::Stream> tls;  // the TLS stream (closing it closes the socket)
  StreamAdapter io;
  boost::beast::flat_buffer buffer;
  core::MonoTime idle_since{};
};

struct Endpoint {
  std::string host;  // without brackets
  uint16_t port = 443;
  bool is_ip = false;
  std::string dial;       // "host:port", "[v6]:port"
  std::string authority;  // the Host header
};

core::Result<Endpoint> ParseServer(const std::string& server) {
  Endpoint ep;
  if (server.empty()) return core::Fail("missing server");
  if (auto bare = core::IPAddr::Parse(server); bare && bare->Is6()) {
    ep.host = server;  // an IPv6 literal without a port
  } else if (server.find(':') != std::string::npos) {
    ZA_ASSIGN_OR_RETURN(auto hp, net::SplitHostPort(server));
    ep.host = hp.first;
    ep.port = hp.second;
  } else {
    ep.host = server;
  }
  auto ip = core::IPAddr::Parse(ep.host);
  ep.is_ip = ip.has_value();
  std::string bracketed = ip && ip->Is6() ? "[" + ep.host + "]" : ep.host;
  ep.dial = fmt::format("{}:{}", bracketed, ep.port);
  ep.authority = ep.port == 443 ? bracketed : ep.dial;
  return ep;
}

class HTTPSTransport final : public Transport, public std::enable_shared_from_this<HTTPSTransport> {
 public:
  HTTPSTransport(std::string tag, Endpoint ep, std::string path, std::string roots, Dialers dialers)
      : tag_(std::move(tag)),
        ep_(std::move(ep)),
        path_(std::move(path)),
        what_(fmt::format("exchange https {}", ep_.dial)),
        roots_(std::move(roots)),
        dialers_(std::move(dialers)) {}

  const std::string& Type() const override { return type_; }
  const std::string& Tag() const override { return tag_; }

  void Close() override {
    std::vector<std::unique_ptr<Conn>> idle;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      idle.swap(idle_);
    }
    for (auto& c : idle) c->tls->Close();
    pending_.CloseAll();  // ends every exchange's context: its handshake or request
  }

  asio::awaitable<core::Result<Message>> Exchange(const core::Context& ctx, const Message& query) override {
    auto self = shared_from_this();  // the pool outlives a Close racing this exchange
    if (auto e = ctx.Err()) co_return core::Fail(*e);
    auto [limited, cancel] = core::WithTimeout(ctx, detail::kExchangeLimit);
    uint64_t key = pending_.Add(cancel);
    auto r = co_await Run(ctx, limited, query);
    pending_.Remove(key);
    cancel();
    if (!r && !ctx.Done() && Closed()) co_return core::Fail(core::Wrap(core::NetClosed(), what_));
    co_return r;
  }

 private:
  // A well-formed HTTP answer that is not a DNS answer: retrying on a fresh
  // connection would get the same.
  struct HttpFailure {};

  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  asio::awaitable<core::Result<Message>> Run(const core::Context& ctx, const core::Context& limited,
                                             const Message& query) {
    // RFC 8484 section 4.1: ID 0 keeps answers cacheable by HTTP caches.
    Message q = query;
    q.SetId(0);
    auto wire = q.Wire();
    if (!wire) co_return core::Fail(core::Wrap(wire.error(), what_));
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::unique_ptr<Conn> conn = attempt == 0 ? TakeIdle() : nullptr;
      bool reused = conn != nullptr;
      if (!conn) {
        auto c = co_await Connect(limited);
        if (!c) co_return core::Fail(detail::ExchangeFailure(ctx, limited, c.error(), what_));
        conn = std::move(*c);
      }
      auto r = co_await Post(limited, *conn, *wire);
      if (r) {
        if (!detail::Answers(query, r->first)) co_return core::Fail(what_ + ": mismatched answer");
        r->first.SetId(query.Id());
        if (r->second) PutIdle(std::move(conn));
        co_return std::move(r->first);
      }
      conn->tls->Close();
      // A kept-alive connection the server has closed meanwhile fails on
      // first use; that is not the server's answer, so try a fresh one.
      if (reused && !limited.Done() && !r.error().Find<HttpFailure>()) continue;
      co_return core::Fail(detail::ExchangeFailure(ctx, limited, r.error(), what_));
    }
    co_return core::Fail(what_ + ": no connection");
  }

  std::unique_ptr<Conn> TakeIdle() {
    std::lock_guard lock(mu_);
    while (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      if (core::MonoNow() - c->idle_since < kIdleLimit) return c;
      c->tls->Close();
    }
    return nullptr;
  }

  void PutIdle(std::unique_ptr<Conn> c) {
    std::lock_guard lock(mu_);
    if (closed_ || idle_.size() >= kMaxIdle) {
      c->tls->Close();
      return;
    }
    c->idle_since = core::MonoNow();
    idle_.push_back(std::move(c));
  }

  asio::awaitable<core::Result<std::unique_ptr<Conn>>> Connect(const core::Context& ctx) {
    auto s = co_await dialers_.stream(ctx, "tcp", ep_.dial);
    if (!s) co_return core::Fail(s.error());
    net::TLSConfig config;
    config.ServerName = ep_.host;  // an address is checked against the certificate's addresses
    config.NextProtos = {"http/1.1"};
    config.RootCAs = roots_;
    auto tls = co_await net::TLSClient(ctx, std::move(*s), std::move(config));
    if (!tls) co_return core::Fail(tls.error());
    std::shared_ptr<net::Stream> stream(std::move(*tls));
    co_return std::make_unique<Conn>(dialers_.executor, std::move(stream));
  }

  // The answer and whether the connection may be kept.
  asio::awaitable<core::Result<std::pair<Message, bool>>> Post(const core::Context& ctx, Conn& c,
                                                               const std::vector<std::byte>& wire) {
    auto registration = ctx.OnDone([tls = c.tls] { tls->Close(); });
    http::request<http::vector_body<std::byte>> req{http::verb::post, path_, 11};
    req.set(http::field::host, ep_.authority);
    req.set(http::field::content_type, "application/dns-message");
    req.set(http::field::accept, "application/dns-message");
    req.keep_alive(true);
    req.body() = wire;
    req.prepare_payload();
    auto [wec, wn] = co_await http::async_write(c.io, req, kTuple);
    if (wec) co_return core::Fail(StreamFailure(c, wec, "write request"));

    http::response_parser<http::vector_body<std::byte>> parser;
    parser.header_limit(16 << 10);
    parser.body_limit(kMaxMessageSize);
    auto [rec, rn] = co_await http::async_read(c.io, c.buffer, parser, kTuple);
    if (rec) co_return core::Fail(StreamFailure(c, rec, "read response"));
    auto& res = parser.get();
    if (res.result_int() != 200) {
      co_return core::Fail(core::Err::WithPayload(fmt::format("HTTP status {}", res.result_int()), HttpFailure{}));
    }
    if (!std::string_view(res[http::field::content_type]).starts_with("application/dns-message")) {
      co_return core::Fail(core::Err::WithPayload(
          fmt::format("unexpected content type \"{}\"", std::string_view(res[http::field::content_type])),
          HttpFailure{}));
    }
    auto m = Message::Parse(res.body());
    if (!m) co_return core::Fail(core::Err::WithPayload(m.error().Message(), HttpFailure{}, {m.error()}));
    co_return std::pair{std::move(*m), res.keep_alive()};
  }

  static core::Err StreamFailure(Conn& c, const error_code& ec, std::string_view op) {
    if (auto f = c.io.failure()) return core::Wrap(*f, op);
    return core::Err(fmt::format("{}: {}", op, ec.message()));
  }

  const std::string type_ = "https";
  const std::string tag_;
  const Endpoint ep_;
  const std::string path_;
  const std::string what_;
  const std::string roots_;  // PEM; empty: the system's roots
  const Dialers dialers_;
  detail::PendingSet pending_;  // cancels of the exchanges in flight

  std::mutex mu_;
  bool closed_ = false;                      // guarded by mu_
  std::vector<std::unique_ptr<Conn>> idle_;  // guarded by mu_
};

}  // namespace

core::Result<std::shared_ptr<Transport>> NewHTTPSTransport(std::string tag, const HTTPSServerOptions& options,
                                                           Dialers dialers) {
  auto ep = ParseServer(options.server);
  if (!ep) return core::Fail(core::Wrap(ep.error(), fmt::format("dns server {}", tag)));
  std::string path = options.path.empty() ? "/dns-query" : options.path;
  if (!path.starts_with('/') || path.find_first_of(" \r\n") != std::string::npos) {
    return core::Fail(fmt::format("dns server {}: invalid path \"{}\"", tag, options.path));
  }
  std::string roots;
  if (!options.ca_file.empty()) {
    auto pem = ReadConfigFile(options.ca_file, kMaxCAFile);
    if (!pem)
      return core::Fail(core::Wrap(pem.error(), fmt::format("dns server {}: load CA file {}", tag, options.ca_file)));
    if (pem->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
      return core::Fail(fmt::format("dns server {}: load CA file {}: no certificates", tag, options.ca_file));
    }
    roots = std::move(*pem);
  }
  return std::shared_ptr<Transport>(
      std::make_shared<HTTPSTransport>(tag, std::move(*ep), std::move(path), std::move(roots), std::move(dialers)));
}

}  // namespace zanthera::dns
