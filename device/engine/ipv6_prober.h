#pragma once
// Whether public IPv6 egress actually works on an interface, judged from
// active probes (TCP over IPv6 to six public endpoints, bound to the
// interface, 1.5 s for all of them) and from passive evidence: the outcome
// of the engine's own direct TCP dials (the traffic witness).
//
//   IPv6PathProber& p = ProcessIPv6Prober();
//   bool ok = IPv6PathUsable(&p, iface.addresses, /*synchronous=*/false, iface);
//   p.ObserveDirect(dest_addr, err_or_null);     // after every direct dial
//
// Verdicts are cached per link ("eth0#2"): 300 s after alive, 45 s after
// dead, 30 s after unknown. The witness convicts IPv6 for 600 s when, within
// one 90 s window, direct IPv4 dials succeeded, no IPv6 dial did and six or
// more distinct public IPv6 destinations failed silently; asking about
// another link starts a fresh witness.
//
// Thread-safe. A synchronous question blocks for at most about 1.5 s and
// must not be asked on a thread of the prober's executor; an asynchronous
// one never waits for the network.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/clock.h"
#include "core/context.h"
#include "core/err.h"
#include "core/ip.h"
#include "core/log.h"

namespace zanthera::clientengine {

namespace asio = boost::asio;

enum class IPv6PathVerdict : uint8_t { kUnknown = 0, kAlive = 1, kDead = 2 };

// "unknown", "alive", "dead".
std::string_view VerdictText(IPv6PathVerdict v);

// An interface as the prober takes it.
struct ProbeInterface {
  std::string name;
  int index = 0;
  std::vector<core::IPPrefix> addresses;
};

struct ProbeTarget {
  core::IPAddr addr;
  uint16_t port = 0;
};

// Ports 443 and 53 of three public DNS resolvers' IPv6 anycast addresses.
const std::vector<ProbeTarget>& DefaultProbeTargets();

// How a probe dial's outcome counts (null: connected): refused or reset is
// alive; a time-out, a deadline, ENETUNREACH, EHOSTUNREACH and
// EADDRNOTAVAIL are dead; anything else unknown.
IPv6PathVerdict ClassifyIPv6DialError(const core::Err* err);

// A direct dial that died without an answer: a time-out or deadline,
// ENETUNREACH or EHOSTUNREACH. A refusal or a reset is not silent.
bool SilentFailure(const core::Err& err);

// One probe dial: connect over IPv6 to `target` (bound to `iface` when it
// has a name or an index) and close at once. Ends with ctx.
using ProbeDial =
    std::function<asio::awaitable<core::Result<void>>(core::Context ctx, ProbeTarget target, ProbeInterface iface)>;

// The real probe dial.
asio::awaitable<core::Result<void>> DialIPv6ProbeTarget(core::Context ctx, ProbeTarget target, ProbeInterface iface);

class IPv6PathProber {
 public:
  struct Options {
    std::vector<ProbeTarget> targets = DefaultProbeTargets();
    ProbeDial dial = DialIPv6ProbeTarget;
    std::function<core::MonoTime()> now = [] { return core::MonoNow(); };
    std::function<void(std::string_view)> logf = [](std::string_view line) { core::Log(line); };
    asio::any_io_executor executor;  // empty: the process runtime
  };

  static constexpr std::chrono::milliseconds kProbeBudget{1500};
  static constexpr std::chrono::seconds kAliveLife{300}, kDeadLife{45}, kUnknownLife{30};
  static constexpr size_t kPruneAbove = 32;
  static constexpr std::chrono::seconds kWitnessWindow{90};
  static constexpr size_t kSilentCap = 32;
  static constexpr size_t kConvictAbove = 5;
  static constexpr std::chrono::seconds kConviction{600};

  explicit IPv6PathProber(Options options);
  IPv6PathProber();
  ~IPv6PathProber();
  IPv6PathProber(const IPv6PathProber&) = delete;
  IPv6PathProber& operator=(const IPv6PathProber&) = delete;

  // The path judgement for `iface`: the witness's conviction, a cached
  // verdict, or a probe (synchronous: run now; asynchronous: started in the
  // background once per link, the expired verdict or unknown returned).
  IPv6PathVerdict Verdict(bool synchronous, const ProbeInterface& iface);

  // Passive evidence from a direct TCP dial to `addr` (`err` null: it
  // connected).
  void ObserveDirect(const core::IPAddr& addr, const core::Err* err);

  // Background probes still running (for an orderly end in tests).
  size_t Inflight();

 private:
  struct Entry {
    IPv6PathVerdict verdict = IPv6PathVerdict::kUnknown;
    core::MonoTime expires{};
  };
  struct Witness {
    std::string link;
    core::MonoTime started{};
    bool has_window = false;
    std::set<core::IPAddr> silent;
    bool v4_ok = false, v6_ok = false;
    core::MonoTime convicted_until{};
  };
  struct Shared;

  IPv6PathVerdict Refresh(const std::string& key, const ProbeInterface& iface);
  void StartProbe(const ProbeInterface& iface, std::function<void(IPv6PathVerdict)> done);
  void Store(const std::string& key, IPv6PathVerdict v);
  void RollLocked(core::MonoTime now);
  bool DeadLocked(core::MonoTime now);

  Options o_;
  std::shared_ptr<Shared> shared_;
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
  std::set<std::string> inflight_;
  Witness traffic_;
};

// The one prober of the process.
IPv6PathProber& ProcessIPv6Prober();

// Whether IPv6 on an interface with `addresses` may be used: true without a
// prober or without a usable IPv4 address among them (only IPv6: nothing to
// fall back to, never judged); otherwise whether the verdict is not dead.
bool IPv6PathUsable(IPv6PathProber* prober, const std::vector<core::IPPrefix>& addresses, bool synchronous,
                    const ProbeInterface& iface);

}  // namespace zanthera::clientengine
