#pragma once
// Carriers: what carries a WireGuard peer's packets to a carrier route when
// the peer is not reached over plain UDP. A stream carrier sends them as
// frames over one long-lived byte stream (stream_bind.h); a datagram carrier
// sends each as one datagram. The hybrid bind (applier/hybrid_bind.h) holds one
// carrier per route name and hands the device's calls to it.
//
//   WGTLSConfig cfg{.ProfileID = "stls-go-v1", .Server = "192.0.2.7:443", ...};
//   auto carrier = newStreamCarrier(cfg);        // through the profile table
//   auto opened = (*carrier)->Open(0);           // one receive function
//   clientstate::CarrierDial d = (*carrier)->dialReport("tls://...");
//
// Every carrier keeps a carrierDialState: whether it has a working session,
// how often its dials failed and since when it carries nothing. Its log lines
// go to the process's standard log, a run of identical failures once.
//
// This header has no Asio in it; carriers that run on the data plane's
// streams include stream_bind.h.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "core/err.h"
#include "device/state/carrier_outage.h"
#include "platform/net/tls_config.h"
#include "platform/wireguard/bind.h"

namespace zanthera::net {
class Dialer;
}

namespace zanthera::zantheraclient {

// Which preface a stream starts with; 0 for WireGuard carrier routes.
using HostRouteKind = uint8_t;

// The configuration of one stream carrier route. Passed and stored by value;
// a carrier keeps its own copy under its own lock.
struct WGTLSConfig {
  std::string ProfileID;  // the stream profile; empty: the default
  std::string Server;     // "host:port"; the host may be a name
  std::string ServerName;
  std::string CarrierPassword;  // a secret: never logged
  std::string RouteTicket;      // a secret: never logged
  HostRouteKind RouteKind = 0;
  // Base settings of the carrier's TLS handshake; copied, never changed in
  // place. Unset: the defaults.
  std::optional<net::TLSConfig> TLSConfig;
  std::string TrustedRootCertificates;
  bool StrictMode = false;
  // Limit of one carrier dial; zero or negative: 10 s.
  std::chrono::nanoseconds DialTimeout{0};
  // Opens the connection to Server; null: the system's dialer. The bind
  // spec sets the socket-protecting dialer (protect.h) here.
  std::shared_ptr<const net::Dialer> Dialer;
};

// Base TLS settings of a datagram route.
struct WGQUICTLSConfig {
  std::string RootCAFile;  // PEM file of trusted CAs; empty: the system's store
};

// The configuration of one datagram carrier route.
struct WGQUICConfig {
  std::string ProfileID;  // "hy2-h3-v1", "hy2-salamander-v1" or empty
  std::string Server;     // "host:port"
  std::string ServerName;
  std::string CarrierPassword;     // a secret
  std::string SalamanderPassword;  // a secret; empty: no obfuscation
  std::string RouteTicket;         // a secret
  // Base TLS settings; none: the defaults (the system's trust store).
  std::optional<WGQUICTLSConfig> TLSConfig;
  // Opens the UDP socket toward Server; null: the system's.
  std::shared_ptr<const net::Dialer> Dialer;
};

// The dial record of one carrier. Thread-safe; log lines are written after
// its lock is released. Times are wall-clock stamps: they only leave the
// process as Unix seconds.
class carrierDialState {
 public:
  // Names the record: kind "wg_tls" or "wg_quic", name the server (for
  // log lines only).
  void describe(std::string kind, std::string name);

  // A failed dial: counts it, remembers its text and time, marks the carrier
  // not connected and, when it was carrying, not carrying since now. Logs
  // "carrier %s %s: dial failed (attempt %d): %s" when the text differs
  // from the previous failure's.
  void dialFailed(const core::Err& err);

  // A working session. Checked reports of a generation older than the one
  // recorded are ignored. Logs "carrier %s %s: connected after %d failed
  // attempts" when dials had failed.
  void dialSucceededForGeneration(uint64_t generation, bool checked);
  void dialSucceededGeneration(uint64_t generation) { dialSucceededForGeneration(generation, true); }
  void dialSucceeded() { dialSucceededForGeneration(0, false); }

  // The session ended. Checked reports of another generation are ignored;
  // the not-carrying time is kept when already set.
  void disconnectedForGeneration(uint64_t generation, bool checked);
  void disconnectedGeneration(uint64_t generation) { disconnectedForGeneration(generation, true); }
  void disconnected() { disconnectedForGeneration(0, false); }

  // The device's network changed: as disconnected, but the not-carrying time
  // restarts now.
  void underlayChangedForGeneration(uint64_t generation, bool checked);
  void underlayChangedGeneration(uint64_t generation) { underlayChangedForGeneration(generation, true); }
  void underlayChanged() { underlayChangedForGeneration(0, false); }

  clientstate::CarrierDial snapshot(const std::string& route) const;

 private:
  void goneLocked(uint64_t generation, bool checked, bool restart_stall);

  mutable std::mutex mu_;
  std::string kind_;            // guarded by mu_
  std::string name_;            // guarded by mu_
  int64_t failures_ = 0;        // guarded by mu_
  std::string lastErr_;         // guarded by mu_
  core::WallTime lastAt_{};     // guarded by mu_; zero: never failed
  bool connected_ = false;      // guarded by mu_
  uint64_t generation_ = 0;     // guarded by mu_
  core::WallTime stalledAt_{};  // guarded by mu_; zero: carrying
};

// A session replacement's outcome: the generations before and after, and
// the failure when there was one.
struct CarrierSessionRefresh {
  uint64_t before = 0;
  uint64_t after = 0;
  std::optional<core::Err> error;
};

// A carrier that sends frames over one stream session (stream_bind.h).
// The six bind operations behave as bind.h says: one receive function,
// BatchSize 1, core::NetClosed() after Close, reopenable. Thread-safe.
class streamCarrier : public platform::wireguard::Bind {
 public:
  // Makes sure a session is up; ends with ctx (then the session it brought
  // up is discarded and ctx's error returned).
  virtual core::Result<void> Prepare(const core::Context& ctx) = 0;
  // The device's network changed: the session is discarded.
  virtual void RebindUnderlay() = 0;
  // Replaces the current session without a gap.
  virtual CarrierSessionRefresh RefreshSession(const core::Context& ctx) = 0;
  // The configured server, host and port.
  virtual std::string Remote() const = 0;
  virtual uint64_t SessionGeneration() const = 0;
  virtual core::Result<void> UpdateConfig(const WGTLSConfig& config) = 0;
  // The current generation and whether a session is up, read together.
  virtual std::pair<uint64_t, bool> activeSessionGeneration() const = 0;
  virtual clientstate::CarrierDial dialReport(const std::string& route) const = 0;
};

// A carrier that sends each packet as one datagram. Thread-safe.
class datagramCarrier : public platform::wireguard::Bind {
 public:
  virtual core::Result<void> Prepare(const core::Context& ctx) = 0;
  virtual void RebindUnderlay() = 0;
  virtual std::string Remote() const = 0;
  virtual core::Result<void> UpdateConfig(const WGQUICConfig& config) = 0;
  virtual clientstate::CarrierDial dialReport(const std::string& route) const = 0;
};

// The profile tables: profile -> factory. The program fills them once at
// start with the carriers it has; tests replace them (ScopedCarrierFactories).
using streamCarrierFactory = std::function<core::Result<std::shared_ptr<streamCarrier>>(const WGTLSConfig&)>;
using datagramCarrierFactory = std::function<core::Result<std::shared_ptr<datagramCarrier>>(const WGQUICConfig&)>;
using StreamCarrierFactories = std::map<std::string, streamCarrierFactory, std::less<>>;
using DatagramCarrierFactories = std::map<std::string, datagramCarrierFactory, std::less<>>;

// Builds the carrier of cfg's profile (empty: "stls-go-v1") with cfg
// unchanged. Failures: "wghybrid: no stream carrier factory for profile %q",
// or the carrier constructor's error unchanged.
core::Result<std::shared_ptr<streamCarrier>> newStreamCarrier(const WGTLSConfig& cfg);

// The same for datagram routes (empty: "hy2-salamander-v1"); failure
// "wghybrid: no datagram carrier factory for profile %q".
core::Result<std::shared_ptr<datagramCarrier>> newDatagramCarrier(const WGQUICConfig& cfg);

// Adds a profile to the tables (or replaces its entry); for the program's
// start, before any bind exists.
void RegisterStreamCarrier(std::string profile, streamCarrierFactory factory);
void RegisterDatagramCarrier(std::string profile, datagramCarrierFactory factory);

// The tables start as the profile table (carrier_profiles.h): "anytls-v2"
// and "naive-h2-v1" build their carriers directly; the entries of
// "stls-go-v1", "hy2-h3-v1" and "hy2-salamander-v1" call the constructor
// registered here by the TLS and QUIC carriers, and give the no-factory
// message while none is.
void RegisterStreamCarrierConstructor(std::string profile, streamCarrierFactory constructor);
void RegisterDatagramCarrierConstructor(std::string profile, datagramCarrierFactory constructor);

// Replaces both tables while alive, then restores them. For tests; install
// before starting threads that build carriers.
class ScopedCarrierFactories {
 public:
  ScopedCarrierFactories(StreamCarrierFactories streams, DatagramCarrierFactories datagrams);
  ~ScopedCarrierFactories();
  ScopedCarrierFactories(const ScopedCarrierFactories&) = delete;
  ScopedCarrierFactories& operator=(const ScopedCarrierFactories&) = delete;

 private:
  StreamCarrierFactories saved_streams_;
  DatagramCarrierFactories saved_datagrams_;
};

}  // namespace zanthera::zantheraclient
