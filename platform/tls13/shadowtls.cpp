#include "platform/tls13/shadowtls.h"

#include <array>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "core/os_error.h"
#include "platform/tls13/messages.h"
#include "platform/tls13/shadowtls_wire.h"

namespace zanthera::tls13 {
namespace {

namespace asio = boost::asio;
using shadowtls::RunningHmac;

constexpr std::string_view kServerFailed =
    "shadowtls: server failed the HMAC check: wrong password or not a ShadowTLS v3 server";

// What the handshake's record hook learns, handed to the data phase.
struct HandshakeMarks {
  std::string password;
  bool strict = false;
  Bytes server_random;
  std::optional<RunningHmac> marks;  // over the handshake server's records
  std::array<uint8_t, 32> xor_key{};
  bool verified = false;  // some record carried a valid mark
};

// Checks and strips the marks on the handshake server's application-data
// records (the encrypted handshake), so the TLS client reads them as the
// handshake server sent them.
core::Result<void> OnServerRecord(HandshakeMarks& m, Bytes& rec) {
  const uint8_t type = rec[0];
  if (type == kContentHandshake && !m.marks) {
    if (auto random = shadowtls::ServerRandomOf(rec)) {
      auto h = RunningHmac::New(m.password, *random);
      if (!h) return core::Fail(h.error());
      m.server_random = *random;
      m.marks = std::move(*h);
      m.xor_key = shadowtls::XorKey(m.password, *random);
    }
    return core::Ok();
  }
  if (type != kContentApplicationData) return core::Ok();
  ByteView body = ByteView(rec).subspan(kRecordHeader);
  if (m.marks && shadowtls::OpenMarked(*m.marks, body)) {
    rec.erase(rec.begin() + kRecordHeader, rec.begin() + kRecordHeader + shadowtls::kMacLen);
    const size_t len = rec.size() - kRecordHeader;
    rec[3] = static_cast<uint8_t>(len >> 8);
    rec[4] = static_cast<uint8_t>(len);
    shadowtls::ApplyXor(std::span(rec).subspan(kRecordHeader), m.xor_key);
    m.verified = true;
    return core::Ok();
  }
  // An unmarked record came from somewhere else than our server.
  if (m.strict) return core::Fail(std::string(kServerFailed));
  return core::Ok();
}

// The data phase: our bytes in application-data records marked with the
// client's running HMAC; the server's records checked against its own, and
// until the server's first data record, leftover handshake records (marked
// as in the handshake) skipped. One read and one write may run at once.
class DataStream final : public net::Stream {
 public:
  DataStream(std::unique_ptr<net::Stream> s, RunningHmac c, RunningHmac srv, RunningHmac leftover)
      : s_(std::move(s)), c_(std::move(c)), srv_(std::move(srv)), leftover_(std::move(leftover)), in_(kBuffer) {}

  asio::awaitable<core::Result<size_t>> ReadSome(std::span<std::byte> buf) override {
    for (int guard = 0; guard < 100000; ++guard) {
      if (data_len_ > 0) {
        const size_t n = std::min(buf.size(), data_len_);
        std::memcpy(buf.data(), in_.data() + data_at_, n);
        data_at_ += n;
        data_len_ -= n;
        co_return n;
      }
      if (eof_) co_return size_t{0};
      const size_t have = end_ - start_;
      if (have >= kRecordHeader) {
        const uint8_t type = in_[start_];
        const size_t len = size_t{in_[start_ + 3]} << 8 | in_[start_ + 4];
        if (type == kContentAlert) {
          if (have < kRecordHeader + 2) goto more;
          s_->Close();
          co_return core::Fail(fmt::format("shadowtls: server sent alert {}", in_[start_ + 6]));
        }
        if (type != kContentApplicationData) {
          s_->Close();
          co_return core::Fail(fmt::format("shadowtls: unexpected record type {}", type));
        }
        if (have >= kRecordHeader + len) {
          ByteView body(in_.data() + start_ + kRecordHeader, len);
          start_ += kRecordHeader + len;
          if (shadowtls::OpenData(srv_, body)) {
            data_seen_ = true;
            data_at_ = start_ - len + shadowtls::kMacLen;
            data_len_ = len - shadowtls::kMacLen;
            continue;
          }
          // The handshake server's last records (session tickets) may
          // still come before the server's first data record.
          if (!data_seen_ && shadowtls::OpenMarked(leftover_, body)) continue;
          s_->Close();
          co_return core::Fail("shadowtls: record from the server failed its HMAC check");
        }
      }
    more:
      // Only bytes of an unfinished record are left: move them to the front.
      if (start_ > 0) {
        std::memmove(in_.data(), in_.data() + start_, have);
        start_ = 0;
        end_ = have;
      }
      auto n = co_await s_->ReadSome(std::as_writable_bytes(std::span(in_).subspan(end_)));
      if (!n) co_return core::Fail(n.error());
      if (*n == 0) {
        if (have == 0) {
          eof_ = true;
          continue;
        }
        co_return core::Fail("shadowtls: connection closed inside a record");
      }
      end_ += *n;
    }
    co_return core::Fail("shadowtls: too many records without data");
  }

  asio::awaitable<core::Result<void>> Write(std::span<const std::byte> data) override {
    if (data.empty()) co_return core::Ok();
    Bytes out;
    out.reserve(data.size() + (data.size() / shadowtls::kMaxDataPerRecord + 1) * (kRecordHeader + shadowtls::kMacLen));
    {
      std::lock_guard lock(wmu_);
      shadowtls::SealData(c_, ByteView(reinterpret_cast<const uint8_t*>(data.data()), data.size()), out);
    }
    co_return co_await s_->Write(std::as_bytes(std::span(out)));
  }

  asio::awaitable<core::Result<void>> CloseWrite() override { return s_->CloseWrite(); }
  void Close() override { s_->Close(); }
  void SetReadTimeout(std::chrono::nanoseconds d) override { s_->SetReadTimeout(d); }
  void SetWriteTimeout(std::chrono::nanoseconds d) override { s_->SetWriteTimeout(d); }
  std::string LocalAddr() const override { return s_->LocalAddr(); }
  std::string RemoteAddr() const override { return s_->RemoteAddr(); }

 private:
  // Room for the largest record a 2-byte length can announce, twice.
  static constexpr size_t kBuffer = 2 * (kRecordHeader + 0xffff);

  std::unique_ptr<net::Stream> s_;
  std::mutex wmu_;
  RunningHmac c_;  // guarded by wmu_
  // Read side, one reader at a time.
  RunningHmac srv_;
  RunningHmac leftover_;
  bool data_seen_ = false;
  Bytes in_;
  size_t start_ = 0, end_ = 0;         // unread bytes in in_
  size_t data_at_ = 0, data_len_ = 0;  // the current record's data not yet handed out
  bool eof_ = false;
};

}  // namespace

core::Result<void> CheckShadowTLSConfig(const ShadowTLSConfig& cfg) {
  if (cfg.password.empty()) return core::Fail("shadowtls: password is empty");
  if (cfg.tls.server_name.empty()) return core::Fail("shadowtls: TLS server name is empty");
  if (cfg.tls.session_id || cfg.tls.server_record)
    return core::Fail("shadowtls: the handshake's session id and record hooks are the layer's own");
  return core::Ok();
}

asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> ShadowTLSHandshake(core::Context ctx,
                                                                               std::unique_ptr<net::Stream> stream,
                                                                               ShadowTLSConfig cfg) {
  if (auto bad = CheckShadowTLSConfig(cfg); !bad) {
    stream->Close();
    co_return core::Fail(bad.error());
  }
  auto marks = std::make_shared<HandshakeMarks>();
  marks->password = cfg.password;
  marks->strict = cfg.strict;
  ClientConfig tls = cfg.tls;
  tls.session_id = [password = cfg.password](ByteView hello) {
    Bytes sid(shadowtls::kSessionIdLen, 0);
    if (RAND_bytes(sid.data(), static_cast<int>(sid.size() - shadowtls::kMacLen)) != 1) return Bytes();
    Bytes signed_hello(hello.begin(), hello.end());
    std::copy(sid.begin(), sid.end(), signed_hello.begin() + kClientHelloSessionIdOffset);
    const auto mac = shadowtls::SessionIdMac(password, signed_hello, kClientHelloSessionIdOffset);
    std::copy(mac.begin(), mac.end(), sid.end() - shadowtls::kMacLen);
    return sid;
  };
  tls.server_record = [marks](Bytes& rec) { return OnServerRecord(*marks, rec); };

  auto conn = co_await Handshake(ctx, std::move(stream), tls);
  if (!conn) co_return core::Fail(conn.error());
  if (!marks->verified || !marks->marks) {
    // A real TLS server answered: end the session as a TLS client would.
    (*conn)->SetWriteTimeout(std::chrono::milliseconds(500));
    auto closed = co_await (*conn)->CloseWrite();
    (void)closed;
    (*conn)->Close();
    co_return core::Fail(std::string(kServerFailed));
  }
  auto c = RunningHmac::New(cfg.password, marks->server_random, "C");
  auto s = RunningHmac::New(cfg.password, marks->server_random, "S");
  if (!c || !s) {
    (*conn)->Close();
    co_return core::Fail(c ? s.error() : c.error());
  }
  std::unique_ptr<net::Stream> raw = (*conn)->Detach();
  co_return std::unique_ptr<net::Stream>(
      new DataStream(std::move(raw), std::move(*c), std::move(*s), std::move(*marks->marks)));
}

asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> DialShadowTLS(core::Context ctx, const net::Dialer& dialer,
                                                                          std::string server, ShadowTLSConfig cfg) {
  if (auto bad = CheckShadowTLSConfig(cfg); !bad) co_return core::Fail(bad.error());
  auto s = co_await dialer.DialContext(ctx, "tcp", server);
  if (!s) co_return core::Fail(s.error());
  co_return co_await ShadowTLSHandshake(ctx, std::move(*s), std::move(cfg));
}

}  // namespace zanthera::tls13
