/*
 * Runs a test relay over HTTP/3 and QUIC datagrams on one UDP socket. ReadLoop takes in a burst,
 * Deliver gives each packet to the Conn of its client address, and Flush then writes once for each
 * touched connection. A client authenticates with a POST to /auth; after that its datagrams are
 * reassembled, routed by ticket and sent from one socket per session, whose replies BackendLoop
 * brings back. Connections, backends and outboxes are used on the runtime's single thread and take
 * no lock. Certificate helpers and a UDP echo with its own thread follow.
 */
#include "testing/hysteria2/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <gnutls/gnutls.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "core/format.h"
#include "device/tunnel/carriers/quic_carrier.h"
#include "platform/hysteria2/quic_internal.h"
#include "platform/hysteria2/salamander.h"
#include "platform/hysteria2/udp.h"
#include "platform/net/packet.h"
#include "platform/net/stream.h"

namespace zanthera::hy2test {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

using hysteria2::detail::Header;
using hysteria2::detail::kMaxPacket;
using hysteria2::detail::Now;
using hysteria2::detail::ToSockaddr;
// Bounds both an outbox's waiting writes and a connection's queued datagrams. At the limit the new
// one is dropped and the older ones stay.
constexpr size_t kMaxQueued = 4096;
// A slot of a batched read: room for the largest packet clients are told
// to send (the transport parameter below) and a Salamander salt.
constexpr size_t kBurstSlot = 2048;
// Announced to clients as the largest UDP payload. With the salt in front, such a packet fills a
// slot of 2048 bytes exactly.
constexpr size_t kMaxReceivedPacket = kBurstSlot - hysteria2::kSalamanderSaltSize;
constexpr int kIdleTimeoutSeconds = 30;

// The view borrows the buffer's bytes, so a caller that keeps the text has to copy it.
std::string_view View(nghttp3_rcbuf* b) {
  auto v = nghttp3_rcbuf_get_buf(b);
  return {reinterpret_cast<const char*>(v.base), v.len};
}

// Datagrams for one socket: collected while the server works through a
// burst and sent together by Push, then, when the socket is full, one write
// at a time, in order, bounded.
class Outbox : public std::enable_shared_from_this<Outbox> {
 public:
  explicit Outbox(net::PacketConn* pc, asio::any_io_executor ex) : pc_(pc), ex_(std::move(ex)) {}
  // Collected for Push when nothing waits before it; a datagram longer than
  // a batch's slot is sent at once (after what was collected).
  void Send(std::span<const std::byte> d, net::AddrPort to) {
    // After Detach, datagrams are dropped silently.
    if (pc_ == nullptr) return;
    if (!writing_ && d.size() <= kMaxPacket) {
      // A batch has one destination, so a full batch or another address sends the collected
      // datagrams first. That Push may find the socket full and start a drain, which is why
      // writing_ is tested again.
      if (batch_.Full() || (!batch_.Empty() && to != batch_to_)) Push();
      if (!writing_) {
        batch_.Add(reinterpret_cast<const uint8_t*>(d.data()), d.size());
        batch_to_ = to;
        return;
      }
    }
    // What was collected goes out first, so this datagram cannot overtake it.
    Push();
    if (!writing_) {
      auto sent = pc_->TryWriteTo(d, to);
      // An error counts as a lost datagram; only a plain false, a full socket, goes on to the
      // queue.
      if (!sent || *sent) return;  // UDP loss is QUIC's to recover
    }
    Queue(d, to);
  }
  // Sends what was collected; what the socket does not take waits in order.
  void Push() {
    if (batch_.Empty() || pc_ == nullptr) return;
    auto spans = batch_.Spans();
    auto sent = pc_->TryWriteBatchTo(spans, batch_to_);
    // If 6 of 10 datagrams were taken, numbers 6 to 9 are queued. On an error the index starts at
    // the end, so none is queued and the batch is lost.
    for (size_t i = !sent ? spans.size() : *sent; i < spans.size(); ++i) Queue(spans[i], batch_to_);
    batch_.Clear();
  }
  // To be called before the socket goes away, since the outbox only borrows it and a drain may
  // outlive the owner.
  void Detach() { pc_ = nullptr; }

 private:
  void Queue(std::span<const std::byte> d, const net::AddrPort& to) {
    if (q_.size() >= kMaxQueued) return;  // far behind: drop as a router would
    // The bytes are copied, because the span belongs to the caller and the write happens later.
    q_.emplace_back(std::vector<std::byte>(d.begin(), d.end()), to);
    if (writing_) return;
    // Set before the coroutine starts, so that further datagrams join this drain instead of
    // starting a second one.
    writing_ = true;
    asio::co_spawn(ex_, Drain(shared_from_this()), asio::detached);
  }
  static asio::awaitable<void> Drain(std::shared_ptr<Outbox> self) {
    while (!self->q_.empty() && self->pc_ != nullptr) {
      // Taken off the queue before the wait, so the bytes live in this frame while q_ grows or
      // empties.
      auto [d, to] = std::move(self->q_.front());
      self->q_.pop_front();
      auto r = co_await self->pc_->WriteTo(d, to);
      (void)r;  // UDP loss is QUIC's to recover
    }
    self->q_.clear();
    // From here on Send may collect into the batch again.
    self->writing_ = false;
  }
  net::PacketConn* pc_;
  asio::any_io_executor ex_;
  hysteria2::detail::PacketBatch batch_;
  net::AddrPort batch_to_;
  std::deque<std::pair<std::vector<std::byte>, net::AddrPort>> q_;
  bool writing_ = false;
};

}  // namespace

// Atomic because the runtime's thread counts while Counters may read from another thread.
struct CounterSet {
  std::atomic<uint64_t> connections{0}, auth_ok{0}, auth_refused{0}, dropped{0}, relayed{0}, returned{0}, fragmented{0},
      preflights{0}, unrouted{0}, datagrams{0};
};

class Conn;

// Held by shared pointer, so that the read loop and posted handlers keep it alive until they have
// finished.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  ServerConfig cfg;
  std::map<std::string, net::AddrPort> routes;  // lower-case ticket -> backend
  // Declared before the socket and the connections, so it is destroyed after them.
  net::Runtime rt{1};
  std::unique_ptr<net::PacketConn> sock;
  std::shared_ptr<Outbox> out;
  net::AddrPort local;
  gnutls_certificate_credentials_t cred = nullptr;
  std::map<std::string, std::shared_ptr<Conn>> conns;  // by the client's address; on the runtime's thread
  CounterSet n;
  std::atomic<bool> stopped{false};
  // The connection of the last packet read, its address and its key in
  // `conns` (on the runtime's thread).
  std::weak_ptr<Conn> last_conn;
  net::AddrPort last_from;
  std::string last_key;

  ~Impl() {
    if (cred != nullptr) gnutls_certificate_free_credentials(cred);
  }
  asio::awaitable<void> ReadLoop(std::shared_ptr<Impl> self);
  // One packet to its connection (a new one for a first packet); the
  // connection joins `touched`, to be flushed after the burst.
  void Deliver(std::span<const std::byte> pkt, const net::AddrPort& from, std::vector<std::shared_ptr<Conn>>& touched);
  void Remove(const std::string& key, const Conn* which);
  void Shutdown();
};

// One backend socket of one relay session.
struct Backend {
  std::unique_ptr<net::PacketConn> pc;
  std::shared_ptr<Outbox> out;
  net::AddrPort target;
  std::string target_text;
  // Numbers the replies of the session, so that fragments of one message can be matched; it wraps
  // from 65535 to 0.
  uint16_t next_packet = 0;
};

// One client's QUIC connection with its HTTP/3 layer and relay sessions. `conn`, `h3` and the
// datagram queue `dq` come from Endpoint. Construction only stores values: Init must succeed
// before Read or Flush is called.
class Conn : public std::enable_shared_from_this<Conn>, private hysteria2::detail::Endpoint {
 public:
  // Callbacks get the Endpoint as their user data.
  static Conn* Self(void* u) { return static_cast<Conn*>(static_cast<hysteria2::detail::Endpoint*>(u)); }

  Conn(Server::Impl* srv, net::AddrPort remote, std::string key)
      : srv_(srv), remote_(remote), key_(std::move(key)), timer_(srv->rt.Executor()) {}

  ~Conn() {
    for (auto& [sid, b] : backends_) {
      // Detached before the close, because a drain may still hold the outbox.
      b->out->Detach();
      b->pc->Close();
    }
    if (h3 != nullptr) nghttp3_conn_del(h3);
    // The QUIC connection refers to the TLS session, so it is freed first.
    if (conn != nullptr) ngtcp2_conn_del(conn);
    if (tls_ != nullptr) gnutls_deinit(tls_);
  }

  // On false the object is simply dropped: the destructor tests each handle for null and frees
  // what was made so far.
  bool Init(const ngtcp2_pkt_hd& hd) {
    if (gnutls_init(&tls_, GNUTLS_SERVER) != 0) return false;
    if (ngtcp2_crypto_gnutls_configure_server_session(tls_) != 0) return false;
    // QUIC needs TLS 1.3, so the older versions are switched off.
    if (gnutls_priority_set_direct(tls_, "NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr) != 0) return false;
    gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, srv_->cred);
    static const char kAlpn[] = "h3";
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn)), 2};
    // The 2 above is the length of "h3" without its terminator. With the mandatory flag, a client
    // offering no common protocol fails the handshake.
    gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
    ref_.get_conn = [](ngtcp2_crypto_conn_ref* r) { return Self(r->user_data)->conn; };
    // Stored as an Endpoint pointer, the type Self casts back from; a Conn pointer put through
    // void* might be read at the wrong address.
    ref_.user_data = static_cast<hysteria2::detail::Endpoint*>(this);
    gnutls_session_set_ptr(tls_, &ref_);

    local_len_ = ToSockaddr(srv_->local, &local_);
    remote_len_ = ToSockaddr(remote_, &remote_ss_);
    // The path points into local_ and remote_ss_, so both are members and the object must stay
    // where it is.
    path_ = ngtcp2_path{{reinterpret_cast<sockaddr*>(&local_), local_len_},
                        {reinterpret_cast<sockaddr*>(&remote_ss_), remote_len_},
                        nullptr};
    ngtcp2_cid scid;
    // QUIC version 1 allows connection IDs of up to 20 bytes.
    scid.datalen = 18;
    randombytes_buf(scid.data, scid.datalen);

    ngtcp2_callbacks cb{};
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    hysteria2::detail::SetCommonCallbacks(cb);
    // HTTP/3 starts once the handshake is done, when the client's stream limits are known and
    // streams can be opened.
    cb.handshake_completed = [](ngtcp2_conn*, void* u) {
      return Self(u)->EnsureH3() ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
    };
    cb.recv_datagram = [](ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* u) {
      Self(u)->OnDatagram(std::span(reinterpret_cast<const std::byte*>(data), len));
      return 0;
    };

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = Now();
    // These two settings let a packet use the whole kMaxPacket from the start instead of QUIC's
    // 1200-byte minimum.
    settings.max_tx_udp_payload_size = kMaxPacket;
    settings.no_tx_udp_payload_size_shaping = 1;
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // One MiB for each stream and 4 MiB for the whole connection; the HTTP/3 callbacks give credit
    // back as data is consumed.
    params.initial_max_stream_data_bidi_local = 1 << 20;
    params.initial_max_stream_data_bidi_remote = 1 << 20;
    params.initial_max_stream_data_uni = 1 << 20;
    params.initial_max_data = 4 << 20;
    params.initial_max_streams_bidi = 16;
    // Enough for the client's control stream and its two QPACK streams.
    params.initial_max_streams_uni = 3;
    params.max_idle_timeout = static_cast<ngtcp2_duration>(kIdleTimeoutSeconds) * NGTCP2_SECONDS;
    // A value above zero is what tells the client that datagrams are accepted.
    params.max_datagram_frame_size = 65535;
    params.max_udp_payload_size = kMaxReceivedPacket;
    // The client compares this with the ID it chose for its first packet and gives up on a
    // mismatch.
    params.original_dcid = hd.dcid;
    if (ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &path_, hd.version, &cb, &settings, &params, nullptr,
                               static_cast<hysteria2::detail::Endpoint*>(this)) != 0)
      return false;
    ngtcp2_conn_set_tls_native_handle(conn, tls_);
    return true;
  }

  // Returns false when the connection is over. What it has to send waits
  // for Flush, which the reader calls once a burst of packets is in.
  bool Read(std::span<const std::byte> pkt) {
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(conn, &path_, &pi, reinterpret_cast<const uint8_t*>(pkt.data()), pkt.size(), Now());
    if (rv != 0) {
      // In these two cases the connection ends without a word: the peer has closed already, or the
      // state is to be dropped silently.
      if (rv != NGTCP2_ERR_DRAINING && rv != NGTCP2_ERR_DROP_CONN) SendClose(rv);
      return false;
    }
    return true;
  }

  // Sends what the burst relayed, then what the connection has to send.
  void Flush() {
    // A connection can close between being touched and being flushed.
    if (closed_) return;
    for (auto& [sid, b] : backends_) b->out->Push();
    auto r = hysteria2::detail::WritePackets(*this, [this](const uint8_t* p, size_t n) { Emit(p, n); });
    srv_->out->Push();
    if (r.h3err != 0 || r.liberr != 0) {
      // HTTP/3 errors have no transport code of their own here and go out as an internal error.
      Fail(r.liberr != 0 ? r.liberr : NGTCP2_ERR_INTERNAL);
      return;
    }
    ArmTimer();
  }

  // Marks the end and stops the timer; the resources are freed when the last shared pointer goes.
  void Close() {
    closed_ = true;
    timer_.cancel();
  }
  bool Closed() const { return closed_; }

 private:
  void Emit(const uint8_t* p, size_t n) {
    srv_->out->Send(std::span(reinterpret_cast<const std::byte*>(p), n), remote_);
  }

  void SendClose(int liberr) {
    // In either period the close has been sent or received, and no new one may be written.
    if (ngtcp2_conn_is_in_closing_period(conn) || ngtcp2_conn_is_in_draining_period(conn)) return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    std::array<uint8_t, kMaxPacket> buf;
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(conn, nullptr, &pi, buf.data(), buf.size(), &ccerr, Now());
    if (n > 0) Emit(buf.data(), static_cast<size_t>(n));
    // Pushed at once, since no Flush follows for a connection that is ending.
    srv_->out->Push();
  }

  void Fail(int liberr) {
    SendClose(liberr);
    Close();
    // Removal destroys this object: leave the current call stack first.
    asio::post(srv_->rt.Executor(),
               [srv = srv_->shared_from_this(), key = key_, which = this] { srv->Remove(key, which); });
  }

  // Moved only when the expiry comes earlier than the pending wait, as the
  // client does: every packet pushes the expiry a little later, and moving
  // the timer for each costs a timer system call and a cancelled wait per
  // packet. A wait that ends before the expiry arms again for the real one.
  void ArmTimer() {
    // The wait covers two deadlines: ngtcp2's own timers and the point where the connection counts
    // as stalled.
    const ngtcp2_tstamp expiry = std::min(ngtcp2_conn_get_expiry(conn), hysteria2::detail::StallDeadline(*this));
    // Neither deadline is set, so there is nothing to wait for.
    if (expiry == UINT64_MAX) return;
    const auto at = Clock::time_point(std::chrono::nanoseconds(expiry));
    // With a wait pending for 100 ms, an expiry of 130 ms leaves it alone, and the handler arms
    // again at 100. An expiry of 80 ms replaces it.
    if (timer_armed_ && timer_at_ <= at) return;
    timer_.expires_at(at);
    timer_at_ = at;
    timer_armed_ = true;
    // Moving the timer cancels the old wait, but a handler already queued still runs without an
    // error; its older number makes it return.
    const uint64_t arm = ++timer_arm_;
    // The weak pointer keeps a pending wait from holding a finished connection alive.
    timer_.async_wait([weak = weak_from_this(), arm](boost::system::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->closed_ || arm != self->timer_arm_) return;
      // Cleared first, or ArmTimer would take the finished wait for a pending one.
      self->timer_armed_ = false;
      const ngtcp2_tstamp now = Now();
      if (now >= hysteria2::detail::StallDeadline(*self)) {
        // Its replies can no longer go out: close, and the client dials anew.
        self->Fail(NGTCP2_ERR_INTERNAL);
        return;
      }
      if (now < ngtcp2_conn_get_expiry(self->conn)) {
        self->ArmTimer();
        return;
      }
      int rv = ngtcp2_conn_handle_expiry(self->conn, now);
      if (rv != 0) {
        // Reached on an idle timeout, for instance. No close packet is sent here, unlike in Fail,
        // but the removal is posted in the same way.
        self->Close();
        asio::post(self->srv_->rt.Executor(), [srv = self->srv_->shared_from_this(), key = self->key_,
                                               which = self.get()] { srv->Remove(key, which); });
        return;
      }
      // Handling the expiry may have made packets due; Flush writes them and arms the next wait.
      self->Flush();
    });
  }

  bool EnsureH3() {
    if (h3 != nullptr) return true;
    nghttp3_callbacks cb{};
    cb.acked_stream_data = [](nghttp3_conn*, int64_t, uint64_t, void*, void*) { return 0; };
    // Bytes the HTTP/3 layer finishes with later are credited here, to the stream and to the
    // connection; without both, the client would run out of window.
    cb.deferred_consume = [](nghttp3_conn*, int64_t sid, size_t n, void* u, void*) {
      auto* c = Self(u);
      ngtcp2_conn_extend_max_stream_offset(c->conn, sid, n);
      ngtcp2_conn_extend_max_offset(c->conn, n);
      return 0;
    };
    // A request body is thrown away, but its bytes are still credited.
    cb.recv_data = [](nghttp3_conn*, int64_t sid, const uint8_t*, size_t n, void* u, void*) {
      auto* c = Self(u);
      ngtcp2_conn_extend_max_stream_offset(c->conn, sid, n);
      ngtcp2_conn_extend_max_offset(c->conn, n);
      return 0;
    };
    cb.begin_headers = [](nghttp3_conn*, int64_t sid, void* u, void*) {
      Self(u)->requests_[sid] = {};
      return 0;
    };
    cb.recv_header = [](nghttp3_conn*, int64_t sid, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t,
                        void* u, void*) {
      auto* c = Self(u);
      // Values are copied out of buffers that nghttp3 owns. Headers other than these three are
      // ignored.
      auto& r = c->requests_[sid];
      const auto n = View(name);
      if (n == ":method")
        r.method = View(value);
      else if (n == ":path")
        r.path = View(value);
      else if (n == "hysteria-auth")
        r.auth = View(value);
      return 0;
    };
    cb.end_headers = [](nghttp3_conn*, int64_t sid, int, void* u, void*) {
      // The answer goes out when the headers end, without waiting for a body.
      return Self(u)->Answer(sid) ? 0 : NGHTTP3_ERR_CALLBACK_FAILURE;
    };
    nghttp3_settings settings;
    nghttp3_settings_default(&settings);
    if (nghttp3_conn_server_new(&h3, &cb, &settings, nghttp3_mem_default(),
                                static_cast<hysteria2::detail::Endpoint*>(this)) != 0)
      return false;
    // Has to agree with initial_max_streams_bidi above.
    nghttp3_conn_set_max_client_streams_bidi(h3, 16);
    // HTTP/3 wants three one-way streams from each side: control, QPACK encoder and QPACK decoder.
    int64_t ctrl, enc, dec;
    if (ngtcp2_conn_open_uni_stream(conn, &ctrl, nullptr) != 0 ||
        ngtcp2_conn_open_uni_stream(conn, &enc, nullptr) != 0 || ngtcp2_conn_open_uni_stream(conn, &dec, nullptr) != 0)
      return false;
    return nghttp3_conn_bind_control_stream(h3, ctrl) == 0 && nghttp3_conn_bind_qpack_streams(h3, enc, dec) == 0;
  }

  bool Answer(int64_t sid) {
    auto it = requests_.find(sid);
    if (it == requests_.end()) return true;
    // Copied and then erased, so a stream is answered once.
    const auto req = it->second;
    requests_.erase(it);
    // An empty configured password refuses everybody; without that test, a request with no
    // hysteria-auth header would match it.
    const bool ok =
        req.method == "POST" && req.path == "/auth" && !srv_->cfg.password.empty() && req.auth == srv_->cfg.password;
    if (ok) {
      authed_ = true;
      srv_->n.auth_ok++;
      // Status 233 is how Hysteria 2 says that authentication succeeded. The null reader means
      // that there is no body.
      std::array<nghttp3_nv, 3> nva = {Header(":status", "233"), Header("hysteria-udp", "true"),
                                       Header("hysteria-cc-rx", "0")};
      return nghttp3_conn_submit_response(h3, sid, nva.data(), nva.size(), nullptr) == 0;
    }
    // Any other request, a wrong password included, gets the same 404, and the connection stays
    // open.
    srv_->n.auth_refused++;
    std::array<nghttp3_nv, 2> nva = {Header(":status", "404"), Header("content-length", "0")};
    return nghttp3_conn_submit_response(h3, sid, nva.data(), nva.size(), nullptr) == 0;
  }

  void QueueMessage(uint32_t sid, uint16_t pid, std::string_view address, std::span<const std::byte> payload) {
    // Splits the payload to what one QUIC datagram can carry now. A message that cannot be split
    // is dropped, and the rest waits in `dq` for Flush.
    auto frags = hysteria2::FragmentUDP(sid, pid, address, payload, hysteria2::detail::DatagramRoom(conn));
    if (!frags) return;
    for (auto& f : *frags)
      if (dq.size() < kMaxQueued) dq.push_back(std::move(f));
  }

  void OnDatagram(std::span<const std::byte> d) {
    // Counted before the authentication test, so refused clients' datagrams show up too.
    srv_->n.datagrams++;
    if (!authed_) return;  // the relay is for authenticated clients only
    auto m = hysteria2::DecodeUDPMessage(d);
    if (!m) return;
    // Noted now because the message is moved away on the next line.
    const bool fragment = m->frag_count > 1;
    auto whole = reasm_.Feed(std::move(*m), Clock::now());
    // Nothing comes back until the last missing fragment is in.
    if (!whole) return;
    if (fragment) srv_->n.fragmented++;
    // "AbC:443" gives the ticket "abc", and the port plays no part. Without a colon the position
    // is npos and the whole address is the ticket.
    const size_t colon = whole->address.rfind(':');
    const std::string ticket = core::ToLowerASCII(std::string_view(whole->address).substr(0, colon));
    auto route = srv_->routes.find(ticket);
    if (route == srv_->routes.end()) {
      srv_->n.unrouted++;
      return;
    }
    const auto* p = reinterpret_cast<const uint8_t*>(whole->payload.data());
    // A preflight is answered here and never reaches the backend, so it shows that the relay works
    // even when the backend is down.
    if (auto reply = zantheraclient::WGQUICPreflightResponse(std::span(p, whole->payload.size()))) {
      srv_->n.preflights++;
      // A silent server still counts what it receives but sends nothing back.
      if (srv_->cfg.silent) return;
      // The two modes spoil the reply on purpose: one byte short, or with the lowest bit of the
      // last byte flipped, so 0x2c becomes 0x2d.
      if (srv_->cfg.preflight == PreflightMode::kShort) reply->pop_back();
      if (srv_->cfg.preflight == PreflightMode::kAltered) reply->back() ^= 0x01;
      QueueMessage(whole->session_id, 0, whole->address, std::as_bytes(std::span(*reply)));
      return;
    }
    // The lookup inserts an empty entry for a new session, which is why a failed socket must erase
    // it. A session keeps the backend of its first message, whatever ticket later ones carry.
    auto& b = backends_[whole->session_id];
    if (!b) {
      b = std::make_shared<Backend>();
      // Any free port on the wildcard address, in the address family of the backend.
      auto pc = net::ListenPacket(srv_->rt.Executor(), route->second.ip.Is4() ? "udp4" : "udp6",
                                  route->second.ip.Is4() ? "0.0.0.0:0" : "[::]:0");
      if (!pc) {
        backends_.erase(whole->session_id);
        return;
      }
      b->pc = std::move(*pc);
      b->out = std::make_shared<Outbox>(b->pc.get(), srv_->rt.Executor());
      b->target = route->second;
      b->target_text = route->second.String();
      asio::co_spawn(srv_->rt.Executor(), BackendLoop(shared_from_this(), b, whole->session_id), asio::detached);
    }
    srv_->n.relayed++;
    // Waits in the session's outbox until the connection is flushed at the end of the burst.
    b->out->Send(std::move(whole->payload), b->target);
  }

  static asio::awaitable<void> BackendLoop(std::shared_ptr<Conn> self, std::shared_ptr<Backend> b, uint32_t sid) {
    // Holding the connection strongly would keep its destructor from closing the socket this loop
    // waits on. The frame does own `b`, so the socket object outlives the read.
    std::weak_ptr<Conn> weak = self;
    self.reset();  // the connection's end closes the socket, which ends this loop
    std::vector<std::byte> buf(net::kMaxDatagram);
    for (;;) {
      auto d = co_await b->pc->ReadFrom(buf);
      if (!d) co_return;
      // Locked for one reply at a time and let go before the next wait.
      auto c = weak.lock();
      if (!c || c->closed_) co_return;
      if (c->srv_->cfg.silent) continue;
      c->srv_->n.returned++;
      c->QueueMessage(sid, b->next_packet++, b->target_text, std::span(buf).first(d->n));
      // A reply comes outside the client's bursts, so it is flushed here.
      c->Flush();
    }
  }

  struct Request {
    std::string method, path, auth;
  };

  // A plain pointer, because the server owns its connections and a shared one back would form a
  // cycle.
  Server::Impl* srv_;
  net::AddrPort remote_;
  std::string key_;
  asio::steady_timer timer_;
  // The pending wait (on the server's one thread): whether there is one,
  // its due time and its number (a replaced wait's handler finds a newer
  // number).
  bool timer_armed_ = false;
  Clock::time_point timer_at_{};
  uint64_t timer_arm_ = 0;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  sockaddr_storage local_{}, remote_ss_{};
  socklen_t local_len_ = 0, remote_len_ = 0;
  ngtcp2_path path_{};
  bool authed_ = false;
  bool closed_ = false;
  std::map<int64_t, Request> requests_;
  hysteria2::Reassembler reasm_;
  // Keyed by the session ID that the client chose.
  std::map<uint32_t, std::shared_ptr<Backend>> backends_;
};

asio::awaitable<void> Server::Impl::ReadLoop(std::shared_ptr<Impl> self) {
  constexpr size_t kBurst = 63;  // packets read after the first before the connections write
  // The first read of a burst has room for any datagram; the batched ones after it get 2048 bytes
  // each.
  std::vector<std::byte> buf(net::kMaxDatagram);
  std::vector<std::byte> slots(kBurst * kBurstSlot);
  std::vector<std::span<std::byte>> burst_slots;
  // Slot 0 is bytes 0 to 2047 of `slots`, slot 1 is bytes 2048 to 4095, and so on.
  for (size_t i = 0; i < kBurst; ++i) burst_slots.push_back(std::span(slots).subspan(i * kBurstSlot, kBurstSlot));
  std::vector<net::Datagram> burst(kBurst);
  std::vector<std::shared_ptr<Conn>> touched;
  while (!stopped) {
    auto d = co_await sock->ReadFrom(buf);
    // Stop may have been called during the wait, so the flag is tested before anything is
    // delivered.
    if (stopped) break;
    if (!d) {
      if (d.error().Is(core::NetClosed())) break;
      // Other receive errors concern one datagram and do not end the server.
      continue;
    }
    // What else has arrived is read (in one batch) before anything is
    // written, so that one write answers a burst (ACKs for many packets at
    // once). A packet cut by its slot cannot be a whole QUIC packet.
    Deliver(std::span<const std::byte>(buf).first(d->n), d->from, touched);
    auto more = stopped ? core::Result<size_t>(size_t{0}) : sock->TryReadBatch(burst_slots, burst);
    for (size_t i = 0; more && i < *more && !stopped; ++i) {
      if (burst[i].truncated) {
        n.dropped++;
        continue;
      }
      Deliver(burst_slots[i].first(burst[i].n), burst[i].from, touched);
    }
    for (auto& c : touched)
      if (!c->Closed()) c->Flush();
    // Lets go of the connections, so that one removed during the burst can be destroyed.
    touched.clear();
  }
  (void)self;
}

void Server::Impl::Deliver(std::span<const std::byte> pkt, const net::AddrPort& from,
                           std::vector<std::shared_ptr<Conn>>& touched) {
  // An empty datagram is no QUIC packet, and ngtcp2 would end the
  // connection on it: anyone who can send from a client's address could.
  if (pkt.empty()) {
    n.dropped++;
    return;
  }
  // A burst mostly comes from one client: its connection is found without
  // spelling out its address.
  if (auto c = last_conn.lock(); c && !c->Closed() && from == last_from) {
    if (!c->Read(pkt)) {
      c->Close();
      // Remove compares the pointer too, so it erases this connection and not another one under
      // the same key.
      Remove(last_key, c.get());
      return;
    }
    // A connection joins once however many packets it got, so it is flushed once per burst.
    if (std::find(touched.begin(), touched.end(), c) == touched.end()) touched.push_back(std::move(c));
    return;
  }
  const std::string key = from.String();
  auto it = conns.find(key);
  if (it == conns.end()) {
    ngtcp2_pkt_hd hd;
    // Only a packet that can open a connection passes; a stray one from an unknown address is
    // counted and dropped.
    if (ngtcp2_accept(&hd, reinterpret_cast<const uint8_t*>(pkt.data()), pkt.size()) != 0) {
      n.dropped++;
      return;
    }
    auto c = std::make_shared<Conn>(this, from, key);
    if (!c->Init(hd)) {
      n.dropped++;
      return;
    }
    // Counted before the first Read, so a client whose first packet fails is included.
    n.connections++;
    it = conns.emplace(key, c).first;
  }
  auto c = it->second;  // Read may remove it
  if (!c->Read(pkt)) {
    c->Close();
    conns.erase(key);
    return;
  }
  // Remembered only after a good read, for the shortcut above.
  last_conn = c;
  last_from = from;
  last_key = key;
  if (std::find(touched.begin(), touched.end(), c) == touched.end()) touched.push_back(std::move(c));
}

void Server::Impl::Remove(const std::string& key, const Conn* which) {
  auto it = conns.find(key);
  // A posted removal can run after the same address has connected again; the entry then holds
  // another Conn and has to stay.
  if (it == conns.end() || it->second.get() != which) return;
  it->second->Close();
  conns.erase(it);
}

void Server::Impl::Shutdown() {
  // Runs on the runtime's thread. Closing the connections comes first, and the outbox lets go of
  // the socket before the socket is closed.
  for (auto& [k, c] : conns) c->Close();
  conns.clear();
  out->Detach();
  sock->Close();
}

// What can fail comes before the read loop is started, so an early return only has to drop `impl`.
core::Result<std::unique_ptr<Server>> Server::Start(ServerConfig cfg) {
  if (sodium_init() < 0) return core::Fail("hy2test: libsodium init failed");
  auto impl = std::make_shared<Impl>();
  for (const auto& [ticket, backend] : cfg.routes) {
    auto a = net::AddrPort::Parse(backend);
    if (!a) return core::Fail(core::Wrap(a.error(), "hy2test: backend of " + ticket));
    // Lower case on both sides makes lookups ignore case. Tickets that differ only in case share
    // an entry, and the later one wins.
    impl->routes[core::ToLowerASCII(ticket)] = *a;
  }
  impl->cfg = std::move(cfg);
  if (gnutls_certificate_allocate_credentials(&impl->cred) != 0) return core::Fail("hy2test: tls credentials");
  if (int rv = gnutls_certificate_set_x509_key_file(impl->cred, impl->cfg.cert_file.c_str(), impl->cfg.key_file.c_str(),
                                                    GNUTLS_X509_FMT_PEM);
      rv < 0)
    return core::Fail(fmt::format("hy2test: load certificate {}: {}", impl->cfg.cert_file, gnutls_strerror(rv)));
  auto pc = net::ListenPacket(impl->rt.Executor(), "udp", impl->cfg.listen);
  if (!pc) return std::unexpected(pc.error());
  // Read back from the socket, so that a listen port of 0 shows as the port really bound.
  impl->local = (*pc)->LocalAddr();
  (void)(*pc)->CoalesceReceives();  // as the client's socket does
  impl->sock = std::move(*pc);
  if (!impl->cfg.salamander.empty())
    impl->sock = hysteria2::WrapSalamander(std::move(impl->sock), impl->cfg.salamander);
  // The outbox keeps a plain pointer to the socket, so it is made after any Salamander wrapping
  // has replaced it.
  impl->out = std::make_shared<Outbox>(impl->sock.get(), impl->rt.Executor());
  asio::co_spawn(impl->rt.Executor(), impl->ReadLoop(impl), asio::detached);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() { Stop(); }

std::string Server::Addr() const { return impl_->local.String(); }

ServerCounters Server::Counters() const {
  const auto& n = impl_->n;
  // The values are loaded one by one, so they are no snapshot of a single moment. They are given
  // by position and must follow the order of ServerCounters.
  return ServerCounters{n.connections.load(), n.auth_ok.load(),  n.auth_refused.load(), n.dropped.load(),
                        n.relayed.load(),     n.returned.load(), n.fragmented.load(),   n.preflights.load(),
                        n.unrouted.load(),    n.datagrams.load()};
}

void Server::Stop() {
  // The exchange lets one caller through, so a second Stop, or the destructor after Stop, returns
  // at once.
  if (!impl_ || impl_->stopped.exchange(true)) return;
  // Shared with the handler because the wait below can time out, and the handler may then run
  // after this frame is gone.
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  asio::post(impl_->rt.Executor(), [impl = impl_, done] {
    impl->Shutdown();
    done->set_value();
  });
  (void)fut.wait_for(std::chrono::seconds(5));
  // Stopped last, since Shutdown needs the runtime to run it.
  impl_->rt.Stop();
}

}  // namespace zanthera::hy2test

namespace zanthera::hy2test {

namespace {

// The commands discard their error output, so a failure is reported by quoting the command.
core::Result<void> Sh(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) return core::Fail("hy2test: command failed: " + cmd);
  return core::Ok();
}

}  // namespace

// Leaves NAME.key and NAME.pem in `dir`, where MakeTestServerCert finds them when `ca` is the same
// name.
core::Result<void> MakeTestCA(const std::string& dir, const std::string& name) {
  return Sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=" + name +
            " -keyout " + dir + "/" + name + ".key -out " + dir + "/" + name + ".pem 2>/dev/null");
}

// Three steps that build on one another's files: a key with a signing request, an extension file,
// and the certificate signed by the CA.
core::Result<void> MakeTestServerCert(const std::string& dir, const std::string& ca,
                                      const std::vector<std::string>& ips) {
  ZA_RETURN_IF_ERROR(
      Sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=hy2.test "
         "-keyout " +
         dir + "/server.key -out " + dir + "/server.csr 2>/dev/null"));
  std::string san = "subjectAltName=DNS:hy2.test";
  for (const auto& ip : ips) san += ",IP:" + ip;
  // Signing does not copy extensions from the request by default, so the names are passed in a
  // file.
  ZA_RETURN_IF_ERROR(Sh("printf '" + san + "\\n' > " + dir + "/ext.cnf"));
  return Sh("openssl x509 -req -in " + dir + "/server.csr -CA " + dir + "/" + ca + ".pem -CAkey " + dir + "/" + ca +
            ".key -CAcreateserial -days 2 -extfile " + dir + "/ext.cnf -out " + dir + "/server.pem 2>/dev/null");
}

}  // namespace zanthera::hy2test

namespace zanthera::hy2test {

struct UDPEcho::Impl {
  int fd = -1;
  uint16_t port = 0;
  std::atomic<bool> stop{false};
  std::atomic<int> received{0};
  std::thread t;
};

UDPEcho::UDPEcho() : impl_(std::make_unique<Impl>()) {
  impl_->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(impl_->fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // The address above has port 0, so the system picked one; it is read back here.
  socklen_t len = sizeof a;
  ::getsockname(impl_->fd, reinterpret_cast<sockaddr*>(&a), &len);
  impl_->port = ntohs(a.sin_port);
  // The thread starts last, when fd and port are set and no longer change.
  impl_->t = std::thread([impl = impl_.get()] {
    std::vector<char> buf(65536);
    while (!impl->stop) {
      pollfd p{impl->fd, POLLIN, 0};
      // The 50 ms limit bounds how long the destructor waits for the loop to see `stop`.
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_storage from{};
      socklen_t fl = sizeof from;
      auto n = ::recvfrom(impl->fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 0) continue;
      // Counted before the echo is sent, so whoever has the echo also sees it counted.
      impl->received++;
      ::sendto(impl->fd, buf.data(), size_t(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  });
}

UDPEcho::~UDPEcho() {
  impl_->stop = true;
  // The descriptor is closed after the join, because the loop uses it until then.
  impl_->t.join();
  ::close(impl_->fd);
}

std::string UDPEcho::Addr() const { return "127.0.0.1:" + std::to_string(impl_->port); }
int UDPEcho::Received() const { return impl_->received; }

}  // namespace zanthera::hy2test
