#pragma once
// The loopback SOCKS5 exit server: CONNECT and UDP ASSOCIATE from local
// clients (no authentication), every flow carried through the dialer its
// owner gives it, with a bounded capacity, byte counters, proxy-flow events
// and a rate-limited failure signal.
//
//   core::Wakeup flow_failed;
//   auto dialer = std::make_shared<MyExitDialer>();
//   clientexit::Server server(rt.Executor(), core::Background(), dialer, &flow_failed);
//   auto addr = server.Start();                 // 127.0.0.1:<port>
//   ...
//   auto summary = server.ProxyFlowSnapshot();  // the last 300 s
//   server.Close();
//
// Thread-safety: every method may be called from any thread. The server
// object must outlive nothing: connections in flight keep what they use.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/clock.h"
#include "core/context.h"
#include "core/err.h"
#include "device/state/proxy_flow.h"
#include "platform/net/addr.h"
#include "platform/net/packet.h"
#include "platform/net/stream.h"

namespace zanthera::clientexit {

// Where the server's flows go. `address` is the destination as "host:port"
// ("[v6]:port"); `source` is the local client's address and port as text,
// for dialers that choose by it (others ignore it). A UDP connection keeps
// datagram boundaries: one Write one datagram, one Read one datagram.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual boost::asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> DialTCP(core::Context ctx,
                                                                                     std::string address,
                                                                                     std::string source) = 0;
  virtual boost::asio::awaitable<core::Result<std::unique_ptr<net::PacketConn>>> DialUDP(core::Context ctx,
                                                                                         std::string address,
                                                                                         std::string source) = 0;
};

// Limits and time sources; the defaults are the daemon's.
struct ServerOptions {
  int max_conn = 16384;        // connections handled at once
  int rejection_workers = 32;  // turned-away connections answered at once
  std::chrono::nanoseconds udp_idle = std::chrono::seconds(60);
  int max_udp = 1024;  // UDP targets of one association
  std::chrono::seconds flow_window = std::chrono::seconds(300);
  std::function<core::WallTime()> now;  // null: core::WallNow
};

class Server {
 public:
  // `flow_failed` (may be null) is notified at most once per 5-second bucket
  // of recorded failures; it must outlive the server.
  Server(boost::asio::any_io_executor executor, core::Context base, std::shared_ptr<Dialer> dialer,
         core::Wakeup* flow_failed = nullptr, ServerOptions options = {});
  ~Server();  // Close()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Before Start: "client exit: connection capacity must be positive";
  // while serving: "client exit: cannot change connection capacity while
  // serving".
  core::Result<void> SetMaxConnections(int n);

  // Listens on 127.0.0.1 at a port the system picks and starts accepting;
  // while serving, returns the same address again.
  core::Result<net::AddrPort> Start();

  // Stops accepting and ends every flow (their context ends); does not wait
  // for them. Start may follow. The listener's close cannot fail here.
  void Close();

  // Bytes carried to local clients (rx) and from them (tx).
  struct Traffic {
    uint64_t rx = 0;
    uint64_t tx = 0;
  };
  Traffic TrafficSnapshot() const;

  // Whether the overlay is "connected"; recorded with every flow event.
  void ObserveConnection(bool connected);
  bool ConnectionObserved() const;

  // Cumulative outcome counters since construction.
  clientstate::ProxyFlowCounters ProxyFlowTotals() const;
  // The events of the last window, summarised.
  clientstate::ProxyFlowSummary ProxyFlowSnapshot();

  // Connections turned away at capacity, and those of them closed without
  // a reply because every rejection worker was busy.
  uint64_t CapacityRejected() const;
  uint64_t RejectionDropped() const;
  int64_t Active() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace zanthera::clientexit
