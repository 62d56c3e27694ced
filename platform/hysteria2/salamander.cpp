#include "platform/hysteria2/salamander.h"

#include <sodium.h>

#include <algorithm>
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

// dst[0, n) = src[0, n) XOR the key (repeated), 32 bytes (four words) at a
// time: the obfuscation and its copy in one pass over the bytes. `dst` may
// be `src` or lie before it (a salt's room dropped in place), never after
// it within the range: each block is read whole before it is written, and
// what is written lies behind what is read next.
void XorCopy(const std::array<uint8_t, 32>& key, const std::byte* src, std::byte* dst, size_t n) {
  uint64_t k[4];
  std::memcpy(k, key.data(), sizeof k);
  size_t i = 0;
  for (; i + sizeof k <= n; i += sizeof k) {
    uint64_t w[4];
    std::memcpy(w, src + i, sizeof w);
    for (int j = 0; j < 4; ++j) w[j] ^= k[j];
    std::memcpy(dst + i, w, sizeof w);
  }
  for (size_t j = 0; i < n; ++i, ++j) dst[i] = src[i] ^ std::byte{key[j]};
}

class SalamanderSocket final : public SalamanderConn {
 public:
  static constexpr size_t kMaxPayload = net::kMaxDatagram - kSalamanderSaltSize;

  SalamanderSocket(std::unique_ptr<net::PacketConn> inner, std::string_view password)
      : inner_(std::move(inner)), password_(password), rbuf_(net::kMaxDatagram), wbuf_(net::kMaxDatagram) {
    if (sodium_init() < 0) std::abort();  // no random salts without it
    randombytes_buf(salt_key_.data(), salt_key_.size());
    // The hash with the password absorbed: each packet's key goes on from
    // a copy of it with the salt.
    crypto_generichash_init(&keyed_, nullptr, 0, 32);
    crypto_generichash_update(&keyed_, reinterpret_cast<const unsigned char*>(password_.data()), password_.size());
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
    // Opened in place: the payload moves over its salt as it is unmasked.
    for (;;) {
      auto d = inner_->TryRead(buf);
      if (!d || !*d) return d;
      auto& g = **d;
      if (g.n < kSalamanderSaltSize) continue;
      size_t n = g.n - kSalamanderSaltSize;
      XorCopy(KeyOf(reinterpret_cast<const uint8_t*>(buf.data())), buf.data() + kSalamanderSaltSize, buf.data(), n);
      g.n = n;
      return d;
    }
  }
  // Opened in place as TryRead does; a packet shorter than a salt is
  // dropped and the ones after it move up a slot.
  core::Result<size_t> TryReadBatch(std::span<const std::span<std::byte>> slots,
                                    std::span<net::Datagram> out) override {
    auto got = inner_->TryReadBatch(slots, out);
    if (!got) return got;
    return OpenBatch(slots, out, *got);
  }
  // The inner socket's wait for a batch, opened as TryReadBatch opens one;
  // a batch of packets all shorter than a salt is waited past.
  asio::awaitable<core::Result<size_t>> ReadBatch(std::span<const std::span<std::byte>> slots,
                                                  std::span<net::Datagram> out) override {
    for (;;) {
      auto got = co_await inner_->ReadBatch(slots, out);
      if (!got) co_return got;
      if (const size_t kept = OpenBatch(slots, out, *got); kept > 0) co_return kept;
    }
  }
  // Opens the `got` packets read into slots and out, in place; returns how
  // many were kept, moved up over those too short for a salt.
  size_t OpenBatch(std::span<const std::span<std::byte>> slots, std::span<net::Datagram> out, size_t got) const {
    size_t kept = 0;
    for (size_t i = 0; i < got; ++i) {
      auto g = out[i];
      if (g.n < kSalamanderSaltSize) continue;
      const size_t n = g.n - kSalamanderSaltSize;
      const std::byte* at = slots[i].data();
      // Unmasked straight into its place: its own slot, over the salt, or
      // an earlier slot (which lies wholly before it) after a dropped one.
      const size_t fit = std::min(n, slots[kept].size());
      XorCopy(KeyOf(reinterpret_cast<const uint8_t*>(at)), at + kSalamanderSaltSize, slots[kept].data(), fit);
      out[kept++] = net::Datagram{fit, g.from, g.truncated || fit < n};
    }
    return kept;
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

  core::Result<size_t> TryWriteBatch(std::span<const std::span<const std::byte>> datagrams) override {
    auto sealed = SealBatch(datagrams);
    if (!sealed) return core::Fail(sealed.error());
    return inner_->TryWriteBatch(batch_);
  }
  core::Result<size_t> TryWriteBatchTo(std::span<const std::span<const std::byte>> datagrams,
                                       net::AddrPort to) override {
    auto sealed = SealBatch(datagrams);
    if (!sealed) return core::Fail(sealed.error());
    return inner_->TryWriteBatchTo(batch_, to);
  }

  core::Result<size_t> TryWriteFramedBatch(std::span<const std::span<std::byte>> framed) override {
    for (const auto& f : framed) {
      if (f.size() < kSalamanderSaltSize) return core::Fail("write udp: no room for a salt");
      if (f.size() - kSalamanderSaltSize > kMaxPayload) return core::Fail("write udp: message too long");
    }
    batch_.clear();
    for (const auto& f : framed) {
      NextSalt(f.data());
      std::byte* p = f.data() + kSalamanderSaltSize;
      XorCopy(KeyOf(reinterpret_cast<const uint8_t*>(f.data())), p, p, f.size() - kSalamanderSaltSize);
      batch_.emplace_back(f.data(), f.size());
    }
    auto sent = inner_->TryWriteBatch(batch_);
    // What the socket did not take is given back as it was (the mask is
    // its own inverse), for the caller to send some other way.
    for (size_t i = sent ? *sent : 0; i < framed.size(); ++i) {
      std::byte* p = framed[i].data() + kSalamanderSaltSize;
      XorCopy(KeyOf(reinterpret_cast<const uint8_t*>(framed[i].data())), p, p, framed[i].size() - kSalamanderSaltSize);
    }
    return sent;
  }

  bool CoalesceReceives() override { return inner_->CoalesceReceives(); }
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
    if (out.size() < data.size() + kSalamanderSaltSize) out.resize(data.size() + kSalamanderSaltSize);
    return SealInto(out.data(), data);
  }
  // A fresh salt, then `data` masked with the key it makes, at `out`
  // (room for both): how many bytes that is.
  size_t SealInto(std::byte* out, std::span<const std::byte> data) {
    NextSalt(out);
    XorCopy(KeyOf(reinterpret_cast<const uint8_t*>(out)), data.data(), out + kSalamanderSaltSize, data.size());
    return data.size() + kSalamanderSaltSize;
  }

  // Each datagram sealed into bbuf_, one after another, and batch_ the
  // sealed ones: all of them are sealed first, since the socket may take
  // any number. A datagram too long for a salt fails the whole batch.
  core::Result<void> SealBatch(std::span<const std::span<const std::byte>> datagrams) {
    size_t total = 0;
    for (const auto& d : datagrams) {
      if (d.size() > kMaxPayload) return core::Fail("write udp: message too long");
      total += d.size() + kSalamanderSaltSize;
    }
    if (bbuf_.size() < total) bbuf_.resize(total);
    batch_.clear();
    size_t off = 0;
    for (const auto& d : datagrams) {
      const size_t n = SealInto(bbuf_.data() + off, d);
      batch_.emplace_back(bbuf_.data() + off, n);
      off += n;
    }
    return core::Ok();
  }

  // The key of `salt` (kSalamanderSaltSize bytes): BLAKE2b-256 of the
  // password and the salt, as SalamanderKey gives it. Reads and writes
  // call it at once from their threads; keyed_ is only copied.
  std::array<uint8_t, 32> KeyOf(const uint8_t* salt) const {
    crypto_generichash_state st = keyed_;
    std::array<uint8_t, 32> key;
    crypto_generichash_update(&st, salt, kSalamanderSaltSize);
    crypto_generichash_final(&st, key.data(), key.size());
    return key;
  }

  // Salts come from a ChaCha20 stream under a random key of this socket's
  // own, a pool of them at a time: as unpredictable as the system's random
  // bytes, without a system call per packet. Writes do not overlap, so the
  // pool has one user at a time.
  void NextSalt(std::byte* to) {
    if (salt_next_ == salt_pool_.size()) {
      std::array<uint8_t, crypto_stream_chacha20_NONCEBYTES> nonce{};
      for (size_t i = 0; i < sizeof salt_block_; ++i) nonce[i] = uint8_t(salt_block_ >> (8 * i));
      ++salt_block_;
      crypto_stream_chacha20(salt_pool_.data(), salt_pool_.size(), nonce.data(), salt_key_.data());
      salt_next_ = 0;
    }
    std::memcpy(to, salt_pool_.data() + salt_next_, kSalamanderSaltSize);
    salt_next_ += kSalamanderSaltSize;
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
      net::Datagram out{std::min(n, buf.size()), d->from, d->truncated || n > buf.size()};
      XorCopy(KeyOf(reinterpret_cast<const uint8_t*>(rbuf_.data())), rbuf_.data() + kSalamanderSaltSize, buf.data(),
              out.n);
      co_return out;
    }
  }

  std::unique_ptr<net::PacketConn> inner_;
  std::string password_;
  std::vector<std::byte> rbuf_;  // owned by the one pending read
  std::vector<std::byte> wbuf_;
  std::vector<std::byte> tbuf_;
  std::vector<std::byte> bbuf_;  // a batch without waiting, sealed
  std::vector<std::span<const std::byte>> batch_;
  crypto_generichash_state keyed_;
  std::array<uint8_t, crypto_stream_chacha20_KEYBYTES> salt_key_;
  std::array<uint8_t, 64 * kSalamanderSaltSize> salt_pool_;
  size_t salt_next_ = salt_pool_.size();
  uint64_t salt_block_ = 0;
};

}  // namespace

std::unique_ptr<net::PacketConn> WrapSalamander(std::unique_ptr<net::PacketConn> inner, std::string_view password) {
  return NewSalamanderConn(std::move(inner), password);
}

std::unique_ptr<SalamanderConn> NewSalamanderConn(std::unique_ptr<net::PacketConn> inner, std::string_view password) {
  return std::make_unique<SalamanderSocket>(std::move(inner), password);
}

}  // namespace zanthera::hysteria2
