/*
 * Joins ngtcp2 and nghttp3 for the one connection an Endpoint holds. Inbound, the stream callbacks
 * find the Endpoint in their user data and pass bytes, acks and closes on to h3; while h3 is null
 * they do nothing, so the QUIC handshake can run before HTTP/3 exists. Outbound, WritePackets
 * takes waiting datagrams first, then asks nghttp3 for stream data for ngtcp2 to pack. Both
 * directions meet in flow control: a stream blocked while writing is released by a callback once
 * the peer grants more room.
 */
#include "platform/hysteria2/quic_internal.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include <ngtcp2/ngtcp2_crypto.h>

namespace zanthera::hysteria2::detail {

// ngtcp2 needs nanosecond timestamps that never go back, hence the steady clock and not the wall
// clock.
ngtcp2_tstamp Now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

socklen_t ToSockaddr(const net::AddrPort& a, sockaddr_storage* ss) {
  std::memset(ss, 0, sizeof *ss);
  if (a.ip.Is4()) {
    auto* s4 = reinterpret_cast<sockaddr_in*>(ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(a.port);
    auto b = a.ip.As4();
    std::memcpy(&s4->sin_addr, b.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* s6 = reinterpret_cast<sockaddr_in6*>(ss);
  s6->sin6_family = AF_INET6;
  s6->sin6_port = htons(a.port);
  auto b = a.ip.As16();
  std::memcpy(&s6->sin6_addr, b.data(), 16);
  return sizeof(sockaddr_in6);
}

nghttp3_nv Header(std::string_view name, std::string_view value) {
  // Only pointers are stored, so name and value must outlive the call that submits the header;
  // with NGHTTP3_NV_FLAG_NONE nghttp3 copies them there.
  return nghttp3_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP3_NV_FLAG_NONE};
}

void SetCommonCallbacks(ngtcp2_callbacks& cb) {
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = [](uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { randombytes_buf(dest, len); };
  cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
    cid->datalen = cidlen;
    randombytes_buf(cid->data, cidlen);
    randombytes_buf(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
  };
  cb.recv_stream_data = [](ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t, const uint8_t* data, size_t len,
                           void* u, void*) {
    auto* e = static_cast<Endpoint*>(u);
    if (e->h3 == nullptr) return 0;
    auto n = nghttp3_conn_read_stream(e->h3, sid, data, len, flags & NGTCP2_STREAM_DATA_FLAG_FIN);
    if (n < 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    // n leaves out the body bytes of DATA frames: a 3-byte frame header with 1000 bytes of body
    // gives 3. Only that much is credited here; whoever takes the body must credit the rest, or
    // both windows run dry.
    ngtcp2_conn_extend_max_stream_offset(e->conn, sid, static_cast<uint64_t>(n));
    ngtcp2_conn_extend_max_offset(e->conn, static_cast<uint64_t>(n));
    return 0;
  };
  cb.acked_stream_data_offset = [](ngtcp2_conn*, int64_t sid, uint64_t, uint64_t len, void* u, void*) {
    auto* e = static_cast<Endpoint*>(u);
    return e->h3 != nullptr && nghttp3_conn_add_ack_offset(e->h3, sid, len) != 0 ? NGTCP2_ERR_CALLBACK_FAILURE : 0;
  };
  cb.stream_close = [](ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t code, void* u, void*) {
    auto* e = static_cast<Endpoint*>(u);
    if (e->h3 == nullptr) return 0;
    if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = NGHTTP3_H3_NO_ERROR;
    int rv = nghttp3_conn_close_stream(e->h3, sid, code);
    return rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND ? NGTCP2_ERR_CALLBACK_FAILURE : 0;
  };
  cb.stream_reset = [](ngtcp2_conn*, int64_t sid, uint64_t, uint64_t, void* u, void*) {
    auto* e = static_cast<Endpoint*>(u);
    return e->h3 != nullptr && nghttp3_conn_shutdown_stream_read(e->h3, sid) != 0 ? NGTCP2_ERR_CALLBACK_FAILURE : 0;
  };
  // ngtcp2 calls this when this side gives up reading a stream early, so it is the read side that
  // is shut.
  cb.stream_stop_sending = [](ngtcp2_conn*, int64_t sid, uint64_t, void* u, void*) {
    auto* e = static_cast<Endpoint*>(u);
    return e->h3 != nullptr && nghttp3_conn_shutdown_stream_read(e->h3, sid) != 0 ? NGTCP2_ERR_CALLBACK_FAILURE : 0;
  };
  cb.extend_max_stream_data = [](ngtcp2_conn*, int64_t sid, uint64_t, void* u, void*) {
    auto* e = static_cast<Endpoint*>(u);
    return e->h3 != nullptr && nghttp3_conn_unblock_stream(e->h3, sid) != 0 ? NGTCP2_ERR_CALLBACK_FAILURE : 0;
  };
}

size_t DatagramRoom(ngtcp2_conn* conn) {
  auto* tp = ngtcp2_conn_get_remote_transport_params(conn);
  if (tp == nullptr || tp->max_datagram_frame_size < 10) return 0;
  // 1452 - 1 - 20 - 4 - 16 - 1 - 8 = 1402. A peer limit of 1200 gives 1191 instead; the check for
  // 10 above keeps the subtraction of 9 from wrapping and leaves at least 1 byte.
  const size_t room = kMaxPacket - 1 - NGTCP2_MAX_CIDLEN - 4 - 16 - 1 - 8;
  return std::min<size_t>(room, tp->max_datagram_frame_size - 9);
}

namespace {
// Drops the first waiting datagram, keeping its buffer while there is room.
void SpendFront(Endpoint& e) {
  if (e.spent.size() < e.max_spent) e.spent.push_back(std::move(e.dq.front()));
  e.dq.pop_front();
}
}  // namespace

WriteResult WritePackets(Endpoint& e, const std::function<void(const uint8_t*, size_t)>& emit) {
  // Packets built in one buffer, each handed on as soon as it is done.
  class Emitter final : public PacketSink {
   public:
    explicit Emitter(const std::function<void(const uint8_t*, size_t)>& emit) : emit_(emit) {}
    std::span<uint8_t> Room() override { return buf_; }
    void Commit(size_t n) override { emit_(buf_.data(), n); }

   private:
    const std::function<void(const uint8_t*, size_t)>& emit_;
    // Reused for every packet, so emit must have sent or copied the bytes when it returns.
    std::array<uint8_t, kMaxPacket> buf_;
  };
  Emitter sink(emit);
  return WritePackets(e, sink);
}

WriteResult WritePackets(Endpoint& e, PacketSink& sink) {
  ngtcp2_pkt_info pi{};
  const ngtcp2_tstamp ts = Now();
  // Tested before each packet, so the last one may pass it: with a quantum of 10000 and full
  // packets, the seventh starts at 8712 and ends at 10164.
  const size_t quantum = ngtcp2_conn_get_send_quantum(e.conn);
  size_t sent = 0;
  bool moved = false;  // a datagram went into a packet
  while (!e.dq.empty() && e.h3 != nullptr && sent < quantum) {
    int accepted = 0;
    ngtcp2_vec v{reinterpret_cast<uint8_t*>(e.dq.front().data()), e.dq.front().size()};
    const auto room = sink.Room();
    auto n = ngtcp2_conn_writev_datagram(e.conn, nullptr, &pi, room.data(), room.size(), &accepted, 0, 0, &v, 1, ts);
    if (n < 0) {
      if (n == NGTCP2_ERR_INVALID_ARGUMENT) {  // larger than the peer takes
        SpendFront(e);
        continue;
      }
      return {static_cast<int>(n), 0};
    }
    // A packet may go out without the datagram, for instance with only an ACK; the datagram then
    // stays at the front for the next try.
    if (accepted) {
      SpendFront(e);
      moved = true;
    }
    if (n == 0) break;  // congestion or flow limited; later
    sent += static_cast<size_t>(n);
    sink.Commit(static_cast<size_t>(n));
  }
  // Blocked, shut and unfinished rounds leave sent as it is, so the guard bounds them.
  for (int guard = 0; guard < 1024 && sent < quantum; ++guard) {
    // If it stays -1, ngtcp2 writes what it has besides stream data and finishes a packet left
    // open by earlier rounds.
    int64_t sid = -1;
    int fin = 0;
    std::array<nghttp3_vec, 16> vec;
    nghttp3_ssize cnt = 0;
    if (e.h3 != nullptr) {
      cnt = nghttp3_conn_writev_stream(e.h3, &sid, &fin, vec.data(), vec.size());
      if (cnt < 0) return {0, static_cast<int>(cnt)};
    }
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
    ngtcp2_ssize written = -1;
    // The same room while a packet is under way (NGTCP2_ERR_WRITE_MORE):
    // nothing is committed until it is done.
    const auto room = sink.Room();
    auto n = ngtcp2_conn_writev_stream(e.conn, nullptr, &pi, room.data(), room.size(), &written, flags, sid,
                                       reinterpret_cast<const ngtcp2_vec*>(vec.data()), static_cast<size_t>(cnt), ts);
    if (n < 0) {
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        // Without this nghttp3 would offer the same stream again; extend_max_stream_data lifts the
        // block.
        nghttp3_conn_block_stream(e.h3, sid);
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR) {
        nghttp3_conn_shutdown_stream_write(e.h3, sid);
        continue;
      }
      if (n == NGTCP2_ERR_WRITE_MORE) {
        nghttp3_conn_add_write_offset(e.h3, sid, static_cast<size_t>(written));
        continue;
      }
      return {static_cast<int>(n), 0};
    }
    // Zero counts too: a lone FIN writes no bytes, but nghttp3 must learn that it went out.
    if (written >= 0 && sid >= 0) nghttp3_conn_add_write_offset(e.h3, sid, static_cast<size_t>(written));
    if (n == 0) break;
    sent += static_cast<size_t>(n);
    sink.Commit(static_cast<size_t>(n));
  }
  ngtcp2_conn_update_pkt_tx_time(e.conn, ts);
  // The first failure is what counts: if datagrams get stuck at 5 s and calls at 5.5 s and 6 s
  // move none, blocked_since stays at 5 s and StallDeadline gives 7 s.
  if (e.dq.empty() || moved)
    e.blocked_since = 0;
  else if (e.blocked_since == 0)
    e.blocked_since = ts;
  return {};
}

}  // namespace zanthera::hysteria2::detail
