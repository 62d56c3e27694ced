#pragma once
// The engine's configuration as plain records, decoded strictly from its JSON
// document.
//
//   engine::Registry reg = engine::Registry::Default();
//   reg.RegisterOutbound("my-type", decode, create);   // a host's own type
//   auto opts = engine::DecodeOptions(text, reg);
//   // "route.rules[3].outbound: outbound \"x\" not found"
//
// An unknown key, a wrong type, a duplicate tag and a reference to a missing
// outbound, DNS server or rule set are errors whose text starts with the
// path of the offending value. The options of inbounds, outbounds and DNS
// servers are decoded by the decoder registered for their type name and kept
// as std::any; the constructor registered with it reads them back.
//
// No JSON library appears here: decoders read through Fields.
//
// Plain values; thread-compatible.

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/err.h"

namespace zanthera::engine {

// One JSON object being decoded. Each accessor reads an optional key (absent
// or null leaves `out` as it is) and records the first failure with its
// path; Finish (called by the decoder's caller) refuses every key that no
// accessor read.
class Fields {
 public:
  ~Fields();
  Fields(const Fields&) = delete;
  Fields& operator=(const Fields&) = delete;

  // "outbounds[2]".
  const std::string& Path() const;
  bool Has(std::string_view key) const;

  void String(std::string_view key, std::string& out);
  void Bool(std::string_view key, bool& out);
  void Uint16(std::string_view key, uint16_t& out);
  void Uint32(std::string_view key, uint32_t& out);
  // A string or a list of strings.
  void Strings(std::string_view key, std::vector<std::string>& out);
  // A number or a list of numbers, each 0..65535.
  void Ports(std::string_view key, std::vector<uint16_t>& out);
  // A duration text ("250ms", "1m30s"); negative values are refused.
  void Duration(std::string_view key, std::chrono::nanoseconds& out);
  // A list of objects, each handed to `each` with its own Fields (path
  // "users[1]"); unknown keys inside are refused as well.
  void Objects(std::string_view key, const std::function<void(Fields&)>& each);

  // Records a failure of this value or of one of its keys (empty key: the
  // object itself). Only the first failure is kept.
  void Fail(std::string_view key, std::string_view why);
  bool Failed() const;

  struct Impl;
  explicit Fields(std::unique_ptr<Impl> impl);
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Decodes a type's options; reads every key it knows through `f`.
using OptionDecoder = std::function<core::Result<std::any>(Fields& f)>;

struct LogOptions {
  bool disabled = false;
  std::string level = "info";  // trace, debug, info, warn, error, fatal, panic
  std::string output;          // a file; empty: the process log
  bool timestamp = false;
};

// A component of a kind the registry knows by type name.
struct TypedOptions {
  std::string type;
  std::string tag;
  std::any options;  // what the type's decoder returned
  std::string path;  // "outbounds[2]", for messages
};

// Listen options shared by listening inbounds.
struct ListenOptions {
  std::string listen;  // an address; empty: 127.0.0.1 (never every interface by default)
  uint16_t listen_port = 0;
};

struct User {
  std::string username;
  std::string password;
};

struct SocksInboundOptions {
  ListenOptions listen;
  std::vector<User> users;
  std::chrono::nanoseconds udp_timeout{std::chrono::minutes(5)};
};

// Dial options shared by outbounds and DNS servers that dial.
struct DialOptions {
  std::string detour;
  std::string bind_interface;
  uint32_t routing_mark = 0;
  std::chrono::nanoseconds connect_timeout{0};  // 0: the default (5 s)
  std::string domain_strategy;                  // prefer_ipv4, prefer_ipv6, ipv4_only, ipv6_only
};

struct DirectOutboundOptions {
  DialOptions dial;
};

struct SocksOutboundOptions {
  DialOptions dial;
  std::string server;
  uint16_t server_port = 0;
  std::string version = "5";
  std::string username;
  std::string password;
  std::vector<std::string> network;  // "tcp", "udp"; empty: both
};

struct RouteRuleOptions {
  std::vector<std::string> inbound;
  std::vector<std::string> network;
  std::vector<std::string> protocol;
  std::vector<std::string> domain;
  std::vector<std::string> domain_suffix;
  std::vector<std::string> domain_keyword;
  std::vector<std::string> rule_set;
  std::vector<std::string> ip_cidr;
  std::vector<std::string> process_name;
  std::vector<uint16_t> port;
  std::vector<std::string> port_range;  // "a:b"
  bool invert = false;
  std::string action = "route";  // route, reject, sniff, hijack-dns
  std::string outbound;
};

struct RuleSetOptions {
  std::string tag;
  std::string type = "local";
  std::string format;
  std::string path;
};

struct RouteOptions {
  std::vector<RouteRuleOptions> rules;
  std::vector<RuleSetOptions> rule_sets;
  std::string final;  // empty: the first outbound
  bool auto_detect_interface = false;
  std::string default_interface;
  uint32_t default_mark = 0;
};

struct DNSRuleOptions {
  std::vector<std::string> inbound;  // refused when set: lookups have no inbound to match
  std::vector<std::string> domain;
  std::vector<std::string> domain_suffix;
  std::vector<std::string> domain_keyword;
  std::vector<std::string> rule_set;
  std::vector<std::string> query_type;
  bool invert = false;
  std::string action = "route";  // route, predefined, reject
  std::string server;
  uint32_t rewrite_ttl = 0;
  bool has_rewrite_ttl = false;
};

struct DNSOptions {
  std::vector<TypedOptions> servers;
  std::vector<DNSRuleOptions> rules;
  std::string final;     // empty: the first server
  std::string strategy;  // the default domain strategy
};

// Options of the engine's standard DNS transports.
struct DNSServerOptions {
  DialOptions dial;
  std::string server;
  uint16_t server_port = 0;
  std::string path;
  std::string inet4_range, inet6_range;
};

struct Options {
  LogOptions log;
  std::optional<DNSOptions> dns;
  std::vector<TypedOptions> inbounds;
  std::vector<TypedOptions> outbounds;
  RouteOptions route;
};

class Registry;

// The document decoded strictly, every reference checked.
[[nodiscard]] core::Result<Options> DecodeOptions(std::string_view json, const Registry& registry);

// Helpers for hosts' decoders.
void DecodeDialOptions(Fields& f, DialOptions& out);
void DecodeListenOptions(Fields& f, ListenOptions& out);

}  // namespace zanthera::engine
