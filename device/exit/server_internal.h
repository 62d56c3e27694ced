#pragma once
// The exit server's shared state, for its TCP and UDP halves.

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "device/exit/server.h"
#include "device/exit/socks_wire.h"
#include "platform/net/listener.h"

namespace zanthera::clientexit {

namespace asio = boost::asio;

struct FlowEvent {
  int64_t at = 0;
  bool success = false;
  std::string kind;
  uint64_t dest = 0;
  bool connected = false;
};

struct Server::State {
  asio::any_io_executor executor;
  core::Context base;
  std::shared_ptr<Dialer> dialer;
  core::Wakeup* flow_failed = nullptr;
  ServerOptions opt;

  std::mutex mu;  // listener, cancel, opt.max_conn
  std::shared_ptr<net::Listener> listener;
  std::function<void()> cancel;

  std::atomic<int64_t> active{0};
  std::atomic<uint64_t> capacity_rejected{0};
  std::atomic<uint64_t> rejection_dropped{0};
  std::atomic<uint64_t> rx{0};
  std::atomic<uint64_t> tx{0};
  std::atomic<int64_t> signal_bucket{0};
  std::atomic<bool> connected{true};

  mutable std::mutex flow_mu;  // events, totals
  std::deque<FlowEvent> events;
  clientstate::ProxyFlowCounters totals;

  // Records one dial's outcome; a cancelled dial is not recorded.
  void RecordFlow(const core::Result<void>& outcome, const std::string& address);
  void PruneLocked(int64_t now);
  int64_t NowUnix() const;
};

// Serves a UDP ASSOCIATE on `ctrl` until the association ends.
asio::awaitable<void> Associate(std::shared_ptr<Server::State> st, std::shared_ptr<net::Stream> ctrl,
                                core::Context serving);

}  // namespace zanthera::clientexit
