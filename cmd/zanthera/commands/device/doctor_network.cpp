/*
 * Finds out whether a tunnel peer responds, whether fellow devices can be reached through the
 * relay, and whether the control plane answers. probeCheck gathers evidence step by step: ping,
 * then the interface's packet counter, then TCP. relayCheck picks fellow devices from the network
 * document, ranks them by the times deviceLastSeen fetches, pings the chosen ones in parallel and
 * leaves the wording to RelayVerdict. deviceLastSeen and controlCheck both start from the stored
 * session. Failures end up as text in a check, not as errors to the caller.
 */
#include <mutex>
#include <set>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>

#include "cmd/zanthera/commands/device/doctor.h"
#include "core/process.h"
#include "device/control/bearer.h"
#include "device/control/transport.h"
#include "device/daemon/process_runtime.h"
#include "device/doctor/egress_canary.h"
#include "device/doctor/local_dial.h"
#include "device/session/session.h"
#include "device/statefile/state_dir.h"
#include "platform/net/addr.h"
#include "protocol/zantherav1connect/device.connect.h"
#include "zanthera/v1/device.pb.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::cmd {

namespace {

using namespace std::chrono_literals;
using agent::v1::CHECK_STATUS_FAIL;
using agent::v1::CHECK_STATUS_OK;
using agent::v1::CHECK_STATUS_WARN;
using clientdoctor::MakeCheck;

// A ceiling on the whole ping process. Two requests with a 2 second wait normally finish well
// within it.
constexpr auto kPingLimit = 8s;
constexpr auto kPeerTCPLimit = 3s;
constexpr auto kDeviceListLimit = 2s;
constexpr auto kRelayRetryWait = 1s;
// Tried in this order until one connects. If neither does, they add at most 6 seconds to a probe.
constexpr const char* kPeerTCPPorts[] = {"22", "1080"};

// session.json of `state_dir`: its text, or the read's failure.
core::Result<std::string> ReadSessionText(const std::string& state_dir) {
  // A failure to open the directory and a failure to read the file look alike to the callers,
  // which report both as having no session.
  ZA_ASSIGN_OR_RETURN(auto dir, clientstatefile::StateDir::Open(state_dir));
  return dir.ReadFile(clientsession::kSessionFile);
}

// Whether `url` is a URL a GET can be sent to: it parses, names http or
// https and has a host.
bool BuildableURL(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return false;
  // With no flags set, libcurl refuses a URL that has no scheme, so "myhost/healthz" fails here
  // instead of being guessed to be http.
  bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  char* host = nullptr;
  ok = ok && curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host;
  // The host string belongs to the caller. It is still null when an earlier step failed, which
  // curl_free accepts.
  curl_free(host);
  curl_url_cleanup(u);
  return ok;
}

}  // namespace

namespace detail {
// A seam, so that a test can replace the ping. The command succeeds if at least one of its two
// requests is answered; losing a single reply does not count as failure.
core::Seam<core::Result<void>(const core::Context&, const core::IPAddr&)> PingPeer{
    [](const core::Context& ctx, const core::IPAddr& addr) -> core::Result<void> {
      auto [ping_ctx, cancel] = core::WithTimeout(ctx, kPingLimit);
      auto r = core::RunCommand(
          ping_ctx, core::Command{.argv = {"ping", "-c", "2", "-W", "2", addr.String()}, .max_output = 4096});
      cancel();
      if (!r) return core::Fail(r.error());
      return core::Ok();
    }};
}  // namespace detail

core::Result<void> pingPeer(const core::Context& ctx, const core::IPAddr& addr) { return detail::PingPeer(ctx, addr); }

Check probeCheck(const core::Context& ctx, const std::string& iface, const core::IPAddr& target, bool is_worker) {
  const clientdoctor::Runtime rt;
  const std::string addr = target.String();
  // Read before the ping, so that the second reading shows what arrived while it ran.
  auto [before, before_ok] = rt.RXPackets(iface);
  if (pingPeer(ctx, target)) return MakeCheck("peer", CHECK_STATUS_OK, addr + " replies through the tunnel");
  auto [after, after_ok] = rt.RXPackets(iface);
  // Two requests bring two replies, so a rise from 40 to 42 means they arrived although ping never
  // saw them. A rise to 41 may be one stray packet and proves nothing. If either reading failed,
  // the counters are ignored and TCP decides.
  if (before_ok && after_ok && after >= before + 2) {
    return MakeCheck(
        "peer", CHECK_STATUS_FAIL,
        fmt::format("replies from {} reach {} but are dropped before this machine's network stack", addr, iface),
        "a local firewall is eating tunnel traffic — inspect INPUT chains (`nft list ruleset` / "
        "`iptables -L`); VPN clients such as Tailscale and strict ufw profiles are the usual culprits");
  }
  for (const char* port : kPeerTCPPorts) {
    // An IPv6 address needs brackets to keep its colons apart from the port, as in [fd00::2]:22.
    const std::string hostport = target.Is6() ? "[" + addr + "]:" + port : addr + ":" + port;
    if (clientdoctor::CanConnect(ctx, hostport, kPeerTCPLimit)) {
      return MakeCheck(
          "peer", CHECK_STATUS_WARN,
          fmt::format("{} does not answer ping, but TCP through the tunnel reaches it (port {})", addr, port),
          "the tunnel is fine; something on this machine filters ICMP replies on the tunnel adapter — "
          "harmless, ssh and traffic work");
    }
  }
  // No evidence is left, so the role sets the severity: a silent Worker is a failure, while a
  // fellow device may simply be offline.
  if (is_worker) {
    return MakeCheck("peer", CHECK_STATUS_FAIL, "no reply from " + addr,
                     "the worker may be down or an endpoint rotation is in progress; the daemon log has the rotation "
                     "history");
  }
  return MakeCheck(
      "peer", CHECK_STATUS_WARN,
      "no reply from " + addr + " (a device in this workspace; the worker was not among the tunnel's peer routes)",
      "devices go offline and NAT'd devices cannot always reach each other directly — worker traffic "
      "may still be fine; `zanthera status` shows the worker");
}

// A non-empty reason means that the lookup failed and both maps are empty. relayCheck tests it
// before it uses them.
deviceLiveness deviceLastSeen(const core::Context& ctx, const std::string& state_dir) {
  deviceLiveness out;
  auto data = ReadSessionText(state_dir);
  if (!data) {
    out.reason = "not logged in";
    return out;
  }
  auto session = clientsession::DecodeSession(*data);
  if (!session || session->ControlURL.empty()) {
    out.reason = "the session file is unreadable (`zanthera login`)";
    return out;
  }
  // The session is read as it is: the doctor refreshes nothing.
  if (core::WallNow() > core::FromUnixSeconds(session->AccessExpiresUnix)) {
    // Given up before any request is sent. An expiry of 0 reads as 1970 and ends here too.
    out.reason = "the login session is expired (`zanthera login`)";
    return out;
  }
  auto devices =
      zantherav1connect::NewDeviceServiceClient(clientcontrol::CommandLineTransport().Client(), session->ControlURL);
  connect::Request<v1::ListDevicesRequest> req;
  // Keeps a slow control plane from holding up the check for more than 2 seconds.
  auto [list_ctx, cancel] = core::WithTimeout(ctx, kDeviceListLimit);
  auto r = devices.ListDevices(list_ctx, clientcontrol::Bearer(req, session->AccessToken));
  cancel();
  if (!r) {
    out.reason = "cannot list devices from the control plane";
    return out;
  }
  for (const auto& d : r->message.devices()) {
    auto ip = core::IPAddr::Parse(d.overlay_ip());
    if (!ip) continue;
    if (!d.platform().empty()) out.platforms[*ip] = d.platform();
    // A time of 0 is left out of the map, so it is not mistaken for a device last seen in 1970.
    // Platform and time are stored separately; a device can have one without the other.
    if (d.last_seen_unix() != 0) out.lastSeen[*ip] = core::FromUnixSeconds(d.last_seen_unix());
  }
  return out;
}

std::optional<Check> relayCheck(const core::Context& ctx, const std::string& state_dir,
                                const std::vector<std::string>& peer_ips, bool grace,
                                const clientdoctor::Document& doc) {
  // No result means there is nothing to say: without a document, or further down without fellow
  // devices, the report gets no relay entry.
  if (!doc.Config) return std::nullopt;
  std::set<core::IPAddr> routed;
  for (const auto& text : peer_ips) {
    // Compared as parsed addresses, so two spellings of one IPv6 address still match.
    if (auto ip = core::IPAddr::Parse(text)) routed.insert(*ip);
  }
  clientdoctor::AddrMap node_refs;
  std::vector<core::IPAddr> candidates;
  bool unrouted = false;
  for (const auto& peer : doc.Config->peers()) {
    // A peer with endpoints is an edge or a Worker, not a fellow device.
    if (peer.node_ref() == doc.Self || peer.endpoints_size() > 0) continue;
    auto ip = core::IPAddr::Parse(peer.overlay_ip());
    if (!ip) continue;
    node_refs[*ip] = peer.node_ref();
    if (routed.contains(*ip)) {
      candidates.push_back(*ip);
    } else {
      // Matters only if no fellow is routed at all. With one routed and one not, the routed one is
      // probed and no route warning is given.
      unrouted = true;
    }
  }
  if (candidates.empty()) {
    if (!unrouted) return std::nullopt;
    return MakeCheck(
        "relay", CHECK_STATUS_WARN,
        "the workspace has fellow devices, but the running tunnel carries no routes to them",
        "the daemon predates device relay; `" + clientdaemon::TextFor().ConnectCommand() + "` refreshes the tunnel");
  }
  deviceLiveness live = deviceLastSeen(ctx, state_dir);
  if (!live.reason.empty()) {
    // Without last-seen times nothing is pinged; the verdict gets empty lists and the reason.
    return clientdoctor::RelayVerdict({}, {}, 0, node_refs, live.platforms, live.lastSeen, live.reason, core::WallNow(),
                                      grace);
  }
  // left_out counts the candidates beyond the probe limit, so that the verdict can mention them.
  auto [probe, left_out] =
      clientdoctor::RelayProbeCandidates(candidates, live.lastSeen, core::WallNow(), clientdoctor::kMaxRelayProbes);

  std::mutex mu;  // guards the two lists below while the probes run
  std::vector<core::IPAddr> answering, silent;
  std::vector<std::thread> tasks;
  // The probes are this check's own tasks, all joined before the lists are
  // read.
  for (const auto& ip : probe) {
    // The references stay valid because all threads are joined before this function returns. ip is
    // copied, as the loop variable moves on to the next address.
    tasks.emplace_back([&ctx, &mu, &answering, &silent, ip] {
      bool ok = pingPeer(ctx, ip).has_value();
      // One failed ping is not taken as silence. If WaitRetry returns false, the second try is
      // skipped and the address counts as silent.
      if (!ok && clientdoctor::WaitRetry(ctx, kRelayRetryWait)) ok = pingPeer(ctx, ip).has_value();
      // Locked only after the pings are done; holding the lock around them would make the probes
      // run one at a time.
      std::lock_guard lock(mu);
      (ok ? answering : silent).push_back(ip);
    });
  }
  // The lists are now complete, in the order the probes finished.
  for (auto& t : tasks) t.join();
  return clientdoctor::RelayVerdict(std::move(answering), std::move(silent), left_out, node_refs, live.platforms,
                                    live.lastSeen, "", core::WallNow(), grace);
}

// The worst result here is a WARN, because the tunnel works without the control plane.
Check controlCheck(const core::Context& ctx, const std::string& state_dir) {
  auto data = ReadSessionText(state_dir);
  if (!data) {
    return MakeCheck("control", CHECK_STATUS_WARN, "no session on file, control plane unknown",
                     "`zanthera login` records which control plane this device uses");
  }
  auto session = clientsession::DecodeSession(*data);
  if (!session || session->ControlURL.empty()) {
    return MakeCheck("control", CHECK_STATUS_WARN, "cannot determine the control plane URL from the session file",
                     "run `zanthera login` again");
  }
  const std::string url = session->ControlURL + "/healthz";
  // Checked first, so that a malformed stored URL is reported as such and not as an unreachable
  // server.
  if (!BuildableURL(url)) {
    return MakeCheck("control", CHECK_STATUS_WARN, "the stored control plane URL is malformed",
                     "run `zanthera login` again");
  }
  auto r = clientcontrol::CommandLineTransport().Client()(ctx, http::HttpRequest{.method = "GET", .url = url});
  // Any response the client returns counts as an answer; the status code is not looked at here.
  if (r) return MakeCheck("control", CHECK_STATUS_OK, "the control plane answers");
  return MakeCheck("control", CHECK_STATUS_WARN, "cannot reach the control plane",
                   "the tunnel keeps running without it; config updates resume when it is back");
}

}  // namespace zanthera::cmd
