/*
 * Serves SOCKS4, SOCKS4a and SOCKS5 clients and hands their traffic to the router. Each accepted
 * stream passes a gate that bounds unfinished handshakes, then its first byte picks the version. A
 * CONNECT comes back as a stream plus metadata and is routed once the handshake coroutines have
 * returned; the client's reply waits until the router reports the outbound, so it can carry the
 * real outcome. A UDP association is routed inside the handshake and ends with either its control
 * connection or its routing.
 */
#include "platform/engine/socks_server.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include "core/clock.h"
#include "core/os_error.h"
#include "platform/engine/logger.h"
#include "platform/engine/outbound_internal.h"
#include "platform/net/acceptor.h"
#include "platform/net/errors.h"
#include "platform/net/listener.h"

namespace zanthera::engine {

using core::Result;

// A code received from an upstream SOCKS server wins and is passed on unchanged. The errno checks
// come last, and what none of them knows becomes 1, general failure.
uint8_t Socks5ReplyCode(const core::Err& err) {
  if (const auto* r = err.Find<SocksReply>()) return r->code;
  // The name could not be resolved: that says nothing of the network to the
  // destination, whatever socket error the DNS server's path met.
  if (err.Find<DNSError>()) return 1;
  if (err.Is(PermissionDenied()) || core::IsErrno(err, EPERM)) return 2;
  if (core::IsErrno(err, ENETUNREACH)) return 3;
  if (core::IsErrno(err, EHOSTUNREACH)) return 4;
  if (core::IsErrno(err, ECONNREFUSED)) return 5;
  return 1;
}

// Tells endings that come from either side hanging up or from our own shutdown apart from real
// failures; LogHandshakeFailure writes the former at debug level.
bool PeerGaveUp(const core::Err& e) {
  return e.Is(net::EndOfStream()) || e.Is(net::UnexpectedEndOfStream()) || e.Is(net::ClosedPipe()) ||
         e.Is(core::NetClosed()) || e.Is(core::Canceled()) || core::IsErrno(e, ECONNRESET) || core::IsErrno(e, EPIPE);
}

void LogHandshakeFailure(Logger& log, std::string_view tag, std::string_view source, const core::Err& err) {
  if (PeerGaveUp(err)) {
    log.Debug(fmt::format("[{}] connection from {} closed: {}", tag, source, err.Message()));
  } else {
    log.Error(fmt::format("[{}] process connection from {}: {}", tag, source, err.Message()));
  }
}

namespace {

std::span<const std::byte> Bytes(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Writes `data`, which the caller keeps alive: GCC 12 mishandles temporaries
// with destructors inside a co_await expression, so every reply is a named
// local first.
asio::awaitable<Result<void>> Send(net::Stream& s, const std::string& data) { co_return co_await s.Write(Bytes(data)); }

// CRYPTO_memcmp takes the same time wherever the bytes differ. It reads the same number of bytes
// from both, so the sizes must agree first.
bool SameSecret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The reply of a SOCKS5 request: "05 REP 00 ATYP BND.ADDR BND.PORT".
std::string Reply5(uint8_t code, const Socksaddr& bound) {
  std::string r("\x05\x00\x00", 3);
  r[1] = static_cast<char>(code);
  Socksaddr b = bound;
  if (!b.addr.IsValid()) {
    b = {};
    b.addr = core::IPAddr::V4(0, 0, 0, 0);
  }
  // AppendSocksAddr would prefer a name over the address.
  b.fqdn.clear();
  detail::AppendSocksAddr(r, b);
  return r;
}

std::string Reply4(bool ok, const Socksaddr& bound) {
  std::string r(8, '\0');
  r[1] = static_cast<char>(ok ? 90 : 91);
  if (ok && bound.addr.Unmap().Is4()) {
    r[2] = static_cast<char>(bound.port >> 8);
    r[3] = static_cast<char>(bound.port & 0xff);
    std::memcpy(r.data() + 4, bound.addr.Unmap().data(), 4);
  }
  return r;
}

// The client connection after a CONNECT request: answers the client once
// the router reports the outbound.
class SocksConn final : public net::ForwardingStream, public HandshakeReporter {
 public:
  SocksConn(std::unique_ptr<BufferedStream> inner, int version) : inner_(std::move(inner)), version_(version) {}

  asio::awaitable<Result<void>> HandshakeSuccess(net::Stream& upstream) override {
    // Only the first report is answered. A second reply would land in the middle of the relayed
    // data, so later calls succeed without writing.
    if (std::exchange(replied_, true)) co_return core::Ok();
    Socksaddr bound = Socksaddr::FromEndpointText(upstream.LocalAddr());
    const std::string reply = version_ == 5 ? Reply5(0, bound) : Reply4(true, bound);
    co_return co_await inner_->Write(Bytes(reply));
  }
  asio::awaitable<Result<void>> HandshakeFailure(const core::Err& err) override {
    if (std::exchange(replied_, true)) co_return core::Ok();
    // Reply4 knows a single rejection code, so the error only shapes a version 5 reply.
    const std::string reply = version_ == 5 ? Reply5(Socks5ReplyCode(err), {}) : Reply4(false, {});
    co_return co_await inner_->Write(Bytes(reply));
  }

  net::Stream* Upstream() override { return inner_.get(); }

 private:
  std::unique_ptr<BufferedStream> inner_;
  int version_;
  bool replied_ = false;
};

// The client side of a UDP association: datagrams from the client's
// address only, with the RFC 1928 header; fragments are dropped.
class SocksUDPInbound final : public PacketConn {
 public:
  SocksUDPInbound(std::shared_ptr<PacketConn> udp, core::IPAddr client, uint16_t client_port)
      : udp_(std::move(udp)), client_(client.Unmap()), client_port_(client_port) {}
  ~SocksUDPInbound() override { udp_->Close(); }

  asio::awaitable<Result<std::pair<size_t, Socksaddr>>> ReadFrom(std::span<std::byte> buf) override {
    // One read at a time: the datagram buffer is the conversation's own.
    if (!pkt_) pkt_ = std::make_unique_for_overwrite<std::byte[]>(kPacketBuffer);
    std::span<std::byte> pkt(pkt_.get(), kPacketBuffer);
    // Datagrams that Unwrap turns down are skipped silently; only a socket error ends the loop
    // without data.
    for (;;) {
      auto r = co_await udp_->ReadFrom(pkt);
      if (!r) co_return core::Fail(r.error());
      auto got = Unwrap(pkt.first(r->first), r->second);
      if (!got) continue;
      size_t n = std::min(buf.size(), got->data.size());
      std::memcpy(buf.data(), got->data.data(), n);
      co_return std::pair{n, std::move(got->from)};
    }
  }

  // The client's datagrams are read into the caller's slots and handed out
  // where their payload starts, behind the header.
  asio::awaitable<Result<size_t>> ReadBatch(std::span<const std::span<std::byte>> slots,
                                            std::span<Received> out) override {
    for (;;) {
      auto n = co_await udp_->ReadBatch(slots, out);
      if (!n) co_return core::Fail(n.error());
      size_t kept = 0;
      for (size_t i = 0; i < *n; ++i) {
        // Accepted entries are packed to the front. `kept` never exceeds `i`, so no entry is
        // overwritten before it is looked at: of three with the second dropped, the third moves to
        // index 1.
        if (auto got = Unwrap(out[i].data, out[i].from)) out[kept++] = std::move(*got);
      }
      if (kept > 0) co_return kept;
    }
  }

  asio::awaitable<Result<void>> WriteTo(std::span<const std::byte> data, const Socksaddr& from) override {
    auto to = Client();
    // Until the client's port is known there is nowhere to send, so the datagram is dropped like
    // one lost on the way, without an error.
    if (!to) co_return core::Ok();
    std::string pkt;
    if (!Wrap(pkt, data, from)) co_return core::Ok();
    co_return co_await udp_->WriteTo(Bytes(pkt), *to);
  }

  // Every datagram goes to the client with its header, in one batch.
  asio::awaitable<Result<void>> WriteBatchTo(std::span<const std::span<const std::byte>> datagrams,
                                             std::span<const Socksaddr> from) override {
    auto to = Client();
    if (!to) co_return core::Ok();
    const size_t n = std::min(datagrams.size(), from.size());
    std::string pkts;
    // Offsets are kept instead of spans because `pkts` may reallocate while it grows. The spans
    // are made only after the last append.
    std::vector<std::pair<size_t, size_t>> at;  // offset and length in pkts
    at.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      size_t start = pkts.size();
      if (Wrap(pkts, datagrams[i], from[i])) at.emplace_back(start, pkts.size() - start);
    }
    std::vector<std::span<const std::byte>> wrapped;
    wrapped.reserve(at.size());
    for (auto [off, len] : at) wrapped.push_back(Bytes(pkts).subspan(off, len));
    const std::vector<Socksaddr> tos(wrapped.size(), *to);
    co_return co_await udp_->WriteBatchTo(wrapped, tos);
  }

  void Close() override { udp_->Close(); }
  std::string LocalAddr() const override { return udp_->LocalAddr(); }

 private:
  static constexpr size_t kPacketBuffer = 65535;

  // The client's datagram `pkt` from `from`, as the payload and the
  // destination its header names; nothing for a datagram from elsewhere
  // (the first one from the client's address fixes its port when the
  // request named none), a fragment, a malformed header or port 0.
  std::optional<Received> Unwrap(std::span<std::byte> pkt, const Socksaddr& from) {
    if (from.addr.Unmap() != client_) return std::nullopt;
    {
      // The reading side sets the port while the writing side asks for it in Client(), so both
      // take the lock. client_ never changes after construction and needs none.
      std::lock_guard lock(mu_);
      if (client_port_ == 0) client_port_ = from.port;
      if (from.port != client_port_) return std::nullopt;
    }
    if (pkt.size() < 4 || pkt[2] != std::byte{0}) return std::nullopt;
    size_t pos = 3;
    auto dest = detail::ParseSocksAddr(pkt, pos);
    if (!dest || dest->port == 0) return std::nullopt;
    // The payload still lies in the caller's buffer, so it is valid only until that buffer is read
    // into again.
    return Received{pkt.subspan(pos), std::move(*dest)};
  }

  // The client's address, once its port is known.
  std::optional<Socksaddr> Client() {
    Socksaddr to;
    to.addr = client_;
    std::lock_guard lock(mu_);
    if (client_port_ == 0) return std::nullopt;
    to.port = client_port_;
    return to;
  }

  // Appends `data` from `from` with its header to `out`; false (nothing
  // appended) for a source no header can name.
  static bool Wrap(std::string& out, std::span<const std::byte> data, const Socksaddr& from) {
    Socksaddr src = from;
    // A source with both goes out as its address, since AppendSocksAddr would otherwise pick the
    // name.
    if (src.addr.IsValid()) src.fqdn.clear();
    if (src.IsName() && src.fqdn.size() > 255) return false;
    out.append("\x00\x00\x00", 3);
    detail::AppendSocksAddr(out, src);
    out.append(reinterpret_cast<const char*>(data.data()), data.size());
    return true;
  }

  // Shared with WatchControl, which closes it when the client's control connection ends.
  std::shared_ptr<PacketConn> udp_;
  core::IPAddr client_;
  std::mutex mu_;
  uint16_t client_port_;
  std::unique_ptr<std::byte[]> pkt_;
};

// Ends the association when the client closes its control connection.
asio::awaitable<void> WatchControl(std::shared_ptr<BufferedStream> control, std::shared_ptr<PacketConn> udp) {
  std::array<std::byte, 256> sink;
  for (;;) {
    auto n = co_await control->ReadSome(sink);
    if (!n || *n == 0) break;
  }
  // With the socket closed, pending reads in SocksUDPInbound fail, which is how the routing in
  // ServeUDP learns that the client left.
  udp->Close();
}

asio::awaitable<Result<void>> ServeUDP(core::Context ctx, Services& s, std::unique_ptr<BufferedStream> conn,
                                       const Socksaddr& requested, Metadata md) {
  Socksaddr local = Socksaddr::FromEndpointText(conn->LocalAddr());
  Socksaddr peer = Socksaddr::FromEndpointText(conn->RemoteAddr());
  auto udp = detail::ListenUDP(s, local.addr);
  if (!udp) {
    {
      const std::string reply = Reply5(1, {});
      (void)co_await Send(*conn, reply);
    }
    co_return core::Fail(udp.error());
  }
  Socksaddr bound = Socksaddr::FromEndpointText((*udp)->LocalAddr());
  bound.addr = local.addr;  // the address the client reached us at
  const std::string ok = Reply5(0, bound);
  if (auto w = co_await conn->Write(Bytes(ok)); !w) co_return core::Fail(w.error());
  uint16_t client_port = requested.addr.IsValid() && !requested.addr.IsUnspecified() ? requested.port : 0;
  std::shared_ptr<PacketConn> socket(std::move(*udp));
  auto pc = std::make_unique<SocksUDPInbound>(socket, peer.addr, client_port);
  std::shared_ptr<BufferedStream> control(std::move(conn));
  conn.reset();
  asio::co_spawn(co_await asio::this_coro::executor, WatchControl(control, socket), asio::detached);
  md.network = "udp";
  co_await s.Handler().RoutePacketConnection(ctx, std::move(pc), md);
  // Reached when the routing is over. Closing the control connection tells the client and also
  // ends the watcher's wait.
  control->Close();
  co_return core::Ok();
}

// A CONNECT whose handshake is done: the client's stream (which answers
// the client once the router reports the outbound) and the flow's
// metadata. The handshake's coroutines return before the flow starts, so
// that a flow that waits holds none of their frames.
struct Accepted {
  std::unique_ptr<net::Stream> conn;
  Metadata md;
};

// A handshake's outcome: the CONNECT to route, or nothing more to do (a UDP
// association served to its end).
using Handshake = Result<std::optional<Accepted>>;

// Greeting, optional authentication and request are read strictly in turn, as the client waits for
// each answer before it goes on. A CONNECT is the exception: it returns without a reply, which
// SocksConn sends later.
asio::awaitable<Handshake> Serve5(core::Context ctx, Services& s, std::unique_ptr<BufferedStream> conn,
                                  const SocksServerConfig& cfg, Metadata md) {
  auto& c = *conn;
  std::array<std::byte, 2> head;
  if (auto r = co_await c.ReadFull(head); !r) co_return core::Fail(core::Wrap(r.error(), "socks5: read greeting"));
  size_t n = std::to_integer<size_t>(head[1]);
  if (n == 0) co_return core::Fail("socks5: greeting offers no method");
  std::vector<std::byte> methods(n);
  if (auto r = co_await c.ReadFull(methods); !r) co_return core::Fail(core::Wrap(r.error(), "socks5: read greeting"));
  // Exactly one method is acceptable: username and password when users are configured, none
  // otherwise. A client that does not offer it is answered with FF and turned away.
  uint8_t want = cfg.users.empty() ? 0x00 : 0x02;
  bool offered = std::find(methods.begin(), methods.end(), std::byte{want}) != methods.end();
  if (!offered) {
    {
      const std::string reply = std::string("\x05\xff", 2);
      (void)co_await Send(c, reply);
    }
    co_return core::Fail("socks5: no acceptable authentication method");
  }
  std::string choice("\x05\x00", 2);
  choice[1] = static_cast<char>(want);
  if (auto w = co_await c.Write(Bytes(choice)); !w) co_return core::Fail(w.error());
  if (want == 0x02) {
    std::array<std::byte, 2> vh;
    if (auto r = co_await c.ReadFull(vh); !r)
      co_return core::Fail(core::Wrap(r.error(), "socks5: read authentication"));
    if (vh[0] != std::byte{1}) co_return core::Fail("socks5: unknown authentication version");
    std::string user(std::to_integer<size_t>(vh[1]), '\0');
    if (auto r = co_await c.ReadFull(std::as_writable_bytes(std::span(user))); !r) co_return core::Fail(r.error());
    std::array<std::byte, 1> pl;
    if (auto r = co_await c.ReadFull(pl); !r) co_return core::Fail(r.error());
    std::string pass(std::to_integer<size_t>(pl[0]), '\0');
    if (auto r = co_await c.ReadFull(std::as_writable_bytes(std::span(pass))); !r) co_return core::Fail(r.error());
    bool ok = false;
    for (const auto& u : cfg.users) ok = ok || (SameSecret(u.username, user) && SameSecret(u.password, pass));
    if (!ok) {
      {
        const std::string reply = std::string("\x01\x01", 2);
        (void)co_await Send(c, reply);
      }
      co_return core::Fail(fmt::format("socks5: authentication failed for user {:?}", user));
    }
    const std::string accepted("\x01\x00", 2);
    if (auto w = co_await c.Write(Bytes(accepted)); !w) co_return core::Fail(w.error());
    // Set only after the check, so md does not carry a name the client merely claimed.
    md.user = user;
  }
  std::array<std::byte, 4> req;
  if (auto r = co_await c.ReadFull(req); !r) co_return core::Fail(core::Wrap(r.error(), "socks5: read request"));
  if (req[0] != std::byte{5}) co_return core::Fail("socks5: bad request version");
  uint8_t cmd = std::to_integer<uint8_t>(req[1]);
  uint8_t atyp = std::to_integer<uint8_t>(req[3]);
  // The type byte is stored first so that the buffer ends up in the form ParseSocksAddr expects.
  std::vector<std::byte> addr{req[3]};
  // Zero marks types without a fixed length: 3 reads its own length below, anything else is
  // refused with code 8.
  size_t len = atyp == 1 ? 4 : atyp == 4 ? 16 : 0;
  if (atyp == 3) {
    std::array<std::byte, 1> nl;
    if (auto r = co_await c.ReadFull(nl); !r) co_return core::Fail(r.error());
    len = std::to_integer<size_t>(nl[0]);
    addr.push_back(nl[0]);
    if (len == 0) {
      {
        const std::string reply = Reply5(1, {});
        (void)co_await Send(c, reply);
      }
      co_return core::Fail("socks5: empty destination name");
    }
  } else if (len == 0) {
    {
      const std::string reply = Reply5(8, {});
      (void)co_await Send(c, reply);
    }
    co_return core::Fail(fmt::format("socks5: unknown address type {}", atyp));
  }
  // `at` is what is already in the buffer, 1 byte or 2 for a name. For "a.test" it holds type and
  // length, grows to 2 + 6 + 2 = 10 bytes, and the remaining 8 are read.
  size_t at = addr.size();
  addr.resize(at + len + 2);
  if (auto r = co_await c.ReadFull(std::span(addr).subspan(at)); !r)
    co_return core::Fail(core::Wrap(r.error(), "socks5: read request"));
  size_t pos = 0;
  auto dest = detail::ParseSocksAddr(addr, pos);
  if (!dest) {
    {
      const std::string reply = Reply5(1, {});
      (void)co_await Send(c, reply);
    }
    co_return core::Fail("socks5: malformed destination");
  }
  // Both handshake limits are lifted here, since from now on the connection may be silent for
  // longer than a handshake may take.
  c.EndHandshake();
  c.SetReadTimeout(std::chrono::nanoseconds(0));
  if (cmd == 0x01) {
    md.destination = *dest;
    md.network = "tcp";
    s.Log().Info(fmt::format("{}[{}] inbound connection to {}", md.user.empty() ? "" : "[" + md.user + "] ", md.inbound,
                             dest->String()));
    co_return Accepted{std::make_unique<SocksConn>(std::move(conn), 5), std::move(md)};
  }
  if (cmd == 0x03) {
    s.Log().Info(fmt::format("[{}] inbound packet connection from {}", md.inbound, md.source.String()));
    // Does not return until the association is over, so nothing is left to route and the result is
    // empty.
    auto served = co_await ServeUDP(ctx, s, std::move(conn), *dest, std::move(md));
    if (!served) co_return core::Fail(served.error());
    co_return std::nullopt;
  }
  {
    // Code 7 says that the command is not supported, which here includes BIND.
    const std::string reply = Reply5(7, {});
    (void)co_await Send(c, reply);
  }
  co_return core::Fail(fmt::format("socks5: unsupported command {}", cmd));
}

// Reads a NUL-terminated field of at most 255 bytes.
asio::awaitable<Result<std::string>> ReadCString(BufferedStream& c) {
  std::string out;
  for (;;) {
    std::array<std::byte, 1> b;
    if (auto r = co_await c.ReadFull(b); !r) co_return core::Fail(r.error());
    if (b[0] == std::byte{0}) co_return out;
    // Checked after the terminator, so 255 bytes followed by NUL pass and a 256th byte fails.
    if (out.size() == 255) co_return core::Fail("socks4: field longer than 255 bytes");
    out.push_back(static_cast<char>(b[0]));
  }
}

asio::awaitable<Handshake> Serve4(Services& s, std::unique_ptr<BufferedStream> conn, const SocksServerConfig& cfg,
                                  Metadata md) {
  auto& c = *conn;
  // Version, command, two bytes of port and four of address; the user field follows and is read
  // even though its value is not used.
  std::array<std::byte, 8> head;
  if (auto r = co_await c.ReadFull(head); !r) co_return core::Fail(core::Wrap(r.error(), "socks4: read request"));
  auto* p = reinterpret_cast<const uint8_t*>(head.data());
  auto user = co_await ReadCString(c);
  if (!user) co_return core::Fail(core::Wrap(user.error(), "socks4: read user"));
  Socksaddr dest;
  dest.port = static_cast<uint16_t>((p[2] << 8) | p[3]);
  // SOCKS4a marks a name with an address of the form 0.0.0.x where x is not zero, for example
  // 0.0.0.1. The name then follows the user field.
  if (p[4] == 0 && p[5] == 0 && p[6] == 0 && p[7] != 0) {
    auto name = co_await ReadCString(c);  // SOCKS4a
    if (!name) co_return core::Fail(core::Wrap(name.error(), "socks4a: read name"));
    if (name->empty()) {
      {
        const std::string reply = Reply4(false, {});
        (void)co_await Send(c, reply);
      }
      co_return core::Fail("socks4a: empty destination name");
    }
    dest.fqdn = *name;
  } else {
    dest.addr = core::IPAddr::FromBytes4(p + 4);
  }
  if (p[1] != 1) {
    {
      const std::string reply = Reply4(false, {});
      (void)co_await Send(c, reply);
    }
    co_return core::Fail(fmt::format("socks4: unsupported command {}", p[1]));
  }
  if (!cfg.users.empty()) {
    // SOCKS4 carries no password: with users configured it is refused.
    {
      const std::string reply = Reply4(false, {});
      (void)co_await Send(c, reply);
    }
    co_return core::Fail("socks4: authentication required");
  }
  c.EndHandshake();
  c.SetReadTimeout(std::chrono::nanoseconds(0));
  md.destination = dest;
  md.network = "tcp";
  s.Log().Info(fmt::format("[{}] inbound connection to {}", md.inbound, dest.String()));
  co_return Accepted{std::make_unique<SocksConn>(std::move(conn), 4), std::move(md)};
}

// The handshake of either version, on a connection whose first byte tells
// which; the connection is closed when it fails.
asio::awaitable<Handshake> SocksHandshake(core::Context ctx, Services& s, std::unique_ptr<BufferedStream> conn,
                                          const SocksServerConfig& cfg, Metadata md) {
  conn->SetReadTimeout(cfg.handshake_timeout);
  // The deadline is a fixed moment, so a client that sends a byte now and then does not push it
  // back.
  conn->LimitHandshake(core::Later(core::MonoNow(), cfg.handshake_timeout));
  // A caller that already knows the addresses may fill them in; port 0 marks them as missing.
  if (md.source.port == 0) md.source = Socksaddr::FromEndpointText(conn->RemoteAddr());
  if (md.inbound_local.port == 0) md.inbound_local = Socksaddr::FromEndpointText(conn->LocalAddr());
  // The version byte is only looked at, because Serve4 and Serve5 read it again as part of their
  // first message.
  auto first = co_await conn->Peek();
  if (!first) {
    conn->Close();
    co_return core::Fail(core::Wrap(first.error(), "socks: read version"));
  }
  if (*first == std::byte{5}) co_return co_await Serve5(std::move(ctx), s, std::move(conn), cfg, std::move(md));
  if (*first == std::byte{4}) co_return co_await Serve4(s, std::move(conn), cfg, std::move(md));
  conn->Close();
  co_return core::Fail(fmt::format("socks: unknown version {}", std::to_integer<int>(*first)));
}

}  // namespace

asio::awaitable<Result<void>> ServeSocks(core::Context ctx, Services& s, std::unique_ptr<BufferedStream> conn,
                                         const SocksServerConfig& cfg, Metadata md) {
  auto h = co_await SocksHandshake(ctx, s, std::move(conn), cfg, std::move(md));
  if (!h) co_return core::Fail(h.error());
  // Empty after a UDP association, which has already run its course.
  if (*h) co_await s.Handler().RouteConnection(std::move(ctx), std::move((*h)->conn), std::move((*h)->md));
  co_return core::Ok();
}

core::Seam<HandshakeLimits()> InboundHandshakeLimits{[] { return HandshakeLimits{}; }};

// Lives apart from the gate because the callbacks given to LimitHandshake hold it and may run
// after the gate is gone.
struct HandshakeGate::State {
  std::atomic<size_t> pending{0};
  std::atomic<bool> refusing{false};
};

HandshakeGate::HandshakeGate() : state_(std::make_shared<State>()) {}

bool HandshakeGate::Admit(BufferedStream& conn, Logger& log, std::string_view tag, std::string_view source) {
  HandshakeLimits limits = InboundHandshakeLimits();
  size_t now = state_->pending.load();
  // Takes a slot without a lock. When another thread changes the count first, the exchange fails
  // and loads the new value into `now`, so the limit is checked again before the next try.
  do {
    if (now >= limits.max_pending) {
      conn.Close();
      // Only the first refusal of a spell is logged, or a flood of connections would fill the log.
      if (!state_->refusing.exchange(true)) {
        log.Warn(fmt::format("[{}] refuse connection from {}: {} handshakes unfinished", tag, source, now));
      }
      return false;
    }
  } while (!state_->pending.compare_exchange_weak(now, now + 1));
  // The last free slot does not end the spell. With a limit of 100, the admission that makes 100
  // leaves the flag set and one that makes 99 clears it, so hovering at the limit does not log
  // each time.
  if (now + 1 < limits.max_pending) state_->refusing = false;
  conn.LimitHandshake(core::Later(core::MonoNow(), limits.timeout), [st = state_] { --st->pending; });
  return true;
}

}  // namespace zanthera::engine

// ---- the "socks" inbound ----

namespace zanthera::engine {

namespace {

class SocksInbound final : public Inbound {
 public:
  SocksInbound(Services& s, std::string tag, SocksInboundOptions o) : s_(s), tag_(std::move(tag)), o_(std::move(o)) {
    cfg_.users = o_.users;
    cfg_.handshake_timeout = InboundHandshakeLimits().timeout;
  }
  // Stops the acceptor while cfg_ and gate_ still exist, as running connections refer to them.
  ~SocksInbound() override { Close(); }

  std::string_view Type() const override { return "socks"; }
  const std::string& Tag() const override { return tag_; }

  Result<void> Start() override {
    auto addr = core::IPAddr::Parse(o_.listen.listen);
    if (!addr) return core::Fail(addr.error());
    // IPv6 needs brackets to keep its colons apart from the port's: [::1]:1080.
    std::string where = addr->Is6() ? fmt::format("[{}]:{}", addr->String(), o_.listen.listen_port)
                                    : fmt::format("{}:{}", addr->String(), o_.listen.listen_port);
    auto l = net::Listen(s_.Executor(), "tcp", where);
    if (!l) {
      // "listen tcp 127.0.0.1:9918: address already in use"
      if (int e = core::ErrnoOf(l.error()))
        return core::Fail(core::WrapAs(l.error(), core::ErrnoErr(e, "listen tcp", where).Message()));
      return core::Fail(l.error());
    }
    acceptor_ = std::make_unique<net::Acceptor>(
        s_.Executor(), std::move(*l), [this](std::unique_ptr<net::Stream> s) { return Handle(std::move(s)); });
    acceptor_->Start();
    return core::Ok();
  }

  // The port is free and every connection of this inbound ended on return.
  void Close() override {
    // Null when Start was not called or failed early.
    if (acceptor_) acceptor_->Stop();
  }

 private:
  // One accepted connection, owned by the acceptor (which closes it when
  // the inbound closes) and counted as a flow of the instance.
  asio::awaitable<void> Handle(std::unique_ptr<net::Stream> stream) {
    // Paired with FlowEnded on both ways out, so the count stays right for a refused connection
    // too.
    s_.FlowStarted();
    auto conn = std::make_unique<BufferedStream>(std::move(stream));
    Metadata md;
    md.inbound = tag_;
    md.inbound_type = "socks";
    md.udp_timeout = o_.udp_timeout;
    md.source = Socksaddr::FromEndpointText(conn->RemoteAddr());
    md.inbound_local = Socksaddr::FromEndpointText(conn->LocalAddr());
    // Kept as text because md is moved away before a failure is logged.
    std::string source = md.source.String();
    if (!gate_.Admit(*conn, s_.Log(), tag_, source)) {
      s_.FlowEnded();
      co_return;
    }
    auto r = co_await ServeSocks(s_.Context(), s_, std::move(conn), cfg_, std::move(md));
    if (!r) LogHandshakeFailure(s_.Log(), tag_, source, r.error());
    s_.FlowEnded();
  }

  Services& s_;
  std::string tag_;
  SocksInboundOptions o_;
  SocksServerConfig cfg_;
  HandshakeGate gate_;
  std::unique_ptr<net::Acceptor> acceptor_;
};

}  // namespace

core::Result<std::unique_ptr<Inbound>> NewSocksInbound(Services& s, const std::string& tag,
                                                       const SocksInboundOptions& o) {
  // Checks nothing itself; a bad listen address shows up as an error from Start.
  return std::unique_ptr<Inbound>(std::make_unique<SocksInbound>(s, tag, o));
}

}  // namespace zanthera::engine
