/*
 * Gathers one text report about this device and either writes it to a file or submits it to the
 * control plane. The collection appends section after section to a single string, and a section
 * that cannot get its data writes that as a line and lets the next one run, so only an unresolved
 * or unclaimed state directory ends it early. The scrubber runs once, at the end, over the whole
 * text including the route traces, and only its result is kept in the snapshot. Both commands work
 * from that snapshot and its single collection time.
 */
#include "cmd/zanthera/commands/device/doctor_bundle.h"

#include <net/if.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cmd/zanthera/commands/device/doctor.h"
#include "cmd/zanthera/commands/device/doctor_enhanced_result.h"
#include "cmd/zanthera/commands/device/remote_err.h"
#include "cmd/zanthera/commands/device/status.h"
#include "cmd/zanthera/commands/shared/cli_runtime.h"
#include "cmd/zanthera/daemon/flow_history.h"
#include "cmd/zanthera/daemon/route_profile.h"
#include "cmd/zanthera/host/autostart_linux.h"
#include "cmd/zanthera/host/program_identity.h"
#include "cmd/zanthera/host/runtime_observe.h"
#include "cmd/zanthera/host/state_dir.h"
#include "cmd/zanthera/host/system_proxy.h"
#include "common/doctorview/doctorview.h"
#include "core/env.h"
#include "core/format.h"
#include "core/json.h"
#include "core/timestamp.h"
#include "device/bundle/bundle_file.h"
#include "device/bundle/file_window.h"
#include "device/bundle/route_trace_section.h"
#include "device/bundle/scrub.h"
#include "device/control/bearer.h"
#include "device/control/transport.h"
#include "device/doctor/local_dial.h"
#include "device/reach/links.h"
#include "device/routing/summary.h"
#include "device/smartpolicy/smart_policy.h"
#include "device/state/proxy_flow.h"
#include "device/statefile/file_identity.h"
#include "device/statefile/state_dir.h"
#include "device/statefile/statefile.h"
#include "foundations/clioutput/envelope.h"
#include "foundations/domain/error.h"
#include "platform/net/addr.h"
#include "protocol/zantherav1connect/device.connect.h"
#include "zanthera/v1/device.pb.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::cmd {

namespace {

using core::Fail;
using core::Result;

// The section titles below spell out "last 24 hours", so they have to change together with this
// value.
constexpr auto kLogWindow = std::chrono::hours(24);

// A section's lines go into one string; the snapshot never fails to write.
core::Output Into(std::string* text) { return core::StringOutput(text); }

// The result of the write is dropped on purpose: a probe goes on to its end even when the output
// no longer accepts text.
void Put(const core::Output& out, std::string_view text) { (void)out(text); }

void Section(std::string& text, std::string_view title) { text += fmt::format("\n==== {} ====\n", title); }

// "/home/u//" becomes "/home/u", while a lone "/" is kept, since removing it would leave an empty
// path.
std::string_view WithoutTrailingSlash(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// Unset and empty variables look the same to the callers, which treat both as absent.
std::string EnvValue(const char* name) { return core::Getenv(name).value_or(""); }

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A log window read with the file-system identity of the user root works
// for, so the kernel refuses whatever that user could not read.
std::string LogWindow(const std::string& path, core::WallTime now) {
  // Filled from inside the callback, whose own result carries only success or failure. When the
  // switch of identity or the read is refused, the reason takes the place of the log.
  std::string window;
  auto read = clientstatefile::AsInvokingUser(path, [&]() -> Result<void> {
    window = clientbundle::FileWindow(path, now, kLogWindow, clientbundle::kWindowBudget);
    return core::Ok();
  });
  if (!read) return fmt::format("(no log: {})\n", read.error().Message());
  return window;
}

// Words follow the order of the table, not of the bits: 0x1043 gives
// "up|broadcast|multicast|running". Bits without a word are left out, so "0" means that none of
// the listed flags is set, not that the value is zero.
std::string FlagWords(unsigned flags) {
  static constexpr std::pair<unsigned, const char*> kWords[] = {{IFF_UP, "up"},
                                                                {IFF_BROADCAST, "broadcast"},
                                                                {IFF_LOOPBACK, "loopback"},
                                                                {IFF_POINTOPOINT, "pointtopoint"},
                                                                {IFF_MULTICAST, "multicast"},
                                                                {IFF_RUNNING, "running"}};
  std::string words;
  for (const auto& [bit, word] : kWords) {
    if ((flags & bit) == 0) continue;
    if (!words.empty()) words += '|';
    words += word;
  }
  return words.empty() ? "0" : words;
}

// A small state file of `dir` (no link followed), trimmed; nothing when it
// cannot be read.
std::optional<std::string> SmallFile(const std::string& dir, std::string_view name) {
  auto d = clientstatefile::StateDir::Open(dir);
  if (!d) return std::nullopt;
  auto content = d->ReadFile(name);
  if (!content) return std::nullopt;
  // An empty or blank file still counts as read and gives an empty string, so its label is printed
  // with nothing after it; only an unreadable file gives no value.
  return std::string(core::TrimSpace(*content));
}

void StatusSection(std::string& text, const core::Context& ctx, std::string_view state_flag, std::string& device_id) {
  auto view = detail::SnapshotStatus(ctx, state_flag);
  if (!view) {
    text += fmt::format("status failed: {}\n", view.error().Message());
    return;
  }
  // Handed out before the envelope is built, so a status that cannot be marshalled still supplies
  // the id for the upload. When the status itself fails, the id stays as the caller passed it,
  // which is empty.
  device_id = view->st.device_id;
  auto envelope = clioutput::Envelope(kDeviceStatusSchema, kContractVersion, "device", ToJSON(view->st));
  if (!envelope) {
    text += fmt::format("status did not marshal: {}\n", envelope.error().Message());
    return;
  }
  text += *envelope + "\n";
}

bool DoctorSection(std::string& text, const core::Context& ctx, std::string_view state_flag,
                   const std::string& device) {
  auto doctor = collectDeviceDoctor(ctx, state_flag, device);
  if (!doctor) {
    text += fmt::format("doctor failed: {}\n", doctor.error().Message());
    // A doctor that could not run counts as not healthy. The snapshot's flag alone therefore does
    // not tell the two apart; the line just written does.
    return false;
  }
  doctorview::Write(Into(&text), &*doctor);
  text += fmt::format("healthy: {}\n", doctor->healthy());
  return doctor->healthy();
}

void LiveFlowsSection(std::string& text, const core::Context& ctx, const std::string& state_dir) {
  const runtimeObservation obs = observeRuntime(ctx, state_dir);
  // A window of 0 seconds marks a summary that covers nothing, so it is reported like a missing
  // snapshot instead of as a row of zero counters.
  if (!obs.snapshot || obs.snapshot->proxy_flows.WindowSeconds == 0) {
    text += "no live daemon proxy-flow summary\n";
    return;
  }
  text += core::EncodeJSON(clientstate::EncodeProxyFlowSummary(obs.snapshot->proxy_flows)) + "\n";
}

void HourlyFlowsSection(std::string& text, const std::string& state_dir) {
  const clientstate::ProxyFlowHistory history = loadProxyFlowHistory(state_dir);
  if (history.Hours.empty()) {
    text += "no hourly proxy-flow history retained yet\n";
    return;
  }
  const clientstate::ProxyFlowCounters total = history.Total();
  text += fmt::format(
      "retained hours: {}; totals: {} attempts, {} succeeded, {} failed ({} on this device's path, {} the "
      "destination's own state, {} while disconnected)\n\n",
      history.Hours.size(), total.Attempts, total.Successes, total.Failures, total.PathFailures(),
      total.DestinationFailures(), total.WhileDisconnected);
  for (const auto& hour : history.Hours) {
    // One compact object per line, so each hour can be read by itself. The ordered type keeps
    // insertion order, which puts the hour's start in front of its counters.
    core::ordered_json j = core::ordered_json::object();
    j["hour_start_unix"] = hour.HourStartUnix;
    clientstate::EncodeCountersInto(j, hour);
    text += core::EncodeJSONCompact(j) + "\n";
  }
}

}  // namespace

namespace detail {
core::Seam<Result<deviceStatusView>(const core::Context&, std::string_view)> SnapshotStatus{
    [](const core::Context& ctx, std::string_view state_flag) {
      return collectDeviceStatusWithWorkers(ctx, state_flag, /*withWorkers=*/true);
    }};
}  // namespace detail

// Prefers the parent of the state directory to the invoker's home, so that a state directory in
// another user's home leads to that user's log. The parent is used only when the last component is
// kStateDirName: under /home/u it gives "/home/u", and directly under the root the empty remainder
// becomes "/". If neither source gives a home, it is passed on empty.
std::string desktopShellLogPath(const std::string& state_dir) {
  std::string home;
  const std::string_view dir = WithoutTrailingSlash(state_dir);
  const size_t slash = dir.rfind('/');
  if (slash != std::string_view::npos && dir.substr(slash + 1) == kStateDirName) {
    home = std::string(dir.substr(0, slash));
    if (home.empty()) home = "/";
  } else if (auto h = invokerHome()) {
    home = *h;
  }
  return clientbundle::DesktopShellLogPath("linux", home, EnvValue("LOCALAPPDATA"), EnvValue("XDG_DATA_HOME"));
}

void bundleEngineProbe(const core::Context& ctx, const core::Output& out, const std::string& state_dir) {
  const clientdoctor::Runtime rt = doctorRuntime();
  // The fetch is wrapped in a function so that it happens only once the proxy has accepted a
  // connection. The references it captures stay valid because the probe calls it before returning.
  bundleEngineProbeVia(ctx, out, kBundleProxyAddress, [&] { return rt.FetchDocument(ctx, state_dir); });
}

// Works in two steps over two connections: a CONNECT to the Worker's egress, then a request for
// the address that the outside sees. Each outcome is written as a line, and a failed first step
// does not prevent the second, so the reader can tell a dead Worker path from a dead proxy.
void bundleEngineProbeVia(const core::Context& ctx, const core::Output& out, const std::string& proxy,
                          const clientdoctor::DocumentGetter& document) {
  // Nothing else is worth trying without a listener, so this returns before the document is asked
  // for.
  auto conn = clientdoctor::DialTCP(ctx, proxy, kBundleProxyConnectLimit);
  if (!conn) {
    Put(out, fmt::format("proxy {}: not listening ({})\n", proxy, conn.error().Message()));
    return;
  }
  Put(out, fmt::format("proxy {}: listening\n", proxy));
  const clientdoctor::Runtime rt = doctorRuntime();
  auto [egress, why] = rt.WorkerEgress(document());
  // An invalid address is how WorkerEgress says that it has no target; `why` then holds the
  // reason. The listening proxy is still used for the exit address below.
  if (!egress.Addr.IsValid()) {
    Put(out, fmt::format("worker egress probe skipped: {}\n", why));
  } else {
    const std::string target = net::AddrPort{egress.Addr, egress.Port}.String();
    // The steady clock keeps the measured time right when the wall clock is set during the probe.
    const auto started = std::chrono::steady_clock::now();
    auto socks = clientdoctor::WorkerSOCKSVia(**conn, target, kBundleProbeLimit);
    const double took = Seconds(std::chrono::steady_clock::now() - started);
    if (socks) {
      Put(out, fmt::format("CONNECT {} via proxy: ok ({:.2f}s)\n", target, took));
    } else {
      Put(out, fmt::format("CONNECT {} via proxy: FAILED after {:.1f}s: {}\n", target, took, socks.error().Message()));
    }
  }
  (*conn)->Close();
  // A fresh connection is needed because the first one may already be bound to the egress target
  // by its CONNECT. If this second dial fails, the exit address line is simply absent.
  auto second = clientdoctor::DialTCP(ctx, proxy, kBundleProxyConnectLimit);
  if (!second) return;
  auto ip = clientdoctor::OutboundIPVia(**second, kBundleProbeLimit, clientdoctor::kConnectivityUserAgent,
                                        clientdoctor::OutboundEchoHost());
  (*second)->Close();
  if (ip) {
    Put(out, fmt::format("exit address: {}\n", clientbundle::MaskIP(*ip)));
  } else {
    Put(out, fmt::format("exit address: unavailable ({})\n", ip.error().Message()));
  }
}

void bundleNetworkSummary(const core::Output& out, const std::string& state_dir) {
  const clientrouting::ProfileStore store = routeProfileStore(state_dir);
  // Optional for this summary: when it cannot be loaded, the routing line is built with a null
  // policy and the policy line is left out.
  auto policy = clientsmartpolicy::Load(state_dir);
  auto profile = store.Load();
  if (!profile) {
    Put(out, fmt::format("routing profile unreadable: {}\n", profile.error().Message()));
  } else {
    const v1::RoutingProfile& p = **profile;
    // The fallback for each takeover mode other than TUN and OFF, so a mode added later would also
    // be shown as "proxy" until it gets its own line here.
    std::string_view network = "proxy";
    if (p.takeover() == v1::TAKEOVER_MODE_TUN) network = "tun";
    if (p.takeover() == v1::TAKEOVER_MODE_OFF) network = "off";
    Put(out, fmt::format("network  {}\nrouting  {}\n", network,
                         clientrouting::SummaryForSmartPolicy(p, kBundleProxyAddress, policy ? &*policy : nullptr)));
  }
  if (policy) {
    Put(out, fmt::format("smart policy  {} r{}; access {}; {}; updated {}\n", policy->PolicyID, policy->Revision,
                         policy->AccessRegion, policy->SelectionReason, policy->UpdatedUnix));
  }

  const bootRegistration reg = bootRegistrationState();
  const std::string& supervisor = linuxBootSupervisorName();
  // Tested before `installed`, because the state and program that the next branch prints are the
  // very things that could not be read.
  if (reg.unreadable) {
    Put(out,
        fmt::format("boot supervisor  {}: installed; its state and program need {} to read\n", supervisor, "root"));
  } else if (reg.installed) {
    Put(out, fmt::format("boot supervisor  {}: installed, active={}, program={} ({})\n", supervisor, reg.active,
                         reg.program, reg.broken ? "BROKEN — the program it runs is not on disk" : "usable"));
  } else {
    Put(out, "boot supervisor  not installed\n");
  }

  // The displaced system proxy is the record the capture keeps of the
  // desktop proxy settings it replaced, labelled by its own file name.
  const std::pair<std::string, std::pair<std::string, std::string>> files[] = {
      {"route-profile.json", {store.Dir, "route-profile.json"}},
      {"tunnel interface (wg.iface)", {state_dir, "wg.iface"}},
      {fmt::format("displaced system proxy ({})", kSavedSystemProxyFile), {state_dir, kSavedSystemProxyFile}},
  };
  // Files that cannot be read leave no line, so the absence of a label means absent or unreadable.
  // The route profile comes from the store's own directory, the other two from the state
  // directory.
  for (const auto& [label, where] : files) {
    if (auto content = SmallFile(where.first, where.second)) Put(out, fmt::format("{}: {}\n", label, *content));
  }

  // Both spellings are listed because programs differ in which one they honour, and a mismatch
  // between them explains traffic that takes different paths. A proxy URL can carry a user name
  // and password: the value is written here as it stands and goes through the scrubber only as
  // part of the collected snapshot.
  for (const char* name :
       {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) {
    const std::string value = EnvValue(name);
    if (!value.empty()) Put(out, fmt::format("env {}={}\n", name, value));
  }

  auto links = clientreach::SystemLinks();
  if (!links) {
    Put(out, fmt::format("interfaces unavailable: {}\n", links.error().Message()));
    // Returning is fine only because the interface list is the last item; anything added after it
    // would be skipped on this path.
    return;
  }
  std::string list = "interfaces:\n";
  for (const auto& link : *links) {
    std::vector<std::string> addrs;
    // Addresses are masked here already, so they are masked in the output of this function too and
    // not only in the scrubbed snapshot.
    for (const auto& prefix : link.addresses) addrs.push_back(clientbundle::MaskAddr(prefix.String()));
    // The widths are minimums that line up the usual rows. A longer value is not cut:
    // "up|broadcast|multicast|running" has 30 characters in a column of 28 and just pushes the
    // addresses to the right.
    list += fmt::format("  {:<12} mtu {:<5} {:<28} {}\n", link.name, link.mtu, FlagWords(link.flags),
                        fmt::join(addrs, " "));
  }
  Put(out, list);
}

Result<deviceDiagnosticSnapshot> collectDeviceDiagnosticSnapshot(const core::Context& ctx, std::string_view state_flag,
                                                                 const std::string& device) {
  // These two steps are the only ones that can fail the collection. The sections that take
  // `state_flag` get the caller's original value, the others the directory claimed here.
  ZA_ASSIGN_OR_RETURN(const std::string resolved, stateDir(state_flag));
  ZA_ASSIGN_OR_RETURN(const std::string state_dir, claimStateDir(resolved));
  deviceDiagnosticSnapshot snap;
  // Taken once, before the first section. The header, the enhanced results, the log windows, the
  // bundle file and the upload all use this instant, so they agree even though the probes in
  // between take time.
  snap.CollectedAt = core::WallNow();
  const core::WallTime at = snap.CollectedAt;

  std::string text = "zanthera diagnostic bundle\n";
  text += fmt::format("version   {}\nplatform  {}/{}\ncollected {}\ncollected_unix_ms {}\n", programVersion(), "linux",
                      "amd64", core::FormatRFC3339(at), core::UnixMillis(at));

  Section(text, "status");
  StatusSection(text, ctx, state_flag, snap.DeviceID);
  Section(text, "doctor");
  snap.Healthy = DoctorSection(text, ctx, state_flag, device);
  Section(text, "engine egress probe");
  bundleEngineProbe(ctx, Into(&text), state_dir);
  Section(text, "network and proxy");
  bundleNetworkSummary(Into(&text), state_dir);
  Section(text, "recent real proxy flows");
  LiveFlowsSection(text, ctx, state_dir);
  Section(text, "proxy flows by hour — last 24 hours");
  HourlyFlowsSection(text, state_dir);
  Section(text, "enhanced network diagnostics — latest 24 hours");
  // Returns the readable text and the route traces separately: the text belongs in this section,
  // while the traces are held back and appended after the logs.
  auto [enhanced, traces] = readEnhancedDiagnosticResultForReport(state_dir, at);
  text += enhanced;

  const std::string shell_log = desktopShellLogPath(state_dir);
  // The current file and its rotated predecessor are both read, since a rotation within the window
  // leaves part of the day in the older one. A log that cannot be read keeps its title and shows
  // the reason.
  const std::pair<const char*, std::string> logs[] = {
      {"connect.log — last 24 hours", state_dir + "/connect.log"},
      {"connect.log.old — last 24 hours", state_dir + "/connect.log.old"},
      {"boot.log — last 24 hours", state_dir + "/boot.log"},
      {"boot.log.old — last 24 hours", state_dir + "/boot.log.old"},
      {"desktop shell log — last 24 hours", shell_log},
      {"desktop shell rotated log — last 24 hours", shell_log + ".old"},
  };
  for (const auto& [title, path] : logs) {
    Section(text, title);
    text += LogWindow(path, at);
  }

  // The order matters: the traces are appended first so that the scrubber sees the complete text.
  // The unscrubbed string ends with this function, so a new section has to be added above this
  // line.
  snap.Content = clientbundle::ScrubDiagnosticReport(clientbundle::AppendRouteTraceSection(text, traces));
  return snap;
}

Result<void> runDeviceBundleCommand(const cmdline::Invocation& inv, const std::string& device) {
  ZA_ASSIGN_OR_RETURN(const std::string state_dir, stateDirFor(inv));
  ZA_ASSIGN_OR_RETURN(const deviceDiagnosticSnapshot snap,
                      collectDeviceDiagnosticSnapshot(inv.ctx, inv.String("state"), device));
  // The state directory is never a destination: a bundle there would sit
  // among the secrets it was made to leave out.
  std::string cwd = WorkingDirectory();
  // Trailing slashes are removed on both sides, so "/a/b/" and "/a/b" count as the same directory.
  if (WithoutTrailingSlash(cwd) == WithoutTrailingSlash(state_dir)) cwd.clear();
  // The second place offered for the file; an empty TMPDIR is treated like an unset one and gives
  // /tmp.
  std::string second = EnvValue("TMPDIR");
  if (second.empty()) second = "/tmp";
  auto path = clientbundle::Write(snap.Content, snap.CollectedAt, cwd, second,
                                  [](const std::string& p, std::string_view data, mode_t mode) {
                                    return clientstatefile::AtomicWrite(p, data, mode);
                                  });
  if (!path) {
    return Fail(domain::New(domain::kCodePlatform, "could not write the bundle file: " + path.error().Message()));
  }
  core::ordered_json data = core::ordered_json::object();
  data["path"] = *path;
  // Information only: an unhealthy device does not make this command fail, because a bundle is
  // wanted most when something is wrong.
  data["healthy"] = snap.Healthy;
  return commandRuntime(inv).EmitJSON(kBundleSchema, data, [&] {
    (void)inv.cmd.Out()(fmt::format("bundle written: {}\n", *path));
    (void)inv.cmd.Out()(
        "credentials, browsing hostnames, account identity, and public addresses are redacted; explicitly disclosed "
        "enhanced route hops remain exact\n");
  });
}

Result<void> runDeviceDiagnosticReportCommand(const cmdline::Invocation& inv, const std::string& device) {
  ZA_ASSIGN_OR_RETURN(const std::string state_dir, stateDirFor(inv));
  // Collected before anything else, so the collection runs even when the
  // upload then fails.
  ZA_ASSIGN_OR_RETURN(const deviceDiagnosticSnapshot snap,
                      collectDeviceDiagnosticSnapshot(inv.ctx, inv.String("state"), device));
  // Without a loadable session there is nowhere to submit to, and the command ends here; the
  // snapshot lives only in memory and is not written to a file.
  ZA_ASSIGN_OR_RETURN(auto session, sessionStore(state_dir).load(inv.ctx, false));
  connect::Request<v1::SubmitDiagnosticReportRequest> req;
  // May be empty when the status section failed; the report is submitted all the same.
  req.message.set_device_id(snap.DeviceID);
  req.message.set_client_version(programVersion());
  req.message.set_platform(kDiagnosticPlatform);
  req.message.set_bundle(snap.Content);
  // Derived from the same scrubbed text that is set as the bundle. The two must stay in step, or
  // the declared version would describe something other than what is sent.
  req.message.set_disclosure_version(clientbundle::DisclosureVersionFor(snap.Content));
  // The time of collection, not of the upload, so it matches the collected_unix_ms line inside the
  // bundle.
  req.message.set_collected_unix_ms(core::UnixMillis(snap.CollectedAt));
  auto devices =
      zantherav1connect::NewDeviceServiceClient(clientcontrol::CommandLineTransport().Client(), session.ControlURL);
  auto r = devices.SubmitDiagnosticReport(inv.ctx, clientcontrol::Bearer(req, session.AccessToken));
  // A control plane out of reach is said as such, never as the Worker's
  // agent (the runtime's own mapping is for agent calls).
  if (!r) return Fail(remoteErr(r.error()));
  // Refers into `r`, which has to stay alive until the output below has been written.
  const auto& answer = r->message;
  core::ordered_json data = core::ordered_json::object();
  data["report_id"] = answer.report_id();
  data["received_unix"] = answer.received_unix();
  data["expires_unix"] = answer.expires_unix();
  data["healthy"] = snap.Healthy;
  return commandRuntime(inv).EmitJSON(kReportSchema, data, [&] {
    (void)inv.cmd.Out()(fmt::format("diagnostic snapshot sent — reference {}\n", answer.report_id()));
    (void)inv.cmd.Out()(
        "Zanthera uses it only to correlate client and service behavior; it expires automatically after 14 days\n");
  });
}

}  // namespace zanthera::cmd
