#include "platform/hysteria2/salamander.h"

#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace zanthera::hysteria2 {

std::array<uint8_t, 32> SalamanderKey(std::string_view password, std::span<const uint8_t, kSalamanderSaltSize> salt) {
  std::array<uint8_t, 32> key;
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, key.size());
  crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(password.data()), password.size());
  crypto_generichash_update(&st, salt.data(), salt.size());
  crypto_generichash_final(&st, key.data(), key.size());
  return key;
}

namespace {

void XorWithKey(std::string_view password, const uint8_t* salt, std::byte* data, size_t n) {
  auto key = SalamanderKey(password, std::span<const uint8_t, kSalamanderSaltSize>(salt, kSalamanderSaltSize));
  // A key's length at a time, which the compiler turns into vector XORs.
  size_t i = 0;
  for (; i + key.size() <= n; i += key.size())
    for (size_t j = 0; j < key.size(); ++j) data[i + j] ^= std::byte{key[j]};
  for (size_t j = 0; i < n; ++i, ++j) data[i] ^= std::byte{key[j]};
}

class SalamanderConn final : public net::PacketConn {
 public:
  static constexpr size_t kMaxPayload = net::kMaxDatagram - kSalamanderSaltSize;

  SalamanderConn(std::unique_ptr<net::PacketConn> inner, std::string_view password)
      : inner_(std::move(inner)), password_(password), rbuf_(net::kMaxDatagram), wbuf_(net::kMaxDatagram) {
    if (sodium_init() < 0) std::abort();  // no random salts without it
  }

  asio::awaitable<core::Result<net::Datagram>> ReadFrom(std::span<std::byte> buf) override {
    return ReadImpl(buf, false);
  }
  asio::awaitable<core::Result<net::Datagram>> Read(std::span<std::byte> buf) override { return ReadImpl(buf, true); }

  asio::awaitable<core::Result<void>> WriteTo(std::span<const std::byte> data, net::AddrPort to) override {
    if (data.size() > kMaxPayload) co_return core::Fail("write udp: message too long");
    size_t n = Seal(data);
    co_return co_await inner_->WriteTo(std::span(wbuf_).first(n), to);
  }
  asio::awaitable<core::Result<void>> Write(std::span<const std::byte> data) override {
    if (data.size() > kMaxPayload) co_return core::Fail("write udp: message too long");
    size_t n = Seal(data);
    co_return co_await inner_->Write(std::span(wbuf_).first(n));
  }

  core::Result<std::optional<net::Datagram>> TryRead(std::span<std::byte> buf) override {
    // Opened in place: the salt in front, the payload moved over it.
    for (;;) {
      auto d = inner_->TryRead(buf);
      if (!d || !*d) return d;
      auto& g = **d;
      if (g.n < kSalamanderSaltSize) continue;
      size_t n = g.n - kSalamanderSaltSize;
      XorWithKey(password_, reinterpret_cast<const uint8_t*>(buf.data()), buf.data() + kSalamanderSaltSize, n);
      std::memmove(buf.data(), buf.data() + kSalamanderSaltSize, n);
      g.n = n;
      return d;
    }
  }
  core::Result<bool> TryWrite(std::span<const std::byte> data) override {
    if (data.size() > kMaxPayload) return core::Fail("write udp: message too long");
    const size_t n = Seal(tbuf_, data);  // before the span: it may grow tbuf_
    return inner_->TryWrite(std::span(tbuf_).first(n));
  }
  core::Result<bool> TryWriteTo(std::span<const std::byte> data, net::AddrPort to) override {
    if (data.size() > kMaxPayload) return core::Fail("write udp: message too long");
    const size_t n = Seal(tbuf_, data);
    return inner_->TryWriteTo(std::span(tbuf_).first(n), to);
  }

  void Close() override { inner_->Close(); }
  void SetReadTimeout(std::chrono::nanoseconds d) override { inner_->SetReadTimeout(d); }
  void SetWriteTimeout(std::chrono::nanoseconds d) override { inner_->SetWriteTimeout(d); }
  net::AddrPort LocalAddr() const override { return inner_->LocalAddr(); }
  net::AddrPort RemoteAddr() const override { return inner_->RemoteAddr(); }

 private:
  // The one pending write owns wbuf_ (the socket allows one write at a
  // time); a write without waiting seals into tbuf_ and leaves it alone.
  size_t Seal(std::span<const std::byte> data) { return Seal(wbuf_, data); }
  size_t Seal(std::vector<std::byte>& out, std::span<const std::byte> data) {
    size_t n = data.size();
    if (out.size() < n + kSalamanderSaltSize) out.resize(n + kSalamanderSaltSize);
    randombytes_buf(out.data(), kSalamanderSaltSize);
    std::memcpy(out.data() + kSalamanderSaltSize, data.data(), n);
    XorWithKey(password_, reinterpret_cast<const uint8_t*>(out.data()), out.data() + kSalamanderSaltSize, n);
    return n + kSalamanderSaltSize;
  }

  asio::awaitable<core::Result<net::Datagram>> ReadImpl(std::span<std::byte> buf, bool connected) {
    for (;;) {
      core::Result<net::Datagram> d = net::Datagram{};
      // (no co_await inside ?: : the compiler miscompiles it)
      if (connected) {
        d = co_await inner_->Read(rbuf_);
      } else {
        d = co_await inner_->ReadFrom(rbuf_);
      }
      if (!d) co_return d;
      if (d->n < kSalamanderSaltSize) continue;
      size_t n = d->n - kSalamanderSaltSize;
      XorWithKey(password_, reinterpret_cast<const uint8_t*>(rbuf_.data()), rbuf_.data() + kSalamanderSaltSize, n);
      net::Datagram out{std::min(n, buf.size()), d->from, d->truncated || n > buf.size()};
      std::memcpy(buf.data(), rbuf_.data() + kSalamanderSaltSize, out.n);
      co_return out;
    }
  }

  std::unique_ptr<net::PacketConn> inner_;
  std::string password_;
  std::vector<std::byte> rbuf_;  // owned by the one pending read
  std::vector<std::byte> wbuf_;
  std::vector<std::byte> tbuf_;
};

}  // namespace

std::unique_ptr<net::PacketConn> WrapSalamander(std::unique_ptr<net::PacketConn> inner, std::string_view password) {
  return std::make_unique<SalamanderConn>(std::move(inner), password);
}

}  // namespace zanthera::hysteria2
