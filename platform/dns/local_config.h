#pragma once
// The device's resolver configuration as the "local" server reads it: the
// hosts file and resolv.conf, parsed by us (never through the C library's
// resolver). No Asio here.
//
//   auto hosts = dns::ParseHosts(text);           // name -> addresses
//   auto servers = dns::LocalNameservers(options); // whom to ask, in order
//
// Functions are pure but for the reads; values are plain.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/err.h"
#include "core/ip.h"
#include "platform/dns/dns.h"

namespace zanthera::dns {

// Names of a hosts file (lower case, no final dot) with their addresses in
// file order, IPv4 and IPv6 mixed. Lines: "address name [aliases...]",
// "#" starts a comment; lines whose address does not parse are skipped, as
// the C library does. A zone ("fe80::1%eth0") is kept.
using HostsTable = std::map<std::string, std::vector<core::IPAddr>, std::less<>>;
HostsTable ParseHosts(std::string_view text);

// The "nameserver" addresses of a resolv.conf in order, at most three (the
// C library's limit); entries that are not address literals are skipped.
std::vector<core::IPAddr> ParseNameservers(std::string_view text);

// systemd-resolved's stub listener, which forwards to the uplinks.
inline constexpr std::string_view kResolvedStub = "127.0.0.53";

// Whom "local" asks, in order: resolv.conf's nameservers; when they are only
// systemd-resolved's stub and its own resolv.conf lists uplinks, those
// uplinks instead (asking them directly keeps the answer on our own
// sockets); with no nameserver at all, 127.0.0.1 as the C library would.
// An unreadable resolv.conf counts as one without nameservers. Addresses
// inside options.never_ask are left out last (which may leave none).
std::vector<core::IPAddr> LocalNameservers(const LocalServerOptions& options);

// The whole of a configuration file of at most `limit` bytes. Symbolic
// links are followed (resolv.conf usually is one). Failures: the system's
// error, "read X: not a regular file", "read X: file is larger than N bytes".
core::Result<std::string> ReadConfigFile(const std::string& path, size_t limit);

// Bounds of the files read.
inline constexpr size_t kHostsLimit = 16 << 20;
inline constexpr size_t kResolvConfLimit = 64 << 10;

}  // namespace zanthera::dns
