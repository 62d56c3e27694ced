/*
 * Gives a DNS transport the surroundings it needs to run in a test, and helpers to question it and
 * read its log. TestServices owns the transports added to it and hands out raw pointers by tag, so
 * whatever a transport names as upstream must be added before its Start. Ask encodes a question,
 * runs ExchangeOn on the process runtime's executor and blocks the calling thread until the reply
 * is there, so it belongs on a test thread and not on the runtime's.
 */
#pragma once
// Tests of the DNS transports: the part of an engine instance a transport
// sees (its executor, the other transports by tag, a logger writing to a
// file), and the engine's own "udp" transport built on it.

#include <fstream>
#include <map>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "platform/dns/message.h"
#include "platform/engine/engine.h"
#include "platform/engine/logger.h"
#include "platform/net/stream.h"

namespace zanthera::clientengine::testing {

// Drops what it is given: the connection is destroyed along with the coroutine's parameters.
class NoHandler final : public engine::ConnectionHandler {
 public:
  asio::awaitable<void> RouteConnection(core::Context, std::unique_ptr<net::Stream>, engine::Metadata) override {
    co_return;
  }
  asio::awaitable<void> RoutePacketConnection(core::Context, std::unique_ptr<engine::PacketConn>,
                                              engine::Metadata) override {
    co_return;
  }
};

class TestServices final : public engine::Services {
 public:
  explicit TestServices(const std::string& log_path) {
    engine::LogOptions lo;
    // The tests look for Info and Warn lines too, so the level is set low enough to let them
    // through.
    lo.level = "debug";
    lo.output = log_path;
    log_ = std::move(*engine::Logger::New(lo));
  }
  asio::any_io_executor Executor() override { return net::Runtime::Process().Executor(); }
  engine::Outbound* FindOutbound(std::string_view) override { return nullptr; }
  engine::DNSTransport* FindDNSTransport(std::string_view tag) override {
    auto it = dns_.find(std::string(tag));
    // Null for an unknown tag; the transports turn this into their "not found" errors in Start.
    return it == dns_.end() ? nullptr : it->second.get();
  }
  engine::Resolver& DNS() override { return hosts_; }
  engine::ConnectionHandler& Handler() override { return handler_; }
  engine::Logger& Log() override { return *log_; }
  const core::Context& Context() override { return ctx_; }
  uint64_t Track(std::function<void()>) override { return 1; }
  void Untrack(uint64_t) override {}
  void FlowStarted() override {}
  void FlowEnded() override {}

  // A second transport with the same tag replaces and destroys the first, leaving pointers found
  // earlier dangling.
  void Add(std::unique_ptr<engine::DNSTransport> t) { dns_[t->Tag()] = std::move(t); }

  // The engine's "udp" server for "ip:port".
  core::Result<void> AddUDP(const std::string& tag, const std::string& server) {
    // Built on the first call and shared by the later ones.
    static const engine::Registry defaults = engine::Registry::Default();
    engine::DNSServerOptions o;
    o.server = server;
    auto t = defaults.FindDNSTransport("udp")->create(*this, tag, std::any(o));
    if (!t) return core::Fail(t.error());
    Add(std::move(*t));
    return core::Ok();
  }

 private:
  // Declared before dns_ and so destroyed after it, which keeps the log usable while the
  // transports are torn down.
  std::unique_ptr<engine::Logger> log_;
  std::map<std::string, std::unique_ptr<engine::DNSTransport>> dns_;
  // Reads as an empty hosts file, so no names come from it.
  engine::HostsResolver hosts_{"/dev/null"};
  NoHandler handler_;
  core::Context ctx_ = core::Background();
};

// Takes the context and the bytes by value so that they live in this coroutine's frame; Exchange
// holds the context only by reference while it is suspended.
inline asio::awaitable<core::Result<std::string>> ExchangeOn(engine::DNSTransport* t, core::Context ctx,
                                                             std::string wire) {
  auto r = co_await t->Exchange(ctx, std::move(wire));
  co_return r;
}

// One exchange of a question through `t`, waited for.
inline core::Result<dns::Message> Ask(engine::DNSTransport* t, const std::string& name, uint16_t qtype,
                                      core::Context ctx = core::Background()) {
  auto q = dns::Message::Query(name, qtype);
  if (!q) return core::Fail(q.error());
  auto wire = q->Wire();
  if (!wire) return core::Fail(wire.error());
  std::string text(reinterpret_cast<const char*>(wire->data()), wire->size());
  auto r = asio::co_spawn(net::Runtime::Process().Executor(), ExchangeOn(t, ctx, text), asio::use_future).get();
  if (!r) return core::Fail(r.error());
  return dns::Message::Parse(std::as_bytes(std::span(r->data(), r->size())));
}

// Counts matching lines, not matches, so a line with two hits adds one. A file that cannot be
// opened gives 0.
inline int CountLines(const std::string& path, std::string_view needle) {
  std::ifstream f(path);
  int n = 0;
  for (std::string line; std::getline(f, line);) n += line.find(needle) != std::string::npos;
  return n;
}

}  // namespace zanthera::clientengine::testing
