#pragma once
// ExitSwitcher: make-before-break changes of the Internet exit. A new
// authority generation arrives as a candidate next to the one in force; the
// switcher builds a second exit dialer for it, proves it through its own
// exit (a TCP flow to the readiness address), then makes it the dialer of
// every new flow, retires the old one after 30 s, and queues the outcome
// for the daemon to acknowledge. Until the control plane names the committed
// generation as the authority in force, responses that still name the old
// one leave the active dialer alone.
//
//   auto sw = NewExitSwitcher({.protect = protect});
//   (void)sw->ApplyResponse(&resp);                 // every reconcile pass
//   auto s = co_await sw->DialContext(ctx, "tcp", "example.com:443");
//   while (auto o = sw->TakeObservation()) ack(*o);  // after sw->ObservationWakeup()
//
//   steady --new candidate generation--> trying --probe ok--> committed
//      ^  <--probe failed / apply failed (generation refused)--'      |
//      '------------- response names the committed generation --------'
// A response without a candidate, or whose candidate is the active
// generation, drops the candidate; a refused generation stays refused until
// the next cutover.
//
// Thread-safe. Lock order: this switcher, then a dialer, then a provider;
// providers are closed only after every lock is released. The probe and the
// retirement after the drain time run on threads of their own, joined by
// Close.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/clock.h"
#include "core/context.h"
#include "core/err.h"
#include "device/exit/server.h"
#include "device/state/snapshot.h"
#include "device/tunnel/carriers/protect.h"
#include "device/tunnel/exit/exit_authority.h"
#include "device/tunnel/exit/exit_dialer.h"
#include "platform/net/stream.h"

namespace zanthera::zantheraclient {

struct ExitSwitcherOptions {
  ProtectFunc protect;  // may be empty: the system's dialer
  // Where a candidate must reach through its own exit before cutover: a
  // public host and port that answers TCP.
  std::string readinessAddress = "api.ipify.org:443";
  std::chrono::nanoseconds candidateTimeout = std::chrono::seconds(15);
  std::chrono::nanoseconds candidateRetry = std::chrono::milliseconds(500);
  std::chrono::nanoseconds drainTimeout = std::chrono::seconds(30);
  // Makes each dialer; null: ExitDialer with the default options and a
  // carrier dialer that applies `protect`.
  std::function<std::shared_ptr<ExitDialer>()> newDialer;
  // Where probes run; null: the process's runtime.
  boost::asio::any_io_executor executor;
};

inline constexpr size_t kExitObservationQueue = 4;

class ExitSwitcher : public std::enable_shared_from_this<ExitSwitcher> {
 public:
  explicit ExitSwitcher(ExitSwitcherOptions opts);
  ~ExitSwitcher();  // Close()

  // Applies the response's authority in force (unless a cutover awaits its
  // confirmation) and starts, refreshes or drops the candidate. The error
  // is the active dialer's Apply error.
  core::Result<void> ApplyResponse(const v1::GetNetworkConfigResponse* resp);

  boost::asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> DialContext(core::Context ctx, std::string network,
                                                                                 std::string address);
  std::tuple<std::string, std::string, std::string> State() const;
  clientstate::InternetExit InternetExit() const;
  std::optional<v1::InternetExitObserved> Observed() const;
  bool RequiresPerFlow() const { return true; }

  // The oldest queued candidate outcome (the queue keeps the last four).
  std::optional<v1::InternetExitObserved> TakeObservation();
  // Notified whenever an observation is queued.
  core::Wakeup& ObservationWakeup() { return observationWake_; }

  // Retires both dialers and waits for the probe and pending retirements.
  void Close();

  // For tests: the dialers right now.
  std::shared_ptr<ExitDialer> Active() const;
  std::shared_ptr<ExitDialer> Candidate() const;

 private:
  struct Probe {
    uint64_t generation;
    std::shared_ptr<ExitDialer> candidate;
    core::Context ctx;
    ExitAuthority authority;
  };
  std::shared_ptr<ExitDialer> makeDialer(bool protectedCarrier) const;
  void discardCandidateLocked(std::vector<std::shared_ptr<ExitCarrierProvider>>& dropped);
  void runProbe(Probe p);
  void publish(v1::InternetExitObserved o);
  void retireLater(std::shared_ptr<ExitDialer> old);
  v1::InternetExitObserved observationForRoute(std::string status, std::string message, const ExitAuthority& a) const;
  void spawn(std::function<void()> fn);

  const ExitSwitcherOptions opts_;
  core::Context life_;
  std::function<void()> endLife_;

  mutable std::shared_mutex mu_;
  std::shared_ptr<ExitDialer> active_;     // guarded by mu_; never null
  std::shared_ptr<ExitDialer> candidate_;  // guarded by mu_
  uint64_t candidateGeneration_ = 0;       // guarded by mu_
  uint64_t committedGeneration_ = 0;       // guarded by mu_
  uint64_t failedGeneration_ = 0;          // guarded by mu_
  std::function<void()> probeCancel_;      // guarded by mu_
  bool closed_ = false;                    // guarded by mu_

  std::mutex obsMu_;
  std::deque<v1::InternetExitObserved> observations_;  // guarded by obsMu_
  core::Wakeup observationWake_;

  std::mutex tasksMu_;
  std::vector<std::thread> tasks_;  // guarded by tasksMu_
};

std::shared_ptr<ExitSwitcher> NewExitSwitcher(ExitSwitcherOptions opts);

// The exit server's dialer over a switcher: TCP flows as they come, UDP
// flows as exit datagrams to the one destination.
class ExitFlowDialer final : public clientexit::Dialer {
 public:
  explicit ExitFlowDialer(std::shared_ptr<ExitSwitcher> sw) : sw_(std::move(sw)) {}
  boost::asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> DialTCP(core::Context ctx, std::string address,
                                                                             std::string source) override;
  boost::asio::awaitable<core::Result<std::unique_ptr<net::PacketConn>>> DialUDP(core::Context ctx, std::string address,
                                                                                 std::string source) override;

 private:
  std::shared_ptr<ExitSwitcher> sw_;
};

}  // namespace zanthera::zantheraclient
