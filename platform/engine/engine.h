#pragma once
// The rule-based proxy engine: components, their registries and one running
// instance.
//
//   engine::Registry reg = engine::Registry::Default();
//   reg.RegisterOutbound("zanthera-socks", decode, create);  // a host's types
//   reg.RegisterDNSTransport("zanthera-dns-fallback", decode, create);
//       // joins the DNS router by tag; finds the servers it wraps with
//       // Services::FindDNSTransport in Start, naming them in Dependencies
//   ZA_ASSIGN_OR_RETURN(auto opts, engine::DecodeOptions(json, reg));
//   ZA_ASSIGN_OR_RETURN(auto inst, engine::Instance::New(std::move(opts), reg));
//   ZA_RETURN_IF_ERROR(inst->Start());   // "inbound/socks[proxy-in]: listen tcp 127.0.0.1:9918: address already in
//   use"
//   ...
//   inst->Close();                       // every flow ends within 1 s; ports are free on return
//
// All instances run on the process-wide runtime (net::Runtime::Process()).
// Start and Close are called by one owner; everything else is thread-safe.

#include <any>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/context.h"
#include "core/err.h"
#include "core/ip.h"
#include "platform/engine/config.h"
#include "platform/engine/dns.h"
#include "platform/engine/flow.h"
#include "platform/net/stream.h"

namespace zanthera::engine {

class Logger;
class Router;
class Services;

class Inbound {
 public:
  virtual ~Inbound() = default;
  virtual std::string_view Type() const = 0;
  virtual const std::string& Tag() const = 0;
  // Starts listening; failures name the cause ("listen tcp A: ...").
  virtual core::Result<void> Start() = 0;
  // Stops accepting and frees the port before returning; a listening
  // inbound also closes the connections it accepted and returns once their
  // tasks ended (net::Acceptor). Other flows are ended by the instance.
  virtual void Close() = 0;
};

class Outbound {
 public:
  virtual ~Outbound() = default;
  virtual std::string_view Type() const = 0;
  virtual const std::string& Tag() const = 0;
  // "tcp", "udp".
  virtual std::vector<std::string> Networks() const { return {"tcp", "udp"}; }
  // Tags of outbounds this one dials through (started before it).
  virtual std::vector<std::string> Dependencies() const { return {}; }
  virtual core::Result<void> Start() { return core::Ok(); }
  virtual void Close() {}

  // Connects a stream to `destination` over `network` ("tcp"). `md` is the
  // flow's metadata (its source, its inbound).
  virtual asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> DialContext(const core::Context& ctx,
                                                                                  const Metadata& md,
                                                                                  const Socksaddr& destination) = 0;
  // A packet conversation towards `destination` (and others).
  virtual asio::awaitable<core::Result<std::unique_ptr<PacketConn>>> ListenPacket(const core::Context& ctx,
                                                                                  const Metadata& md,
                                                                                  const Socksaddr& destination) = 0;
};

// Where the router sends an inbound's flows.
class ConnectionHandler {
 public:
  virtual ~ConnectionHandler() = default;
  // Routes one stream flow; returns when the flow ended. The handshake is
  // reported on `conn` (through its wrappers) before any data moves.
  virtual asio::awaitable<void> RouteConnection(core::Context ctx, std::unique_ptr<net::Stream> conn, Metadata md) = 0;
  // Routes one packet flow (a UDP association); returns when it ended.
  virtual asio::awaitable<void> RoutePacketConnection(core::Context ctx, std::unique_ptr<PacketConn> conn,
                                                      Metadata md) = 0;
};

// What a component sees of the instance that built it.
class Services {
 public:
  virtual ~Services() = default;
  virtual asio::any_io_executor Executor() = 0;
  // Valid once every outbound was created (use it from Start on).
  virtual Outbound* FindOutbound(std::string_view tag) = 0;
  virtual DNSTransport* FindDNSTransport(std::string_view tag) = 0;
  virtual Resolver& DNS() = 0;
  virtual ConnectionHandler& Handler() = 0;
  virtual Logger& Log() = 0;
  // The instance's context: ends at Close.
  virtual const core::Context& Context() = 0;
  // Every stream and packet conversation a flow uses is registered here, so
  // that Close can end it; the returned id unregisters it. `close` must not
  // block or call Track/Untrack (it runs under the instance's lock).
  virtual uint64_t Track(std::function<void()> close) = 0;
  virtual void Untrack(uint64_t id) = 0;
  // Counts the connections an inbound serves (ServeSocks does it for its
  // connection); Close waits (bounded) until none is left.
  virtual void FlowStarted() = 0;
  virtual void FlowEnded() = 0;
  // The mark that every socket of the engine carries, 0 for none: the
  // route's default_mark, else the TUN mark while a TUN inbound routes the
  // host (so that the engine's own traffic leaves outside the TUN).
  virtual uint32_t RoutingMark() { return 0; }
  // The prefixes of the instance's TUN interfaces: the engine's own DNS
  // never asks a server inside them.
  virtual std::vector<core::IPPrefix> TunPrefixes() { return {}; }
  // The interface that sockets without bind_interface are bound to (the
  // default route's, with auto_detect_interface); "" for none.
  virtual std::string DefaultInterface() { return {}; }
};

// A loaded rule set: one matcher over a flow's metadata.
class RuleSetMatcher {
 public:
  virtual ~RuleSetMatcher() = default;
  virtual bool Match(const Metadata& md) const = 0;
};

// Reads one rule-set file's bytes in a format ("binary": compiled .srs).
using RuleSetReader = std::function<core::Result<std::shared_ptr<const RuleSetMatcher>>(std::string_view file)>;

using InboundConstructor =
    std::function<core::Result<std::unique_ptr<Inbound>>(Services& s, const std::string& tag, const std::any& options)>;
using OutboundConstructor = std::function<core::Result<std::unique_ptr<Outbound>>(Services& s, const std::string& tag,
                                                                                  const std::any& options)>;
using DNSTransportConstructor = std::function<core::Result<std::unique_ptr<DNSTransport>>(
    Services& s, const std::string& tag, const std::any& options)>;

// Type names to option decoders and constructors. A host copies the
// default registry and adds its own types; a name registered again replaces
// the earlier entry. A type with a decoder but no constructor decodes but
// cannot be built: New fails with the reason it was registered with.
class Registry {
 public:
  template <class C>
  struct Entry {
    OptionDecoder decode;
    C create;
    std::string unsupported;  // why it cannot be built, when create is empty
  };

  static Registry Default();

  void RegisterInbound(std::string type, OptionDecoder decode, InboundConstructor create);
  void RegisterOutbound(std::string type, OptionDecoder decode, OutboundConstructor create);
  void RegisterDNSTransport(std::string type, OptionDecoder decode, DNSTransportConstructor create);
  // Decodable but refused when built, with `why`.
  void RegisterUnsupportedInbound(std::string type, OptionDecoder decode, std::string why);
  void RegisterUnsupportedDNSTransport(std::string type, OptionDecoder decode, std::string why);

  void RegisterRuleSetFormat(std::string format, RuleSetReader reader);

  const Entry<InboundConstructor>* FindInbound(std::string_view type) const;
  const Entry<OutboundConstructor>* FindOutbound(std::string_view type) const;
  const Entry<DNSTransportConstructor>* FindDNSTransport(std::string_view type) const;
  const RuleSetReader* FindRuleSetFormat(std::string_view format) const;

 private:
  std::map<std::string, Entry<InboundConstructor>, std::less<>> inbounds_;
  std::map<std::string, Entry<OutboundConstructor>, std::less<>> outbounds_;
  std::map<std::string, Entry<DNSTransportConstructor>, std::less<>> dns_;
  std::map<std::string, RuleSetReader, std::less<>> rule_set_formats_;
};

// One running engine.
class Instance {
 public:
  // Builds every component (nothing listens yet). Failures name the
  // component: "outbounds[1]: ...".
  [[nodiscard]] static core::Result<std::unique_ptr<Instance>> New(Options options, const Registry& registry);
  ~Instance();  // Close()

  // Starts outbounds and DNS transports in dependency order, loads the rule
  // sets, then starts the inbounds. A failure closes what was started and
  // names the component and the cause.
  [[nodiscard]] core::Result<void> Start();

  // Closes the inbounds (their ports are free on return), ends every flow
  // (within 1 s), then closes outbounds and transports. Idempotent; must not
  // be called from a runtime thread.
  void Close();

  Outbound* FindOutbound(std::string_view tag);
  // Inbound connections being served (in their handshake or routed).
  size_t ActiveFlows() const;

  struct Impl;

 private:
  explicit Instance(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zanthera::engine
