#pragma once
// What the engine needs of DNS: a resolver that the direct outbound and the
// router call, the transports a configuration names, and the typed failures
// that callers classify (a time-out, a response code).
//
// Messages are DNS wire bytes, so this interface ties no message library to
// the engine. The instance's Resolver is its DNS router (the "dns" section's
// servers and rules); without a "dns" section, the device's own resolver
// configuration, asked on the engine's sockets. HostsResolver answers from a
// hosts file alone, for hosts that need no more.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/context.h"
#include "core/err.h"
#include "core/ip.h"

namespace zanthera::engine {

namespace asio = boost::asio;

enum class Strategy { kAsIs, kPreferIPv4, kPreferIPv6, kIPv4Only, kIPv6Only };

// "prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only", "" (as is).
core::Result<Strategy> ParseStrategy(std::string_view s);

// The payload of a DNS failure, found with err.Find<DNSError>().
struct DNSError {
  // kFailure: no server could be asked or understood (a socket error, a
  // malformed answer); the cause is wrapped.
  enum class Kind { kTimeout, kRcode, kNoAddress, kFailure };
  Kind kind = Kind::kRcode;
  int rcode = 0;  // 2 SERVFAIL, 3 NXDOMAIN, 5 REFUSED, ...
};

// "lookup NAME: i/o timeout", "lookup NAME: NXDOMAIN" and the like.
core::Err DNSTimeout(std::string_view name);
core::Err DNSRcode(std::string_view name, int rcode);
core::Err DNSNoAddress(std::string_view name);
// "NOERROR", "SERVFAIL", "NXDOMAIN", ... or "RCODE%d".
std::string RcodeName(int rcode);

class Resolver {
 public:
  virtual ~Resolver() = default;
  // The addresses of `name`, in the order the strategy prefers.
  virtual asio::awaitable<core::Result<std::vector<core::IPAddr>>> Lookup(const core::Context& ctx, std::string name,
                                                                          Strategy strategy) = 0;
  // One query message in, its response out.
  virtual asio::awaitable<core::Result<std::string>> Exchange(const core::Context& ctx, std::string message) = 0;
};

// A DNS server of the configuration ("dns.servers").
class DNSTransport {
 public:
  virtual ~DNSTransport() = default;
  virtual std::string_view Type() const = 0;
  virtual const std::string& Tag() const = 0;
  virtual std::vector<std::string> Dependencies() const { return {}; }
  virtual core::Result<void> Start() { return core::Ok(); }
  virtual void Close() {}
  virtual asio::awaitable<core::Result<std::string>> Exchange(const core::Context& ctx, std::string message) = 0;
};

// Answers names from a hosts file (read on each lookup, bounded to 1 MiB);
// a name it does not list fails with NXDOMAIN. Exchange is not offered.
class HostsResolver final : public Resolver {
 public:
  explicit HostsResolver(std::string path = "/etc/hosts") : path_(std::move(path)) {}
  asio::awaitable<core::Result<std::vector<core::IPAddr>>> Lookup(const core::Context& ctx, std::string name,
                                                                  Strategy strategy) override;
  asio::awaitable<core::Result<std::string>> Exchange(const core::Context& ctx, std::string message) override;

 private:
  std::string path_;
};

// The addresses of `name` in a hosts file's text, in file order.
std::vector<core::IPAddr> HostsLookup(std::string_view hosts_text, std::string_view name);

// Sorts and filters addresses for a strategy (stable within a family).
std::vector<core::IPAddr> ApplyStrategy(std::vector<core::IPAddr> addrs, Strategy strategy);

}  // namespace zanthera::engine
