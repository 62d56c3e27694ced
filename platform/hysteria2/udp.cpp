/*
 * Carries UDP packets as datagrams of a Session, splitting those too large for one datagram and
 * joining them again on arrival. A write takes a fresh packet id and sends either one message with
 * its header beside the payload or the run of fragments FragmentUDP builds. A read decodes each
 * datagram, passes over those of another session id, and feeds the rest to a Reassembler, looping
 * until a whole packet comes out. Both ways of reading share that Reassembler, so only one may run
 * at a time, while the packet counter is atomic. Closing or destroying a connection closes its
 * Session.
 */
#include "platform/hysteria2/udp.h"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/os_error.h"
#include "platform/net/errors.h"

namespace zanthera::hysteria2 {

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr size_t kFixedHeader = 8;  // session, packet, fragment id and count
// Headers up to this size are built on the stack (a route ticket and port).
constexpr size_t kShortHeader = 128;

// The top two bits of the first byte give the length, which leaves 6, 14, 30 or 62 bits for the
// value; hence the limits 64, 16384 and 2^30.
size_t VarintLen(uint64_t v) {
  if (v < 64) return 1;
  if (v < 16384) return 2;
  if (v < (1u << 30)) return 4;
  return 8;
}

// Reads a QUIC variable-length integer at `pos`; nothing when truncated.
std::optional<uint64_t> GetVarint(std::span<const std::byte> d, size_t& pos) {
  if (pos >= d.size()) return std::nullopt;
  uint8_t first = uint8_t(d[pos]);
  // The top two bits 0, 1, 2 and 3 mean 1, 2, 4 and 8 bytes in all. For 0x41 0x2c: n is 2, v
  // starts at 1 and becomes (1 << 8) | 0x2c = 300. `pos` moves only on success.
  size_t n = size_t{1} << (first >> 6);
  if (d.size() - pos < n) return std::nullopt;
  uint64_t v = first & 0x3f;
  for (size_t i = 1; i < n; ++i) v = (v << 8) | uint8_t(d[pos + i]);
  pos += n;
  return v;
}

size_t HeaderLen(std::string_view address) { return kFixedHeader + VarintLen(address.size()) + address.size(); }

// Writes the header into `out`, which holds HeaderLen(address) bytes.
void WriteHeader(std::byte* out, uint32_t sid, uint16_t pid, uint8_t fid, uint8_t count, std::string_view address) {
  // Numbers go out high byte first, the order in which DecodeUDPMessage puts them together.
  for (int s = 24; s >= 0; s -= 8) *out++ = std::byte(uint8_t(sid >> s));
  *out++ = std::byte(uint8_t(pid >> 8));
  *out++ = std::byte(uint8_t(pid));
  *out++ = std::byte{fid};
  *out++ = std::byte{count};
  const size_t n = VarintLen(address.size());
  // The length prefix goes into the top two bits of the first byte. An address of 300 bytes
  // (0x012c) takes n = 2 and is written as 0x41 0x2c.
  const uint8_t prefix = n == 1 ? 0 : n == 2 ? 0x40 : n == 4 ? 0x80 : 0xc0;
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = uint8_t(uint64_t(address.size()) >> (8 * (n - 1 - i)));
    if (i == 0) b = uint8_t((b & 0x3f) | prefix);
    *out++ = std::byte{b};
  }
  if (!address.empty()) std::memcpy(out, address.data(), address.size());
}

void PutHeader(std::vector<std::byte>& out, uint32_t sid, uint16_t pid, uint8_t fid, uint8_t count,
               std::string_view address) {
  const size_t at = out.size();
  out.resize(at + HeaderLen(address));
  WriteHeader(out.data() + at, sid, pid, fid, count, address);
}

}  // namespace

std::vector<std::byte> EncodeUDPMessage(const UDPMessage& m) {
  std::vector<std::byte> out;
  out.reserve(HeaderLen(m.address) + m.payload.size());
  PutHeader(out, m.session_id, m.packet_id, m.frag_id, m.frag_count, m.address);
  out.insert(out.end(), m.payload.begin(), m.payload.end());
  return out;
}

core::Result<UDPMessage> DecodeUDPMessage(std::span<const std::byte> d) {
  // The extra byte is the shortest possible address length, so the fixed fields below can be read
  // without further checks.
  if (d.size() < kFixedHeader + 1) return core::Fail("hysteria2: udp message: truncated header");
  UDPMessage m;
  auto b = [&](size_t i) { return uint32_t(uint8_t(d[i])); };
  m.session_id = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
  m.packet_id = uint16_t((b(4) << 8) | b(5));
  m.frag_id = uint8_t(b(6));
  m.frag_count = uint8_t(b(7));
  if (m.frag_count == 0) return core::Fail("hysteria2: udp message: fragment count 0");
  // Ids count from 0, so the last valid one is frag_count - 1. Feed uses the id as an index into a
  // slot's parts.
  if (m.frag_id >= m.frag_count)
    return core::Fail(fmt::format("hysteria2: udp message: fragment {} of {}", m.frag_id, m.frag_count));
  size_t pos = kFixedHeader;
  auto alen = GetVarint(d, pos);
  if (!alen) return core::Fail("hysteria2: udp message: truncated header");
  if (*alen > kMaxUDPAddress) return core::Fail(fmt::format("hysteria2: udp message: address of {} bytes", *alen));
  // GetVarint leaves pos at or below d.size(), so the subtraction cannot wrap. What follows the
  // address is payload, possibly none.
  if (d.size() - pos < *alen) return core::Fail("hysteria2: udp message: truncated address");
  m.address.assign(reinterpret_cast<const char*>(d.data() + pos), *alen);
  pos += *alen;
  m.payload.assign(d.begin() + pos, d.end());
  return m;
}

core::Result<std::vector<std::vector<std::byte>>> FragmentUDP(uint32_t session_id, uint16_t packet_id,
                                                              std::string_view address,
                                                              std::span<const std::byte> payload, size_t max_datagram) {
  if (payload.size() > kMaxUDPPacket)
    return core::Fail(fmt::format("hysteria2: udp packet of {} bytes is too large", payload.size()));
  if (address.size() > kMaxUDPAddress)
    return core::Fail(fmt::format("hysteria2: udp address of {} bytes is too long", address.size()));
  const size_t header = HeaderLen(address);
  if (max_datagram <= header) return core::Fail("hysteria2: datagrams too small for a udp message");
  // Every fragment repeats the full header, address included. With max_datagram 1200 and a 10-byte
  // address the header is 8 + 1 + 10 = 19 and room is 1181, so 3000 bytes go as 1181, 1181 and
  // 638. An empty payload still takes one message.
  const size_t room = max_datagram - header;
  const size_t count = payload.empty() ? 1 : (payload.size() + room - 1) / room;
  // The count has a single byte in the header.
  if (count > 255)
    return core::Fail(fmt::format("hysteria2: udp packet of {} bytes needs too many fragments", payload.size()));
  std::vector<std::vector<std::byte>> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const size_t off = i * room;
    const size_t n = std::min(room, payload.size() - off);
    std::vector<std::byte> d;
    d.reserve(header + n);
    PutHeader(d, session_id, packet_id, uint8_t(i), uint8_t(count), address);
    d.insert(d.end(), payload.begin() + off, payload.begin() + off + n);
    out.push_back(std::move(d));
  }
  return out;
}

// Gives up packets that have waited kReassemblyTimeout since their first fragment; later fragments
// do not extend that. remove_if keeps the order of the others, so slots_ stays in order of
// arrival, which Feed relies on to evict from the front.
void Reassembler::Expire(Clock::time_point now) {
  auto old = std::remove_if(slots_.begin(), slots_.end(),
                            [&](const Slot& s) { return now - s.started >= kReassemblyTimeout; });
  dropped_ += uint64_t(slots_.end() - old);
  slots_.erase(old, slots_.end());
}

bool Reassembler::RecentlyDone(uint32_t session_id, uint16_t packet_id) const {
  return std::find(done_.begin(), done_.end(), std::pair{session_id, packet_id}) != done_.end();
}

std::optional<UDPMessage> Reassembler::Feed(UDPMessage m, Clock::time_point now) {
  Expire(now);
  // A packet in one piece needs no slot and is not noted in done_, so a repeat of it is passed on
  // again.
  if (m.frag_count == 1) return m;
  if (m.frag_id >= m.frag_count) return std::nullopt;
  // A late copy of a fragment would otherwise open a new slot for a packet already delivered,
  // which would sit there until it expired or was evicted.
  if (RecentlyDone(m.session_id, m.packet_id)) return std::nullopt;
  auto it = std::find_if(slots_.begin(), slots_.end(),
                         [&](const Slot& s) { return s.session_id == m.session_id && s.packet_id == m.packet_id; });
  if (it == slots_.end()) {
    if (slots_.size() >= kMaxReassemblySlots) {
      // The oldest waiting packet gives way: its fragment was most likely lost.
      slots_.erase(slots_.begin());
      dropped_ += 1;
    }
    Slot s;
    s.session_id = m.session_id;
    s.packet_id = m.packet_id;
    s.count = m.frag_count;
    s.address = m.address;
    s.started = now;
    s.parts.resize(m.frag_count);
    slots_.push_back(std::move(s));
    it = slots_.end() - 1;
  }
  // Fragments that disagree on the count cannot belong to one packet, so the slot is given up
  // together with the fragment at hand.
  if (it->count != m.frag_count) {
    slots_.erase(it);
    dropped_ += 1;
    return std::nullopt;
  }
  auto& part = it->parts[m.frag_id];
  // Tests whether the part has arrived, not its size, so an empty fragment counts as present and
  // `have` goes up once per id.
  if (part) return std::nullopt;  // a duplicate
  if (it->bytes + m.payload.size() > kMaxUDPPacket) {
    slots_.erase(it);
    dropped_ += 1;
    return std::nullopt;
  }
  it->bytes += m.payload.size();
  part = std::move(m.payload);
  it->have += 1;
  if (it->have < it->count) return std::nullopt;
  UDPMessage whole;
  whole.session_id = it->session_id;
  whole.packet_id = it->packet_id;
  whole.frag_id = 0;
  whole.frag_count = 1;
  whole.address = std::move(it->address);
  whole.payload.reserve(it->bytes);
  // Parts lie by fragment id, so the payload is joined in order however the fragments arrived.
  for (auto& p : it->parts) whole.payload.insert(whole.payload.end(), p->begin(), p->end());
  slots_.erase(it);
  // done_ is a ring: each completed packet overwrites the oldest entry, so only the last
  // done_.size() ids are remembered.
  done_[done_next_] = std::pair{whole.session_id, whole.packet_id};
  done_next_ = (done_next_ + 1) % done_.size();
  return whole;
}

namespace {

class UDPConnImpl final : public UDPConn {
 public:
  UDPConnImpl(std::shared_ptr<Session> s, uint32_t sid) : s_(std::move(s)), sid_(sid) {}
  ~UDPConnImpl() override { Close(); }

  core::Result<void> WriteTo(std::span<const std::byte> packet, std::string_view address) override {
    // Relaxed order is enough, as concurrent writers need only distinct values. The cast keeps the
    // low 16 bits, so ids start over at 0 after 65535.
    const uint16_t pid = uint16_t(next_packet_.fetch_add(1, std::memory_order_relaxed));
    // A packet that fits one datagram goes with its header beside it, not
    // joined to it first.
    if (const size_t header = HeaderLen(address);
        header <= kShortHeader && header + packet.size() <= s_->MaxDatagramSize()) {
      std::array<std::byte, kShortHeader> head;
      WriteHeader(head.data(), sid_, pid, 0, 1, address);
      return s_->SendDatagram(std::span(head).first(header), packet);
    }
    auto frags = FragmentUDP(sid_, pid, address, packet, s_->MaxDatagramSize());
    if (!frags) return std::unexpected(frags.error());
    // Stops at the first failure. Fragments sent before it are not taken back, and the receiver
    // lets the incomplete packet expire.
    for (const auto& f : *frags)
      if (auto r = s_->SendDatagram(f); !r) return r;
    return core::Ok();
  }

  asio::awaitable<core::Result<Received>> ReadFrom(std::span<std::byte> buf,
                                                   std::chrono::nanoseconds timeout) override {
    std::optional<asio::steady_timer> timer;
    std::optional<Reassembler::Clock::time_point> deadline;
    // The deadline is set once for the whole call, so datagrams that complete no packet do not
    // prolong the wait. A timeout of zero or less waits without limit.
    if (timeout.count() > 0) deadline = Reassembler::Clock::now() + timeout;
    for (;;) {
      core::Result<std::vector<std::byte>> d = core::Fail(core::NetClosed());
      if (deadline) {
        if (!timer) timer.emplace(co_await asio::this_coro::executor);
        timer->expires_at(*deadline);
        // (named first: temporaries inside co_await are miscompiled)
        auto receive = s_->ReceiveDatagram();
        // as_tuple makes the timer hand back its error code as a value instead of throwing.
        auto expire = timer->async_wait(asio::as_tuple(asio::use_awaitable));
        // Whichever finishes first wins and the other is cancelled; index 1 means the timer did.
        auto either = std::move(receive) || std::move(expire);
        auto raced = co_await std::move(either);
        if (raced.index() == 1) co_return core::Fail(net::Timeout());
        d = std::move(std::get<0>(raced));
      } else {
        d = co_await s_->ReceiveDatagram();
      }
      if (!d) co_return std::unexpected(d.error());
      if (auto out = Take(*d, buf)) co_return std::move(*out);
    }
  }

  // Works through the datagrams at hand until one completes a packet, and returns an empty
  // optional once the session has no more. Fragments taken here stay in reasm_ for a later read of
  // either kind.
  core::Result<std::optional<Received>> TryReadFrom(std::span<std::byte> buf) override {
    for (;;) {
      auto d = s_->TryReceiveDatagram();
      if (!d) return std::unexpected(d.error());
      if (!*d) return std::optional<Received>();
      if (auto out = Take(**d, buf)) return out;
    }
  }

  uint32_t SessionID() const override { return sid_; }
  void Close() override { s_->Close(); }

 private:
  // The whole packet `datagram` completes, copied into `buf`; nothing for a
  // fragment that leaves its packet incomplete or a datagram not ours (as
  // the network may deliver garbage).
  std::optional<Received> Take(std::span<const std::byte> datagram, std::span<std::byte> buf) {
    auto m = DecodeUDPMessage(datagram);
    // Checked before Feed, so that fragments of another session take up no slots.
    if (!m || m->session_id != sid_) return std::nullopt;
    auto whole = reasm_.Feed(std::move(*m), Reassembler::Clock::now());
    if (!whole) return std::nullopt;
    Received out;
    // A packet longer than `buf` is cut and marked, its rest lost: 100 bytes into a buffer of 60
    // give n = 60 and truncated set.
    out.n = std::min(buf.size(), whole->payload.size());
    out.truncated = whole->payload.size() > buf.size();
    std::memcpy(buf.data(), whole->payload.data(), out.n);
    out.from = std::move(whole->address);
    return out;
  }

  std::shared_ptr<Session> s_;
  const uint32_t sid_;
  std::atomic<uint32_t> next_packet_{0};
  Reassembler reasm_;  // used by the one pending reader
};

}  // namespace

std::unique_ptr<UDPConn> OpenUDP(std::shared_ptr<Session> session) {
  // sodium_init must come before the random id is drawn. It returns 1 when already initialized, so
  // only a negative result is a failure.
  if (sodium_init() < 0) std::abort();
  return std::make_unique<UDPConnImpl>(std::move(session), randombytes_random());
}

}  // namespace zanthera::hysteria2
