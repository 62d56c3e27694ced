#pragma once
// The doctor runtime: what several device doctor checks need to know about
// this program, and the checks and look-ups that depend on it (the shell's
// proxy variables, the public exit address of proxied traffic, the carrier
// the daemon reports, the network document fetched for one run, the
// Worker's egress in it, an interface's received-packet counter).
//
//   clientdoctor::Runtime rt{.Transport = clientcontrol::CommandLineTransport(), .Version = kVersion,
//                            .ConnectCommand = clientdaemon::TextFor().ConnectCommand()};
//   if (auto c = rt.EnvProxyCheck(installed, terminal)) checks.push_back(*c);
//   clientdoctor::Document doc = rt.FetchDocument(ctx, state_dir);   // once per run
//   auto [egress, why] = rt.WorkerEgress(doc);
//
// Every check returns one Check of the local agent API, or none when it has
// nothing to report; none fails: what it cannot read makes it absent or
// becomes its text. No check sets a remedy.
//
// A Runtime is an immutable value; its methods share nothing and may run on
// any thread. FetchDocument blocks for at most 10 s (less when `ctx` ends
// sooner); the probes block for their own limits.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/context.h"
#include "core/seam.h"
#include "device/control/transport.h"
#include "device/networkpolicy/rules.h"
#include "zanthera/agent/v1/local.pb.h"

namespace zanthera::v1 {
class NetworkConfig;
class GetNetworkConfigResponse;
}  // namespace zanthera::v1

namespace zanthera::clientdoctor {

using Check = agent::v1::Check;

// How old daemon-status.json may be to count.
inline constexpr auto kSnapshotMaxAge = std::chrono::seconds(45);
// The user agent of the outbound check's IP-echo request.
inline constexpr char kConnectivityUserAgent[] = "Zanthera-Connectivity/1";
// The host whose proxy the environment-proxy check asks for: a name under
// the top-level domain reserved for invalid names, so no real site is named.
inline constexpr char kEnvProxyProbeHost[] = "zanthera-doctor.invalid";

// A check made afresh, without a remedy.
Check MakeCheck(std::string name, agent::v1::CheckStatus status, std::string detail, std::string hint = {});

// The network document as one doctor run sees it.
struct Document {
  std::shared_ptr<const v1::NetworkConfig> Config;               // none when it could not be fetched
  std::shared_ptr<const v1::GetNetworkConfigResponse> Response;  // the whole reply, or none
  std::string Self;                                              // this device's node reference
  std::string Why;                                               // without Config: why not
};

// The run's way to the document: fetched on first use, at most once.
using DocumentGetter = std::function<Document()>;

struct Runtime {
  // The control-plane transport; OwnProxyPorts lists 9918, then 7890.
  clientcontrol::Transport Transport;
  std::string Version;
  // The process-wide stream-fallback flag as the run found it; no check
  // here reads it.
  bool StreamFallback = false;
  // The platform's connect command ("sudo zanthera connect").
  std::string ConnectCommand;
  std::chrono::seconds SnapshotMaxAge = kSnapshotMaxAge;

  // "env-proxy": which proxy this shell's HTTP(S)_PROXY variables give for
  // an http and an https URL, and whether the program's own one listens.
  // Without a proxy of our own it reports only when `hook_installed` (the
  // shell-proxy block is in every managed start-up file) and `terminal`
  // (standard output is a terminal). Blocks up to 2 s for the connect.
  std::optional<Check> EnvProxyCheck(bool hook_installed, bool terminal) const;

  // "outbound": the public address proxied traffic leaves from, through
  // the local proxy on 127.0.0.1:`port` (2 s to connect, 8 s for the
  // exchange). None when the routing profile cannot be read or nothing
  // accepts on the port.
  std::optional<Check> OutboundCheck(const std::string& state_dir, int port) const;

  // The network document for this device, authenticated with its identity
  // at the session's control plane. Every failure is a Document without
  // Config whose Why says why.
  Document FetchDocument(const core::Context& ctx, const std::string& state_dir) const;

  // The Worker's egress address in `doc`, or the zero address and why
  // there is none.
  std::pair<networkpolicy::AddrPort, std::string> WorkerEgress(const Document& doc) const;

  // "transport": the carrier the daemon's fresh snapshot names. None
  // without a fresh snapshot or without a transport in it. `doc` is not
  // called.
  std::optional<Check> TransportCheck(const std::string& state_dir, const DocumentGetter& doc) const;

  // /sys/class/net/<iface>/statistics/rx_packets: the count and true, or 0
  // and false when it cannot be read or parsed.
  std::pair<uint64_t, bool> RXPackets(const std::string& iface) const;
};

// The directory of the interfaces' counters ("/sys/class/net"). sysfs shows
// the network namespace of whoever mounted it, so a caller in another
// namespace points this at a sysfs of its own.
extern core::Seam<std::string()> SysClassNet;

// The IP-echo host of the outbound probes, this check's and the diagnostic
// snapshot's (a setting; tests serve their own).
extern core::Seam<std::string()> OutboundEchoHost;

}  // namespace zanthera::clientdoctor
