/*
 * Gathers what a state directory, the daemon and the local interface report about this device, and
 * presents it as JSON or aligned text. runDeviceStatus gets a deviceStatusView from
 * collectDeviceStatusFrom, which reads session and identity, observes the runtime once, then adds
 * start attempt, ownership, live tunnel data, profile, policy and workers. Conditions come last
 * because statusConditions reads the fields those steps filled. deviceStatusText works from the
 * finished view alone and looks nothing up again. Runtime, ownership and interface lookups go
 * through deviceStatusSources and the Seam objects.
 */
#include "cmd/zanthera/commands/device/status.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/zanthera/commands/device/capture_residue.h"
#include "cmd/zanthera/commands/shared/cli_runtime.h"
#include "cmd/zanthera/daemon/daemon_engine_config.h"
#include "cmd/zanthera/daemon/route_profile.h"
#include "cmd/zanthera/host/program_identity.h"
#include "cmd/zanthera/host/services.h"
#include "cmd/zanthera/host/state_dir.h"
#include "cmd/zanthera/host/system_proxy.h"
#include "core/clock.h"
#include "core/format.h"
#include "device/control/bearer.h"
#include "device/control/transport.h"
#include "device/daemon/process_runtime.h"
#include "device/networkpolicy/wireguard.h"
#include "device/path/assembly.h"
#include "device/routing/summary.h"
#include "device/session/session.h"
#include "device/state/portal_probe.h"
#include "device/tunnel/applier/udp_echo.h"
#include "device/tunnel/control/identity.h"
#include "foundations/securefile/securefile.h"
#include "platform/net/addr.h"
#include "protocol/zantherav1connect/worker.connect.h"
#include "zanthera/v1/network.pb.h"
#include "zanthera/v1/worker.pb.h"

namespace zanthera::cmd {

namespace {

using core::ordered_json;

constexpr char kConnectCommand[] = "sudo zanthera connect";
constexpr char kUpdateCommand[] = "sudo zanthera update";
constexpr char kTakeoverCommand[] = "sudo zanthera connect --restart";
constexpr char kSignInCommand[] = "zanthera login";
// Reported when a start attempt recorded no failure but its process is gone; see
// reportStartAttempt.
constexpr char kStoppedWhileStarting[] = "the tunnel daemon stopped while starting up without reporting why";

// Whole seconds from `unix` to `now`, 0 when not positive; −1 for a time
// that is not above 0.
int64_t AgeOf(int64_t unix, core::WallTime now) {
  // A time in the future counts as 0: with `unix` 100 and `now` at 90 the difference is −10, which
  // max lifts to 0, so −1 keeps its single meaning of no known time.
  if (unix <= 0) return -1;
  return std::max<int64_t>(0, core::UnixSeconds(now) - unix);
}

// The session file as it is: neither refreshed nor locked.
clientsession::Session ReadSession(const std::string& dir) {
  // A file that cannot be read and one that cannot be decoded both give an empty session, which
  // the collector shows as not logged in instead of failing the command.
  auto data = securefile::ReadFile(dir + "/" + clientsession::kSessionFile);
  if (!data) return {};
  auto s = clientsession::DecodeSession(*data);
  return s ? *s : clientsession::Session{};
}

// Each failure here ends in workers_unavailable, never in an error, so the rest of the status is
// still shown when the service cannot be reached. A session without a token or control URL takes
// the same path without a network call.
void ListWorkers(const core::Context& ctx, const clientsession::Session& session, deviceStatus& st) {
  if (session.AccessToken.empty() || session.ControlURL.empty()) {
    st.workers_unavailable = true;
    return;
  }
  // The deadline bounds how long status can wait for the service, on top of whatever limit the
  // caller's context already carries.
  auto [call_ctx, cancel] = core::WithTimeout(ctx, kWorkerListTimeout);
  auto client =
      zantherav1connect::NewWorkerServiceClient(clientcontrol::CommandLineTransport().Client(), session.ControlURL);
  connect::Request<v1::ListWorkersRequest> req;
  auto res = client.ListWorkers(call_ctx, clientcontrol::Bearer(req, session.AccessToken));
  cancel();
  if (!res) {
    st.workers_unavailable = true;
    return;
  }
  for (const auto& w : res->message.workers()) {
    st.workers.push_back(
        {.id = w.id(), .state = devicestatus::workerStateName(w.state()), .overlay_ip = w.overlay_ip()});
  }
}

// On a load error, view.profile stays null and the error is kept in view.profErr; deviceStatusText
// then leaves out the network, routing and policy lines.
void ApplyProfile(const std::string& dir, deviceStatusView& view) {
  auto loaded = routeProfileStore(dir).Load();
  if (!loaded) {
    view.profErr = loaded.error();
    return;
  }
  std::shared_ptr<const v1::RoutingProfile> profile = std::move(*loaded);
  deviceStatus& st = view.st;
  st.profile_revision = profileRevision(profile.get());
  if (auto change = loadProfileChange(dir, st.profile_revision)) {
    st.last_profile_change = ordered_json{{"operation_id", change->operation_id},
                                          {"revision", change->revision},
                                          {"source", change->source},
                                          {"kind", change->kind},
                                          {"changed_at_unix_ms", change->changed_at_unix_ms}};
  }
  st.network = std::string(clientrouting::TakeoverModeWord(profile->takeover()));
  st.routing = std::string(clientrouting::RoutingModeWord(profile->mode()));
  st.rules = profile->user_rules_size();
  st.proxy_address = kStatusProxyAddress;
  // Moved last, because the lines above still read through `profile` and a moved-from shared_ptr
  // is null.
  view.profile = std::move(profile);
}

void ApplySmartPolicy(const std::string& dir, deviceStatusView& view) {
  // No loadable policy leaves the smart_policy fields untouched, and the text output takes an
  // empty smart_policy as having none.
  auto policy = clientsmartpolicy::Load(dir);
  if (!policy) return;
  deviceStatus& st = view.st;
  st.smart_policy = policy->PolicyID;
  st.smart_policy_revision = policy->Revision;
  st.access_region = policy->AccessRegion;
  st.smart_policy_selection = policy->SelectionReason;
  st.smart_policy_updated_unix = policy->UpdatedUnix;
  // The move has to follow the copies above, which read the same object.
  view.policy = std::move(*policy);
}

// The line label and text, aligned.
std::string Line(std::string_view label, std::string_view text) { return fmt::format("{:<10} {}\n", label, text); }
// Eleven blanks equal the ten-column label plus one space in Line, so a continuation starts right
// under the text above it. "connection" fills the ten columns exactly; a longer label would break
// the alignment.
std::string More(std::string_view text) { return fmt::format("{:11}{}\n", "", text); }

// `blocking` matters only when the state is none of the three named ones. A stopped tunnel on a
// full disk, for example, gives "not connected — state directory is full", while no blocking
// condition gives the connect command instead.
std::string ConnectionLine(const deviceStatus& st, const std::optional<clientstate::Condition>& blocking) {
  const std::string& state = st.connection_state;
  if (state == "connected") {
    if (st.connection_reason == "link_slow") {
      return Line("connection", fmt::format("connected — {} (last verified {}s ago)",
                                            connectionReasonPhrase("link_slow"), st.last_link_success_age_seconds));
    }
    // A negative age means no link success is known, so the line makes no claim about when the
    // link was verified.
    if (st.last_link_success_age_seconds < 0) return Line("connection", "connected");
    return Line("connection",
                fmt::format("connected — private Worker link verified {}s ago", st.last_link_success_age_seconds));
  }
  if (state == "connecting") return Line("connection", "connecting — " + connectionReasonPhrase(st.connection_reason));
  if (state == "reconnecting") {
    return Line("connection", fmt::format("reconnecting — restoring the private network ({})",
                                          connectionReasonPhrase(st.connection_reason)));
  }
  if (blocking) return Line("connection", "not connected — " + blocking->title);
  return Line("connection", fmt::format("not connected — `{}`", kConnectCommand));
}

// A status not handled here returns an empty string, which the caller appends without printing a
// line.
std::string ExitLine(const clientstate::InternetExit& e) {
  if (e.status == "unknown") return Line("internet", "status unknown — waiting for a fresh control-plane report");
  if (e.status == "connecting") {
    std::string text = "connecting via " + e.via;
    if (!e.message.empty()) text += " — " + e.message;
    return Line("internet", text);
  }
  if (e.status == "ready") {
    std::string text = "ready via " + e.via;
    // The region in use wins over the wanted one. With actual "us" and pending "eu" the line ends
    // in "(us) → eu", or in "(us) · eu failed" once the pending change has failed.
    const std::string& region = e.actual_region.empty() ? e.desired_region : e.actual_region;
    if (!region.empty()) text += " (" + region + ")";
    if (!e.pending_region.empty())
      text += e.pending_failed ? " · " + e.pending_region + " failed" : " → " + e.pending_region;
    return Line("internet", text);
  }
  return "";
}

}  // namespace

core::Seam<core::Result<zantheraclient::PeerStatSummary>()> StatusInterfaceStat{
    [] { return zantheraclient::WgctrlStat(kStatusInterface).Stat(); }};

core::Seam<std::vector<std::string>(const std::string&, const runtimeObservation&)> captureResidueDetails{
    [](const std::string& state_dir, const runtimeObservation& obs) {
      // What a stopped daemon left capturing: the redirect table and policy
      // rules of TUN mode, and a system proxy still pointing at its port.
      std::vector<std::string> out;
      // A failed lookup becomes an entry of its own, so an unknown result is not mistaken for
      // nothing left behind. The proxy check below runs in either case.
      if (auto found = findCaptureResidue(); !found) {
        out.push_back("leftover traffic capture unknown: " + found.error().Message());
      } else {
        out = found->Details();
      }
      for (auto& d : systemProxyResidue(state_dir, obs)) out.push_back(std::move(d));
      return out;
    }};

std::vector<std::string> systemProxyResidue(const std::string& state_dir, const runtimeObservation& obs) {
  auto c = systemProxyCheck(state_dir, kOwnProxyPorts[0], obs.running);
  // Only a failed check counts as residue; no result or another status gives an empty list.
  if (c && c->status == kCheckFail) return {c->detail};
  return {};
}

// Turns the recorded start attempt into what status shows. A missing or stale record gives an
// empty report. Example: not running, attempt not failed, pid no longer alive gives
// kStoppedWhileStarting as lastError and no connecting; with the pid alive it gives connecting and
// the recorded phase.
startAttemptReport reportStartAttempt(bool running, const std::optional<clientdaemon::StartAttempt>& attempt,
                                      core::WallTime now, const std::function<bool(pid_t)>& alive) {
  startAttemptReport r;
  if (!attempt || attempt->Stale(now)) return r;
  r.since = attempt->started_at_unix;
  // A recorded failure settles the matter, so `alive` is not asked about that attempt's pid.
  const bool living = !attempt->failed && alive(static_cast<pid_t>(attempt->pid));
  if (living) r.phase = attempt->phase;
  // Once the daemon runs, only the start time and phase are reported; an error from the attempt
  // would contradict the running tunnel.
  if (running) return r;
  if (attempt->failed) {
    r.lastError = attempt->message;
    r.lastReason = attempt->reason;
  } else if (living) {
    r.connecting = true;
  } else {
    r.lastError = kStoppedWhileStarting;
  }
  return r;
}

// Fills the live fields of a running daemon: the snapshot first, then handshake data, then a
// derived connection state if the snapshot gave no usable one. The order matters, because the last
// step reads both the state and the peers set before it. Returns whether handshake data could be
// had at all.
bool applyRunningDaemon(deviceStatus& st, const runtimeObservation& obs,
                        const core::Result<zantheraclient::PeerStatSummary>& stat, core::WallTime now) {
  if (obs.snapshot) {
    const clientstate::Snapshot& s = *obs.snapshot;
    st.tunnel_version = s.owner_version;
    st.tunnel_rx_bytes = s.tunnel_rx_bytes;
    st.tunnel_tx_bytes = s.tunnel_tx_bytes;
    st.transport = s.transport;
    // The endpoint enters the status only in masked form, for the JSON and the text alike.
    if (!s.endpoint_host.empty()) st.endpoint = clientpath::MaskedEndpoint(s.endpoint_host, s.endpoint_port);
    st.edge_region = s.edge_region;
    st.connection_reason = s.connection_reason;
    st.compatibility_error = s.compatibility_error;
    st.config_refresh_failures = s.config_refresh_failures;
    st.config_refresh_last_failure_unix = s.config_refresh_last_failure_unix;
    st.config_refresh_last_success_unix = s.config_refresh_last_success_unix;
    st.policy_refresh_failures = s.policy_refresh_failures;
    st.policy_refresh_last_failure_unix = s.policy_refresh_last_failure_unix;
    st.policy_refresh_last_success_unix = s.policy_refresh_last_success_unix;
    st.connection_since_unix = s.connection_since_unix;
    st.egress_health = s.egress_health;
    st.egress_reason = s.egress_reason;
    st.recovery_episode = s.recovery_episode;
    st.recovery_active = s.recovery_active;
    st.recovery_started_unix = s.recovery_started_unix;
    st.recovery_attempts = s.recovery_attempts;
    st.recovery_next_attempt_unix = s.recovery_next_attempt_unix;
    st.network_access = s.network_access;
    st.capture_suspended = s.capture_suspended;
    st.capture_mode = s.capture_mode;
    st.capture_ok = s.capture_ok;
    st.capture_degraded = s.capture_degraded;
    st.last_capture_error = s.last_capture_error;
    // Status carries only whether a valid portal URL exists, not the URL itself.
    st.captive_portal_available = clientstate::ValidPortalURL(s.captive_portal_url);
    // An empty status means the snapshot has no exit report; leaving the optional unset keeps the
    // internet line out of the text.
    if (!s.internet_exit.status.empty()) st.internet_exit = s.internet_exit;
    if (s.proxy_flows.WindowSeconds > 0) st.proxy_flows = s.proxy_flows;
    st.last_link_success_age_seconds = AgeOf(s.last_link_success_unix, now);
    st.last_data_success_age_seconds = AgeOf(s.last_data_success_unix, now);
    st.egress_observed_age_seconds = AgeOf(s.egress_observed_unix, now);
    st.connection_state = s.connection_state;
  }

  // Whether a handshake age could be known at all: the interface answered,
  // or the snapshot reported the live device. Only then does "never shook
  // hands" mean anything.
  bool statOK = false;
  // The interface's own answer is preferred; the snapshot's peers and handshake serve only when
  // the interface gave none and the network was reported up.
  if (stat) {
    statOK = true;
    st.peers = stat->peers;
    // A negative duration means no handshake yet, so the age keeps its initial value instead of
    // taking a meaningless number.
    if (stat->since_handshake.count() >= 0) {
      st.last_handshake_age_seconds = std::chrono::duration_cast<std::chrono::seconds>(stat->since_handshake).count();
    }
  } else if (obs.snapshot && obs.snapshot->network_up) {
    statOK = true;
    st.peers = obs.snapshot->peers;
    if (obs.snapshot->last_handshake_unix > 0) {
      st.last_handshake_age_seconds = core::UnixSeconds(now) - obs.snapshot->last_handshake_unix;
    }
  }

  // A daemon that runs but reports no state, or "disconnected", gets one derived from peers and
  // handshake age; any other reported state stands. Starting up or having no peers gives
  // "connecting" before any age is looked at. After that, an age of exactly
  // kConnectedHandshakeAgeSeconds still counts as connected and one second more is "reconnecting".
  if (st.connection_state.empty() || st.connection_state == "disconnected") {
    if (obs.starting || st.peers == 0) {
      st.connection_state = "connecting";
    } else if (statOK && st.last_handshake_age_seconds < 0) {
      // Peers are configured but none has ever completed a handshake: the
      // tunnel is still coming up, not connected.
      st.connection_state = "connecting";
    } else if (st.last_handshake_age_seconds <= kConnectedHandshakeAgeSeconds) {
      st.connection_state = "connected";
    } else {
      st.connection_state = "reconnecting";
    }
  }
  return statOK;
}

// Gives the masked address of a carrier route. An unknown carrier, a route without an address or
// an address that does not split into host and port all give an empty string, and the caller then
// leaves the address out.
std::string maskedCandidate(std::string_view carrier, std::string_view route) {
  std::optional<std::string> address;
  if (carrier == "wg_tls") {
    address = networkpolicy::WGTLSCandidateAddress(route);
  } else if (carrier == "wg_quic") {
    address = networkpolicy::WGQUICCandidateAddress(route);
  }
  if (!address) return "";
  auto split = net::SplitHostPort(*address);
  if (!split) return "";
  return clientpath::MaskedEndpoint(split->first, split->second);
}

// Builds one sentence from the verdict; without an outage both the flag and the text stay empty.
// Example: 3 carriers, 2 failed, evidence with 4 failures and last error "timeout" gives "2 of 3
// routes failed, none connected, last <masked address> after 4 attempts: timeout".
outageEvidence carrierOutageEvidence(const std::vector<clientstate::CarrierDial>& carriers, core::WallTime now) {
  auto verdict = clientstate::CarrierOutage(carriers, now);
  if (!verdict.outage) return {};
  outageEvidence out{.outage = true};
  const int total = static_cast<int>(carriers.size());
  // Avoids the clumsy "1 of 1 routes failed" when there was a single route.
  if (verdict.failed > 0 && total <= 1) {
    out.text = "the only route failed";
  } else if (verdict.failed > 0) {
    out.text = fmt::format("{} of {} routes failed, none connected", verdict.failed, total);
  } else {
    out.text = fmt::format("no route has carried for over {} minutes", 2);
  }
  const auto& e = verdict.evidence;
  if (auto masked = maskedCandidate(e.carrier, e.route); !masked.empty()) out.text += ", last " + masked;
  // Zero failures add no attempt count; one gets the singular form.
  if (e.failures == 1) {
    out.text += " after 1 attempt";
  } else if (e.failures > 1) {
    out.text += fmt::format(" after {} attempts", e.failures);
  }
  if (!e.last_error.empty()) out.text += ": " + e.last_error;
  return out;
}

// An empty result means there is no other owner to name. Callers rely on that: statusConditions
// offers no takeover and the text prints no "run by" or "boot job" line.
std::string ownerText(holder h, product p) {
  switch (h) {
    case holderOther:
      switch (p) {
        case product::cli:
          return "the command-line client";
        case product::desktop:
          return "the Zanthera desktop app";
        case product::unidentified:
          return "the other client";
      }
      // Reached only for a product value outside the cases above, since each of them returns.
      return "an installation this one cannot identify";
    case holderOlder:
      return "an older Zanthera";
    case holderUnidentified:
      return "an installation this one cannot identify";
    default:
      return "";
  }
}

// Maps the collected status onto the inputs of clientstate::Conditions. It reads `st` as already
// complete, so session, start attempt, daemon, profile and worker steps must have run before it.
std::vector<clientstate::Condition> statusConditions(const deviceStatus& st,
                                                     const std::vector<clientstate::CarrierDial>& carriers,
                                                     const ownership& own, core::WallTime now, bool state_dir_full) {
  clientstate::ConditionInputs in;
  in.state_dir_full = state_dir_full;
  in.state_dir = st.state_dir;
  in.signed_in = st.logged_in;
  in.session_rejected_at = st.session_rejected_unix;
  in.session_expired = st.session_expired;
  in.device_registered = st.registered;
  in.compatibility_error = st.compatibility_error;
  // A start refused as "client-outdated" is a version problem, so its message goes to
  // compatibility_error and start_failure stays empty, which keeps one cause from appearing twice.
  // If the daemon already reported a compatibility error, that one is kept and the start error is
  // passed as a start failure.
  if (in.compatibility_error.empty() && st.last_start_reason == "client-outdated") {
    in.compatibility_error = st.last_start_error;
  } else {
    in.start_failure = st.last_start_error;
  }
  in.tunnel_running = st.tunnel_running;
  in.connection_state = st.connection_state;
  in.workers_unavailable = st.workers_unavailable;
  // The daemon's own capture mode decides when there is one; otherwise the profile's takeover word
  // does. Mode "tun" gives true, an empty mode with network "off" gives false, and an empty mode
  // with no profile loaded also gives false because `network` is empty.
  in.capture_requested = st.capture_mode.empty() ? !st.network.empty() && st.network != "off"
                                                 : st.capture_mode == "system-proxy" || st.capture_mode == "tun";
  in.capture_ok = st.capture_ok;
  in.capture_degraded = st.capture_degraded;
  in.last_capture_error = st.last_capture_error;
  in.capture_residue = st.capture_residue;
  in.network_access = st.network_access;
  auto outage = carrierOutageEvidence(carriers, now);
  in.carrier_outage = outage.outage;
  in.outage_evidence = outage.text;
  in.internet_exit = st.internet_exit.value_or(clientstate::InternetExit{});
  in.config_refresh_failures = st.config_refresh_failures;
  in.policy_refresh_failures = st.policy_refresh_failures;
  in.tunnel_owner = st.tunnel_owner;
  in.tunnel_version = st.tunnel_version;
  // Takeover needs both another owner and a known product. An older Zanthera whose product is
  // unidentified is named as the owner, but no takeover is offered.
  in.takeover_offered = !st.tunnel_owner.empty() && own.daemonProduct != product::unidentified;
  in.connect_command = kConnectCommand;
  in.update_command = kUpdateCommand;
  in.takeover_command = kTakeoverCommand;
  in.sign_in_command = kSignInCommand;
  return clientstate::Conditions(in);
}

core::Seam<bool(const std::string&)> StateDirFull{[](const std::string& state_dir) {
  struct statvfs fs {};
  // If the file system cannot be queried, nothing is known about its space, so it is not reported
  // as full.
  if (::statvfs(state_dir.c_str(), &fs) != 0) return false;
  constexpr unsigned long long kRoom = 64 * 1024;
  // Widening before the multiplication keeps large disks from overflowing where these fields are
  // 32 bits wide. f_bavail is the space open to unprivileged users, counted in units of f_frsize.
  const unsigned long long avail = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
  // With 4096-byte blocks, 15 free blocks are 61440 bytes and count as full, while 16 are exactly
  // 65536 and do not. Running out of inodes also stops new files, but some file systems report a
  // total of 0 inodes, and the f_files test keeps those from looking full.
  return avail < kRoom || (fs.f_files > 0 && fs.f_favail == 0);
}};

deviceStatusSources defaultDeviceStatusSources() {
  return {.observe = [](const core::Context& ctx, const std::string& dir) { return observeRuntime(ctx, dir); },
          .owners = [](const std::string& dir, const presenceTest& p,
                       const std::optional<clientstate::Snapshot>& fresh) { return ownershipFor(dir, p, fresh); },
          .alive = [](pid_t pid) { return clientdaemon::ProcessRuntime{}.ProcessAlive(pid); }};
}

core::Result<deviceStatusView> collectDeviceStatusWithWorkers(const core::Context& ctx, std::string_view state_flag,
                                                              bool withWorkers) {
  return collectDeviceStatusFrom(ctx, state_flag, withWorkers, defaultDeviceStatusSources());
}

// Only a state directory that cannot be resolved or claimed makes this fail; later problems are
// recorded in the view, so a partly broken device still gets a status.
core::Result<deviceStatusView> collectDeviceStatusFrom(const core::Context& ctx, std::string_view state_flag,
                                                       bool withWorkers, const deviceStatusSources& sources) {
  ZA_ASSIGN_OR_RETURN(std::string resolved, stateDir(state_flag));
  ZA_ASSIGN_OR_RETURN(std::string dir, claimStateDir(resolved));
  deviceStatusView view;
  deviceStatus& st = view.st;
  st.version = programVersion();
  st.state_dir = dir;

  const clientsession::Session session = ReadSession(dir);
  // The email decides whether someone is logged in, so an expired or rejected session still counts
  // as logged in and carries its own flags.
  st.logged_in = !session.Email.empty();
  if (st.logged_in) {
    st.account = session.Email;
    st.session_expired = session.Stale(core::WallNow());
    st.session_rejected_unix = session.RejectedUnix;
  }

  std::string identity_account;
  // The check for the file comes first so that a status query on an unregistered device never
  // reaches LoadOrCreate.
  if (fileExists(dir + "/identity.json")) {
    if (auto id = zantheraclient::LoadOrCreate(dir); id && !id->WorkerID.empty()) {
      st.registered = true;
      st.device_id = id->WorkerID;
      st.overlay_ip = id->OverlayIP;
      identity_account = id->AccountID;
      // Both account ids must be known; an empty one on either side is no evidence of a mismatch.
      st.account_mismatch =
          !session.AccountID.empty() && !identity_account.empty() && session.AccountID != identity_account;
    }
  }

  const runtimeObservation obs = sources.observe(ctx, dir);
  // The observation's own time serves as `now` for the start attempt, the ages and the conditions,
  // so they all refer to the same moment.
  const core::WallTime now = obs.at;
  view.daemonPID = obs.pid;
  st.tunnel_running = obs.running;
  st.tunnel_stray = obs.stray;
  st.tunnel_starting = obs.starting;
  st.lifecycle_state = obs.lifecycle;
  st.runtime_tracking_degraded = obs.trackingDegraded;
  if (obs.intent) {
    st.intent_connected = obs.intent->connected;
    st.intent_since_unix = obs.intent->since_unix;
  }
  // Looked for only when no daemon runs, because a running daemon's capture is in use and not a
  // leftover.
  if (!obs.running) st.capture_residue = captureResidueDetails(dir, obs);

  const startAttemptReport start = reportStartAttempt(obs.running, obs.startAttempt, now, sources.alive);
  st.start_phase = start.phase;
  st.start_since_unix = start.since;
  st.last_start_error = start.lastError;
  st.last_start_reason = start.lastReason;
  // `connecting` is set only when the daemon is not running, so applyRunningDaemon below never
  // overwrites this state.
  if (start.connecting) st.connection_state = "connecting";

  const ownership own = sources.owners(
      dir, [&] { return daemonPresence{.present = obs.running, .pid = obs.pid}; }, obs.snapshot);
  st.tunnel_owner = ownerText(own.daemonHolder, own.daemonProduct);
  st.boot_owner = ownerText(own.bootHolder, own.bootProduct);

  // The interface is queried only for a running daemon; otherwise the tunnel fields and
  // view.statOK keep their initial values.
  if (obs.running) view.statOK = applyRunningDaemon(st, obs, StatusInterfaceStat(), now);

  // Has to come before statusConditions, which falls back to st.network when the daemon reported
  // no capture mode.
  ApplyProfile(dir, view);
  ApplySmartPolicy(dir, view);
  if (withWorkers && st.logged_in) ListWorkers(ctx, session, st);

  // Both branches of the conditional below are const lvalues, so the carrier list is passed by
  // reference without a copy. A snapshot found without a running daemon is not used as outage
  // evidence.
  static const std::vector<clientstate::CarrierDial> kNoCarriers;
  st.conditions = statusConditions(st, obs.running && obs.snapshot ? obs.snapshot->carriers : kNoCarriers, own, now,
                                   StateDirFull(dir));
  return view;
}

// Unknown reasons, the empty one included, get the general phrase at the end, so a new reason
// needs an entry here to be told apart.
std::string connectionReasonPhrase(std::string_view reason) {
  if (reason == "starting" || reason == "starting_engine") return "starting the local network engine";
  if (reason == "link_slow") return "this network is slow right now — your traffic is still going through";
  if (reason == "searching_path") return "trying another network path";
  if (reason == "verifying_data") return "verifying Worker and proxy reachability";
  if (reason == "fetching_config") return "fetching network configuration";
  if (reason == "network_changed") return "re-establishing the carrier on the current network";
  if (reason == "verifying_egress") return "verifying the Worker's Internet access";
  if (reason == "worker_unavailable") return "waiting for an available Worker";
  if (reason == "client.carriers_down") return "nothing can get out through this network — try a different one";
  if (reason == "client.portal_pending") return "sign in to this Wi-Fi to continue";
  if (reason == "client.version_rejected") return "this version is no longer accepted — update Zanthera";
  return "establishing the private network";
}

std::string deviceStatusText(const deviceStatusView& view) {
  const deviceStatus& st = view.st;
  std::string out;
  // Tested before logged_in, because an expired session is also logged in and would otherwise show
  // as a plain account line.
  if (st.session_expired) {
    out += Line("account", st.account + " — session expired; `zanthera login` renews it");
  } else if (st.logged_in) {
    out += Line("account", st.account);
  } else {
    out += Line("account", "not logged in — `zanthera login`");
  }

  if (st.registered && st.account_mismatch) {
    out += Line("device", fmt::format("{} ({}) — registered under a different account; `{}` re-registers it",
                                      st.device_id, st.overlay_ip, kConnectCommand));
  } else if (st.registered) {
    out += Line("device", fmt::format("{} ({})", st.device_id, st.overlay_ip));
  } else {
    out += Line("device", fmt::format("not registered yet — `{}` does it", kConnectCommand));
  }

  const bool known_state = st.connection_state == "connected" || st.connection_state == "connecting" ||
                           st.connection_state == "reconnecting";
  // A blocking condition is looked up only when there is no live connection state. Its title then
  // becomes part of the connection line, as in "not connected — state directory is full".
  const auto blocking = known_state ? std::nullopt : clientstate::Blocking(st.conditions);
  out += ConnectionLine(st, blocking);

  bool used_blocking = false;
  for (const auto& c : st.conditions) {
    if (c.severity == clientstate::kSeverityInfo) continue;
    // The condition whose title already stands in the connection line is not titled again, but its
    // detail and command still follow. The flag limits this to the first match, so an equal second
    // entry is printed in full.
    if (blocking && !used_blocking && c == *blocking) {
      used_blocking = true;
    } else {
      // Info conditions were skipped above, so every severity other than degraded is labelled
      // "blocked".
      out += Line(c.severity == clientstate::kSeverityDegraded ? "warning" : "blocked", c.title);
    }
    if (!c.detail.empty()) out += More(c.detail);
    if (!c.command.empty()) out += More("`" + c.command + "`");
  }

  if (st.network_access == "captive") {
    out += Line("internet", "Wi-Fi sign-in required — Zanthera temporarily paused automatic capture");
    if (st.captive_portal_available) out += More("`zanthera portal open` opens the sign-in page");
  } else if (st.network_access == "recovering") {
    out += Line("internet", "Wi-Fi sign-in completed — verifying the Worker before restoring capture");
  }
  if (st.egress_health == "degraded") {
    out += Line("warning", "the Worker-mediated egress probe is degraded (this does not test a direct Edge Exit)");
  }
  if (st.internet_exit) out += ExitLine(*st.internet_exit);
  if (st.runtime_tracking_degraded) {
    out += Line("warning",
                "runtime tracking is degraded — verified connection state remains authoritative; the next restart "
                "repairs local artifacts");
  }
  if (!st.transport.empty()) {
    const std::string transport = core::ToUpperASCII(st.transport);
    std::string place = st.endpoint;
    if (auto label = clientpath::EdgeRegionLabel(st.edge_region); !label.empty()) {
      place = label + " (" + st.endpoint + ")";
    }
    // Stays empty for a negative age, so a tunnel without a known handshake shows only transport
    // and endpoint.
    std::string handshake;
    if (st.last_handshake_age_seconds >= 0)
      handshake = fmt::format("; handshake {}s ago", st.last_handshake_age_seconds);
    out += Line("transport", fmt::format("{} via {}{}", transport, place, handshake));
  }
  if (!st.tunnel_owner.empty()) out += Line("run by", st.tunnel_owner + " (not this install)");
  if (!st.boot_owner.empty()) out += Line("boot job", st.boot_owner + " starts the tunnel at boot");

  if (view.profile) {
    const v1::RoutingProfile& p = *view.profile;
    out += Line("network", st.network + clientrouting::TakeoverCaveat(p.takeover(), kStatusProxyAddress));
    // Rebuilt from the status fields rather than taken from view.policy, and declared out here so
    // that the pointer passed to SummaryForSmartPolicy stays valid during the call. The strategy
    // follows from the id alone: "smart-standard-v1" gives "standard", any other id "cn_split".
    std::optional<clientsmartpolicy::State> policy;
    if (!st.smart_policy.empty()) {
      policy = clientsmartpolicy::State{.PolicyID = st.smart_policy,
                                        .Revision = st.smart_policy_revision,
                                        .Strategy = st.smart_policy == "smart-standard-v1" ? "standard" : "cn_split"};
    }
    out += Line("routing", clientrouting::SummaryForSmartPolicy(p, kStatusProxyAddress, policy ? &*policy : nullptr));
    // A stored smart policy gets its own line only while the profile routes in region-smart mode.
    if (st.routing == clientrouting::RoutingModeWord(v1::ROUTING_MODE_REGION_SMART) && !st.smart_policy.empty()) {
      out += Line("policy", fmt::format("{} r{} · access {} · {}", st.smart_policy, st.smart_policy_revision,
                                        st.access_region, st.smart_policy_selection));
    }
  }
  for (const auto& w : st.workers) out += Line("worker", fmt::format("{} {} ({})", w.id, w.state, w.overlay_ip));
  // Printed as unknown, so that a failed or impossible query does not read as having no workers.
  if (st.workers_unavailable) out += Line("worker", "unknown — couldn't reach the service to check");
  out += Line("version", st.version);
  return out;
}

core::Result<void> runDeviceStatus(const cmdline::Invocation& inv, bool withWorkers) {
  ZA_ASSIGN_OR_RETURN(auto view, collectDeviceStatusWithWorkers(inv.ctx, inv.String("state"), withWorkers));
  // The text is built inside the callback, so it is rendered only if EmitJSON calls it; the JSON
  // value is built either way.
  return commandRuntime(inv).EmitJSON(kDeviceStatusSchema, ToJSON(view.st),
                                      [&] { (void)inv.cmd.Out()(deviceStatusText(view)); });
}

}  // namespace zanthera::cmd
