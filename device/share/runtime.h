#pragma once
// The daemon's port publishing runtime: while a rule is enabled or a
// connection open it re-reads port-publishing.json every 100 ms, opens or
// closes the Worker-side listeners through the remote-listen function the
// daemon supplies, accepts what arrives there, connects each connection to
// the rule's local target and copies both ways under the device-wide rate
// and connection caps; with nothing to publish it reads the rules only when
// their file changes (inotify) and otherwise wakes once a second. It
// publishes port-publishing-status.json when its content changes (at once
// after a new revision, else at most once a second; readers judge it
// current by the writer it names) and port-publishing-events.json (at most
// every 2 s).
//
//   auto rt = clientshare::Runtime::New(ctx, state_dir, session_id);
//   rt->SetRemoteListener(listen);                   // SSHListen behind it
//   rt->PrepareWG(wg);                               // before each WireGuard apply
//   rt->SetAuthority(clientshare::NewAuthority(...)); // after each accepted poll
//   rt->Close();                                     // final status written
//
// Tasks, each owned by the runtime and awaited by Close: the run task (a
// thread on a 100 ms core::Ticker while busy, so a FakeClock drives it), one opening
// thread per attempt, one accepting thread per open listener, and per
// connection one coroutine on the process's Asio runtime that dials the
// target and runs the two copies. One lock, mu_, guards all state; byte
// counters are atomic. The file lock of the configuration is never awaited
// under mu_, and the status and events files are written outside it.
// Thread-safe.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/context.h"
#include "core/err.h"
#include "device/share/config.h"
#include "device/share/remote_listener.h"
#include "device/share/status.h"
#include "platform/net/stream.h"

namespace zanthera::clientshare {

// Reaches a rule's target ("tcp4", "IPv4:port") within `ctx`.
using DialFunc = std::function<boost::asio::awaitable<core::Result<std::unique_ptr<net::Stream>>>(
    core::Context ctx, std::string network, std::string address)>;

// The two failures of a remote-listen function the runtime tells apart
// (Err::Is, also when wrapped): "Worker needs an upgrade for port publishing"
// and "Worker port is occupied or forwarding was refused".
const core::Err& WorkerUpgradeRequired();
const core::Err& PortUnavailable();

class Runtime {
 public:
  // Starts the run task under `parent`. Without `dial` targets are reached
  // through dialOutside with the authority's address and interface. The
  // connections run on `io` (the process's runtime when null; sockets are
  // made in the network namespace of its threads).
  static std::unique_ptr<Runtime> New(const core::Context& parent, std::string dir, std::string session,
                                      DialFunc dial = {}, net::Runtime* io = nullptr);
  ~Runtime();  // Close
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  void SetRemoteListener(RemoteListenFunc fn);
  // Ends the forwards the new authority no longer covers, then keeps it; the
  // 5-minute lease runs from its FreshAt.
  void SetAuthority(Authority authority);
  // Ends the forwards a WireGuard configuration about to be applied would no
  // longer cover; the stored authority stays.
  void PrepareWG(std::shared_ptr<const networkpolicy::WGConfig> wg);
  // Stops everything and returns once the final status ("paused", "device
  // disconnected", no session) and the events are written and every task has
  // ended. Later calls return at once.
  void Close();

  struct Impl;

 private:
  explicit Runtime(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace zanthera::clientshare
