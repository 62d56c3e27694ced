#include "platform/hysteria2/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gnutls/gnutls.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "core/os_error.h"
#include "platform/hysteria2/quic_internal.h"
#include "platform/hysteria2/salamander.h"
#include "platform/net/errors.h"

namespace zanthera::hysteria2 {
namespace {

using Clock = std::chrono::steady_clock;
using DatagramChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::vector<std::byte>)>;
using SignalChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

constexpr int kAuthStatusOK = 233;
using detail::Header;
using detail::kMaxPacket;
using detail::Now;
using detail::ToSockaddr;
constexpr size_t kMaxQueuedPackets = 4096;
constexpr size_t kMaxQueuedDatagrams = 1024;
constexpr size_t kReceiveQueue = 1024;
// Packets read in one batch, into slots of kReadSlot bytes: room for the
// largest packet the server is told to send and a Salamander salt; and
// packets read in a row before the connection writes.
constexpr size_t kReadBurst = 64;
constexpr size_t kReadSlot = 2048;
constexpr size_t kMaxReceivedPacket = kReadSlot - kSalamanderSaltSize;
constexpr size_t kMaxBurst = 256;
constexpr uint64_t kMaxDatagramFrame = 65535;
// Buffers of sent datagrams a session keeps for its senders' next ones,
// those waiting to be handed to them included: enough for what a fast
// sender queues between two flushes (a device's batch, a window of
// packets), so that neither thread allocates or frees per datagram then;
// while idle they hold up to some 370 KB.
constexpr size_t kMaxSpare = 256;

std::string RandomPadding() {
  // The authentication request carries random padding so that its size says
  // nothing; printable so that it is a valid header value.
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  size_t n = 64 + randombytes_uniform(448);
  std::string s(n, 'a');
  for (auto& c : s) c = kAlphabet[randombytes_uniform(sizeof kAlphabet - 1)];
  return s;
}

class Conn : public std::enable_shared_from_this<Conn>, private detail::Endpoint, private detail::PacketSink {
 public:
  // Callbacks get the Endpoint as their user data.
  static Conn* Self(void* u) { return static_cast<Conn*>(static_cast<detail::Endpoint*>(u)); }

  // `obfs`, when not null, is `pc` itself: its batches are sealed in place,
  // in room the batch keeps before each packet.
  Conn(asio::any_io_executor ex, std::unique_ptr<net::PacketConn> pc, SalamanderConn* obfs, ClientConfig cfg)
      : strand_(asio::make_strand(ex)),
        pc_(std::move(pc)),
        obfs_(obfs),
        cfg_(std::move(cfg)),
        timer_(strand_),
        rx_(strand_, kReceiveQueue),
        ready_(strand_, 1),
        batch_(obfs != nullptr ? kSalamanderSaltSize : 0) {
    max_spent = kMaxSpare;
  }

  ~Conn() {
    if (h3 != nullptr) nghttp3_conn_del(h3);
    if (conn != nullptr) ngtcp2_conn_del(conn);
    if (tls_ != nullptr) gnutls_deinit(tls_);
    if (cred_ != nullptr) gnutls_certificate_free_credentials(cred_);
  }

  asio::strand<asio::any_io_executor>& Strand() { return strand_; }

  // On the strand: TLS and QUIC state, then the first flight.
  core::Result<void> Start(const std::string& host) {
    if (sodium_init() < 0) return core::Fail("hysteria2: libsodium init failed");
    if (auto r = SetupTLS(host); !r) return r;
    if (auto r = SetupQUIC(); !r) return r;
    auto self = shared_from_this();
    asio::co_spawn(
        strand_, [self]() { return self->ReadLoop(); }, asio::detached);
    Flush();
    return core::Ok();
  }

  // Waits for the authentication's outcome.
  asio::awaitable<core::Result<void>> WaitReady() {
    auto [ec] = co_await ready_.async_receive(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    std::lock_guard lk(mu_);
    if (dial_err_) co_return core::Fail(*dial_err_);
    co_return core::Ok();
  }

  // From any thread. Datagrams wait in an inbox that one posted flush
  // empties, so a fast sender costs one hop per batch, not per datagram; a
  // full inbox drops the datagram, as a full interface queue would. Each is
  // copied once, into a buffer of one that went out when there is one, so
  // that neither thread allocates or frees per datagram.
  core::Result<void> QueueDatagram(std::span<const std::byte> head, std::span<const std::byte> body) {
    if (head.size() + body.size() > MaxDatagramSize()) return core::Fail("hysteria2: datagram too large");
    bool schedule = false;
    {
      std::lock_guard lk(mu_);
      if (err_) return core::Fail(core::NetClosed());
      if (inbox_.size() + queued_.load(std::memory_order_relaxed) >= kMaxQueuedDatagrams) return core::Ok();
      std::vector<std::byte> d;
      if (!spare_.empty()) {
        d = std::move(spare_.back());
        spare_.pop_back();
      }
      // Filled, not zeroed first and then filled.
      d.clear();
      d.reserve(head.size() + body.size());
      d.insert(d.end(), head.begin(), head.end());
      d.insert(d.end(), body.begin(), body.end());
      inbox_.push_back(std::move(d));
      schedule = !flush_posted_;
      flush_posted_ = true;
    }
    if (schedule) {
      asio::post(strand_, [self = shared_from_this()] {
        {
          std::lock_guard lk(self->mu_);
          self->flush_posted_ = false;
          for (auto& d : self->inbox_) self->dq.push_back(std::move(d));
          self->inbox_.clear();
          // The buffers the last writes spent, for the senders.
          for (auto& d : self->spent) {
            if (self->spare_.size() >= kMaxSpare) break;
            self->spare_.push_back(std::move(d));
          }
          self->spent.clear();
          // Until the next hand-over, the writes keep what the spares
          // leave room for.
          self->max_spent = kMaxSpare - self->spare_.size();
        }
        if (self->closed_) {
          self->dq.clear();
          return;
        }
        self->Flush();
      });
    }
    return core::Ok();
  }

  asio::awaitable<core::Result<std::vector<std::byte>>> Receive() {
    auto [ec, d] = co_await rx_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return core::Fail(core::NetClosed());
    co_return std::move(d);
  }

  // From any thread: the channel hands a waiting datagram over at once.
  core::Result<std::optional<std::vector<std::byte>>> TryReceive() {
    std::optional<core::Result<std::optional<std::vector<std::byte>>>> got;
    (void)rx_.try_receive([&](boost::system::error_code ec, std::vector<std::byte> d) {
      if (ec)
        got.emplace(core::Fail(core::NetClosed()));
      else
        got.emplace(std::optional(std::move(d)));
    });
    if (got) return std::move(*got);
    if (closed_flag_.load(std::memory_order_acquire)) return core::Fail(core::NetClosed());
    return std::optional<std::vector<std::byte>>();
  }

  size_t MaxDatagramSize() const { return max_datagram_.load(); }

  std::optional<core::Err> Error() const {
    std::lock_guard lk(mu_);
    return err_;
  }

  // From any thread.
  void CloseAsync(core::Err why) {
    asio::dispatch(strand_, [self = shared_from_this(), why]() { self->Shutdown(why, true); });
  }

 private:
  static ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) { return Self(ref->user_data)->conn; }

  core::Result<void> SetupTLS(const std::string& host) {
    if (gnutls_certificate_allocate_credentials(&cred_) != 0) return core::Fail("hysteria2: tls credentials");
    int rv = cfg_.ca_file.empty()
                 ? gnutls_certificate_set_x509_system_trust(cred_)
                 : gnutls_certificate_set_x509_trust_file(cred_, cfg_.ca_file.c_str(), GNUTLS_X509_FMT_PEM);
    if (rv <= 0) return core::Fail("hysteria2: load trusted CAs " + cfg_.ca_file + ": no certificates");
    if (gnutls_init(&tls_, GNUTLS_CLIENT) != 0) return core::Fail("hysteria2: tls init");
    if (ngtcp2_crypto_gnutls_configure_client_session(tls_) != 0) return core::Fail("hysteria2: tls quic setup");
    if (gnutls_priority_set_direct(tls_, "NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr) != 0)
      return core::Fail("hysteria2: tls priorities");
    gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, cred_);
    server_name_ = cfg_.server_name.empty() ? host : cfg_.server_name;
    gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, server_name_.data(), server_name_.size());
    // The handshake fails unless the chain verifies and names server_name_.
    gnutls_session_set_verify_cert(tls_, server_name_.c_str(), 0);
    static const char kAlpn[] = "h3";
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn)), 2};
    gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
    ref_.get_conn = GetConn;
    ref_.user_data = static_cast<detail::Endpoint*>(this);
    gnutls_session_set_ptr(tls_, &ref_);
    return core::Ok();
  }

  core::Result<void> SetupQUIC() {
    local_len_ = ToSockaddr(pc_->LocalAddr(), &local_);
    remote_len_ = ToSockaddr(pc_->RemoteAddr(), &remote_);
    path_ = ngtcp2_path{{reinterpret_cast<sockaddr*>(&local_), local_len_},
                        {reinterpret_cast<sockaddr*>(&remote_), remote_len_},
                        nullptr};
    ngtcp2_cid dcid, scid;
    dcid.datalen = 18;
    randombytes_buf(dcid.data, dcid.datalen);
    scid.datalen = 17;
    randombytes_buf(scid.data, scid.datalen);

    ngtcp2_callbacks cb{};
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    detail::SetCommonCallbacks(cb);
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.handshake_completed = [](ngtcp2_conn*, void* u) {
      Self(u)->handshake_done_ = true;
      return 0;
    };
    cb.extend_max_remote_streams_bidi = [](ngtcp2_conn*, uint64_t max, void* u) {
      auto* c = Self(u);
      if (c->h3 != nullptr) nghttp3_conn_set_max_client_streams_bidi(c->h3, max);
      return 0;
    };
    cb.recv_datagram = [](ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* u) {
      auto* c = Self(u);
      const auto* b = reinterpret_cast<const std::byte*>(data);
      // A full queue drops the datagram, as the network may.
      (void)c->rx_.try_send(boost::system::error_code{}, std::vector<std::byte>(b, b + len));
      return 0;
    };

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = Now();
    settings.max_tx_udp_payload_size = kMaxPacket;
    // Full-size packets from the start: the datagram room below assumes
    // them, and the relay's fragments are sized to it.
    settings.no_tx_udp_payload_size_shaping = 1;
    settings.handshake_timeout = static_cast<ngtcp2_duration>(kIdleTimeoutSeconds) * NGTCP2_SECONDS;
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = 1 << 20;
    params.initial_max_stream_data_bidi_remote = 1 << 20;
    params.initial_max_stream_data_uni = 1 << 20;
    params.initial_max_data = 4 << 20;
    params.initial_max_streams_bidi = 0;
    params.initial_max_streams_uni = 3;
    params.max_idle_timeout = static_cast<ngtcp2_duration>(kIdleTimeoutSeconds) * NGTCP2_SECONDS;
    params.max_datagram_frame_size = kMaxDatagramFrame;
    params.max_udp_payload_size = kMaxReceivedPacket;

    int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path_, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                                    static_cast<detail::Endpoint*>(this));
    if (rv != 0) return core::Fail(std::string("hysteria2: quic: ") + ngtcp2_strerror(rv));
    ngtcp2_conn_set_tls_native_handle(conn, tls_);
    ngtcp2_conn_set_keep_alive_timeout(conn, static_cast<ngtcp2_duration>(kKeepAliveSeconds) * NGTCP2_SECONDS);
    return core::Ok();
  }

  // After the handshake: HTTP/3 control streams and the authentication request.
  core::Result<void> StartHTTP3() {
    nghttp3_callbacks cb{};
    cb.acked_stream_data = [](nghttp3_conn*, int64_t, uint64_t, void*, void*) { return 0; };
    cb.deferred_consume = [](nghttp3_conn*, int64_t sid, size_t n, void* u, void*) {
      auto* c = Self(u);
      ngtcp2_conn_extend_max_stream_offset(c->conn, sid, n);
      ngtcp2_conn_extend_max_offset(c->conn, n);
      return 0;
    };
    cb.recv_data = [](nghttp3_conn*, int64_t sid, const uint8_t*, size_t n, void* u, void*) {
      // The answer's body is not used; give the flow-control credit back.
      auto* c = Self(u);
      ngtcp2_conn_extend_max_stream_offset(c->conn, sid, n);
      ngtcp2_conn_extend_max_offset(c->conn, n);
      return 0;
    };
    cb.recv_header = [](nghttp3_conn*, int64_t sid, int32_t token, nghttp3_rcbuf*, nghttp3_rcbuf* value, uint8_t,
                        void* u, void*) {
      auto* c = Self(u);
      if (sid == c->auth_stream_ && token == NGHTTP3_QPACK_TOKEN__STATUS) {
        auto v = nghttp3_rcbuf_get_buf(value);
        int status = 0;
        for (size_t i = 0; i < v.len && i < 3; ++i) {
          if (v.base[i] < '0' || v.base[i] > '9') return 0;
          status = status * 10 + (v.base[i] - '0');
        }
        if (v.len == 3) c->status_ = status;
      }
      return 0;
    };
    cb.end_headers = [](nghttp3_conn*, int64_t sid, int, void* u, void*) {
      auto* c = Self(u);
      if (sid != c->auth_stream_) return 0;
      if (c->status_ >= 100 && c->status_ < 200) {  // an interim answer; the final one follows
        c->status_ = 0;
        return 0;
      }
      if (c->status_ == kAuthStatusOK) {
        c->Ready(std::nullopt);
      } else {
        c->Ready(core::Err("hysteria2: authentication failed: server answered status " + std::to_string(c->status_),
                           {AuthFailed()}));
      }
      return 0;
    };
    nghttp3_settings settings;
    nghttp3_settings_default(&settings);
    if (nghttp3_conn_client_new(&h3, &cb, &settings, nghttp3_mem_default(), static_cast<detail::Endpoint*>(this)) != 0)
      return core::Fail("hysteria2: http3 init");
    int64_t ctrl, enc, dec;
    if (ngtcp2_conn_open_uni_stream(conn, &ctrl, nullptr) != 0 ||
        ngtcp2_conn_open_uni_stream(conn, &enc, nullptr) != 0 || ngtcp2_conn_open_uni_stream(conn, &dec, nullptr) != 0)
      return core::Fail("hysteria2: server allows too few streams for HTTP/3");
    if (nghttp3_conn_bind_control_stream(h3, ctrl) != 0 || nghttp3_conn_bind_qpack_streams(h3, enc, dec) != 0)
      return core::Fail("hysteria2: http3 streams");
    if (ngtcp2_conn_open_bidi_stream(conn, &auth_stream_, nullptr) != 0)
      return core::Fail("hysteria2: server allows no request stream");
    padding_ = RandomPadding();
    std::array<nghttp3_nv, 7> nva = {
        Header(":method", "POST"),
        Header(":scheme", "https"),
        Header(":authority", "hysteria"),
        Header(":path", "/auth"),
        Header("hysteria-auth", cfg_.password),
        Header("hysteria-cc-rx", "0"),
        Header("hysteria-padding", padding_),
    };
    if (nghttp3_conn_submit_request(h3, auth_stream_, nva.data(), nva.size(), nullptr, nullptr) != 0)
      return core::Fail("hysteria2: submit authentication request");
    return core::Ok();
  }

  void Ready(std::optional<core::Err> e) {
    if (ready_sent_) return;
    ready_sent_ = true;
    if (!e) {
      auto* tp = ngtcp2_conn_get_remote_transport_params(conn);
      if (tp == nullptr || tp->max_datagram_frame_size == 0) {
        e = core::Err("hysteria2: server does not accept QUIC datagrams");
      } else {
        max_datagram_ = detail::DatagramRoom(conn);
      }
    }
    {
      std::lock_guard lk(mu_);
      dial_err_ = e;
    }
    (void)ready_.try_send(boost::system::error_code{});
    if (e) Shutdown(*e, true);
  }

  // Reads what has arrived in batches (one system call each, opened by the
  // socket's layers on this thread, the first batch waited for as a whole)
  // and hands every packet to ngtcp2 before anything is written, so that
  // one write answers a burst (ACKs for many packets at once).
  asio::awaitable<void> ReadLoop() {
    auto self = shared_from_this();
    std::vector<std::byte> slots(kReadBurst * kReadSlot);
    std::vector<std::span<std::byte>> burst_slots;
    for (size_t i = 0; i < kReadBurst; ++i) burst_slots.push_back(std::span(slots).subspan(i * kReadSlot, kReadSlot));
    std::vector<net::Datagram> burst(kReadBurst);
    // A packet cut by its slot cannot be a whole QUIC packet (the server is
    // told the size the slots hold); QUIC recovers it. An empty one is none
    // either, and ngtcp2 would end the connection on it: anyone who can
    // send from the server's address could.
    auto take = [&](size_t n) {
      for (size_t i = 0; i < n && !closed_; ++i)
        if (!burst[i].truncated && burst[i].n > 0 && !ReadPacket(burst_slots[i].first(burst[i].n))) return false;
      return true;
    };
    while (!closed_) {
      auto got = co_await pc_->ReadBatch(burst_slots, burst);
      if (closed_) break;
      if (!got) {
        Shutdown(core::Wrap(got.error(), "hysteria2"), false);
        break;
      }
      if (!take(*got)) co_return;
      for (size_t read = *got; *got == kReadBurst && read < kMaxBurst && !closed_;) {
        auto more = pc_->TryReadBatch(burst_slots, burst);
        if (!more) {
          Shutdown(core::Wrap(more.error(), "hysteria2"), false);
          co_return;
        }
        if (!take(*more)) co_return;
        read += *more;
        if (*more < kReadBurst) break;  // the socket is empty
      }
      Flush();
    }
  }

  // One packet into the connection; false when that ended it.
  bool ReadPacket(std::span<const std::byte> pkt) {
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(conn, &path_, &pi, reinterpret_cast<const uint8_t*>(pkt.data()), pkt.size(), Now());
    if (rv != 0) {
      OnLibError(rv);
      return false;
    }
    if (handshake_done_ && h3 == nullptr) {
      if (auto r = StartHTTP3(); !r) {
        Ready(r.error());
        return false;
      }
    }
    return true;
  }

  void OnLibError(int rv) {
    if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
      Shutdown(ClosedByServer(), false);
      return;
    }
    std::string why = std::string("hysteria2: quic: ") + ngtcp2_strerror(rv);
    if (uint8_t alert = ngtcp2_conn_get_tls_alert(conn); alert != 0)
      why += std::string(": tls: ") + gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
    if (rv == NGTCP2_ERR_CRYPTO) {
      auto status = gnutls_session_get_verify_cert_status(tls_);
      if (status != 0) {
        gnutls_datum_t out{};
        if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
          why += std::string(": certificate: ") + reinterpret_cast<const char*>(out.data);
          gnutls_free(out.data);
        }
      }
    }
    // A failed TLS handshake closes with CRYPTO_ERROR plus the alert TLS
    // raised (RFC 9001 4.8), so the server learns why, as over TCP.
    // (The fields are set directly: the QUIC stack is loaded lazily, through
    // a table of the functions we call.)
    if (uint8_t alert = ngtcp2_conn_get_tls_alert(conn); rv == NGTCP2_ERR_CRYPTO && alert != 0) {
      ngtcp2_connection_close_error_default(&ccerr_);
      ccerr_.type = NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT;
      ccerr_.error_code = NGTCP2_CRYPTO_ERROR | alert;
    } else {
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr_, rv, nullptr, 0);
    }
    Ready(core::Err(why));
    Shutdown(core::Err(why), true);
  }

  // On the strand: everything ngtcp2 has to send now, then the timer.
  void Flush() {
    if (closed_ || conn == nullptr) return;
    auto r = detail::WritePackets(*this, static_cast<detail::PacketSink&>(*this));
    SendBatch();
    queued_.store(dq.size(), std::memory_order_relaxed);
    if (r.h3err != 0) {
      Shutdown(core::Err(std::string("hysteria2: http3: ") + nghttp3_strerror(r.h3err)), true);
      return;
    }
    if (r.liberr != 0) {
      OnLibError(r.liberr);
      return;
    }
    ArmTimer();
  }

  // The timer is moved only when ngtcp2's next expiry comes earlier than
  // the one it waits for: every write pushes the expiry a little later, and
  // re-arming for each would cost a timer system call per packet. A wait
  // that ends before the expiry arms again for the real one.
  void ArmTimer() {
    const ngtcp2_tstamp expiry = std::min(ngtcp2_conn_get_expiry(conn), detail::StallDeadline(*this));
    if (expiry == UINT64_MAX) return;  // a pending wait ends early and finds nothing due
    auto at = Clock::time_point(std::chrono::nanoseconds(expiry));
    if (timer_armed_ && timer_at_ <= at) return;
    timer_.expires_at(at);
    timer_at_ = at;
    timer_armed_ = true;
    const uint64_t arm = ++timer_arm_;
    timer_.async_wait([self = shared_from_this(), arm](boost::system::error_code ec) {
      if (ec || self->closed_ || arm != self->timer_arm_) return;  // replaced by an earlier one, or stopped
      self->timer_armed_ = false;
      const ngtcp2_tstamp now = Now();
      if (now >= detail::StallDeadline(*self)) {
        // Nothing will open the window: end the session, so that its user
        // dials a fresh one instead of waiting out the idle timeout.
        self->Shutdown(Stalled(), true);
        return;
      }
      if (now < ngtcp2_conn_get_expiry(self->conn)) {
        self->ArmTimer();
        return;
      }
      int rv = ngtcp2_conn_handle_expiry(self->conn, now);
      if (rv == NGTCP2_ERR_IDLE_CLOSE) {
        self->Ready(core::Err("hysteria2: timeout: no recent network activity"));
        self->Shutdown(core::Err("hysteria2: timeout: no recent network activity"), false);
        return;
      }
      if (rv != 0) {
        self->OnLibError(rv);
        return;
      }
      self->Flush();
    });
  }

  // Where the connection builds its next packet: in the batch for
  // SendBatch when nothing waits before it (the caller sends the batch when
  // it is done writing), so that it is not copied; in a buffer of its own,
  // queued for the write loop on Commit, otherwise.
  std::span<uint8_t> Room() override {
    if (!writing_ && batch_.Full()) SendBatch();
    room_in_batch_ = !writing_;
    return room_in_batch_ ? batch_.Room() : std::span<uint8_t>(loose_);
  }
  void Commit(size_t n) override {
    if (room_in_batch_)
      batch_.Commit(n);
    else
      QueueForLoop(reinterpret_cast<const std::byte*>(loose_.data()), n);
  }

  // A packet built elsewhere, as WritePackets' are.
  void Enqueue(const uint8_t* p, size_t n) {
    std::memcpy(Room().data(), p, n);
    Commit(n);
  }

  // Sends the collected packets now, with as few system calls as the
  // socket allows (sealed where they lie, with Salamander); what it does
  // not take goes to the write loop, in order.
  void SendBatch() {
    if (batch_.Empty()) return;
    auto spans = batch_.Spans();
    auto sent = obfs_ != nullptr ? obfs_->TryWriteFramedBatch(batch_.Framed()) : pc_->TryWriteBatch(spans);
    // UDP loss is QUIC's to recover; a closed socket ends the reader.
    const size_t from = !sent ? spans.size() : *sent;
    for (size_t i = from; i < spans.size(); ++i) QueueForLoop(spans[i].data(), spans[i].size());
    batch_.Clear();
  }

  void QueueForLoop(const std::byte* p, size_t n) {
    if (outq_.size() >= kMaxQueuedPackets) return;  // the socket is far behind: drop as a router would
    outq_.emplace_back(p, p + n);
    if (!writing_) {
      writing_ = true;
      asio::co_spawn(
          strand_, [self = shared_from_this()]() { return self->WriteLoop(); }, asio::detached);
    }
  }

  asio::awaitable<void> WriteLoop() {
    auto self = shared_from_this();
    while (!outq_.empty()) {
      auto pkt = std::move(outq_.front());
      outq_.pop_front();
      auto r = co_await pc_->Write(pkt);
      (void)r;  // UDP loss is QUIC's to recover; a closed socket ends the reader
    }
    writing_ = false;
    if (closed_) pc_->Close();
  }

  // On the strand: ends the session once; `send_close` sends CONNECTION_CLOSE.
  void Shutdown(const core::Err& why, bool send_close) {
    if (closed_) return;
    {
      std::lock_guard lk(mu_);
      err_ = why;
    }
    if (!ready_sent_) Ready(why);
    if (send_close && conn != nullptr && !ngtcp2_conn_is_in_closing_period(conn) &&
        !ngtcp2_conn_is_in_draining_period(conn)) {
      std::array<uint8_t, kMaxPacket> buf;
      ngtcp2_pkt_info pi{};
      auto n = ngtcp2_conn_write_connection_close(conn, nullptr, &pi, buf.data(), buf.size(), &ccerr_, Now());
      if (n > 0) Enqueue(buf.data(), static_cast<size_t>(n));
    }
    SendBatch();
    closed_ = true;
    closed_flag_.store(true, std::memory_order_release);
    timer_.cancel();
    rx_.close();
    if (!writing_) pc_->Close();
  }

  asio::strand<asio::any_io_executor> strand_;
  std::unique_ptr<net::PacketConn> pc_;
  SalamanderConn* const obfs_;  // pc_ itself, or null without Salamander
  ClientConfig cfg_;
  asio::steady_timer timer_;
  DatagramChannel rx_;
  SignalChannel ready_;

  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  ngtcp2_connection_close_error ccerr_ = [] {
    ngtcp2_connection_close_error e;
    ngtcp2_connection_close_error_default(&e);
    return e;
  }();
  sockaddr_storage local_{}, remote_{};
  socklen_t local_len_ = 0, remote_len_ = 0;
  ngtcp2_path path_{};
  std::string server_name_;
  std::string padding_;

  bool handshake_done_ = false;
  bool ready_sent_ = false;
  bool closed_ = false;
  std::atomic<bool> closed_flag_{false};  // closed_, for TryReceive's callers
  bool writing_ = false;
  // The timer's pending wait, on the strand: whether there is one, its due
  // time and its number (a replaced wait's handler finds a newer number).
  bool timer_armed_ = false;
  Clock::time_point timer_at_{};
  uint64_t timer_arm_ = 0;
  int64_t auth_stream_ = -1;
  int status_ = 0;
  std::atomic<size_t> queued_{0};              // dq's size, for senders
  std::deque<std::vector<std::byte>> inbox_;   // guarded by mu_
  std::vector<std::vector<std::byte>> spare_;  // guarded by mu_: buffers for new datagrams
  bool flush_posted_ = false;                  // guarded by mu_
  std::deque<std::vector<std::byte>> outq_;
  detail::PacketBatch batch_;
  // The room Room() gave last: in batch_, or loose_ (for the write loop).
  bool room_in_batch_ = false;
  std::array<uint8_t, kMaxPacket> loose_;
  std::atomic<size_t> max_datagram_{0};

  mutable std::mutex mu_;
  std::optional<core::Err> err_;       // guarded by mu_
  std::optional<core::Err> dial_err_;  // guarded by mu_
};

class SessionImpl : public Session {
 public:
  explicit SessionImpl(std::shared_ptr<Conn> c) : c_(std::move(c)) {}
  ~SessionImpl() override { Close(); }
  core::Result<void> SendDatagram(std::span<const std::byte> data) override { return c_->QueueDatagram({}, data); }
  core::Result<void> SendDatagram(std::span<const std::byte> head, std::span<const std::byte> body) override {
    return c_->QueueDatagram(head, body);
  }
  asio::awaitable<core::Result<std::vector<std::byte>>> ReceiveDatagram() override { return c_->Receive(); }
  core::Result<std::optional<std::vector<std::byte>>> TryReceiveDatagram() override { return c_->TryReceive(); }
  size_t MaxDatagramSize() const override { return c_->MaxDatagramSize(); }
  std::optional<core::Err> Err() const override { return c_->Error(); }
  void Close() override { c_->CloseAsync(core::NetClosed()); }

 private:
  std::shared_ptr<Conn> c_;
};

}  // namespace

const core::Err& ClosedByServer() {
  static const core::Err& e = *new core::Err("hysteria2: connection closed by the server");
  return e;
}

const core::Err& Stalled() {
  static const core::Err& e = *new core::Err("hysteria2: stalled: no datagram could be sent for 2 s");
  return e;
}

const core::Err& AuthFailed() {
  static const core::Err& e = *new core::Err("hysteria2: authentication failed");
  return e;
}

asio::awaitable<core::Result<std::unique_ptr<Session>>> Dial(const core::Context& ctx, const net::Dialer& dialer,
                                                             ClientConfig cfg) {
  auto hp = net::SplitHostPort(cfg.server);
  if (!hp) co_return core::Fail(core::Wrap(hp.error(), "hysteria2"));
  // The socket runs where the connection does, whatever runtime the dialer
  // makes its sockets on: the connection's reads, writes and timers then
  // share the caller's threads (one thread, for a caller that wants no
  // hand-offs).
  const auto ex = co_await asio::this_coro::executor;
  auto pc = co_await dialer.WithSocketsOn(ex).DialUDP(ctx, "udp", cfg.server);
  if (!pc) co_return core::Fail(core::Wrap(pc.error(), "hysteria2"));
  std::unique_ptr<net::PacketConn> sock = std::move(*pc);
  // A burst from the server then reaches us in a few reads, and the system
  // does not split it on the way (a saving where it is not offloaded).
  (void)sock->CoalesceReceives();
  SalamanderConn* obfs = nullptr;
  if (!cfg.salamander.empty()) {
    auto wrapped = NewSalamanderConn(std::move(sock), cfg.salamander);
    obfs = wrapped.get();
    sock = std::move(wrapped);
  }
  auto conn = std::make_shared<Conn>(ex, std::move(sock), obfs, std::move(cfg));
  std::string host = hp->first;
  // The connection's state lives on its strand; set it up there.
  co_await asio::dispatch(conn->Strand(), asio::use_awaitable);
  auto started = conn->Start(host);
  if (!started) {
    conn->CloseAsync(started.error());
    co_return core::Fail(started.error());
  }
  auto reg = ctx.OnDone([conn, &ctx]() {
    if (auto e = ctx.Err()) conn->CloseAsync(core::Wrap(*e, "hysteria2: dial"));
  });
  auto r = co_await conn->WaitReady();
  if (!r) co_return core::Fail(r.error());
  co_return std::unique_ptr<Session>(new SessionImpl(conn));
}

}  // namespace zanthera::hysteria2
