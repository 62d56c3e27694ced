/*
 * Runs one control-plane poll for the device daemon and turns the stored network document into a
 * running routing engine. A poll reports the active link, fetches the reply, updates identity,
 * lanes, policy and exit, then either merges an unchanged reply into the live tunnel or compiles
 * and applies a new configuration. The route step reads the document a successful poll stored, so
 * it does nothing until one exists. Both work on one shared loop state, which is advanced after an
 * apply succeeds, so a failure leaves the previous tunnel described. Routing failures fall back to
 * a public reject route, or to a stopped engine.
 */
#include "cmd/zanthera/daemon/daemon_poll.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "cmd/zanthera/daemon/daemon_engine_config.h"
#include "cmd/zanthera/host/device_linux.h"
#include "cmd/zanthera/host/version.h"
#include "core/log.h"
#include "device/daemon/node_auth.h"
#include "device/engine/engine_host.h"
#include "device/log/logger.h"
#include "device/networkpolicy/compile_router.h"
#include "device/path/assembly.h"
#include "device/recovery/link_report.h"
#include "device/recovery/path_telemetry.h"
#include "device/recovery/runtime.h"
#include "device/routing/profile_store.h"
#include "device/smartpolicy/smart_policy.h"
#include "device/tunnel/applier/wg_control.h"
#include "device/tunnel/control/control_client.h"
#include "foundations/domain/error.h"
#include "protocol/connect/error.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::cmd {
namespace {

// Feeds only the capture.ready messages below, so it has to agree with the port the engine really
// listens on.
constexpr int kProxyPort = 9918;

// A refusal can arrive as a connect status or as a domain error found through err, so both are
// checked. The poll keeps such refusals out of its failure and reject streaks.
bool VersionRefused(const core::Err& err) {
  if (connect::CodeOf(err) == connect::Code::kFailedPrecondition) return true;
  const domain::Error* e = domain::Find(err);
  return e != nullptr && e->Code == domain::kCodeIncompatible;
}

// Callers pass the streak length returned by recordSuccess, so a success that follows another
// success logs nothing.
void RecoveredLine(int failures, bool with_apply) {
  if (failures <= 0) return;
  clientlog::Event("config.fetch_recovered", "successful control poll{} after {} failed refreshes",
                   with_apply ? " and apply" : "", failures);
}

// Absent identity, document or tunnel config are passed as an empty worker id or null. Call it
// again after st.networkConfig or st.wgConfig changes, so port publishing works from the current
// pair.
void UpdateAuthority(deviceLoopState& st) {
  if (st.portPublishing == nullptr) return;
  st.portPublishing->SetAuthority(st.identity ? st.identity->WorkerID : "", st.interfaceName, st.networkConfig.get(),
                                  st.wgConfig ? &*st.wgConfig : nullptr);
}

// Copies by explicit length because a raw key may contain zero bytes, which would cut a C-string
// conversion short.
std::string PrivateKeyBytes(const zantheraclient::Identity& id) {
  return std::string(reinterpret_cast<const char*>(id.WGPrivate.data()), id.WGPrivate.size());
}

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ",";
    out += s;
  }
  return out;
}

// Step 12 of a poll: the reply says the document is unchanged.
bool AcceptUnchanged(deviceLoopState& st, const v1::GetNetworkConfigResponse& resp) {
  // Points into st.wgConfig, so the merges below edit the stored config in place, ahead of the
  // plan ordering that starts from it.
  networkpolicy::WGConfig* cfg = st.wgConfig ? &*st.wgConfig : nullptr;
  clientpath::MergeWGTLSCredentials(cfg, resp.wg_tls_credentials());
  clientpath::MergeWGQUICCredentials(cfg, resp.wg_quic_credentials());
  clientpath::MergeRelayCredentials(cfg, resp.relay_credentials());
  bool dispatch_failed = false;
  if (resp.has_path_plan() && cfg != nullptr) {
    const v1::PathPlan& plan = resp.path_plan();
    // The new order is applied from a copy; st.wgConfig takes it over only when
    // applyWireGuardConfig succeeds.
    auto [copy, res] = clientpath::PlanOrdered(cfg, plan);
    // Placed only says the plan ranks ids for some peer; it matched when it
    // claimed at least one endpoint this device holds.
    size_t held = 0;
    for (const auto& peer : cfg->Peers) held += peer.Endpoints.size();
    // With peers holding 2 and 1 endpoints, held is 3: 3 unclaimed means the plan matched nothing,
    // while 2 unclaimed means it claimed one. A plan without candidates is not treated as
    // unmatched. With no endpoints held, a plan with candidates always is.
    const bool unmatched_plan = plan.candidates_size() > 0 && (!res.Placed || res.Unclaimed.size() >= held);
    if (unmatched_plan) {
      clientlog::Warn("path.dispatch_unmatched", "plan {} named no endpoint this device holds", plan.revision());
    } else if (res.Reordered && copy) {
      if (auto r = applyWireGuardConfig(st, *copy); r) {
        // Set only after the apply succeeds, because the next fetch sends this revision as the one
        // already in force.
        st.knownPlanRevision = plan.revision();
        clientlog::Event("path.dispatch_applied", "revision={} unclaimed={} unmatched={}", plan.revision(),
                         res.Unclaimed.size(), res.Unmatched.size());
        if (!res.Unmatched.empty()) {
          clientlog::Warn("path.dispatch_unmatched_candidates",
                          "plan {} ranked {} endpoint ids this device's pool does not hold: {}", plan.revision(),
                          res.Unmatched.size(), Joined(res.Unmatched));
        }
        // This path ends here, so the credential refresh below is skipped after a full apply has
        // just succeeded.
        RecoveredLine(st.configRefresh.recordSuccess(core::WallNow()), true);
        UpdateAuthority(st);
        return true;
      } else {
        st.configRefresh.recordFailure(core::WallNow());
        core::Logf("apply dispatch {}: {}", plan.revision(), r.error().Message());
        dispatch_failed = true;
      }
    } else {
      // The plan asks for no new order, so its revision counts as known without touching the
      // tunnel. An unmatched plan does not get here and keeps the old revision.
      st.knownPlanRevision = plan.revision();
    }
  }
  if (cfg != nullptr && st.applier != nullptr) {
    // Only appliers that also implement WGTLSRefresher take new credentials this way; for others
    // the cast gives null and the step is skipped. The current rotation is folded in so the
    // refresh describes the endpoints now in use. It also runs after a failed dispatch.
    if (auto* refresher = dynamic_cast<zantheraclient::WGTLSRefresher*>(st.applier)) {
      refresher->RefreshWGTLS(clientrecovery::ConfigWithRotation(*cfg, st.paths->Rotation));
    }
  }
  // A failed dispatch has already recorded its failure, so the same poll must not count as a
  // success too.
  if (!dispatch_failed) {
    RecoveredLine(st.configRefresh.recordSuccess(core::WallNow()), false);
    UpdateAuthority(st);
  }
  return true;
}

}  // namespace

core::Seam<std::string()> daemonClientVersion{[] { return std::string(kVersion); }};
core::Seam<core::Result<void>()> retireExternalProxyBypassStep{retireExternalProxyBypass};

// True means the reply was accepted, either as unchanged or as a newly applied configuration.
// False means there was nothing to do or a failure was handled and the tunnel kept. An error is
// returned only when node-auth rejects reach their limit. Failures of the lane runtime, smart
// policy, exit or proxy clean-up are logged without ending the poll, whereas identity failures end
// it.
core::Result<bool> pollControlPlane(deviceLoopState& st, const core::Context& ctx) {
  if (!st.client) return false;
  // 1. The link report.
  std::optional<v1::DeviceLink> link;
  if (st.wgConfig) {
    zantheraclient::Applier* applier = st.applier;
    link = clientrecovery::ActiveLink(*st.wgConfig, st.paths->Rotation,
                                      [applier]() -> std::optional<std::chrono::nanoseconds> {
                                        if (applier == nullptr) return std::nullopt;
                                        auto stat = zantheraclient::UserspaceLiveStat(*applier);
                                        // A negative age is reported as no value, the same as a
                                        // missing applier or missing statistics, so the link never
                                        // carries a negative handshake age.
                                        if (!stat || stat->since_handshake < std::chrono::nanoseconds(0))
                                          return std::nullopt;
                                        return stat->since_handshake;
                                      });
    if (link) {
      std::optional<clientpath::TransitionStats> stats;
      if (st.paths->Transitions) stats = *st.paths->Transitions;
      if (auto telemetry = clientrecovery::PathTelemetry(stats)) *link->mutable_path_telemetry() = *telemetry;
    }
  }
  // 2-3. The pending throughput observations (the queue is emptied), then the fetch.
  const std::vector<v1::ThroughputObservation> throughput = st.paths.takeThroughput();
  auto resp_or = st.client->FetchDeviceConfig(ctx, st.knownConfigVersion, st.knownPlanRevision, link ? &*link : nullptr,
                                              daemonClientVersion(), throughput, true);
  // Read after the fetch returns, so a slow request does not backdate the failure and success
  // records that share this value.
  const core::WallTime now = core::WallNow();
  if (!resp_or) {
    const core::Err& err = resp_or.error();
    // Tested before the reject and failure counting: the server did answer, so both streaks
    // restart and no failover is prepared, though the refresh still counts as failed.
    if (VersionRefused(err)) {
      st.compatibilityError = err.Message();
      st.consecutivePollFailures = 0;
      st.nodeAuthRejects = 0;
      st.configRefresh.recordFailure(now);
      clientlog::Warn("config.fetch_failed", "{} (client update required; keeping current tunnel)", err.Message());
      return false;
    }
    // Below the limit a reject falls through and also counts as an ordinary failed poll; at the
    // limit the poll returns an error at once.
    auto [count, reached] = clientdaemon::CountTrustedNodeAuthReject(st.nodeAuthRejects, err, kNodeAuthRejectLimit);
    st.nodeAuthRejects = count;
    if (reached) return core::Fail(core::Wrap(err, "the control plane no longer recognizes this device"));
    ++st.consecutivePollFailures;
    st.configRefresh.recordFailure(now);
    clientlog::Warn("config.fetch_failed", "{} (keeping current tunnel)", err.Message());
    // The comparison is strict: with a limit of 3, the first three failures keep the client and
    // the fourth asks the factory for another. The streak restarts even if the factory returns
    // null, so the next attempt waits for a full new run of failures.
    if (st.consecutivePollFailures > kFailoverAfterPolls && st.controlClientFactory) {
      if (auto fresh = st.controlClientFactory(ctx)) {
        st.client = std::move(fresh);
        core::Logf("control plane unreachable for {} polls — failed over to the backup route",
                   st.consecutivePollFailures);
      }
      st.consecutivePollFailures = 0;
    }
    return false;
  }
  const v1::GetNetworkConfigResponse& resp = *resp_or;
  // 5.
  st.compatibilityError.clear();
  st.consecutivePollFailures = 0;
  st.nodeAuthRejects = 0;
  // 6. Private lanes of the identity.
  if (st.identity != nullptr) {
    // A rejected identity ends the poll before the config version is advanced, so the next fetch
    // still reports the old version.
    auto changed = st.identity->ApplyPrivateLanes(resp.private_lanes());
    if (!changed) {
      st.configRefresh.recordFailure(now);
      clientlog::Warn("private_lane.identity_rejected", "{} (keeping lane zero)", changed.error().Message());
      return false;
    }
    if (*changed) {
      // The changed identity has to be on disk before the lane runtime or a newly compiled config
      // uses it; a failed save returns ahead of both.
      if (auto saved = st.identity->Save(st.stateDir); !saved) {
        st.configRefresh.recordFailure(now);
        clientlog::Warn("private_lane.identity_save_failed", "{} (keeping lane zero)", saved.error().Message());
        return false;
      }
      clientlog::Event("private_lane.identity_converged", "auxiliary lane identity is durable");
    }
  }
  // 7. The lane runtime.
  if (st.lanes != nullptr) {
    // st.networkConfig is still the previous document here, and null before the first successful
    // configuration.
    auto enabled = st.lanes->Refresh(resp, st.networkConfig.get());
    if (!enabled) {
      clientlog::Warn("private_lane.apply_failed", "{} (new flows stay on lane zero)", enabled.error().Message());
    } else if (*enabled) {
      clientlog::Event("private_lane.enabled",
                       "lane one is active; new private flows are selected before WireGuard encryption");
    }
  }
  // 8. Smart policy.
  if (auto saved = clientsmartpolicy::Save(st.stateDir, resp.has_smart_policy() ? &resp.smart_policy() : nullptr, now);
      !saved) {
    st.policyRefresh.recordFailure(now);
    st.smartPolicyFailing = true;
    core::Logf("Smart policy: {} (keeping the last supported policy)", saved.error().Message());
  } else {
    st.smartPolicyFailing = false;
  }
  // 9. Downlink pace.
  st.paths.observePace(resp.has_downlink_pace() ? &resp.downlink_pace() : nullptr);
  // 10. Internet exit.
  if (st.exitSwitcher != nullptr) {
    const exitSwitcherState before = st.exitSwitcher->State();
    auto applied = st.exitSwitcher->ApplyResponse(resp);
    const exitSwitcherState after = st.exitSwitcher->State();
    // Comparing the state before and after keeps a failure that repeats on each poll from being
    // logged again while nothing changes.
    if (!(before == after)) {
      if (!applied) {
        clientlog::Warn("worker_exit.route_unavailable",
                        "{} (public traffic remains on the fail-closed per-flow connector)", applied.error().Message());
      } else {
        clientlog::Event("worker_exit.route_changed", "actual={} status={}", after.actual, after.status);
      }
    }
  }
  // 11. Retired proxy clean-up, each distinct failure logged once.
  if (auto retired = retireExternalProxyBypassStep(); !retired) {
    if (retired.error().Message() != st.retiredProxyError) {
      st.retiredProxyError = retired.error().Message();
      clientlog::Warn("network.retired_external_proxy_cleanup_failed", "{}", st.retiredProxyError);
    }
  } else if (!st.retiredProxyError.empty()) {
    clientlog::Event("network.retired_external_proxy_cleanup_completed",
                     "removed Zanthera-owned legacy compatibility state");
    st.retiredProxyError.clear();
  }
  // 12. Unchanged document.
  if (resp.unchanged()) return AcceptUnchanged(st, resp);
  // 13. A new configuration.
  if (!resp.has_config() || st.identity == nullptr) return false;
  // The callback binds the apply to st, so st.wgConfig already holds the new config when this
  // returns successfully.
  auto converged = convergeFreshDeviceConfig(
      resp, *st.identity, [&st](const networkpolicy::WGConfig& c) { return applyWireGuardConfig(st, c); },
      st.configRefresh, now);
  if (!converged) {
    core::Logf("converge config v{}: {}", resp.config().version(), converged.error().Message());
    return false;
  }
  // Version and document move forward together, and only after the apply; a failed one is fetched
  // again against the old version.
  st.knownConfigVersion = resp.config().version();
  st.networkConfig = std::make_unique<v1::NetworkConfig>(resp.config());
  UpdateAuthority(st);
  // A new document without a plan resets the known revision instead of carrying over the earlier
  // one.
  st.knownPlanRevision = resp.has_path_plan() ? resp.path_plan().revision() : "";
  clientlog::Event("config.converged", "version={} peers={}", st.knownConfigVersion, converged->first.Peers.size());
  RecoveredLine(converged->second, true);
  return true;
}

// Compiles, then applies, and records exactly one outcome in health. On success the pair holds the
// applied config and the number of failures that preceded it, which the caller uses for its
// recovery message.
core::Result<std::pair<networkpolicy::WGConfig, int>> convergeFreshDeviceConfig(
    const v1::GetNetworkConfigResponse& response, const zantheraclient::Identity& identity, const wgApplyFunc& apply,
    refreshHealth& health, core::WallTime now) {
  auto cfg = clientpath::CompileWireGuard(response, identity.WorkerID, PrivateKeyBytes(identity));
  if (!cfg) {
    health.recordFailure(now);
    return core::Fail(core::Wrap(cfg.error(), "compile"));
  }
  if (auto r = apply(*cfg); !r) {
    health.recordFailure(now);
    return core::Fail(core::Wrap(r.error(), "apply"));
  }
  const int before = health.recordSuccess(now);
  return std::pair{std::move(*cfg), before};
}

// Shared by plan dispatch and new documents. Rotation, transitions, anchors and st.wgConfig change
// only after the applier accepts the config, so an error leaves them describing the old tunnel.
core::Result<void> applyWireGuardConfig(deviceLoopState& st, const networkpolicy::WGConfig& config) {
  if (st.portPublishing != nullptr) st.portPublishing->PrepareWG(config);
  const networkpolicy::WGConfig* prev = st.wgConfig ? &*st.wgConfig : nullptr;
  auto rotation = st.paths->ReconciledRotation(prev, &config);
  // Must be computed before st.paths->Rotation is replaced, since the old key belongs to the old
  // config and old rotation together.
  const std::string old_key = prev ? clientpath::ActiveEndpointKey(*prev, st.paths->Rotation) : "";
  const std::string new_key = clientpath::ActiveEndpointKey(config, rotation);
  if (st.applier == nullptr) return core::Fail("no WireGuard applier");
  ZA_RETURN_IF_ERROR(clientrecovery::ApplyWithRotation(*st.applier, config, rotation));
  st.paths->Rotation = std::move(rotation);
  if (st.selectionStore) {
    // The tunnel is already up at this point, so a selection that cannot be saved is logged and
    // does not fail the apply.
    if (auto r = st.selectionStore->Remember(&config); !r) core::Logf("save path selection: {}", r.error().Message());
  }
  const auto now = clientpath::Now::Read();
  // Counts a transition only between two known endpoints: going from key a to b adds one, a to a
  // adds none, and the first config has no old key to leave.
  if (!old_key.empty() && !new_key.empty() && old_key != new_key && st.paths->Transitions) {
    st.paths->Transitions->RotationsTotal++;
    st.paths->Transitions->LastReason = clientpath::kReasonConfigChanged;
    st.paths->Transitions->LastAt = now.Wall;
  }
  for (const auto& peer : config.Peers) {
    // The first config anchors every peer; later ones anchor only peers not seen before, so a
    // re-apply does not restart the clock of an existing peer. The monotonic reading keeps
    // wall-clock changes out of it.
    if (prev == nullptr || !st.paths->Anchor.contains(peer.NodeRef)) st.paths->Anchor[peer.NodeRef] = now.Mono;
  }
  // Comes last because prev points into st.wgConfig; assigning earlier would make the comparisons
  // above see the new config as the old one.
  st.wgConfig = config;
  st.configAppliedAt = now.Wall;
  return core::Ok();
}

void failClosedV2Route(deviceRouteEngine& engine, bool stop) {
  if (stop && engine.Running()) engine.Stop();
}

// Derives the reject route from the last good config, so it needs one to exist. Without it, or if
// the engine refuses the reject route, the engine is told to stop and the error goes back to the
// caller.
core::Result<void> replaceWithFailClosedV2(deviceRouteEngine& engine,
                                           const std::optional<networkpolicy::RouterConfig>& last_good) {
  if (!last_good) {
    failClosedV2Route(engine, true);
    return core::Fail("no last known-good route config is available");
  }
  if (auto r = engine.Apply(networkpolicy::FailClosedPublic(*last_good)); !r) {
    failClosedV2Route(engine, true);
    return r;
  }
  return core::Ok();
}

// Supplies the capture intent when compilation failed and there is no compiled takeover mode to
// consult.
bool desiredAutomaticCapture(const std::string& state_dir) {
  // A missing file loads as the default profile, but no stored choice
  // means automatic capture.
  struct stat info {};
  // lstat does not follow links, so a dangling link still counts as a stored choice, while any
  // lstat failure counts as none.
  if (::lstat((state_dir + "/" + clientrouting::kProfileFile).c_str(), &info) != 0) return true;
  clientrouting::ProfileStore store{state_dir, nullptr, nullptr, nullptr};
  auto profile = store.Load();
  // Only a profile that loads and says OFF disables capture; a load error leaves it on.
  return !(profile && *profile && (*profile)->takeover() == v1::TAKEOVER_MODE_OFF);
}

namespace {

// The public reject configuration after a failed compile or apply; without
// it the engine stops and the route is published "unavailable".
void FallBack(deviceLoopState& st, const core::Err& cause, bool from_compile, bool degraded_capture) {
  const core::WallTime now = core::WallNow();
  st.policyRefresh.recordFailure(now);
  if (auto r = replaceWithFailClosedV2(*st.engine, st.lastGoodRouteConfig); !r) {
    if (from_compile) {
      core::Logf("routing: {} (stopped the old split-tunnel after the public reject route also failed)",
                 cause.Message());
    } else {
      core::Logf("routing: {}", cause.Message());
    }
    // The route is published as unavailable only once the engine is down.
    if (st.engine->Running()) return;
    st.appliedRoute = appliedRoutePolicy{.state = kRouteUnavailable, .applied = now};
    st.routePublicIPv6.reset();
    st.captureOK = false;
    // Lost capture is a degradation only if the user wanted automatic capture; with takeover off
    // there was none to lose.
    st.captureDegraded = degraded_capture;
    st.lastCaptureError = cause.Message();
    return;
  }
  // The engine is still running, now with the reject route, so the capture fields are left as they
  // were.
  st.appliedRoute = appliedRoutePolicy{.state = kRouteFailClosed, .applied = now};
  st.routePublicIPv6.reset();
  core::Logf("routing: {} (replaced the old split-tunnel with a public reject route)", cause.Message());
}

std::string CaptureModeName(v1::TakeoverMode mode) {
  switch (mode) {
    case v1::TAKEOVER_MODE_TUN:
      return "tun";
    case v1::TAKEOVER_MODE_OFF:
      return "manual-proxy";
    // Every remaining mode lands here, and the name then depends on the platform rather than on
    // the mode.
    default:
      return deviceIsOpenWrt() ? "manual-proxy" : "system-proxy";
  }
}

}  // namespace

// Compiles, applies to the engine, publishes the route, then synchronises capture. Capture comes
// last so that traffic is directed at an engine that already holds the new config. A compile or
// engine failure goes through FallBack, while a capture failure keeps the new route unless the
// engine has stopped.
void applyRouteConfig(deviceLoopState& st) {
  if (!st.networkConfig || st.engine == nullptr || st.identity == nullptr) return;
  const bool suspended = st.portalGuard.Restricted();
  const auto budget = st.paths.egressBudget.Current();
  auto compiled = compileRouteConfigWithPortalAndExitPolicy(
      *st.networkConfig, *st.identity, st.stateDir, st.interfaceName, st.portalGuard.URL(), suspended, budget,
      st.exitAddress, kExitConnectTimeout, st.lanes ? st.lanes->ProxyAddress() : std::nullopt);
  if (!compiled) {
    FallBack(st, compiled.error(), true, desiredAutomaticCapture(st.stateDir));
    return;
  }
  // Read before Apply, which may start the engine; it limits the capture.ready message to an
  // actual start.
  const bool was_running = st.engine->Running();
  if (auto applied = st.engine->Apply(compiled->config); !applied) {
    FallBack(st, applied.error(), false, compiled->takeover != v1::TAKEOVER_MODE_OFF);
    return;
  }
  const core::WallTime now = core::WallNow();
  const v1::TakeoverMode mode = compiled->takeover;
  // Stored only after the engine accepted it, because FallBack builds the reject route from this
  // copy.
  st.lastGoodRouteConfig = std::move(compiled->config);
  st.appliedRoute = compiled->desired;
  st.appliedRoute.state = kRouteNormal;
  st.appliedRoute.applied = now;
  st.routePublicIPv6 = compiled->publicIPv6;
  if (mode == v1::TAKEOVER_MODE_TUN && st.preflightTUN) {
    // Uses the stored config since compiled->config has been moved from. A conflict is only
    // reported, once per distinct message, and does not undo the apply.
    auto conflict = st.preflightTUN(*st.lastGoodRouteConfig);
    if (!conflict) {
      if (conflict.error().Message() != st.tunConflict) {
        st.tunConflict = conflict.error().Message();
        core::Logf(
            "routing: {} (Zanthera TUN remains active to avoid fail-open; stop the other tunnel or switch to system "
            "proxy)",
            st.tunConflict);
      }
    } else if (!st.tunConflict.empty()) {
      core::Log("routing: the third-party TUN conflict cleared");
      st.tunConflict.clear();
    }
  } else if (mode != v1::TAKEOVER_MODE_TUN) {
    st.tunConflict.clear();
  }
  if (!was_running) {
    if (mode == v1::TAKEOVER_MODE_TUN) {
      clientlog::Event("capture.ready", "TUN takeover engine started (manual proxy stays on 127.0.0.1:{})", kProxyPort);
    } else if (mode == v1::TAKEOVER_MODE_OFF) {
      clientlog::Event("capture.ready",
                       "engine listening on 127.0.0.1:{} (takeover off — only apps pointed at it are routed)",
                       kProxyPort);
    } else {
      clientlog::Event("capture.ready", "split-tunnel engine started on 127.0.0.1:{}", kProxyPort);
    }
  }
  core::Result<void> synced = core::Ok();
  // Without a capture object the step counts as successful, because synced starts as Ok.
  if (st.capture != nullptr) synced = st.capture->Sync(mode);
  if (!synced) {
    st.captureOK = false;
    st.captureDegraded = mode != v1::TAKEOVER_MODE_OFF;
    st.lastCaptureError = synced.error().Message();
    // Checked again because the engine may have stopped during the failed sync, in which case the
    // normal state published above no longer holds.
    if (!st.engine->Running()) {
      st.appliedRoute = appliedRoutePolicy{.state = kRouteUnavailable, .applied = now};
      st.routePublicIPv6.reset();
    }
    if (mode == v1::TAKEOVER_MODE_TUN) {
      clientlog::Warn("capture.apply_failed", "TUN DNS capture not set: {} (TUN stopped; retrying next tick)",
                      st.lastCaptureError);
    } else {
      clientlog::Warn("capture.apply_failed", "system proxy not set: {} (retrying next tick)", st.lastCaptureError);
    }
    // Returns before the policy success is recorded, so an earlier failure streak is not closed by
    // a half-finished apply.
    return;
  }
  st.captureOK = true;
  st.captureDegraded = false;
  st.lastCaptureError.clear();
  st.captureMode = CaptureModeName(mode);
  // The poll records smart policy failures in the same policyRefresh, so a good compilation must
  // not clear them while the policy still cannot be saved.
  if (!st.smartPolicyFailing) {
    const int before = st.policyRefresh.recordSuccess(now);
    if (before >= 1) {
      clientlog::Event("routing.policy_recovered", "successful policy compilation after {} failed refreshes", before);
    }
  }
}

}  // namespace zanthera::cmd
