#pragma once
// Salamander obfuscation of a UDP socket: each packet goes out as an 8-byte
// random salt followed by the payload XORed with BLAKE2b-256(password ||
// salt), so no byte on the wire is stable. Both ends must share the password.
//
//   auto pc = co_await dialer.DialUDP(ctx, "udp", server);
//   auto obfs = hysteria2::WrapSalamander(std::move(*pc), "obfs password");
//
// Thread-safety: as net::PacketConn.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "platform/net/packet.h"

namespace zanthera::hysteria2 {

namespace asio = boost::asio;

inline constexpr size_t kSalamanderSaltSize = 8;

// BLAKE2b-256 of password || salt: the XOR key of one packet.
std::array<uint8_t, 32> SalamanderKey(std::string_view password, std::span<const uint8_t, kSalamanderSaltSize> salt);

// A socket that obfuscates what it writes and de-obfuscates what it reads.
// Packets shorter than a salt are dropped silently (they cannot be ours).
// `password` must not be empty.
std::unique_ptr<net::PacketConn> WrapSalamander(std::unique_ptr<net::PacketConn> inner, std::string_view password);

// A Salamander socket that also seals packets where they lie.
class SalamanderConn : public net::PacketConn {
 public:
  // As TryWriteBatch on a connected socket, for packets that each come
  // with kSalamanderSaltSize bytes of room in front of them (framed[i]: the
  // room, then the packet): each is sealed in place, its salt written into
  // the room and its bytes masked where they are, so that none is copied
  // before the system's own copy. Those the socket took are left sealed;
  // those it did not (fewer than all, as TryWriteBatch) hold their packet
  // again as it was, the room aside. Fails the whole batch, touching
  // none, when a span has no room for a salt or a packet is too long for
  // one.
  virtual core::Result<size_t> TryWriteFramedBatch(std::span<const std::span<std::byte>> framed) = 0;
};

// As WrapSalamander, with the in-place batch write.
std::unique_ptr<SalamanderConn> NewSalamanderConn(std::unique_ptr<net::PacketConn> inner, std::string_view password);

}  // namespace zanthera::hysteria2
