#pragma once
// The engine's DNS as plain records: the options of each standard server
// type and of the DNS rules, under the names of the "dns" section's keys, the
// address strategy of lookups, and the typed failures callers classify. No
// Asio and no ldns here; the coroutine interfaces (Transport, Router) are in
// transport.h and router.h.
//
// The engine decodes the "dns" section into these records:
//
//   "dns": {
//     "servers": [ {"type": "udp", "tag": "dns-cn-udp", "server": "223.5.5.5"},
//                  {"type": "local", "tag": "dns-local"} ],
//     "rules":   [ {"rule_set": ["geosite-cn"], "server": "dns-cn-udp"},
//                  {"query_type": ["HTTPS"], "action": "predefined"} ],
//     "final":   "dns-local" }
//
//   dns::RuleOptions r;
//   r.rule_set = {"geosite-cn"};
//   r.match_name = [&](std::string_view name) { return cn.Match(name); };
//   r.server = "dns-cn-udp";
//
// Records are values; nothing here is shared between threads.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/err.h"
#include "core/ip.h"

namespace zanthera::dns {

// ---- servers -------------------------------------------------------------
//
// Every entry of "servers" has "type" and "tag"; the rest depends on the
// type. "detour" names an outbound of the same configuration: the engine
// resolves it into the dialer it hands the transport, so the transport's
// traffic goes where that outbound sends it (and carries its mark). Without
// a detour the engine passes its direct dialer.

// "udp": plain DNS over UDP; a truncated answer is asked again over TCP.
struct UDPServerOptions {
  // "ip" or "ip:port" ("[v6]:port"); port 53 when left out.
  std::string server;
  std::string detour;
};

// "https": DNS over HTTPS (RFC 8484), one POST per query over HTTP/1.1 with
// kept-alive connections.
struct HTTPSServerOptions {
  // "host" or "host:port" ("[v6]:port"); port 443 when left out. The host
  // is both the dial target and the name the certificate must carry (an IP
  // address must be in its IP SANs).
  std::string server;
  // The request path; "/dns-query" when empty.
  std::string path;
  std::string detour;
  // Not a key of the configuration: a PEM file of the authorities to trust
  // instead of the system's roots (a private resolver, tests). Empty: the
  // system's roots.
  std::string ca_file;
};

// "local": the device's own resolver configuration, read by us and asked on
// our own sockets (never through the C library's resolver, which a TUN
// capture would send back into the engine). Names in the hosts file are
// answered from it; everything else goes to resolv.conf's nameservers in
// order. When the only nameserver is systemd-resolved's stub (127.0.0.53)
// the uplinks it lists in its own resolv.conf are asked instead.
struct LocalServerOptions {
  // Not keys of the configuration: the files read, replaceable for tests.
  std::string hosts_path = "/etc/hosts";
  std::string resolv_conf_path = "/etc/resolv.conf";
  std::string resolved_conf_path = "/run/systemd/resolve/resolv.conf";
  // Nameservers inside these prefixes are never asked: a TUN that carries
  // the device's DNS to us would bring our own question back.
  std::vector<core::IPPrefix> never_ask;
};

// "fakeip": answers A and AAAA with addresses from these ranges that stand
// for the name (FakeIPStore, fakeip.h); other questions get an empty
// answer. A range left empty gives empty answers for its family.
struct FakeIPServerOptions {
  std::string inet4_range;  // "198.18.0.0/15"
  std::string inet6_range;  // "fc00::/18"
};

// ---- rules ---------------------------------------------------------------

// One entry of "rules". A rule matches a query when every kind of predicate
// it has matches (the name predicates together count as one kind, matched by
// `match_name`; query_type is the other); "invert" negates that. The first
// rule that matches decides; no match: the router's final server.
struct RuleOptions {
  // Name predicates. The router does not read these lists: the engine, which
  // owns the matching semantics and the rule sets, folds them into
  // `match_name`. A rule with any of them set must have `match_name`.
  std::vector<std::string> domain_suffix;
  std::vector<std::string> domain;
  std::vector<std::string> domain_keyword;
  std::vector<std::string> rule_set;
  // Whether the question's name (lower case, no final dot) matches the
  // lists above. Empty: the rule has no name predicate.
  std::function<bool(std::string_view name)> match_name;

  // Question types by mnemonic ("A", "AAAA", "HTTPS", "SVCB") or number;
  // empty: any type.
  std::vector<std::string> query_type;
  bool invert = false;

  // "route" (also when empty): ask `server`. "predefined": answer at once
  // with an empty NOERROR reply (no records), asking nobody. "reject": the
  // same with REFUSED.
  std::string action;
  // Tag of the server that answers (route only).
  std::string server;
  // Sets the TTL of every record of the answer (route only); absent: the
  // server's TTLs stand.
  std::optional<uint32_t> rewrite_ttl;
};

// The "dns" section without its servers (those are transports, handed to
// the router by tag).
struct RouterOptions {
  std::vector<RuleOptions> rules;
  // Tag of the server for queries no rule matched. Empty: the first server.
  std::string final;
  // Answers kept by the TTL cache (least recently used go first); 0
  // disables the cache.
  size_t cache_capacity = 4096;
};

// ---- lookups -------------------------------------------------------------

// Which addresses a lookup returns, and which family first.
enum class Strategy {
  kPreferIPv4,  // "prefer_ipv4" (the default): A and AAAA, IPv4 first
  kPreferIPv6,  // "prefer_ipv6": A and AAAA, IPv6 first
  kIPv4Only,    // "ipv4_only": A only
  kIPv6Only,    // "ipv6_only": AAAA only
};

// By its configuration text; "" is kPreferIPv4. Failure:
// `unknown domain strategy "X"`.
core::Result<Strategy> ParseStrategy(std::string_view text);

// ---- failures ------------------------------------------------------------
//
// An exchange fails with:
//   - the context's error (core::Canceled(), core::DeadlineExceeded());
//   - net::Timeout() ("i/o timeout") wrapped with the server, when the server
//     did not answer within the transport's own time limit;
//   - an errno (core::ErrnoOf) when a socket failed;
//   - other texts for malformed or mismatched answers.
// A server's answer with a failing response code is not a failed exchange:
// the answer is returned as it is. Lookup (router.h) turns a failing code into
// an error carrying RcodeFailure, and an answer without addresses into one
// that Is(NoAddresses()).

// The payload of "lookup example.com: NXDOMAIN" and the like.
struct RcodeFailure {
  uint8_t rcode = 0;
};

// An error "<what>: <RCODE name>" carrying RcodeFailure.
core::Err RcodeErr(uint8_t rcode, std::string_view what);

// The response code a failure carries, if any.
std::optional<uint8_t> RcodeOf(const core::Err& err);

// "no addresses": the name exists but has no address of the families asked.
const core::Err& NoAddresses();

}  // namespace zanthera::dns
