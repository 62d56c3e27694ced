/*
 * Decides by an ordered rule list where TCP streams and UDP packets go, and carries them there.
 * CompileRules turns the options into RouteRule values, and Router::Decide returns the first that
 * matches; after a sniff rule the callers look at the data and ask again from the next rule.
 * RouteConnection has OpenUpstream choose and dial one upstream, then copies both ways.
 * RoutePacketConnection runs one Association per client, whose detached coroutines share its
 * conversations, lock and reader count. On both paths hijacked DNS is answered by the engine's own
 * DNS instead of an outbound.
 */
#include "platform/engine/router.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/format.h"
#include "core/os_error.h"
#include "platform/dns/message.h"
#include "platform/engine/logger.h"
#include "platform/engine/process_lookup.h"
#include "platform/net/awaitable_tuple.h"

namespace zanthera::engine {

using core::Result;
using net::kTuple;

// Brings a destination to the one form that rules and lookups compare. "Example.COM." becomes
// "example.com", and a literal such as "[2001:db8::1]" moves from the name into addr without
// brackets or zone. When addr is already set it is kept, and the literal stays as the name.
void CanonicalDestination(Socksaddr& d) {
  if (d.fqdn.empty()) return;
  std::string name = core::ToLowerASCII(d.fqdn);
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.starts_with('[') && name.ends_with(']')) name = name.substr(1, name.size() - 2);
  if (auto a = core::IPAddr::Parse(name); a && !d.addr.IsValid()) {
    d.addr = a->WithZone("");
    d.fqdn.clear();
    return;
  }
  d.fqdn = std::move(name);
}

namespace {

// Matches whole labels: "example.com" covers itself and "a.example.com" but not "badexample.com".
// A leading dot in the suffix is ignored, and an empty suffix or a lone dot matches nothing.
bool HasDotSuffix(std::string_view host, std::string_view suffix) {
  if (!suffix.empty() && suffix.front() == '.') suffix.remove_prefix(1);
  if (suffix.empty()) return false;
  if (host == suffix) return true;
  // For "a.example.com" and "example.com" the index is 13 - 11 - 1 = 1, the dot before the suffix.
  // The size test comes first, so the index cannot wrap below zero.
  return host.size() > suffix.size() && host.ends_with(suffix) && host[host.size() - suffix.size() - 1] == '.';
}

// An empty value matches no list, so a flow whose protocol was not sniffed fails a rule that asks
// for one.
bool ListHas(const std::vector<std::string>& list, std::string_view v) {
  return !v.empty() && std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

// Groups of conditions are joined by "and", the entries inside a group by "or". Domains and name
// sets form one group, CIDRs and address sets another, ports and port ranges a third. A group with
// no entries is not tested, so a rule without conditions matches everything, and with invert
// nothing.
bool RouteRule::Matches(Metadata& md) const {
  const auto& o = options;
  auto result = [&]() {
    if (!o.inbound.empty() && !ListHas(o.inbound, md.inbound)) return false;
    if (!o.network.empty() && !ListHas(o.network, md.network)) return false;
    if (!o.protocol.empty() && !ListHas(o.protocol, md.protocol)) return false;
    if (!o.domain.empty() || !o.domain_suffix.empty() || !o.domain_keyword.empty() || !name_sets.empty()) {
      // Names are case-insensitive: the rule's names were lowered when it
      // was compiled, and a name not yet canonical is lowered here.
      const std::string& fqdn = md.destination.fqdn;
      bool upper = std::any_of(fqdn.begin(), fqdn.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
      std::string lowered = upper ? core::ToLowerASCII(fqdn) : std::string();
      const std::string& host = upper ? lowered : fqdn;
      bool any = false;
      // A flow known only by its address fails this group. Because invert is applied at the very
      // end, an inverted domain rule does match such a flow.
      if (!host.empty()) {
        for (const auto& d : o.domain) any = any || d == host;
        for (const auto& s : o.domain_suffix) any = any || HasDotSuffix(host, s);
        for (const auto& k : o.domain_keyword) any = any || host.find(k) != std::string::npos;
        for (const auto& set : name_sets) any = any || set->Match(md);
      }
      if (!any) return false;
    }
    if (!cidrs.empty() || !address_sets.empty()) {
      bool any = false;
      core::IPAddr a = md.destination.addr.Unmap();
      if (a.IsValid()) {
        for (const auto& p : cidrs) any = any || p.Contains(a);
        for (const auto& set : address_sets) any = any || set->Match(md);
      }
      if (!any) return false;
    }
    // These sets are not known to hold just names or just addresses, so they are asked whatever
    // the destination has. They are a group of their own, joined by "and" with the two above.
    if (!mixed_sets.empty()) {
      bool any = false;
      for (const auto& set : mixed_sets) any = any || set->Match(md);
      if (!any) return false;
    }
    if (!o.port.empty() || !port_ranges.empty()) {
      uint16_t port = md.destination.port;
      bool any = false;
      // Port 0 counts as unknown and matches nothing, not even a range that starts at 0.
      if (port != 0) {
        for (uint16_t p : o.port) any = any || p == port;
        for (auto [a, b] : port_ranges) any = any || (port >= a && port <= b);
      }
      if (!any) return false;
    }
    // Last: finding the process reads /proc.
    if (!o.process_name.empty() && !MatchProcessName(md, o.process_name)) return false;
    return true;
  }();
  // Applied to the combined result, not to single conditions: an inverted rule matches when at
  // least one of its groups failed.
  return result != o.invert;
}

// Rules keep their order and position, so the index in an error text is the one that Decide
// reports later. The first bad entry ends the whole compilation, and no partial list is returned.
Result<std::vector<RouteRule>> CompileRules(
    const std::vector<RouteRuleOptions>& rules,
    const std::map<std::string, std::shared_ptr<const RuleSetMatcher>, std::less<>>& sets) {
  std::vector<RouteRule> out;
  for (size_t i = 0; i < rules.size(); ++i) {
    RouteRule r;
    r.options = rules[i];
    for (auto* names : {&r.options.domain, &r.options.domain_suffix, &r.options.domain_keyword}) {
      for (auto& n : *names) n = core::ToLowerASCII(n);
    }
    // An action other than these three, the empty one included, means routing to the rule's
    // outbound.
    const auto& a = rules[i].action;
    r.action = a == "reject"       ? RouteRule::Action::kReject
               : a == "sniff"      ? RouteRule::Action::kSniff
               : a == "hijack-dns" ? RouteRule::Action::kHijackDNS
                                   : RouteRule::Action::kRoute;
    for (const auto& c : rules[i].ip_cidr) {
      if (c.find('/') != std::string::npos) {
        auto p = core::IPPrefix::Parse(c);
        if (!p) return core::Fail(fmt::format("route.rules[{}].ip_cidr: {}", i, p.error().Message()));
        r.cidrs.push_back(p->Masked());
      } else {
        auto ad = core::IPAddr::Parse(c);
        if (!ad) return core::Fail(fmt::format("route.rules[{}].ip_cidr: {}", i, ad.error().Message()));
        auto plain = ad->WithZone("").Unmap();
        r.cidrs.emplace_back(plain, plain.BitLen());
      }
    }
    for (const auto& pr : rules[i].port_range) {
      // "1000:2000" gives 1000 to 2000, both included. Without a colon, find returns npos; the
      // first substr then takes the whole text and npos + 1 wraps to 0, so the second does too,
      // and "443" gives 443 to 443.
      auto colon = pr.find(':');
      auto lo = core::ParseDecimal<uint16_t>(std::string_view(pr).substr(0, colon));
      auto hi = core::ParseDecimal<uint16_t>(std::string_view(pr).substr(colon + 1));
      if (!lo || !hi) return core::Fail(fmt::format("route.rules[{}].port_range: invalid range {:?}", i, pr));
      r.port_ranges.emplace_back(*lo, *hi);
    }
    for (const auto& tag : rules[i].rule_set) {
      auto it = sets.find(tag);
      if (it == sets.end()) return core::Fail(fmt::format("route.rules[{}].rule_set: rule set {:?} not found", i, tag));
      // Sorted by what they hold, so that Matches can treat a set of names like a domain entry and
      // a set of addresses like a CIDR. A matcher that does not tell its kind, or holds both or
      // neither, goes to the mixed ones.
      const auto* k = dynamic_cast<const KindedRuleSet*>(it->second.get());
      if (k && k->HasNames() && !k->HasAddresses()) {
        r.name_sets.push_back(it->second);
      } else if (k && k->HasAddresses() && !k->HasNames()) {
        r.address_sets.push_back(it->second);
      } else {
        r.mixed_sets.push_back(it->second);
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

namespace {

// Reads two bytes in network order; the caller has to have checked that both are there.
uint16_t Be16(const std::byte* p) {
  return static_cast<uint16_t>((std::to_integer<unsigned>(p[0]) << 8) | std::to_integer<unsigned>(p[1]));
}

// The server name of a TLS ClientHello at the start of `d`.
std::optional<std::string> TLSServerName(std::span<const std::byte> d) {
  // Nine bytes cover the record header (5) and the handshake header (4). 0x16 is a handshake
  // record and 0x03 the major version that TLS records carry.
  if (d.size() < 5 + 4 || d[0] != std::byte{0x16} || d[1] != std::byte{0x03}) return std::nullopt;
  size_t rec = Be16(&d[3]);
  // Limited to what has arrived: a hello cut short is read as far as it goes, and the checks below
  // stop at its end.
  auto body = d.subspan(5, std::min(rec, d.size() - 5));
  if (body.size() < 4 || body[0] != std::byte{0x01}) return std::nullopt;
  // 38, the offset of the session id's length byte. An empty id moves pos on to 39, one of 32
  // bytes to 71.
  size_t pos = 4 + 2 + 32;  // handshake header, version, random
  // Has to be asked before each read: the lengths added to pos come from the peer and may carry it
  // past the end of body.
  auto need = [&](size_t n) { return pos + n <= body.size(); };
  if (!need(1)) return std::nullopt;
  pos += 1 + std::to_integer<size_t>(body[pos]);  // session id
  if (!need(2)) return std::nullopt;
  pos += 2 + Be16(&body[pos]);  // cipher suites
  if (!need(1)) return std::nullopt;
  pos += 1 + std::to_integer<size_t>(body[pos]);  // compression methods
  if (!need(2)) return std::nullopt;
  // The end is cut to the body, so a declared length that is too large cannot lead the loop
  // outside it.
  size_t ext_end = std::min(body.size(), pos + 2 + Be16(&body[pos]));
  pos += 2;
  while (pos + 4 <= ext_end) {
    uint16_t type = Be16(&body[pos]);
    size_t len = Be16(&body[pos + 2]);
    pos += 4;
    if (pos + len > ext_end) return std::nullopt;
    // Type 0 is server_name: a 2-byte list length, a name type, a 2-byte name length, then the
    // name. So 5 bytes are the least it can hold, and p stands on the name type, where 0 means a
    // host name.
    if (type == 0 && len >= 5) {
      size_t p = pos + 2;
      if (body[p] != std::byte{0}) return std::nullopt;
      size_t n = Be16(&body[p + 1]);
      // The name has to end within its own extension, and an empty one counts as none.
      if (p + 3 + n > pos + len || n == 0) return std::nullopt;
      return std::string(reinterpret_cast<const char*>(&body[p + 3]), n);
    }
    pos += len;
  }
  return std::nullopt;
}

// Three outcomes: nullopt when the text does not begin with a known method, an empty string when
// it does but no complete Host line has arrived, and otherwise the host without its port.
// SniffStream reports "http" in both of the latter cases.
std::optional<std::string> HTTPHost(std::string_view text) {
  static constexpr std::string_view kMethods[] = {"GET ",    "POST ",    "HEAD ",  "PUT ",
                                                  "DELETE ", "OPTIONS ", "PATCH ", "CONNECT "};
  bool method = false;
  for (auto m : kMethods) method = method || text.starts_with(m);
  if (!method) return std::nullopt;
  std::string lower = core::ToLowerASCII(text);
  // Searched in the lowered copy, so the header's case does not matter and the host comes out in
  // lower case. The match is 7 characters long, hence the offset below.
  auto at = lower.find("\r\nhost:");
  if (at == std::string::npos) return std::string();
  auto start = at + 7;
  auto end = lower.find("\r\n", start);
  if (end == std::string::npos) return std::string();
  std::string host(core::TrimSpace(std::string_view(lower).substr(start, end - start)));
  // Has to come before the port is cut off, as the address itself contains colons: "[::1]:8080"
  // gives "::1".
  if (host.starts_with('[')) {
    auto close = host.find(']');
    return close == std::string::npos ? host : host.substr(1, close - 1);
  }
  if (auto colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
  return host;
}

}  // namespace

// Tries TLS, then HTTP, then DNS over TCP, and gives nullopt when none fits. The protocol may be
// known without a name, in which case domain is empty.
std::optional<Sniffed> SniffStream(std::span<const std::byte> data) {
  if (auto sni = TLSServerName(data)) return Sniffed{"tls", core::ToLowerASCII(*sni)};
  // A handshake record without a readable server name is left unknown and not tried as another
  // protocol, so "tls" is reported only together with a name.
  if (!data.empty() && data[0] == std::byte{0x16}) return std::nullopt;
  if (auto host = HTTPHost(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()))) {
    return Sniffed{"http", *host};
  }
  // DNS over TCP: a 2-byte length, then a query that fits it. The question
  // is no destination name.
  if (data.size() >= 2 + 12) {
    size_t len = Be16(data.data());
    if (len >= 12 && len <= data.size() - 2 && SniffPacket(data.subspan(2, len))) return Sniffed{"dns", ""};
  }
  return std::nullopt;
}

std::optional<Sniffed> SniffPacket(std::span<const std::byte> d) {
  // A DNS query: QR clear, opcode 0, one question or more, no answers.
  if (d.size() < 12) return std::nullopt;
  // A plain query with recursion desired has flags 0x0100 and passes; a response with 0x8180 has
  // the top bit set and does not. The four bits from bit 11 up are the opcode.
  unsigned flags = Be16(&d[2]);
  if ((flags & 0x8000) != 0 || ((flags >> 11) & 0xf) != 0) return std::nullopt;
  if (Be16(&d[4]) == 0 || Be16(&d[6]) != 0) return std::nullopt;
  std::string name;
  size_t pos = 12;
  while (pos < d.size()) {
    size_t len = std::to_integer<size_t>(d[pos]);
    if (len == 0) {
      return Sniffed{"dns", core::ToLowerASCII(name)};
    }
    // The limit of 63 also turns away compression pointers, whose first byte is 0xC0 or more.
    if (len > 63 || pos + 1 + len > d.size() || name.size() + len > 253) return std::nullopt;
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(&d[pos + 1]), len);
    pos += 1 + len;
  }
  return std::nullopt;
}

Router::Router(Services& services, std::vector<RouteRule> rules, std::string final_outbound)
    : s_(services), rules_(std::move(rules)), final_(std::move(final_outbound)) {}

// The first match from `from` on wins. A caller that gets a sniff action passes index + 1 next
// time, so earlier rules are not asked again and its loop has to end. Index -1 marks the final
// outbound, chosen when no rule matched.
Router::Decision Router::Decide(Metadata& md, size_t from) const {
  for (size_t i = from; i < rules_.size(); ++i) {
    if (!rules_[i].Matches(md)) continue;
    return Decision{static_cast<int>(i), rules_[i].action, rules_[i].options.outbound};
  }
  return Decision{-1, RouteRule::Action::kRoute, final_};
}

// nullopt means the destination can be used, whether or not it was changed. An error comes only
// for an address that lies in a fake store but has no name there any more.
std::optional<core::Err> Router::RestoreFakeName(Socksaddr& d) const {
  if (!d.addr.IsValid()) return std::nullopt;
  for (const auto& store : fake_) {
    if (!store->Contains(d.addr)) continue;
    auto name = store->NameOf(d.addr);
    if (!name) return core::Err(fmt::format("fake address {} stands for no name now", d.addr.String()));
    // The address is cleared along with this, so that CIDR rules and outbounds do not see the fake
    // one; they work from the name.
    d.fqdn = std::move(*name);
    d.addr = core::IPAddr();
    return std::nullopt;
  }
  return std::nullopt;
}

namespace {

// Keeps a close callback registered with Services for the length of a scope. The callbacks may
// hold raw pointers, so a Tracked has to be destroyed before what it closes; declaring it after
// the owner ensures that.
struct Tracked {
  Services& s;
  uint64_t id;
  Tracked(Services& sv, std::function<void()> close) : s(sv), id(sv.Track(std::move(close))) {}
  ~Tracked() { s.Untrack(id); }
};

// How long a DNS stream may stay quiet between queries.
constexpr auto kDNSStreamIdle = std::chrono::seconds(30);

// The answer to a query that could not be answered: SERVFAIL with its
// question, or, when it does not parse, FORMERR with its ID and opcode.
Result<std::string> FailureReply(std::span<const std::byte> query) {
  std::vector<std::byte> wire;
  if (auto q = dns::Message::Parse(query)) {
    auto w = q->Reply(dns::kRcodeServFail).Wire();
    if (!w) return core::Fail(w.error());
    wire = std::move(*w);
  } else if (query.size() >= 3) {
    // A bare 12-byte header with all counts zero. A query whose third byte is 0x10 (opcode 2) gets
    // 0x90 there: the response bit is added, the opcode kept and the other flags dropped.
    wire.assign(12, std::byte{0});
    wire[0] = query[0];
    wire[1] = query[1];
    wire[2] = std::byte{0x80} | (query[2] & std::byte{0x78});  // QR and the query's opcode
    wire[3] = std::byte{dns::kRcodeFormErr};
  } else {
    return core::Fail("dns: a query too short to answer");
  }
  return std::string(reinterpret_cast<const char*>(wire.data()), wire.size());
}

// DNS over TCP: 2-byte length frames, answered through the engine's DNS.
// `conn` is buffered (the router wraps it when a sniff did not). Every
// query that arrives is answered, one that fails with the failure: the
// stream ends only between queries (the client left or stayed quiet),
// never under a client's pipelined queries.
asio::awaitable<void> ServeDNSStream(Services& s, const core::Context& ctx, BufferedStream& conn) {
  conn.SetReadTimeout(kDNSStreamIdle);
  for (;;) {
    std::array<std::byte, 2> len;
    std::vector<std::byte> msg;
    // A failed read, be it the end of the stream or the idle timeout, ends the service; so does a
    // frame of length zero just below.
    if (!co_await conn.ReadFull(len)) break;
    msg.resize(Be16(len.data()));
    if (msg.empty() || !co_await conn.ReadFull(msg)) break;
    std::string query(reinterpret_cast<const char*>(msg.data()), msg.size());
    // The queries are answered one after another, so replies leave in the order the queries came.
    auto reply = co_await s.DNS().Exchange(ctx, std::move(query));
    if (!reply) {
      s.Log().Debug(fmt::format("hijacked DNS query failed: {}", reply.error().Message()));
      if (ctx.Done()) break;
      // The queries behind this one are answered still: this one gets the
      // failure as its answer.
      reply = FailureReply(msg);
      if (!reply) break;
    }
    // The length prefix has 16 bits and cannot express more. A reply of 300 bytes gets the prefix
    // 0x01 0x2c.
    if (reply->size() > 65535) break;
    std::string frame;
    frame.push_back(static_cast<char>(reply->size() >> 8));
    frame.push_back(static_cast<char>(reply->size() & 0xff));
    frame += *reply;
    if (!co_await conn.Write(std::as_bytes(std::span(frame.data(), frame.size())))) break;
  }
}

}  // namespace

// Owns both streams until the copying ends. A null upstream means that OpenUpstream has already
// answered and closed the client, so there is nothing left to do.
asio::awaitable<void> Router::RouteConnection(core::Context ctx, std::unique_ptr<net::Stream> conn, Metadata md) {
  // Takes the stream as it is now. Sniffing may later wrap it in a BufferedStream, but the wrapper
  // owns the original, so the pointer stays good.
  Tracked tracked_conn(s_, [c = conn.get()] { c->Close(); });
  std::unique_ptr<net::Stream> upstream = co_await OpenUpstream(std::move(ctx), conn, md);
  if (!upstream) co_return;
  Tracked tracked_up(s_, [u = upstream.get()] { u->Close(); });
  // Success is reported to the client only after the upstream is open, so a failed dial can still
  // be answered as a failure.
  if (auto r = co_await ReportHandshake(*conn, upstream.get(), nullptr); !r) {
    conn->Close();
    upstream->Close();
    co_return;
  }
  // A client stream that can relay by itself is offered the upstream first; when it declines with
  // false, the ordinary copy below does the work.
  if (auto* relay = dynamic_cast<UpstreamRelay*>(conn.get())) {
    bool relayed = co_await relay->Relay(*upstream);
    if (relayed) {
      conn->Close();
      upstream->Close();
      co_return;
    }
  }
  auto [stats, err] = co_await CopyBidirectional(*conn, *upstream, std::chrono::nanoseconds(0), RelayHalfClosedIdle());
  if (err)
    s_.Log().Debug(fmt::format("[{}] connection to {} ended: {}", md.inbound, md.destination.String(), err->Message()));
}

// Takes conn by reference because it may replace it with a buffered wrapper. The caller has to go
// on with that one, as it holds the bytes read while sniffing. On a null return the client has
// been dealt with and closed.
asio::awaitable<std::unique_ptr<net::Stream>> Router::OpenUpstream(core::Context ctx,
                                                                   std::unique_ptr<net::Stream>& conn, Metadata& md) {
  md.network = "tcp";
  CanonicalDestination(md.destination);
  // Before the rules: they route a fake address by the name it stands for.
  std::optional<core::Err> unfaked = RestoreFakeName(md.destination);
  Decision d;
  for (size_t from = 0;;) {
    d = Decide(md, from);
    if (d.action == RouteRule::Action::kSniff) {
      from = static_cast<size_t>(d.index) + 1;
      // A client that waits for a handshake reply sends nothing before it;
      // only streams without a pending reply can be sniffed.
      if (FindReporter(*conn)) continue;
      auto* b = dynamic_cast<BufferedStream*>(conn.get());
      if (!b) {
        conn = std::make_unique<BufferedStream>(std::move(conn));
        b = static_cast<BufferedStream*>(conn.get());
      }
      // A client that waits for the server to speak first sends nothing, so the wait is bounded;
      // after 300 ms the rules go on without a protocol. The timeout is then lifted for the
      // copying that follows.
      conn->SetReadTimeout(std::chrono::milliseconds(300));
      auto first = co_await b->Peek();
      conn->SetReadTimeout(std::chrono::nanoseconds(0));
      if (first) {
        if (auto sn = SniffStream(b->BufferedBytes())) {
          md.protocol = sn->protocol;
          // A Host or server name that is an address literal names nothing.
          if (!sn->domain.empty() && md.destination.fqdn.empty() && !core::IPAddr::Parse(sn->domain)) {
            // The sniffed name is added beside the address, and only when there was no name.
            // Domain rules after the sniff rule can then match, while the address stays for CIDR
            // rules.
            md.destination.fqdn = sn->domain;
          }
        }
      }
      continue;
    }
    break;
  }
  // Comes before the failed fake address is considered, so a hijacked stream is served whatever
  // address it was sent to.
  if (d.action == RouteRule::Action::kHijackDNS) {
    // There is no upstream here, so the client stream itself stands in for one and the client is
    // told that it is connected.
    auto ok = co_await ReportHandshake(*conn, conn.get(), nullptr);
    auto* b = dynamic_cast<BufferedStream*>(conn.get());
    if (!b) {
      conn = std::make_unique<BufferedStream>(std::move(conn));
      b = static_cast<BufferedStream*>(conn.get());
    }
    if (ok) co_await ServeDNSStream(s_, ctx, *b);
    conn->Close();
    co_return nullptr;
  }
  // A fake address without a name fails here and not earlier, because hijacking needed the rules
  // first. It takes precedence over a reject rule.
  std::optional<core::Err> fail = unfaked;
  Outbound* out = nullptr;
  if (fail) {
    s_.Log().Info(fmt::format("[{}] connection to {}: {}", md.inbound, md.destination.String(), fail->Message()));
  } else if (d.action == RouteRule::Action::kReject) {
    fail = PermissionDenied();
    s_.Log().Info(
        fmt::format("[{}] connection to {} rejected by rule {}", md.inbound, md.destination.String(), d.index));
  } else {
    out = s_.FindOutbound(d.outbound);
    if (!out) {
      fail = core::Err(fmt::format("outbound {:?} not found", d.outbound));
    } else if (auto nets = out->Networks(); std::find(nets.begin(), nets.end(), "tcp") == nets.end()) {
      fail = core::Err(fmt::format("outbound {:?} does not support tcp", d.outbound));
    }
  }
  std::unique_ptr<net::Stream> upstream;
  if (!fail) {
    s_.Log().Info(fmt::format("[{}] connection to {} via {}", md.inbound, md.destination.String(), out->Tag()));
    auto r = co_await out->DialContext(ctx, md, md.destination);
    if (r) {
      upstream = std::move(*r);
    } else {
      fail = r.error();
      s_.Log().Warn(fmt::format("[{}] connection to {} via {}: {}", md.inbound, md.destination.String(), out->Tag(),
                                r.error().Message()));
    }
  }
  // All failures meet here: the client is told the reason first, since nothing can be sent once
  // its stream is closed.
  if (fail) {
    (void)co_await ReportHandshake(*conn, nullptr, &*fail);
    conn->Close();
    co_return nullptr;
  }
  co_return upstream;
}

namespace {

// One UDP association: the client's packet conversation and one outbound
// conversation per outbound used, all closed together.
struct Association : std::enable_shared_from_this<Association> {
  Services& s;
  std::unique_ptr<PacketConn> client;
  // The keys are the tag with "/4" or "/6" added, such as "direct/4". Guarded by mu. Entries are
  // not removed while the association lives, so a raw pointer taken from here stays good as long
  // as the Association is held.
  std::map<std::string, std::unique_ptr<PacketConn>, std::less<>> outs;  // by outbound tag
  // The steady clock's count at the last traffic in either direction; WatchIdle reads it as
  // nanoseconds.
  std::atomic<int64_t> last{0};
  // Detached coroutines still running. It is raised before each one is spawned and lowered as its
  // last step, so RoutePacketConnection can wait for zero.
  std::atomic<int> readers{0};
  std::atomic<int> hijacked{0};      // DNS answers being prepared
  core::Context dns_ctx;             // theirs: ends with the association
  std::function<void()> cancel_dns;  // set before any reader starts
  bool closed = false;
  std::mutex mu;

  explicit Association(Services& sv) : s(sv) {}
  void Touch() { last = std::chrono::steady_clock::now().time_since_epoch().count(); }
  // Reached from the idle watcher, the tracked callback and the end of the read loop, so it may
  // run more than once. Setting closed under mu is what lets a conversation opened meanwhile
  // notice that it came too late.
  void CloseAll() {
    std::lock_guard lock(mu);
    closed = true;
    cancel_dns();
    client->Close();
    for (auto& [tag, c] : outs) c->Close();
  }
};

// The buffers of one batched reader of an association: slots for the
// largest datagram, allocated uninitialised, so that only what datagrams
// fill becomes resident, and what a batch sends on.
struct PacketBatch {
  static constexpr size_t kSize = 32;  // datagrams per read

  std::unique_ptr<std::byte[]> mem = std::make_unique_for_overwrite<std::byte[]>(kSize * net::kMaxDatagram);
  std::array<std::span<std::byte>, kSize> slots;
  std::array<PacketConn::Received, kSize> got;
  // The run being sent: datagrams and their addresses.
  std::array<std::span<const std::byte>, kSize> data;
  std::array<Socksaddr, kSize> addrs;
  size_t pending = 0;

  PacketBatch() {
    for (size_t i = 0; i < kSize; ++i) slots[i] = std::span(mem.get() + i * net::kMaxDatagram, net::kMaxDatagram);
  }
  // Stores a view, not a copy: the run has to be flushed before the next read fills the slots
  // again.
  void Add(std::span<const std::byte> d, const Socksaddr& to) {
    data[pending] = d;
    addrs[pending++] = to;
  }
  // Sends the run to `out`; the failure of a closed conversation.
  asio::awaitable<Result<void>> Flush(PacketConn& out) {
    // Reset before the send, so the batch can take new datagrams even when this one fails.
    const size_t n = std::exchange(pending, 0);
    if (n == 0) co_return core::Ok();
    co_return co_await out.WriteBatchTo(std::span(data).first(n), std::span(addrs).first(n));
  }
};

// Carries one outbound conversation's replies to the client until either side is closed. Holding
// the association keeps `out` alive.
asio::awaitable<void> ReadReplies(std::shared_ptr<Association> a, PacketConn* out) {
  auto b = std::make_unique<PacketBatch>();
  for (;;) {
    auto r = co_await out->ReadBatch(b->slots, b->got);
    if (!r) break;
    a->Touch();
    for (size_t i = 0; i < *r; ++i) b->Add(b->got[i].data, b->got[i].from);
    auto w = co_await b->Flush(*a->client);
    // Only a closed client ends the loop. After another send failure the batch is lost and reading
    // goes on, as suits datagrams.
    if (!w && w.error().Is(core::NetClosed())) break;
  }
  --a->readers;
}

// Counted per association; a query above this is dropped without an answer.
constexpr int kMaxHijackedInFlight = 64;

// One hijacked DNS packet, answered through the engine's DNS to the client
// as if from the address it asked.
asio::awaitable<void> AnswerHijacked(std::shared_ptr<Association> a, core::Context ctx, std::string query,
                                     Socksaddr from) {
  // The context is cancelled by CloseAll, so a slow lookup does not hold up the end of the
  // association.
  auto reply = co_await a->s.DNS().Exchange(ctx, std::move(query));
  if (reply) {
    a->Touch();
    (void)co_await a->client->WriteTo(std::as_bytes(std::span(reply->data(), reply->size())), from);
  } else {
    a->s.Log().Debug(fmt::format("hijacked DNS query failed: {}", reply.error().Message()));
  }
  --a->hijacked;
  --a->readers;
}

asio::awaitable<void> WatchIdle(std::shared_ptr<Association> a, std::chrono::nanoseconds idle) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    {
      // The lock is released with this block, because CloseAll below takes mu itself and a
      // std::mutex cannot be locked twice by one thread.
      std::lock_guard lock(a->mu);
      if (a->closed) break;
    }
    auto since = std::chrono::nanoseconds(std::chrono::steady_clock::now().time_since_epoch().count() - a->last.load());
    if (since >= idle) {
      a->CloseAll();
      break;
    }
    // Sleeps for the remaining time but at most 250 ms, so a close from elsewhere is noticed soon.
    // With 60 s allowed and 59.9 s passed, it sleeps 100 ms.
    timer.expires_after(std::min<std::chrono::nanoseconds>(idle - since, std::chrono::milliseconds(250)));
    co_await timer.async_wait(kTuple);
  }
  --a->readers;
}

}  // namespace

// One loop reads the client's datagrams and picks a conversation for each; replies, hijacked
// answers and the idle check run beside it. Closing the association makes the read fail, which is
// how those end the loop.
asio::awaitable<void> Router::RoutePacketConnection(core::Context ctx, std::unique_ptr<PacketConn> conn, Metadata md) {
  md.network = "udp";
  auto a = std::make_shared<Association>(s_);
  a->client = std::move(conn);
  std::tie(a->dns_ctx, a->cancel_dns) = core::WithCancel(ctx);
  a->Touch();
  // The callback shares ownership, so a close from outside finds the association alive.
  Tracked tracked(s_, [a] { a->CloseAll(); });
  auto ex = co_await asio::this_coro::executor;
  ++a->readers;
  asio::co_spawn(ex, WatchIdle(a, md.udp_timeout.count() > 0 ? md.udp_timeout : udp_timeout_), asio::detached);
  // The first datagram to a destination decides for the later ones, its sniffed protocol included.
  // At 1024 entries the map is emptied whole, which costs no more than deciding again.
  std::map<std::string, Decision, std::less<>> decisions;  // by destination, bounded
  // The client's datagrams are read in batches; each run of them for one
  // outbound conversation is sent as one batch.
  auto b = std::make_unique<PacketBatch>();
  PacketConn* run = nullptr;  // where b's pending datagrams go
  bool ended = false;
  while (!ended) {
    auto r = co_await a->client->ReadBatch(b->slots, b->got);
    if (!r) break;
    a->Touch();
    // A datagram to the same destination as the one before it in this
    // batch goes where that one went (routed, never hijacked or dropped).
    std::optional<Socksaddr> last_raw;
    Socksaddr last_dest;
    PacketConn* last_out = nullptr;
    for (size_t i = 0; i < *r && !ended; ++i) {
      auto packet = std::span<const std::byte>(b->got[i].data);
      const Socksaddr& raw = b->got[i].from;
      PacketConn* out = nullptr;
      Socksaddr dest;
      if (last_raw && last_out && raw == *last_raw) {
        out = last_out;
        dest = last_dest;
      } else {
        last_raw = raw;
        // Cleared until a conversation is found, so that after a dropped or hijacked datagram the
        // next one to the same address takes the full path again.
        last_out = nullptr;
        // A copy for this datagram, so that its destination and sniffed protocol do not leak into
        // the next.
        Metadata pmd = md;
        pmd.destination = raw;
        CanonicalDestination(pmd.destination);
        // A fake address goes to its name (the replies come from the name's
        // real address); one that stands for no name is dropped.
        if (RestoreFakeName(pmd.destination)) continue;
        std::string key = pmd.destination.String();
        Decision d;
        if (auto it = decisions.find(key); it != decisions.end()) {
          d = it->second;
        } else {
          for (size_t from = 0;;) {
            d = Decide(pmd, from);
            if (d.action != RouteRule::Action::kSniff) break;
            from = static_cast<size_t>(d.index) + 1;
            if (auto sn = SniffPacket(packet)) pmd.protocol = sn->protocol;
          }
          if (decisions.size() >= 1024) decisions.clear();
          decisions.emplace(key, d);
        }
        if (d.action == RouteRule::Action::kReject) continue;
        if (d.action == RouteRule::Action::kHijackDNS) {
          // Answered beside the loop, so that a slow name holds up no other
          // packet; a client with too many questions in flight loses the rest.
          if (a->hijacked.load() >= kMaxHijackedInFlight) continue;
          ++a->hijacked;
          ++a->readers;
          // Copied, because the answer is prepared while the loop goes on and reads new datagrams
          // into the same slots.
          std::string query(reinterpret_cast<const char*>(packet.data()), packet.size());
          asio::co_spawn(ex, AnswerHijacked(a, a->dns_ctx, std::move(query), pmd.destination), asio::detached);
          continue;
        }
        // One conversation per outbound and address family.
        std::string out_key = d.outbound + (pmd.destination.addr.Unmap().Is6() ? "/6" : "/4");
        {
          std::lock_guard lock(a->mu);
          if (auto it = a->outs.find(out_key); it != a->outs.end()) out = it->second.get();
        }
        if (!out) {
          Outbound* ob = s_.FindOutbound(d.outbound);
          if (!ob) continue;
          if (auto nets = ob->Networks(); std::find(nets.begin(), nets.end(), "udp") == nets.end()) continue;
          s_.Log().Info(fmt::format("[{}] packet connection to {} via {}", md.inbound, key, ob->Tag()));
          auto pc = co_await ob->ListenPacket(ctx, pmd, pmd.destination);
          if (!pc) {
            s_.Log().Warn(fmt::format("[{}] packet connection to {} via {}: {}", md.inbound, key, ob->Tag(),
                                      pc.error().Message()));
            continue;
          }
          // The lock was not held during the dial, which may suspend, so the association may have
          // been closed meanwhile. CloseAll did not know this conversation; it has to be closed
          // here.
          std::lock_guard lock(a->mu);
          if (a->closed) {
            (*pc)->Close();
            ended = true;
            break;
          }
          out = pc->get();
          a->outs.emplace(out_key, std::move(*pc));
          ++a->readers;
          asio::co_spawn(ex, ReadReplies(a, out), asio::detached);
        }
        dest = std::move(pmd.destination);
        last_out = out;
        last_dest = dest;
      }
      // A change of conversation sends the pending run first. Datagrams for A, A, B, A go out as
      // three batches of 2, 1 and 1, in their order of arrival.
      if (out != run) {
        if (run) (void)co_await b->Flush(*run);
        run = out;
      }
      b->Add(packet, dest);
    }
    // The last run has to leave before the next read overwrites its slots. Without pending
    // datagrams, Flush does nothing.
    if (run) (void)co_await b->Flush(*run);
  }
  a->CloseAll();
  // The readers end once their conversations are closed; wait for them so
  // that nothing outlives the association's owner (bounded).
  asio::steady_timer timer(ex);
  // 200 waits of 5 ms are about 1 s, more than the 250 ms that WatchIdle may sleep before it sees
  // the close.
  for (int i = 0; i < 200 && a->readers > 0; ++i) {
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(kTuple);
  }
}

}  // namespace zanthera::engine
