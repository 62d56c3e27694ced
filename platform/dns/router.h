#pragma once
// Router: the engine's DNS. It picks a server for each query by the "dns"
// section's rules, answers "predefined" rules itself, keeps answers in the
// TTL cache, rewrites TTLs, and resolves names for the direct outbound.
//
//   auto router = dns::Router::New(options, {local, cn_udp, fakeip});
//   auto reply = co_await (*router)->Exchange(ctx, query);          // hijacked queries
//   auto addrs = co_await (*router)->Lookup(ctx, "example.com",     // the direct outbound
//                                           dns::Strategy::kPreferIPv4);
//
// Without a "dns" section the engine uses NewLocal: the device's own
// resolver for everything.
//
// Thread-safe: any number of exchanges at once, from any threads.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/context.h"
#include "core/ip.h"
#include "platform/dns/cache.h"
#include "platform/dns/dns.h"
#include "platform/dns/message.h"
#include "platform/dns/transport.h"

namespace zanthera::dns {

class Router {
 public:
  // A router over `servers` (by their tags) and the rules and final server
  // of `options`. Failures name the place: `dns.servers: duplicate tag "x"`,
  // `dns.rules[2]: server "x" not found`, `dns.rules[2]: missing server`,
  // `dns.rules[2]: unknown action "x"`, `dns.rules[2]: no matcher for the
  // rule's names`, `dns.rules[2].query_type[0]: unknown DNS query type "x"`,
  // `dns.final: server "x" not found`, "dns: no servers".
  static core::Result<std::shared_ptr<Router>> New(RouterOptions options,
                                                   std::vector<std::shared_ptr<Transport>> servers);
  ~Router();

  // The router of a configuration without a "dns" section: one "local"
  // transport tagged "local", no rules.
  static std::shared_ptr<Router> NewLocal(Dialers dialers, const LocalServerOptions& local = {});

  // Answers `query`: the first matching rule's server (or the final
  // server) is asked through the cache; a "predefined" rule answers an empty
  // NOERROR reply at once, a "reject" rule a REFUSED one; rewrite_ttl sets
  // every record's TTL. A query without exactly one question goes to the
  // final server as it is. The
  // answer carries the query's ID. Failures are the server's, wrapped with
  // its tag ("dns-local: ...").
  asio::awaitable<core::Result<Message>> Exchange(const core::Context& ctx, const Message& query);

  // The addresses of `name` for a connection: an address literal is
  // returned as it is; otherwise A and/or AAAA (by `strategy`, asked at
  // once, routed as Exchange routes them but passing by the rules whose
  // server is a "fakeip" one: a connection needs real addresses) in the
  // strategy's order. Failures:
  // "lookup NAME: NXDOMAIN" and the like (RcodeOf), "lookup NAME: no
  // addresses" (Is(NoAddresses())), or the exchange's failure wrapped with
  // "lookup NAME"; when one family fails and the other has addresses, the
  // addresses win.
  asio::awaitable<core::Result<std::vector<core::IPAddr>>> Lookup(const core::Context& ctx, std::string_view name,
                                                                  Strategy strategy);

  // The server with this tag, or null.
  std::shared_ptr<Transport> Server(std::string_view tag) const;

  // The router's cache, or null when the capacity is 0.
  Cache* AnswerCache() const { return cache_.get(); }

  // Closes every server (pending exchanges end with core::NetClosed()).
  void Close();

 private:
  struct Rule {
    std::function<bool(std::string_view)> match_name;  // empty: no name predicate
    std::vector<uint16_t> query_types;                 // empty: any
    bool invert = false;
    bool predefined = false;
    bool reject = false;
    std::shared_ptr<Transport> server;  // route only
    std::optional<uint32_t> rewrite_ttl;
  };
  Router() = default;
  const Rule* Match(const std::string& name, uint16_t qtype, bool for_lookup) const;
  asio::awaitable<core::Result<Message>> Route(const core::Context& ctx, const Message& query, bool for_lookup);
  asio::awaitable<core::Result<Message>> Ask(const core::Context& ctx, const std::shared_ptr<Transport>& server,
                                             const Message& query);

  // Fixed after New.
  std::vector<std::shared_ptr<Transport>> servers_;
  std::vector<Rule> rules_;
  std::shared_ptr<Transport> final_;
  std::unique_ptr<Cache> cache_;
};

}  // namespace zanthera::dns
