// "zanthera-mixed": SOCKS and HTTP proxy clients on one port, told the
// truth about their CONNECT.

#include <mutex>

#include <fmt/format.h>

#include "core/context.h"
#include "core/format.h"
#include "core/os_error.h"
#include "device/engine/engine_types.h"
#include "device/engine/httpproxy/httpproxy.h"
#include "device/engine/proxy_failure.h"
#include "platform/engine/logger.h"
#include "platform/engine/socks_server.h"
#include "platform/net/acceptor.h"
#include "platform/net/listener.h"

namespace zanthera::clientengine {

namespace {

using core::Result;
using engine::Socksaddr;

// The CONNECT success line our HTTP handshake writes.
bool IsEagerConnectSuccess(std::string_view b) {
  // Only the first line counts, and it has to be complete within this one write. "HTTP/1.0 200
  // Connection established" matches in any letter case after the "HTTP/" prefix, while "HTTP/1.1
  // 200 OK" does not and is passed on at once.
  size_t eol = b.find("\r\n");
  if (eol == std::string_view::npos) return false;
  std::string_view line = b.substr(0, eol);
  return line.starts_with("HTTP/") && core::ToLowerASCII(line).ends_with(" 200 connection established");
}

// The client connection of an HTTP proxy request: a CONNECT success line
// is held back until the engine reports that the outbound connected; on a
// failure the client receives the status and Proxy-Status error instead.
class HonestHTTPConnectConn final : public net::ForwardingStream, public engine::HandshakeReporter {
 public:
  explicit HonestHTTPConnectConn(std::unique_ptr<net::Stream> s) : s_(std::move(s)) {}
  net::Stream* Upstream() override { return s_.get(); }

  asio::awaitable<Result<void>> Write(std::span<const std::byte> data) override {
    {
      // The guard's block ends before the co_await below: a std::mutex must be unlocked by the
      // thread that locked it, and a coroutine may resume on another one.
      std::lock_guard lock(mu_);
      std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
      // At most one write is held back. Once done_ is set, tunnelled bytes that happen to look
      // like a success line go straight through.
      if (!done_ && pending_.empty() && IsEagerConnectSuccess(text)) {
        // The whole write is copied, header lines included, because the span's memory belongs to
        // the caller. The caller is told the write succeeded although nothing has been sent yet.
        pending_ = std::string(text);
        co_return core::Ok();
      }
    }
    co_return co_await s_->Write(data);
  }

  asio::awaitable<Result<void>> HandshakeSuccess(net::Stream&) override {
    std::string out;
    {
      std::lock_guard lock(mu_);
      // Nothing to release when no CONNECT success was held, or when the outcome has already been
      // reported.
      if (done_ || pending_.empty()) co_return core::Ok();
      out.swap(pending_);
      done_ = true;
    }
    co_return co_await s_->Write(std::as_bytes(std::span(out.data(), out.size())));
  }

  // Drops the held 200 and writes an error reply in its place. When nothing is held, it writes
  // nothing and returns success.
  asio::awaitable<Result<void>> HandshakeFailure(const core::Err& err) override {
    std::string proto = "HTTP/1.1";
    {
      std::lock_guard lock(mu_);
      if (done_ || pending_.empty()) co_return core::Ok();
      // The reply repeats the version of the held line: "HTTP/1.0 200 Connection established"
      // leads to a reply that starts with "HTTP/1.0".
      std::string_view first = std::string_view(pending_).substr(0, pending_.find(' '));
      if (first.size() >= 5 && first.starts_with("HTTP/")) proto = std::string(first);
      pending_.clear();
      done_ = true;
    }
    auto [status, text] = ClassifyConnectFailure(&err);
    // Any status other than these three gets the 503 phrase, so a new status from
    // ClassifyConnectFailure needs its own case here.
    std::string_view reason = status == 403   ? "Forbidden"
                              : status == 502 ? "Bad Gateway"
                              : status == 504 ? "Gateway Timeout"
                                              : "Service Unavailable";
    // An empty body with an explicit length makes the reply complete for the client without
    // waiting for the close.
    const std::string reply =
        fmt::format("{} {} {}\r\nProxy-Status: zanthera; error={}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
                    proto, status, reason, text);
    co_return co_await s_->Write(std::as_bytes(std::span(reply.data(), reply.size())));
  }

 private:
  std::unique_ptr<net::Stream> s_;
  // Guards pending_ and done_; it is not held while writing to s_.
  std::mutex mu_;
  // Non-empty means that a success reply is being held back.
  std::string pending_;
  bool done_ = false;
};

// Serves both protocols from one acceptor. Handle counts and admits a connection, then Serve looks
// at its first byte and hands it to the SOCKS server or to the HTTP proxy code, whose streams come
// back through RouteStream. The acceptor's callback and the coroutines use this object, so it has
// to outlive them; the destructor therefore closes first.
class MixedInbound final : public engine::Inbound {
 public:
  MixedInbound(engine::Services& s, std::string tag, MixedInboundOptions o)
      : s_(s), tag_(std::move(tag)), o_(std::move(o)) {
    cfg_.users = o_.socks.users;
    cfg_.handshake_timeout = engine::InboundHandshakeLimits().timeout;
    // The HTTP side looks passwords up by user name, and a name listed twice keeps both passwords.
    // The SOCKS side takes the plain list in cfg_.
    for (const auto& u : o_.socks.users) users_[u.username].push_back(u.password);
  }
  ~MixedInbound() override { Close(); }

  std::string_view Type() const override { return "zanthera-mixed"; }
  const std::string& Tag() const override { return tag_; }

  Result<void> Start() override {
    // An empty listen address means loopback only. The text has to be an IP address; a host name
    // fails in the parse below.
    std::string host = o_.socks.listen.listen.empty() ? "127.0.0.1" : o_.socks.listen.listen;
    auto addr = core::IPAddr::Parse(host);
    if (!addr) return core::Fail(addr.error());
    // IPv6 needs brackets to keep the port apart: "::1" with port 9918 becomes "[::1]:9918".
    std::string where = addr->Is6() ? fmt::format("[{}]:{}", addr->String(), o_.socks.listen.listen_port)
                                    : fmt::format("{}:{}", addr->String(), o_.socks.listen.listen_port);
    auto l = net::Listen(s_.Executor(), "tcp", where);
    if (!l) {
      // When the error carries an errno, its message is rebuilt to name the operation and the
      // address.
      if (int e = core::ErrnoOf(l.error())) {
        return core::Fail(core::WrapAs(l.error(), core::ErrnoErr(e, "listen tcp", where).Message()));
      }
      return core::Fail(l.error());
    }
    acceptor_ = std::make_unique<net::Acceptor>(
        s_.Executor(), std::move(*l), [this](std::unique_ptr<net::Stream> s) { return Handle(std::move(s)); });
    acceptor_->Start();
    return core::Ok();
  }

  // The port is free and every connection of this inbound ended on return.
  void Close() override {
    // The acceptor is null until Start has succeeded in listening, and Close also runs from the
    // destructor.
    if (acceptor_) acceptor_->Stop();
  }

 private:
  // One accepted connection, owned by the acceptor (which closes it when
  // the inbound closes) and counted as a flow of the instance.
  asio::awaitable<void> Handle(std::unique_ptr<net::Stream> stream) {
    // Each way out of this coroutine has to call FlowEnded once to balance this.
    s_.FlowStarted();
    auto conn = std::make_unique<engine::BufferedStream>(std::move(stream));
    engine::Metadata md;
    md.inbound = tag_;
    md.inbound_type = "zanthera-mixed";
    md.udp_timeout = o_.socks.udp_timeout;
    md.source = Socksaddr::FromEndpointText(conn->RemoteAddr());
    md.inbound_local = Socksaddr::FromEndpointText(conn->LocalAddr());
    // Taken as text now because md is moved into Serve, and the failure log still needs the
    // source.
    std::string source = md.source.String();
    if (!gate_.Admit(*conn, s_.Log(), tag_, source)) {
      s_.FlowEnded();
      co_return;
    }
    auto r = co_await Serve(std::move(conn), std::move(md));
    if (!r) engine::LogHandshakeFailure(s_.Log(), tag_, source, r.error());
    s_.FlowEnded();
  }

  asio::awaitable<Result<void>> Serve(std::unique_ptr<engine::BufferedStream> conn, engine::Metadata md) {
    // Set before the first read, so a client that connects and sends nothing cannot hold the
    // connection open.
    conn->SetReadTimeout(cfg_.handshake_timeout);
    auto first = co_await conn->Peek();
    if (!first) {
      conn->Close();
      co_return core::Fail(core::Wrap(first.error(), "peek first byte"));
    }
    // SOCKS4 and SOCKS5 clients begin with their version number as a byte. An HTTP request begins
    // with a method name, as with 'G' (0x47), so everything else goes to the HTTP code. The byte
    // was only peeked at, so the chosen parser still reads it.
    if (*first == std::byte{4} || *first == std::byte{5}) {
      co_return co_await engine::ServeSocks(s_.Context(), s_, std::move(conn), cfg_, std::move(md));
    }
    // The reference is taken before conn moves into the wrapper. The object stays where it is on
    // the heap, so reads through it work as long as the wrapper lives, while replies go through
    // the wrapper and can be held back.
    engine::BufferedStream& reader = *conn;
    auto honest = std::make_unique<HonestHTTPConnectConn>(std::move(conn));
    // The local address is captured by value, since the handler is not given it and md ends with
    // this coroutine.
    httpproxy::StreamHandler handler = [this, local = md.inbound_local](core::Context ctx,
                                                                        std::unique_ptr<net::Stream> c, Socksaddr src,
                                                                        Socksaddr dst, std::string user) {
      return RouteStream(std::move(ctx), std::move(c), std::move(src), local, std::move(dst), std::move(user));
    };
    // A null authenticator stands for an inbound without users. Otherwise the pointer refers to
    // users_, which is filled in the constructor and left alone afterwards.
    co_return co_await httpproxy::HandleConnectionEx(s_.Context(), std::move(honest), reader,
                                                     users_.empty() ? nullptr : &users_, std::move(handler), md.source);
  }

  // One stream of an HTTP request into the engine's routing.
  asio::awaitable<void> RouteStream(core::Context ctx, std::unique_ptr<net::Stream> c, Socksaddr source,
                                    Socksaddr local, Socksaddr destination, std::string user) {
    // A routed stream counts as a flow of its own, besides the one Handle counts for the client
    // connection.
    s_.FlowStarted();
    engine::Metadata md;
    md.inbound = tag_;
    md.inbound_type = "zanthera-mixed";
    md.network = "tcp";
    md.source = std::move(source);
    md.inbound_local = std::move(local);
    md.destination = std::move(destination);
    // Copied, not moved, because the log line below still reads it.
    md.user = user;
    s_.Log().Info(
        fmt::format("{}inbound connection to {}", user.empty() ? "" : "[" + user + "] ", md.destination.String()));
    // The handshake limit from Serve must not carry over to the routed data, where long silences
    // are normal.
    c->SetReadTimeout(std::chrono::nanoseconds(0));
    // Awaited to the end, so the flow counts as active until routing is over.
    co_await s_.Handler().RouteConnection(std::move(ctx), std::move(c), std::move(md));
    s_.FlowEnded();
  }

  engine::Services& s_;
  std::string tag_;
  MixedInboundOptions o_;
  engine::SocksServerConfig cfg_;
  engine::HandshakeGate gate_;
  httpproxy::Authenticator users_;
  // Declared last and so destroyed first, before the members its callback uses.
  std::unique_ptr<net::Acceptor> acceptor_;
};

}  // namespace

// Keeps a reference to the services, which must outlive the inbound, and copies of the tag and
// options. A bad listen address shows up in Start, not here.
Result<std::unique_ptr<engine::Inbound>> NewMixedInbound(engine::Services& s, const std::string& tag,
                                                         const MixedInboundOptions& o) {
  return std::unique_ptr<engine::Inbound>(std::make_unique<MixedInbound>(s, tag, o));
}

}  // namespace zanthera::clientengine
