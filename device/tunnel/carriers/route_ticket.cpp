/*
 * Builds the 8-byte header that precedes a route ticket and sends the header, then the ticket, on
 * a carrier stream. The exported functions only choose the magic and the error prefix, and all of
 * them end in one coroutine that checks the length and writes.
 */
#include "device/tunnel/carriers/route_ticket.h"

#include <algorithm>
#include <array>
#include <span>

#include <fmt/format.h>

namespace zanthera::zantheraclient {
namespace {

namespace asio = boost::asio;

asio::awaitable<core::Result<void>> writePreface(net::Stream& w, std::string_view what, std::string_view magic,
                                                 std::string_view ticket) {
  // Checked before the first write, so a refused ticket leaves the stream untouched.
  if (ticket.empty() || ticket.size() > kMaxRouteTicket) {
    co_return core::Fail(fmt::format("{}: ticket length {} is invalid", what, ticket.size()));
  }
  // Zero-filled, so a magic shorter than 6 bytes is padded with zeros.
  std::array<std::byte, 8> header{};
  std::copy_n(reinterpret_cast<const std::byte*>(magic.data()), std::min(magic.size(), header.size()), header.begin());
  // High byte first: a 4096-byte ticket gives 0x10, 0x00.
  header[6] = static_cast<std::byte>(ticket.size() >> 8);
  header[7] = static_cast<std::byte>(ticket.size() & 0xff);
  if (auto r = co_await w.Write(header); !r) co_return r;
  // The ticket is viewed, not copied, so its bytes must outlive the awaited call.
  co_return co_await w.Write(std::as_bytes(std::span(ticket.data(), ticket.size())));
}

}  // namespace

asio::awaitable<core::Result<void>> WriteWGTLSRouteTicket(net::Stream& w, std::string_view ticket) {
  return writePreface(w, "wgtls route", "ZATLS1", ticket);
}

asio::awaitable<core::Result<void>> writeWorkerExitRouteTicket(net::Stream& w, std::string_view magic,
                                                               std::string_view ticket) {
  return writePreface(w, "worker exit route", magic, ticket);
}

asio::awaitable<core::Result<void>> WriteWorkerExitRouteTicket(net::Stream& w, std::string_view ticket) {
  return writeWorkerExitRouteTicket(w, "ZAWEX2", ticket);
}

asio::awaitable<core::Result<void>> WriteRouteTicketForKind(net::Stream& w, HostRouteKind kind,
                                                            std::string_view ticket) {
  if (kind == kRouteKindWorkerExit) return WriteWorkerExitRouteTicket(w, ticket);
  return WriteWGTLSRouteTicket(w, ticket);
}

}  // namespace zanthera::zantheraclient
