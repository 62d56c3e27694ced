#pragma once
// Transport: one DNS server of the engine, asked as a coroutine on
// platform/net's runtime. Only data-plane code includes this header (it
// needs asio::awaitable); the option records are in dns.h.
//
//   auto dialers = dns::DialersFor(net::Dialer(rt.Executor(), mark_hook), rt.Executor());
//   auto udp = dns::NewUDPTransport("dns-cn-udp", {.server = "223.5.5.5"}, dialers);
//   asio::co_spawn(rt.Executor(), [&]() -> asio::awaitable<void> {
//     auto q = dns::Message::Query("example.com", dns::kTypeA);
//     auto r = co_await (*udp)->Exchange(ctx, *q);   // Result<Message>
//   }, asio::detached);
//
// Thread-safety: every transport takes any number of exchanges at once, from
// any threads; Close may be called from any thread.

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/context.h"
#include "core/err.h"
#include "platform/dns/dns.h"
#include "platform/dns/fakeip.h"
#include "platform/dns/message.h"
#include "platform/net/stream.h"

namespace zanthera::net {
class PacketConn;  // platform/net/packet.h
}  // namespace zanthera::net

namespace zanthera::dns {

namespace asio = boost::asio;

class Transport {
 public:
  virtual ~Transport() = default;

  // The configuration's "type" ("udp", "https", "local", "fakeip", or a
  // host's own) and "tag".
  virtual const std::string& Type() const = 0;
  virtual const std::string& Tag() const = 0;

  // Asks the server `query` and returns its answer, whatever its response
  // code, with the query's ID. Ends with ctx (its error) and within the
  // transport's own time limit (net::Timeout(), wrapped with the server);
  // the other failures are listed in dns.h. `query` is not changed.
  virtual asio::awaitable<core::Result<Message>> Exchange(const core::Context& ctx, const Message& query) = 0;

  // Ends pending and later exchanges promptly with core::NetClosed().
  // Idempotent.
  virtual void Close() = 0;
};

// Dials a stream ("tcp", "host:port") the way the engine's outbound for the
// transport does: the direct outbound by default, the "detour" outbound when
// one is named.
using StreamDialFunc = std::function<asio::awaitable<core::Result<std::unique_ptr<net::Stream>>>(
    const core::Context& ctx, const std::string& network, const std::string& address)>;

// Opens a UDP socket connected to "ip:port" the way the engine's outbound
// for the transport does.
using PacketDialFunc = std::function<asio::awaitable<core::Result<std::unique_ptr<net::PacketConn>>>(
    const core::Context& ctx, const std::string& network, const std::string& address)>;

// The ways out that transports are given.
struct Dialers {
  asio::any_io_executor executor;  // where the transports' own work runs
  StreamDialFunc stream;           // TCP: "https", and "udp"'s retries of truncated answers
  PacketDialFunc packet;           // UDP: "udp", "local"
};

// Both ways out through a plain dialer (its socket hook sets the mark).
Dialers DialersFor(net::Dialer dialer, asio::any_io_executor executor);

// "udp": asks `server` over UDP from a fresh connected socket per exchange
// with a random ID, and again over TCP when the answer is truncated. Waits
// up to 2 s for an answer and sends the query a second time before giving
// up; answers with another ID or question are ignored. Failure at
// construction: the server address's ("dns server TAG: address X: ...").
core::Result<std::shared_ptr<Transport>> NewUDPTransport(std::string tag, const UDPServerOptions& options,
                                                         Dialers dialers);

// "https": DNS over HTTPS to the options' server, verified against the
// system's roots or `ca_file`, with the server's name (or IP address) as the
// name the certificate must carry. Failures at construction: the server
// address's, `dns server TAG: invalid path "X"`, "dns server TAG: load CA
// file X: ...". An exchange fails with "exchange https A: HTTP status 502"
// and the like for a well-formed HTTP answer that is not a DNS answer.
core::Result<std::shared_ptr<Transport>> NewHTTPSTransport(std::string tag, const HTTPSServerOptions& options,
                                                           Dialers dialers);

// "local": answers names of the hosts file from it (A and AAAA, TTL 10 s;
// a name there with no address of the asked family gets an empty NOERROR
// answer) and asks the device's nameservers (LocalNameservers) over "udp"
// in order for everything else, moving on when one fails or answers
// SERVFAIL or REFUSED. The files are read again when they change (checked
// at most every 5 s).
std::shared_ptr<Transport> NewLocalTransport(std::string tag, const LocalServerOptions& options, Dialers dialers);

// "fakeip": answers A and AAAA from `store` (TTL 1 s, and the question's
// name stands for the address until the store lets it go), every other
// question with an empty NOERROR answer. Never fails but for a query
// without a question (FORMERR answer).
std::shared_ptr<Transport> NewFakeIPTransport(std::string tag, std::shared_ptr<FakeIPStore> store);

// "fakeip" on the process's store for the options' ranges. Failure: the
// range's (FakeIPStore::ForRanges).
core::Result<std::shared_ptr<Transport>> NewFakeIPTransport(std::string tag, const FakeIPServerOptions& options);

}  // namespace zanthera::dns
