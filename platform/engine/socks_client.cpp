// The SOCKS5 outbound (RFC 1928, RFC 1929): CONNECT and UDP ASSOCIATE.

#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/os_error.h"
#include "platform/engine/outbound_internal.h"

namespace zanthera::engine::detail {

using core::Result;

void AppendSocksAddr(std::string& out, const Socksaddr& a) {
  if (a.IsName()) {
    out.push_back(0x03);
    out.push_back(static_cast<char>(a.fqdn.size()));
    out += a.fqdn;
  } else {
    core::IPAddr ip = a.addr.Unmap();
    out.push_back(ip.Is4() ? 0x01 : 0x04);
    out.append(reinterpret_cast<const char*>(ip.data()), ip.size());
  }
  out.push_back(static_cast<char>(a.port >> 8));
  out.push_back(static_cast<char>(a.port & 0xff));
}

// Reads one address starting at `pos` and leaves `pos` just behind the port, where the payload of
// a datagram begins. Every length is checked against the data before use. On failure `pos` may
// already have moved, so its value means nothing then.
std::optional<Socksaddr> ParseSocksAddr(std::span<const std::byte> d, size_t& pos) {
  if (pos >= d.size()) return std::nullopt;
  Socksaddr a;
  auto type = std::to_integer<uint8_t>(d[pos++]);
  auto* p = reinterpret_cast<const uint8_t*>(d.data());
  if (type == 0x01) {
    if (pos + 4 > d.size()) return std::nullopt;
    a.addr = core::IPAddr::FromBytes4(p + pos);
    pos += 4;
  } else if (type == 0x04) {
    if (pos + 16 > d.size()) return std::nullopt;
    a.addr = core::IPAddr::FromBytes16(p + pos).Unmap();
    pos += 16;
  } else if (type == 0x03) {
    if (pos >= d.size()) return std::nullopt;
    size_t n = p[pos++];
    // An empty name is refused here, as it would leave a result with neither name nor address.
    if (n == 0 || pos + n > d.size()) return std::nullopt;
    a.fqdn.assign(reinterpret_cast<const char*>(p + pos), n);
    pos += n;
  } else {
    return std::nullopt;
  }
  if (pos + 2 > d.size()) return std::nullopt;
  a.port = static_cast<uint16_t>((p[pos] << 8) | p[pos + 1]);
  pos += 2;
  return a;
}

namespace {

std::span<const std::byte> Bytes(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

core::Err Rejected(uint8_t code) {
  // The code travels as a payload so that Socks5ReplyCode can find it and give a client of our own
  // the same answer.
  return core::Err::WithPayload(fmt::format("socks5: request rejected, code={}", code), SocksReply{code});
}

// Reads exactly n bytes (an unexpected EOF when the server stops first).
asio::awaitable<Result<void>> ReadExact(net::Stream& s, std::span<std::byte> buf) {
  auto r = co_await net::ReadFull(s, buf);
  // Every read of the handshake is inside a message, so even an orderly end of stream is an error
  // here.
  if (!r && r.error().Is(net::EndOfStream())) co_return core::Fail(UnexpectedEOF());
  co_return r;
}

// Greeting, authentication and one request; the reply's bound address.
asio::awaitable<Result<Socksaddr>> Handshake(net::Stream& s, const SocksOutboundOptions& o, uint8_t cmd,
                                             const Socksaddr& dest) {
  // One of the two is enough to offer authentication; the other is then sent as an empty field.
  bool auth = !o.username.empty() || !o.password.empty();
  std::string hello = auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  if (auto w = co_await s.Write(Bytes(hello)); !w) co_return core::Fail(w.error());
  std::array<std::byte, 2> choice;
  if (auto r = co_await ReadExact(s, choice); !r) co_return core::Fail(r.error());
  if (choice[0] != std::byte{5})
    co_return core::Fail(fmt::format("socks5: unexpected server version {}", std::to_integer<int>(choice[0])));
  auto method = std::to_integer<uint8_t>(choice[1]);
  // A server that picks 2 without having been offered it falls through to the error below, while 0
  // skips authentication even when credentials are set.
  if (method == 0x02 && auth) {
    if (o.username.size() > 255 || o.password.size() > 255)
      co_return core::Fail("socks5: username or password longer than 255 bytes");
    std::string up;
    up.push_back(0x01);
    up.push_back(static_cast<char>(o.username.size()));
    up += o.username;
    up.push_back(static_cast<char>(o.password.size()));
    up += o.password;
    if (auto w = co_await s.Write(Bytes(up)); !w) co_return core::Fail(w.error());
    std::array<std::byte, 2> status;
    if (auto r = co_await ReadExact(s, status); !r) co_return core::Fail(r.error());
    if (status[1] != std::byte{0}) co_return core::Fail("socks5: authentication failed");
  } else if (method != 0x00) {
    co_return core::Fail("socks5: no acceptable authentication methods");
  }
  // Checked before AppendSocksAddr, which stores the length in a single byte.
  if (dest.IsName() && dest.fqdn.size() > 255) co_return core::Fail("socks5: destination name longer than 255 bytes");
  std::string req("\x05\x00\x00", 3);
  req[1] = static_cast<char>(cmd);
  AppendSocksAddr(req, dest);
  if (auto w = co_await s.Write(Bytes(req)); !w) co_return core::Fail(w.error());
  // The reply's fixed part is version, code, a reserved byte and address type; how much follows
  // depends on the type.
  std::array<std::byte, 4> head;
  if (auto r = co_await ReadExact(s, head); !r) co_return core::Fail(r.error());
  if (head[0] != std::byte{5})
    co_return core::Fail(fmt::format("socks5: unexpected server version {}", std::to_integer<int>(head[0])));
  // A refusal is reported before the bound address is read, since the code alone settles the
  // request.
  if (auto rep = std::to_integer<uint8_t>(head[1]); rep != 0) co_return core::Fail(Rejected(rep));
  size_t len = 0;
  switch (std::to_integer<uint8_t>(head[3])) {
    case 1:
      len = 4 + 2;
      break;
    case 4:
      len = 16 + 2;
      break;
    case 3: {
      std::array<std::byte, 1> n;
      if (auto r = co_await ReadExact(s, n); !r) co_return core::Fail(r.error());
      // The bytes already taken are put back in front so that ParseSocksAddr sees a whole address.
      // For a 5-byte name the buffer has 9 bytes, of which the last 7 are still to be read.
      std::vector<std::byte> full(2 + std::to_integer<size_t>(n[0]) + 2);
      full[0] = std::byte{3};
      full[1] = n[0];
      if (auto r = co_await ReadExact(s, std::span(full).subspan(2)); !r) co_return core::Fail(r.error());
      size_t pos = 0;
      auto a = ParseSocksAddr(full, pos);
      if (!a) co_return core::Fail("socks5: malformed bound address");
      co_return *a;
    }
    default:
      co_return core::Fail("socks5: malformed bound address");
  }
  std::vector<std::byte> full(1 + len);
  full[0] = head[3];
  if (auto r = co_await ReadExact(s, std::span(full).subspan(1)); !r) co_return core::Fail(r.error());
  size_t pos = 0;
  auto a = ParseSocksAddr(full, pos);
  if (!a) co_return core::Fail("socks5: malformed bound address");
  co_return *a;
}

// The relay of one UDP association: datagrams carry the RFC 1928 header;
// the association ends when its control connection does.
class SocksPacketConn final : public PacketConn {
 public:
  SocksPacketConn(std::unique_ptr<net::Stream> control, std::unique_ptr<PacketConn> udp, Socksaddr relay)
      : control_(std::move(control)), udp_(std::move(udp)), relay_(std::move(relay)) {}
  ~SocksPacketConn() override { Close(); }

  asio::awaitable<Result<std::pair<size_t, Socksaddr>>> ReadFrom(std::span<std::byte> buf) override {
    // The datagram needs a buffer of its own, because the header in front must be removed before
    // the payload goes to `buf`.
    std::vector<std::byte> pkt(65535);
    for (;;) {
      auto r = co_await udp_->ReadFrom(pkt);
      if (!r) co_return core::Fail(r.error());
      auto data = std::span<const std::byte>(pkt.data(), r->first);
      // Only the relay speaks for the association.
      if (r->second.addr.Unmap() != relay_.addr.Unmap() || r->second.port != relay_.port) continue;
      // Two reserved bytes come first, then the fragment number at index 2 and the address from
      // index 3.
      if (data.size() < 4 || data[2] != std::byte{0}) continue;  // fragments are not supported
      size_t pos = 3;
      auto from = ParseSocksAddr(data, pos);
      if (!from) continue;
      size_t n = std::min(buf.size(), data.size() - pos);
      std::memcpy(buf.data(), data.data() + pos, n);
      co_return std::pair{n, *from};
    }
  }

  asio::awaitable<Result<void>> WriteTo(std::span<const std::byte> data, const Socksaddr& to) override {
    std::string pkt("\x00\x00\x00", 3);
    if (to.IsName() && to.fqdn.size() > 255) co_return core::Fail("socks5: destination name longer than 255 bytes");
    AppendSocksAddr(pkt, to);
    pkt.append(reinterpret_cast<const char*>(data.data()), data.size());
    // The datagram itself goes to the relay; the real destination is only in the header.
    co_return co_await udp_->WriteTo(Bytes(pkt), relay_);
  }

  // Can run several times on one association, from the watcher, the wrapper and the destructor, so
  // both members have to accept a repeated Close.
  void Close() override {
    control_->Close();
    udp_->Close();
  }
  std::string LocalAddr() const override { return udp_->LocalAddr(); }
  net::Stream& Control() { return *control_; }

 private:
  std::unique_ptr<net::Stream> control_;
  std::unique_ptr<PacketConn> udp_;
  Socksaddr relay_;
};

// Ends the association when the server closes its control connection.
asio::awaitable<void> WatchControl([[maybe_unused]] std::shared_ptr<PacketConn> keep, SocksPacketConn* conn) {
  // What the server sends here has no meaning and is dropped; only the end of the stream counts.
  // `keep` holds the association alive while this coroutine waits, which is what keeps `conn`
  // valid.
  std::array<std::byte, 256> sink;
  for (;;) {
    auto n = co_await conn->Control().ReadSome(sink);
    if (!n || *n == 0) break;
  }
  conn->Close();
}

class SocksOutbound final : public Outbound {
 public:
  SocksOutbound(Services& s, std::string tag, SocksOutboundOptions o) : s_(s), tag_(std::move(tag)), o_(std::move(o)) {
    server_.port = o_.server_port;
    // Either the address or the name is set, never both, depending on whether the option parses as
    // an address.
    if (auto a = core::IPAddr::Parse(o_.server)) {
      server_.addr = *a;
    } else {
      server_.fqdn = o_.server;
    }
  }
  std::string_view Type() const override { return "socks"; }
  const std::string& Tag() const override { return tag_; }
  std::vector<std::string> Networks() const override {
    if (o_.network.empty()) return {"tcp", "udp"};
    return o_.network;
  }
  std::vector<std::string> Dependencies() const override {
    if (o_.dial.detour.empty()) return {};
    return {o_.dial.detour};
  }

  asio::awaitable<Result<std::unique_ptr<net::Stream>>> DialContext(const core::Context& parent, const Metadata& md,
                                                                    const Socksaddr& dest) override {
    auto r = co_await Open(parent, md, 0x01, dest);
    if (!r) co_return core::Fail(r.error());
    co_return std::move(r->first);
  }

  asio::awaitable<Result<std::unique_ptr<PacketConn>>> ListenPacket(const core::Context& parent, const Metadata& md,
                                                                    const Socksaddr&) override {
    Socksaddr any;
    any.addr = core::IPAddr::V4(0, 0, 0, 0);
    auto r = co_await Open(parent, md, 0x03, any);
    if (!r) co_return core::Fail(r.error());
    Socksaddr relay = r->second;
    if (!relay.addr.IsValid() || relay.addr.IsUnspecified()) {
      // "0.0.0.0": the relay listens on the address we reached the server at.
      auto remote = Socksaddr::FromEndpointText(r->first->RemoteAddr());
      relay.addr = remote.addr;
      // A relay given by name also ends up here. The name goes, because ReadFrom compares senders
      // with the relay's address.
      relay.fqdn.clear();
    }
    DialOptions udp_dial = o_.dial;
    // Datagrams go straight to the relay: of the two connections, only the control stream uses the
    // detour.
    udp_dial.detour.clear();
    auto udp = NewUDPConn(s_, udp_dial, relay);
    if (!udp) co_return core::Fail(udp.error());
    auto conn = std::make_shared<SocksPacketConn>(std::move(r->first), std::move(*udp), relay);
    asio::co_spawn(s_.Executor(), WatchControl(conn, conn.get()), asio::detached);
    // The watcher holds a reference too, so the caller gets a wrapper whose destruction closes the
    // association. Closing the control stream is also what lets the watcher's read end and its
    // reference go.
    co_return std::unique_ptr<PacketConn>(std::make_unique<SharedPacketConn>(conn));
  }

 private:
  // Holds the association shared with its control watcher.
  class SharedPacketConn final : public PacketConn {
   public:
    explicit SharedPacketConn(std::shared_ptr<SocksPacketConn> c) : c_(std::move(c)) {}
    ~SharedPacketConn() override { c_->Close(); }
    asio::awaitable<Result<std::pair<size_t, Socksaddr>>> ReadFrom(std::span<std::byte> buf) override {
      co_return co_await c_->ReadFrom(buf);
    }
    asio::awaitable<Result<void>> WriteTo(std::span<const std::byte> data, const Socksaddr& to) override {
      co_return co_await c_->WriteTo(data, to);
    }
    void Close() override { c_->Close(); }
    std::string LocalAddr() const override { return c_->LocalAddr(); }

   private:
    std::shared_ptr<SocksPacketConn> c_;
  };

  // Connects to the server and runs the handshake, all within
  // connect_timeout.
  asio::awaitable<Result<std::pair<std::unique_ptr<net::Stream>, Socksaddr>>> Open(const core::Context& parent,
                                                                                   const Metadata& md, uint8_t cmd,
                                                                                   const Socksaddr& dest) {
    auto timeout = o_.dial.connect_timeout.count() > 0 ? o_.dial.connect_timeout
                                                       : std::chrono::nanoseconds(std::chrono::seconds(5));
    auto [ctx, cancel] = core::WithTimeout(parent, timeout);
    DialOptions dial = o_.dial;
    dial.connect_timeout = timeout;
    auto conn = co_await DialWith(s_, dial, ctx, md, server_);
    if (!conn) {
      cancel();
      co_return core::Fail(conn.error());
    }
    net::Stream* raw = conn->get();
    std::optional<core::CancelRegistration> reg;
    // Handshake has no timer of its own: on timeout or cancellation this closes the stream, and
    // the pending read or write fails.
    reg.emplace(ctx.OnDone([raw] { raw->Close(); }));
    auto bound = co_await Handshake(*raw, o_, cmd, dest);
    // The order matters. The callback is removed first, so that it cannot close a stream already
    // handed to the caller, and the context's error is read before cancel(), so that it tells only
    // of a timeout or a cancelled parent.
    reg.reset();
    auto ended = ctx.Err();
    cancel();
    if (!bound) {
      (*conn)->Close();
      // The closed stream is then only a consequence, so the context's error is reported instead.
      // Other failures, such as a rejected request, keep their own message.
      if (ended && bound.error().Is(core::NetClosed())) co_return core::Fail(core::Wrap(*ended, "socks5: handshake"));
      co_return core::Fail(bound.error());
    }
    // The handshake got through, but the callback may have closed the stream already, so it is not
    // handed out.
    if (ended) {
      (*conn)->Close();
      co_return core::Fail(core::Wrap(*ended, "socks5: handshake"));
    }
    co_return std::pair{std::move(*conn), *bound};
  }

  Services& s_;
  std::string tag_;
  SocksOutboundOptions o_;
  Socksaddr server_;
};

}  // namespace

core::Result<std::unique_ptr<Outbound>> NewSocks(Services& s, const std::string& tag, const SocksOutboundOptions& o) {
  if (o.server.empty()) return core::Fail("missing server");
  if (o.server_port == 0) return core::Fail("missing server_port");
  return std::unique_ptr<Outbound>(std::make_unique<SocksOutbound>(s, tag, o));
}

}  // namespace zanthera::engine::detail
