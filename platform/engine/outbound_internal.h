#pragma once
// Private to platform/engine: the built-in outbounds, the SOCKS wire helpers
// that the client and the server share, and dialing with dial options.

#include <memory>
#include <string>

#include "platform/engine/engine.h"
#include "platform/net/stream.h"

namespace zanthera::engine::detail {

// The socket hook for bind_interface and routing_mark, `default_mark`
// standing in for an unset routing_mark (none when all are unset).
net::SocketHook HookFor(const DialOptions& o, uint32_t default_mark = 0);

// Connects to one of `addrs` (port `port`) the RFC 8305 way: families
// interleaved, starting with the first address's, each attempt 250 ms after
// the previous one or at once when it failed; the first connection wins and
// the others are cancelled. Fails with the first attempt's error.
asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> HappyDial(const core::Context& ctx,
                                                                      const net::Dialer& dialer,
                                                                      std::vector<core::IPAddr> addrs, uint16_t port);

// The RFC 8305 order of `addrs`.
std::vector<core::IPAddr> InterleaveFamilies(const std::vector<core::IPAddr>& addrs);

// Dials `dest` with dial options: through the detour outbound when one is
// set, else directly (names resolved through the engine's DNS).
asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> DialWith(Services& s, const DialOptions& o,
                                                                     const core::Context& ctx, const Metadata& md,
                                                                     const Socksaddr& dest);

// A UDP socket for traffic towards `towards` and other peers of its
// family (the dial options' hook applied), names resolved through the
// engine's DNS.
core::Result<std::unique_ptr<PacketConn>> NewUDPConn(Services& s, const DialOptions& o, const Socksaddr& towards);

// A UDP socket bound to `local`, port 0 (a SOCKS server's relay).
core::Result<std::unique_ptr<PacketConn>> ListenUDP(Services& s, const core::IPAddr& local);

// SOCKS5 address encoding: ATYP, address, port.
void AppendSocksAddr(std::string& out, const Socksaddr& a);
// Decodes an address at data[pos...]; advances pos. Nothing when short or bad.
std::optional<Socksaddr> ParseSocksAddr(std::span<const std::byte> data, size_t& pos);

core::Result<std::unique_ptr<Outbound>> NewDirect(Services& s, const std::string& tag, const DirectOutboundOptions& o);
core::Result<std::unique_ptr<Outbound>> NewBlock(const std::string& tag);
core::Result<std::unique_ptr<Outbound>> NewSocks(Services& s, const std::string& tag, const SocksOutboundOptions& o);

}  // namespace zanthera::engine::detail
