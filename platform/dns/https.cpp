// The "https" transport: DNS over HTTPS (RFC 8484), one POST per query over
// HTTP/1.1 on TLS, with a few kept-alive connections.
//
//   Exchange ── idle connection? ──yes──> POST ── ok ──> back to the pool
//                    │ no                    │ failed before any answer on a
//                    v                       │ reused connection
//               dial (injected) ─> TLS ──────┴──> one fresh connection, once
//
// The TLS layer is asio::ssl over the injected dialer's net::Stream, through
// an adapter that gives the stream Asio's stream interface.

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "packages/core/clock.h"
#include "packages/core/os_error.h"
#include "platform/dns/exchange_internal.h"
#include "platform/dns/transport.h"
#include "platform/net/errors.h"

namespace zanthera::dns {

namespace {

namespace http = boost::beast::http;
namespace ssl = asio::ssl;
using boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Connections idle longer than this are not reused (servers drop them).
constexpr std::chrono::seconds kIdleLimit{30};
constexpr size_t kMaxIdle = 4;

// net::Stream as an Asio stream, for asio::ssl. One read and one write may be
// pending at once, as the stream allows. A failure of the stream is kept so
// that the exchange reports it (with its errno or Timeout()) instead of the
// error code Asio sees.
class StreamAdapter {
 public:
  using executor_type = asio::any_io_executor;
  using lowest_layer_type = StreamAdapter;

  StreamAdapter(asio::any_io_executor ex, std::shared_ptr<net::Stream> stream)
      : ex_(std::move(ex)), stream_(std::move(stream)), failure_(std::make_shared<Failure>()) {}

  executor_type get_executor() const { return ex_; }
  StreamAdapter& lowest_layer() { return *this; }
  const StreamAdapter& lowest_layer() const { return *this; }
  net::Stream& stream() const { return *stream_; }
  std::optional<core::Err> failure() const {
    std::lock_guard lock(failure_->mu);
    return failure_->err;
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto handler, const Buffers& bufs) {
          asio::mutable_buffer b = First<asio::mutable_buffer>(bufs);
          Start(std::move(handler), [s = stream_, b, f = failure_]() -> asio::awaitable<std::pair<error_code, size_t>> {
            if (b.size() == 0) co_return std::pair{error_code(), size_t{0}};
            auto n = co_await s->ReadSome(std::span(static_cast<std::byte*>(b.data()), b.size()));
            if (!n) co_return std::pair{Keep(*f, n.error()), size_t{0}};
            if (*n == 0) co_return std::pair{error_code(asio::error::eof), size_t{0}};
            co_return std::pair{error_code(), *n};
          });
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto handler, const Buffers& bufs) {
          asio::const_buffer b = First<asio::const_buffer>(bufs);
          Start(std::move(handler), [s = stream_, b, f = failure_]() -> asio::awaitable<std::pair<error_code, size_t>> {
            auto w = co_await s->Write(std::span(static_cast<const std::byte*>(b.data()), b.size()));
            if (!w) co_return std::pair{Keep(*f, w.error()), size_t{0}};
            co_return std::pair{error_code(), b.size()};
          });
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

  template <class Handler, class Op>
  void Start(Handler handler, Op op) {
    asio::co_spawn(ex_, op(), [h = std::move(handler)](std::exception_ptr, std::pair<error_code, size_t> r) mutable {
      h(r.first, r.second);
    });
  }

  asio::any_io_executor ex_;
  std::shared_ptr<net::Stream> stream_;
  std::shared_ptr<Failure> failure_;
};

struct Conn {
  Conn(asio::any_io_executor ex, std::shared_ptr<net::Stream> s, ssl::context& tls_ctx)
      : raw(std::move(s)), tls(StreamAdapter(std::move(ex), raw), tls_ctx) {}
  std::shared_ptr<net::Stream> raw;
  ssl::stream<StreamAdapter> tls;
  boost::beast::flat_buffer buffer;
  core::MonoTime idle_since{};
};

struct Endpoint {
  std::string host;     // without brackets
  uint16_t port = 443;
  bool is_ip = false;
  std::string dial;     // "host:port", "[v6]:port"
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
  HTTPSTransport(std::string tag, Endpoint ep, std::string path, Dialers dialers)
      : tag_(std::move(tag)),
        ep_(std::move(ep)),
        path_(std::move(path)),
        what_(fmt::format("exchange https {}", ep_.dial)),
        dialers_(std::move(dialers)),
        tls_ctx_(ssl::context::tls_client) {}

  core::Result<void> Init(const std::string& ca_file) {
    tls_ctx_.set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                         ssl::context::no_tlsv1_1);
    error_code ec;
    if (ca_file.empty()) {
      tls_ctx_.set_default_verify_paths(ec);
    } else {
      tls_ctx_.load_verify_file(ca_file, ec);
    }
    if (ec) return core::Fail(fmt::format("load CA file {}: {}", ca_file.empty() ? "(system)" : ca_file, ec.message()));
    tls_ctx_.set_verify_mode(ssl::verify_peer);
    static const unsigned char kALPN[] = "\x08http/1.1";
    SSL_CTX_set_alpn_protos(tls_ctx_.native_handle(), kALPN, sizeof kALPN - 1);
    return core::Ok();
  }

  const std::string& Type() const override { return type_; }
  const std::string& Tag() const override { return tag_; }

  void Close() override {
    std::vector<std::unique_ptr<Conn>> idle;
    std::set<std::shared_ptr<net::Stream>> active;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      idle.swap(idle_);
      active.swap(active_);
    }
    for (auto& c : idle) c->raw->Close();
    for (auto& s : active) s->Close();
  }

  asio::awaitable<core::Result<Message>> Exchange(const core::Context& ctx, const Message& query) override {
    auto self = shared_from_this();  // the pool outlives a Close racing this exchange
    if (auto e = ctx.Err()) co_return core::Fail(*e);
    auto [limited, cancel] = core::WithTimeout(ctx, detail::kExchangeLimit);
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
        if (!c) {
          cancel();
          co_return core::Fail(detail::ExchangeFailure(ctx, limited, c.error(), what_));
        }
        conn = std::move(*c);
      }
      auto r = co_await Post(limited, *conn, *wire);
      if (r) {
        cancel();
        if (!detail::Answers(query, r->first)) co_return core::Fail(what_ + ": mismatched answer");
        r->first.SetId(query.Id());
        if (r->second) PutIdle(std::move(conn));
        co_return std::move(r->first);
      }
      Forget(*conn);
      // A kept-alive connection the server has closed meanwhile fails on
      // first use; that is not the server's answer, so try a fresh one.
      if (reused && !limited.Done() && !r.error().Find<HttpFailure>()) continue;
      cancel();
      co_return core::Fail(detail::ExchangeFailure(ctx, limited, r.error(), what_));
    }
    cancel();
    co_return core::Fail(what_ + ": no connection");
  }

 private:
  // A well-formed HTTP answer that is not a DNS answer: retrying on a fresh
  // connection would get the same.
  struct HttpFailure {};

  std::unique_ptr<Conn> TakeIdle() {
    std::lock_guard lock(mu_);
    while (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      if (core::MonoNow() - c->idle_since < kIdleLimit) {
        active_.insert(c->raw);
        return c;
      }
      c->raw->Close();
    }
    return nullptr;
  }

  void PutIdle(std::unique_ptr<Conn> c) {
    std::lock_guard lock(mu_);
    active_.erase(c->raw);
    if (closed_ || idle_.size() >= kMaxIdle) {
      c->raw->Close();
      return;
    }
    c->idle_since = core::MonoNow();
    idle_.push_back(std::move(c));
  }

  void Forget(Conn& c) {
    c.raw->Close();
    std::lock_guard lock(mu_);
    active_.erase(c.raw);
  }

  asio::awaitable<core::Result<std::unique_ptr<Conn>>> Connect(const core::Context& ctx) {
    auto s = co_await dialers_.stream(ctx, "tcp", ep_.dial);
    if (!s) co_return core::Fail(s.error());
    std::shared_ptr<net::Stream> raw(std::move(*s));
    {
      std::lock_guard lock(mu_);
      if (closed_) {
        raw->Close();
        co_return core::Fail(core::NetClosed());
      }
      active_.insert(raw);
    }
    auto conn = std::make_unique<Conn>(dialers_.executor, raw, tls_ctx_);
    SSL* ssl = conn->tls.native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (ep_.is_ip) {
      X509_VERIFY_PARAM_set1_ip_asc(param, ep_.host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, ep_.host.c_str());
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, ep_.host.c_str(), 0);
    }
    auto registration = ctx.OnDone([raw] { raw->Close(); });
    auto [ec] = co_await conn->tls.async_handshake(ssl::stream_base::client, kTuple);
    if (ec) {
      Forget(*conn);
      if (auto f = conn->tls.next_layer().failure()) co_return core::Fail(core::Wrap(*f, "tls handshake"));
      co_return core::Fail(fmt::format("tls handshake: {}", ec.message()));
    }
    co_return conn;
  }

  // The answer and whether the connection may be kept.
  asio::awaitable<core::Result<std::pair<Message, bool>>> Post(const core::Context& ctx, Conn& c,
                                                              const std::vector<std::byte>& wire) {
    auto registration = ctx.OnDone([raw = c.raw] { raw->Close(); });
    http::request<http::vector_body<std::byte>> req{http::verb::post, path_, 11};
    req.set(http::field::host, ep_.authority);
    req.set(http::field::content_type, "application/dns-message");
    req.set(http::field::accept, "application/dns-message");
    req.keep_alive(true);
    req.body() = wire;
    req.prepare_payload();
    auto [wec, wn] = co_await http::async_write(c.tls, req, kTuple);
    if (wec) co_return core::Fail(StreamFailure(c, wec, "write request"));

    http::response_parser<http::vector_body<std::byte>> parser;
    parser.header_limit(16 << 10);
    parser.body_limit(kMaxMessageSize);
    auto [rec, rn] = co_await http::async_read(c.tls, c.buffer, parser, kTuple);
    if (rec) co_return core::Fail(StreamFailure(c, rec, "read response"));
    auto& res = parser.get();
    if (res.result_int() != 200) {
      co_return core::Fail(
          core::Err::WithPayload(fmt::format("HTTP status {}", res.result_int()), HttpFailure{}));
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
    if (auto f = c.tls.next_layer().failure()) return core::Wrap(*f, op);
    return core::Err(fmt::format("{}: {}", op, ec.message()));
  }

  const std::string type_ = "https";
  const std::string tag_;
  const Endpoint ep_;
  const std::string path_;
  const std::string what_;
  const Dialers dialers_;
  ssl::context tls_ctx_;  // configured in Init, then only read

  std::mutex mu_;
  bool closed_ = false;                            // guarded by mu_
  std::vector<std::unique_ptr<Conn>> idle_;        // guarded by mu_
  std::set<std::shared_ptr<net::Stream>> active_;  // guarded by mu_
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
  auto t = std::make_shared<HTTPSTransport>(tag, std::move(*ep), std::move(path), std::move(dialers));
  if (auto r = t->Init(options.ca_file); !r) return core::Fail(core::Wrap(r.error(), fmt::format("dns server {}", tag)));
  return std::shared_ptr<Transport>(std::move(t));
}

}  // namespace zanthera::dns
