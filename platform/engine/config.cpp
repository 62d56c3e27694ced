/*
 * Turns configuration text into Options, or into a single error that names the path of the
 * offending key. DecodeOptions first parses the JSON while DuplicateKeyFinder looks for repeated
 * keys, then Decoder::Run walks the document section by section through Fields objects, and
 * CheckReferences finally compares tags across sections. The Fields of one run share one error
 * slot: the first failure stays there, later ones are dropped and loops over objects stop. Each
 * Fields also records which keys were read, so that Finish can refuse the rest; an accessor must
 * therefore be called even for an optional key.
 */
#include "platform/engine/config.h"

#include <set>

#include <fmt/format.h>

#include "core/format.h"
#include "core/ip.h"
#include "core/json.h"
#include "platform/engine/dns.h"
#include "platform/engine/engine.h"

namespace zanthera::engine {

using core::ordered_json;

// One JSON object being decoded. obj points into the parsed document, which must outlive it, and
// error is the slot shared with the Fields of enclosing and nested objects, so a failure deep in a
// list is seen by Failed on all of them.
struct Fields::Impl {
  const ordered_json* obj = nullptr;
  std::string path;
  std::set<std::string, std::less<>> read;
  std::shared_ptr<std::optional<core::Err>> error;

  // Joins the object's path and a key: "dns" and "final" give "dns.final", and in the top-level
  // object, whose path is empty, the key stands alone. An empty key names the object itself.
  std::string At(std::string_view key) const {
    if (key.empty()) return path;
    return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
  }
  // The value of `key`, marking it read; null when absent or null.
  const ordered_json* Get(std::string_view key) {
    read.emplace(key);
    auto it = obj->find(std::string(key));
    if (it == obj->end() || it->is_null()) return nullptr;
    return &*it;
  }
};

namespace {

std::string_view KindName(const ordered_json& v) {
  switch (v.type()) {
    case ordered_json::value_t::null:
      return "null";
    case ordered_json::value_t::object:
      return "object";
    case ordered_json::value_t::array:
      return "array";
    case ordered_json::value_t::string:
      return "string";
    case ordered_json::value_t::boolean:
      return "boolean";
    case ordered_json::value_t::number_float:
      return "number";
    default:
      return "number";
  }
}

Fields MakeFields(const ordered_json& obj, std::string path, std::shared_ptr<std::optional<core::Err>> error) {
  auto impl = std::make_unique<Fields::Impl>();
  impl->obj = &obj;
  impl->path = std::move(path);
  impl->error = std::move(error);
  return Fields(std::move(impl));
}

// Refuses every key of the object that no accessor read.
void Finish(Fields& f) {
  auto& im = f.impl();
  // This walks the document's keys rather than the read set, so a null value under an unknown name
  // is refused as well. With several unknown keys the first in document order is reported, because
  // ordered_json keeps that order.
  for (const auto& [key, value] : im.obj->items()) {
    if (!im.read.contains(key)) f.Fail(key, "unknown field");
  }
}

// The value as a non-negative integer, or nothing. The JSON parser stores 80 as unsigned and -1 as
// signed; the first is accepted, the second fails the sign test. 80.0 and 1e3 are stored as floats
// and are refused, as is an integer too large for 64 bits, which also becomes a float.
std::optional<uint64_t> AsUnsigned(const ordered_json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    if (i >= 0) return static_cast<uint64_t>(i);
  }
  return std::nullopt;
}

}  // namespace

Fields::Fields(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Fields::~Fields() = default;

const std::string& Fields::Path() const { return impl_->path; }
// Has does not mark the key as read, so a caller still has to use an accessor on it before Finish.
bool Fields::Has(std::string_view key) const {
  auto it = impl_->obj->find(std::string(key));
  return it != impl_->obj->end() && !it->is_null();
}
bool Fields::Failed() const { return impl_->error->has_value(); }

// Records a failure in the shared slot unless one is already there, so callers may go on after
// failing and the first error is the one reported. For path "inbounds[0]" and key "type" the text
// is "inbounds[0].type: missing type".
void Fields::Fail(std::string_view key, std::string_view why) {
  if (impl_->error->has_value()) return;
  std::string at = impl_->At(key);
  impl_->error->emplace(at.empty() ? std::string(why) : fmt::format("{}: {}", at, why));
}

// Like the other accessors, leaves out as it was when the key is absent, null or of the wrong
// type, so a default the caller put there survives.
void Fields::String(std::string_view key, std::string& out) {
  const auto* v = impl_->Get(key);
  if (!v) return;
  if (!v->is_string()) return Fail(key, fmt::format("want a string, got {}", KindName(*v)));
  out = v->get<std::string>();
}

void Fields::Bool(std::string_view key, bool& out) {
  const auto* v = impl_->Get(key);
  if (!v) return;
  if (!v->is_boolean()) return Fail(key, fmt::format("want a boolean, got {}", KindName(*v)));
  out = v->get<bool>();
}

void Fields::Uint16(std::string_view key, uint16_t& out) {
  const auto* v = impl_->Get(key);
  if (!v) return;
  auto u = AsUnsigned(*v);
  // The range test comes before the cast, which would otherwise wrap: 65536 would turn into 0.
  if (!u || *u > 65535) return Fail(key, fmt::format("want an integer 0..65535, got {}", v->dump()));
  out = static_cast<uint16_t>(*u);
}

void Fields::Uint32(std::string_view key, uint32_t& out) {
  const auto* v = impl_->Get(key);
  if (!v) return;
  auto u = AsUnsigned(*v);
  if (!u || *u > 0xffffffffu) return Fail(key, fmt::format("want an integer 0..4294967295, got {}", v->dump()));
  out = static_cast<uint32_t>(*u);
}

void Fields::Strings(std::string_view key, std::vector<std::string>& out) {
  const auto* v = impl_->Get(key);
  if (!v) return;
  if (v->is_string()) {
    out = {v->get<std::string>()};
    return;
  }
  if (!v->is_array()) return Fail(key, fmt::format("want a string or a list of strings, got {}", KindName(*v)));
  // Collected apart from out, so a bad third element leaves the caller's list whole; an empty
  // array replaces it with an empty list.
  std::vector<std::string> list;
  for (size_t i = 0; i < v->size(); ++i) {
    const auto& e = (*v)[i];
    if (!e.is_string()) return Fail(fmt::format("{}[{}]", key, i), fmt::format("want a string, got {}", KindName(e)));
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
}

void Fields::Ports(std::string_view key, std::vector<uint16_t>& out) {
  const auto* v = impl_->Get(key);
  if (!v) return;
  std::vector<uint16_t> list;
  // Handles one port for both forms, a single number and a list. at is the key within this object,
  // such as "port[1]", to which Fail adds the path; false means that the failure is already
  // recorded and out must stay untouched.
  auto one = [&](const ordered_json& e, std::string at) {
    auto u = AsUnsigned(e);
    if (!u || *u > 65535) {
      Fail(at, fmt::format("want a port 0..65535, got {}", core::EncodeJSONCompact(e)));
      return false;
    }
    list.push_back(static_cast<uint16_t>(*u));
    return true;
  };
  if (v->is_array()) {
    for (size_t i = 0; i < v->size(); ++i) {
      if (!one((*v)[i], fmt::format("{}[{}]", key, i))) return;
    }
  } else if (!one(*v, std::string(key))) {
    return;
  }
  out = std::move(list);
}

void Fields::Duration(std::string_view key, std::chrono::nanoseconds& out) {
  std::string text;
  // Without this check an absent key would leave text empty and hand that to ParseDuration. The
  // key still has to be marked as read by hand, since Has does not do so.
  if (!Has(key)) {
    impl_->read.emplace(key);
    return;
  }
  String(key, text);
  if (Failed()) return;
  auto d = core::ParseDuration(text);
  if (!d) return Fail(key, d.error().Message());
  if (d->count() < 0) return Fail(key, fmt::format("negative duration {:?}", text));
  out = *d;
}

// Calls each on the list's objects in order until something fails, and refuses the keys it did not
// read. An earlier failure elsewhere in the document keeps it from running at all. The Fields
// passed in lives for one call, so each must not keep a reference to it.
void Fields::Objects(std::string_view key, const std::function<void(Fields&)>& each) {
  const auto* v = impl_->Get(key);
  if (!v) return;
  if (!v->is_array()) return Fail(key, fmt::format("want a list of objects, got {}", KindName(*v)));
  for (size_t i = 0; i < v->size() && !Failed(); ++i) {
    const auto& e = (*v)[i];
    // at is the full path, which the nested Fields needs as its own. Fail below gets the relative
    // form, because it adds this object's path itself.
    std::string at = impl_->At(fmt::format("{}[{}]", key, i));
    if (!e.is_object()) {
      Fail(fmt::format("{}[{}]", key, i), fmt::format("want an object, got {}", KindName(e)));
      return;
    }
    Fields sub = MakeFields(e, at, impl_->error);
    each(sub);
    if (!Failed()) Finish(sub);
  }
}

void DecodeDialOptions(Fields& f, DialOptions& out) {
  f.String("detour", out.detour);
  f.String("bind_interface", out.bind_interface);
  f.Uint32("routing_mark", out.routing_mark);
  f.Duration("connect_timeout", out.connect_timeout);
  f.String("domain_strategy", out.domain_strategy);
  if (!out.domain_strategy.empty() && !ParseStrategy(out.domain_strategy)) {
    f.Fail("domain_strategy", fmt::format("unknown domain strategy {:?}", out.domain_strategy));
  }
  // Zero and the empty string stand for unset here, so an explicit "routing_mark": 0 beside a
  // detour passes.
  if (!out.detour.empty() && (!out.bind_interface.empty() || out.routing_mark != 0)) {
    f.Fail("detour", "detour cannot be combined with bind_interface or routing_mark");
  }
}

void DecodeListenOptions(Fields& f, ListenOptions& out) {
  f.String("listen", out.listen);
  f.Uint16("listen_port", out.listen_port);
  // An address still empty here, whether the key was absent or "", becomes loopback; listening
  // beyond this host has to be asked for.
  if (out.listen.empty()) out.listen = "127.0.0.1";
  if (!f.Failed() && !core::IPAddr::Parse(out.listen)) {
    f.Fail("listen", fmt::format("want an IP address, got {:?}", out.listen));
  }
}

namespace {

const std::set<std::string, std::less<>> kLogLevels = {"trace", "debug", "info", "warn", "error", "fatal", "panic"};
const std::set<std::string, std::less<>> kRouteActions = {"route", "reject", "sniff", "hijack-dns"};
const std::set<std::string, std::less<>> kDNSActions = {"route", "predefined", "reject"};
const std::set<std::string, std::less<>> kQueryTypes = {"A",   "AAAA", "CNAME", "MX",    "NS",   "PTR",
                                                        "SOA", "SRV",  "TXT",   "HTTPS", "SVCB", "ANY"};

// Wants both ends and a start no greater than the end: "1000:2000" and "443:443" pass, "2000:1000"
// and a bare "443" do not.
bool ValidPortRange(std::string_view s) {
  auto colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  auto a = core::ParseDecimal<uint16_t>(s.substr(0, colon));
  auto b = core::ParseDecimal<uint16_t>(s.substr(colon + 1));
  return a && b && *a <= *b;
}

bool ValidCIDR(std::string_view s) {
  if (s.find('/') != std::string_view::npos) return core::IPPrefix::Parse(s).has_value();
  return core::IPAddr::Parse(s).has_value();
}

// Decodes one document. The error slot made here is handed to each Fields of the run, which is how
// a nested failure reaches Run; it is not reset, so a second document needs a new Decoder. reg is
// borrowed and must outlive it.
struct Decoder {
  const Registry& reg;
  std::shared_ptr<std::optional<core::Err>> error = std::make_shared<std::optional<core::Err>>();

  void Fail(std::string text) {
    if (!error->has_value()) error->emplace(std::move(text));
  }

  // One inbound, outbound or DNS server: "type", "tag", then the type's
  // decoder for the remaining keys.
  template <class Lookup>
  std::optional<TypedOptions> Typed(Fields& f, std::string_view kind, Lookup lookup) {
    TypedOptions t;
    t.path = f.Path();
    f.String("type", t.type);
    f.String("tag", t.tag);
    if (f.Failed()) return std::nullopt;
    if (t.type.empty()) {
      f.Fail("type", "missing type");
      return std::nullopt;
    }
    const OptionDecoder* decode = lookup(t.type);
    if (!decode) {
      f.Fail("type", fmt::format("unknown {} type {:?}", kind, t.type));
      return std::nullopt;
    }
    // Two untagged entries of the same type in one list therefore get the same tag, and
    // CheckReferences refuses the second as a duplicate.
    if (t.tag.empty()) t.tag = t.type;
    // A type may come with an empty decoder; its options then stay an empty any, and Finish
    // refuses keys other than type and tag.
    if (*decode) {
      auto r = (*decode)(f);
      if (!r) {
        // The empty key places the decoder's own message at the entry's path. If the decoder had
        // already called Fail, that earlier error stays.
        f.Fail("", r.error().Message());
        return std::nullopt;
      }
      t.options = std::move(*r);
    }
    if (f.Failed()) return std::nullopt;
    return t;
  }

  void RouteRule(Fields& f, RouteRuleOptions& r) {
    // Keys are read whatever the action, because Finish would call an unread one unknown; the
    // checks on their values start once all have the right type.
    f.Strings("inbound", r.inbound);
    f.Strings("network", r.network);
    f.Strings("protocol", r.protocol);
    f.Strings("domain", r.domain);
    f.Strings("domain_suffix", r.domain_suffix);
    f.Strings("domain_keyword", r.domain_keyword);
    f.Strings("rule_set", r.rule_set);
    f.Strings("ip_cidr", r.ip_cidr);
    f.Strings("process_name", r.process_name);
    f.Ports("port", r.port);
    f.Strings("port_range", r.port_range);
    f.Bool("invert", r.invert);
    f.String("action", r.action);
    f.String("outbound", r.outbound);
    if (f.Failed()) return;
    // A rule without an action routes, and so needs an outbound; reject, sniff and hijack-dns
    // refuse one.
    if (r.action.empty()) r.action = "route";
    if (!kRouteActions.contains(r.action)) return f.Fail("action", fmt::format("unknown action {:?}", r.action));
    if (r.action == "route" && r.outbound.empty()) return f.Fail("outbound", "missing outbound");
    if (r.action != "route" && !r.outbound.empty()) {
      return f.Fail("outbound", fmt::format("action {:?} takes no outbound", r.action));
    }
    for (size_t i = 0; i < r.network.size(); ++i) {
      if (r.network[i] != "tcp" && r.network[i] != "udp") {
        return f.Fail(fmt::format("network[{}]", i), fmt::format("unknown network {:?}", r.network[i]));
      }
    }
    for (size_t i = 0; i < r.ip_cidr.size(); ++i) {
      if (!ValidCIDR(r.ip_cidr[i])) {
        return f.Fail(fmt::format("ip_cidr[{}]", i), fmt::format("invalid address or prefix {:?}", r.ip_cidr[i]));
      }
    }
    for (size_t i = 0; i < r.port_range.size(); ++i) {
      if (!ValidPortRange(r.port_range[i])) {
        return f.Fail(fmt::format("port_range[{}]", i),
                      fmt::format("invalid port range {:?} (want start:end)", r.port_range[i]));
      }
    }
  }

  void DNSRule(Fields& f, DNSRuleOptions& r) {
    // Read although a rule may not use it, so that a non-empty list meets the specific refusal
    // below and not "unknown field".
    f.Strings("inbound", r.inbound);
    f.Strings("domain", r.domain);
    f.Strings("domain_suffix", r.domain_suffix);
    f.Strings("domain_keyword", r.domain_keyword);
    f.Strings("rule_set", r.rule_set);
    f.Strings("query_type", r.query_type);
    f.Bool("invert", r.invert);
    f.String("action", r.action);
    f.String("server", r.server);
    // Taken from the key's presence, since an explicit TTL of 0 must differ from none given; null
    // counts as none.
    r.has_rewrite_ttl = f.Has("rewrite_ttl");
    f.Uint32("rewrite_ttl", r.rewrite_ttl);
    if (f.Failed()) return;
    if (r.action.empty()) r.action = "route";
    if (!kDNSActions.contains(r.action)) return f.Fail("action", fmt::format("unknown action {:?}", r.action));
    if (r.action == "route" && r.server.empty()) return f.Fail("server", "missing server");
    // A lookup for a connection has no inbound to match.
    if (!r.inbound.empty()) return f.Fail("inbound", "DNS rules cannot match the inbound");
    for (size_t i = 0; i < r.query_type.size(); ++i) {
      const auto& q = r.query_type[i];
      // Types are given by name, in upper case, or by number: "AAAA" and "28" both pass, "aaaa"
      // does not.
      if (!kQueryTypes.contains(q) && !core::ParseDecimal<uint16_t>(q)) {
        return f.Fail(fmt::format("query_type[{}]", i), fmt::format("unknown query type {:?}", q));
      }
    }
  }

  void RuleSet(Fields& f, RuleSetOptions& s) {
    f.String("tag", s.tag);
    f.String("type", s.type);
    f.String("format", s.format);
    f.String("path", s.path);
    if (f.Failed()) return;
    if (s.tag.empty()) return f.Fail("tag", "missing tag");
    if (s.type != "local") return f.Fail("type", fmt::format("unsupported rule-set type {:?} (want local)", s.type));
    if (s.format.empty()) return f.Fail("format", "missing format");
    if (!reg.FindRuleSetFormat(s.format))
      return f.Fail("format", fmt::format("unknown rule-set format {:?}", s.format));
    if (s.path.empty()) return f.Fail("path", "missing path");
  }

  // Decodes the sections in a fixed order and returns the first failure. After one, the remaining
  // sections are still visited, but Fail keeps the earlier error and Objects stops before its next
  // element; the half-filled Options is discarded at the end.
  core::Result<Options> Run(const ordered_json& doc) {
    Options o;
    if (!doc.is_object()) return core::Fail(fmt::format("want a JSON object, got {}", KindName(doc)));
    Fields top = MakeFields(doc, "", error);
    if (const auto* log = top.impl().Get("log")) {
      if (!log->is_object()) {
        top.Fail("log", fmt::format("want an object, got {}", KindName(*log)));
      } else {
        Fields f = MakeFields(*log, "log", error);
        f.Bool("disabled", o.log.disabled);
        f.String("level", o.log.level);
        f.String("output", o.log.output);
        f.Bool("timestamp", o.log.timestamp);
        if (!f.Failed() && o.log.level.empty()) o.log.level = "info";
        if (!f.Failed() && !kLogLevels.contains(o.log.level)) {
          f.Fail("level", fmt::format("unknown log level {:?}", o.log.level));
        }
        if (!f.Failed()) Finish(f);
      }
    }
    top.Objects("inbounds", [&](Fields& f) {
      auto t = Typed(f, "inbound", [&](std::string_view type) -> const OptionDecoder* {
        auto* e = reg.FindInbound(type);
        return e ? &e->decode : nullptr;
      });
      if (t) o.inbounds.push_back(std::move(*t));
    });
    top.Objects("outbounds", [&](Fields& f) {
      auto t = Typed(f, "outbound", [&](std::string_view type) -> const OptionDecoder* {
        auto* e = reg.FindOutbound(type);
        return e ? &e->decode : nullptr;
      });
      if (t) o.outbounds.push_back(std::move(*t));
    });
    if (const auto* route = top.impl().Get("route")) {
      if (!route->is_object()) {
        top.Fail("route", fmt::format("want an object, got {}", KindName(*route)));
      } else {
        Fields f = MakeFields(*route, "route", error);
        f.Objects("rules", [&](Fields& rf) {
          RouteRuleOptions r;
          RouteRule(rf, r);
          o.route.rules.push_back(std::move(r));
        });
        f.Objects("rule_set", [&](Fields& sf) {
          RuleSetOptions s;
          RuleSet(sf, s);
          o.route.rule_sets.push_back(std::move(s));
        });
        f.String("final", o.route.final);
        f.Bool("auto_detect_interface", o.route.auto_detect_interface);
        f.String("default_interface", o.route.default_interface);
        f.Uint32("default_mark", o.route.default_mark);
        if (!f.Failed()) Finish(f);
      }
    }
    if (const auto* dns = top.impl().Get("dns")) {
      if (!dns->is_object()) {
        top.Fail("dns", fmt::format("want an object, got {}", KindName(*dns)));
      } else {
        DNSOptions d;
        Fields f = MakeFields(*dns, "dns", error);
        f.Objects("servers", [&](Fields& sf) {
          auto t = Typed(sf, "DNS server", [&](std::string_view type) -> const OptionDecoder* {
            auto* e = reg.FindDNSTransport(type);
            return e ? &e->decode : nullptr;
          });
          if (t) d.servers.push_back(std::move(*t));
        });
        f.Objects("rules", [&](Fields& rf) {
          DNSRuleOptions r;
          DNSRule(rf, r);
          d.rules.push_back(std::move(r));
        });
        f.String("final", d.final);
        f.String("strategy", d.strategy);
        if (!f.Failed() && !d.strategy.empty() && !ParseStrategy(d.strategy)) {
          f.Fail("strategy", fmt::format("unknown domain strategy {:?}", d.strategy));
        }
        if (!f.Failed()) Finish(f);
        // Set only when the document has a dns object; CheckReferences skips the DNS checks
        // otherwise.
        o.dns = std::move(d);
      }
    }
    if (!top.Failed()) Finish(top);
    if (error->has_value()) return core::Fail(**error);
    // Runs last because it relies on complete lists: an entry is left out only after a failure, so
    // here index i is also the position in the JSON list.
    if (auto e = CheckReferences(o)) return core::Fail(*e);
    return o;
  }

  // Duplicate tags and references to missing components.
  std::optional<core::Err> CheckReferences(const Options& o) {
    // One set for each kind, so an inbound and an outbound may share a tag.
    std::set<std::string, std::less<>> inbounds, outbounds, servers, rule_sets;
    for (size_t i = 0; i < o.inbounds.size(); ++i) {
      if (!inbounds.insert(o.inbounds[i].tag).second) {
        return core::Err(fmt::format("inbounds[{}].tag: duplicate inbound tag {:?}", i, o.inbounds[i].tag));
      }
    }
    for (size_t i = 0; i < o.outbounds.size(); ++i) {
      if (!outbounds.insert(o.outbounds[i].tag).second) {
        return core::Err(fmt::format("outbounds[{}].tag: duplicate outbound tag {:?}", i, o.outbounds[i].tag));
      }
    }
    for (size_t i = 0; i < o.route.rule_sets.size(); ++i) {
      if (!rule_sets.insert(o.route.rule_sets[i].tag).second) {
        return core::Err(
            fmt::format("route.rule_set[{}].tag: duplicate rule-set tag {:?}", i, o.route.rule_sets[i].tag));
      }
    }
    // The options are held as std::any, so the detour is found by trying the known types; any_cast
    // on a pointer gives null on a mismatch instead of throwing. For other types the empty string
    // reads as no detour.
    auto detour_of = [](const std::any& a) -> std::string {
      if (const auto* d = std::any_cast<DirectOutboundOptions>(&a)) return d->dial.detour;
      if (const auto* s = std::any_cast<SocksOutboundOptions>(&a)) return s->dial.detour;
      if (const auto* n = std::any_cast<DNSServerOptions>(&a)) return n->dial.detour;
      return {};
    };
    // A second pass, made once all outbound tags are collected, so outbounds[0] may detour through
    // outbounds[1].
    for (size_t i = 0; i < o.outbounds.size(); ++i) {
      auto d = detour_of(o.outbounds[i].options);
      if (!d.empty() && !outbounds.contains(d)) {
        return core::Err(fmt::format("outbounds[{}].detour: outbound {:?} not found", i, d));
      }
      if (d == o.outbounds[i].tag)
        return core::Err(fmt::format("outbounds[{}].detour: outbound {:?} detours through itself", i, d));
    }
    for (size_t i = 0; i < o.route.rules.size(); ++i) {
      const auto& r = o.route.rules[i];
      if (!r.outbound.empty() && !outbounds.contains(r.outbound)) {
        return core::Err(fmt::format("route.rules[{}].outbound: outbound {:?} not found", i, r.outbound));
      }
      for (size_t j = 0; j < r.rule_set.size(); ++j) {
        if (!rule_sets.contains(r.rule_set[j])) {
          return core::Err(fmt::format("route.rules[{}].rule_set[{}]: rule set {:?} not found", i, j, r.rule_set[j]));
        }
      }
      for (size_t j = 0; j < r.inbound.size(); ++j) {
        if (!inbounds.contains(r.inbound[j])) {
          return core::Err(fmt::format("route.rules[{}].inbound[{}]: inbound {:?} not found", i, j, r.inbound[j]));
        }
      }
    }
    if (!o.route.final.empty() && !outbounds.contains(o.route.final)) {
      return core::Err(fmt::format("route.final: outbound {:?} not found", o.route.final));
    }
    if (o.dns) {
      for (size_t i = 0; i < o.dns->servers.size(); ++i) {
        const auto& s = o.dns->servers[i];
        if (!servers.insert(s.tag).second) {
          return core::Err(fmt::format("dns.servers[{}].tag: duplicate DNS server tag {:?}", i, s.tag));
        }
        auto d = detour_of(s.options);
        if (!d.empty() && !outbounds.contains(d)) {
          return core::Err(fmt::format("dns.servers[{}].detour: outbound {:?} not found", i, d));
        }
      }
      for (size_t i = 0; i < o.dns->rules.size(); ++i) {
        const auto& r = o.dns->rules[i];
        // Checked whatever the action is, so a server named by a reject rule has to exist too.
        if (!r.server.empty() && !servers.contains(r.server)) {
          return core::Err(fmt::format("dns.rules[{}].server: DNS server {:?} not found", i, r.server));
        }
        for (size_t j = 0; j < r.rule_set.size(); ++j) {
          if (!rule_sets.contains(r.rule_set[j])) {
            return core::Err(fmt::format("dns.rules[{}].rule_set[{}]: rule set {:?} not found", i, j, r.rule_set[j]));
          }
        }
      }
      if (!o.dns->final.empty() && !servers.contains(o.dns->final)) {
        return core::Err(fmt::format("dns.final: DNS server {:?} not found", o.dns->final));
      }
    }
    return std::nullopt;
  }
};

}  // namespace

namespace {

// Parses an engine configuration, refusing an object that names a key
// twice: the JSON parser would keep the last value and silently drop the
// first. The failure names the key's path as the decoder names fields.
class DuplicateKeyFinder {
 public:
  // Called by the parser for each event; the stack holds one frame per open object or array. Given
  // "inbounds": [{"tag": "a"}, {"tag": "b", "tag": "c"}], closing the first object moves the
  // array's index from 0 to 1, the second object gets the path inbounds[1], and its repeated key
  // is reported as "inbounds[1].tag: duplicate field".
  bool operator()(int, ordered_json::parse_event_t event, ordered_json& parsed) {
    using E = ordered_json::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start:
        // ChildPath is evaluated before the push, while the top frame is still the parent.
        frames_.push_back(Frame{event == E::array_start, 0, ChildPath(), {}, {}});
        break;
      case E::key: {
        auto& f = frames_.back();
        f.key = parsed.get<std::string>();
        // key is set first because ChildPath builds the path from it. The first duplicate is kept,
        // and keys are compared within one object only.
        if (!f.keys.insert(f.key).second && !error_) error_ = fmt::format("{}: duplicate field", ChildPath());
        break;
      }
      case E::object_end:
      case E::array_end:
        frames_.pop_back();
        // The closed container was itself an element of the frame now on top, so an enclosing
        // array moves on; after the root closes no frame is left.
        NextElement();
        break;
      case E::value:
        NextElement();
        break;
    }
    return true;
  }

  const std::optional<std::string>& Error() const { return error_; }

 private:
  struct Frame {
    bool array;
    size_t index;
    std::string path;
    std::set<std::string, std::less<>> keys;
    std::string key;
  };

  // The path of the value about to be parsed.
  std::string ChildPath() const {
    if (frames_.empty()) return "";
    const auto& f = frames_.back();
    if (f.array) return fmt::format("{}[{}]", f.path, f.index);
    return f.path.empty() ? f.key : fmt::format("{}.{}", f.path, f.key);
  }
  void NextElement() {
    if (!frames_.empty() && frames_.back().array) ++frames_.back().index;
  }

  std::vector<Frame> frames_;
  std::optional<std::string> error_;
};

core::Result<ordered_json> ParseConfigurationJSON(std::string_view json) {
  DuplicateKeyFinder finder;
  ordered_json doc;
  try {
    // std::ref keeps the parser working on this finder: its callback is a std::function taken by
    // value, and a copy would hold the error out of reach.
    doc = ordered_json::parse(json, std::ref(finder));
  } catch (const nlohmann::json::exception& e) {
    return core::Fail(std::string("invalid json: ") + e.what());
  }
  // Asked after the parse, so malformed text is reported as invalid json even if a duplicate came
  // earlier.
  if (finder.Error()) return core::Fail(*finder.Error());
  return doc;
}

}  // namespace

core::Result<Options> DecodeOptions(std::string_view json, const Registry& registry) {
  auto doc = ParseConfigurationJSON(json);
  if (!doc) return core::Fail(doc.error());
  // The Fields made by Run point into doc, which stays alive here until Run returns.
  return Decoder{registry}.Run(*doc);
}

}  // namespace zanthera::engine
