/*
 * Loads and changes the stored routing profile and builds the records that tell whether the engine
 * runs what the user asked for. A change goes through withProfileIn, which mutates the profile
 * under the store's lock, then writes a receipt and last tells the user when the change takes
 * effect. For the comparison, readDesiredRoutePolicy computes the wanted record from the files,
 * while appliedRouteFromSnapshot reads back what publishRoutePolicy put into the snapshot. The
 * state directory and the snapshot are the only things the two sides share, so both must compute
 * revisions from the same inputs.
 */
#include "cmd/zanthera/daemon/route_profile.h"

#include "cmd/zanthera/daemon/daemon_engine_config.h"
#include "cmd/zanthera/host/services.h"
#include "cmd/zanthera/host/state_dir.h"
#include "core/env.h"
#include "core/json.h"
#include "core/json_record.h"
#include "device/coord/lock.h"
#include "device/daemon/process_runtime.h"
#include "device/smartpolicy/smart_policy.h"
#include "device/statefile/state_dir.h"
#include "device/statefile/statefile.h"
#include "foundations/domain/id.h"
#include "foundations/securefile/securefile.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::cmd {

namespace {

using core::Ok;
using core::Result;

}  // namespace

clientrouting::ProfileStore routeProfileStore(const std::string& state_dir) {
  // The same path serves both the store and Prepare, so ownership is set up for the very file that
  // is replaced.
  const std::string path = state_dir + "/" + clientrouting::kProfileFile;
  return clientrouting::ProfileStore{
      .Dir = state_dir,
      .Prepare = clientstatefile::Prepare(path),
      .Written = nullptr,
      .Acquire = [](const core::Context& ctx, const std::string& lock_path,
                    std::string_view name) { return clientcoord::Acquire(ctx, lock_path, name); },
  };
}

std::string routeRuntimeRevision(std::string_view portal_url, bool capture_suspended) {
  return routeRuntimeRevisionFor(portal_url, capture_suspended, DefaultInterfaceHasPublicIPv6());
}

void publishRoutePolicy(clientstate::Snapshot& s, const appliedRoutePolicy& record, bool public_ipv6) {
  // The record does not carry the verdict itself, so it is stored next to it; without it a reader
  // would fall back to its own host's verdict.
  record.publish(s);
  s.route_public_ipv6 = public_ipv6;
}

appliedRoutePolicy appliedRouteFromSnapshot(const clientstate::Snapshot* s) {
  appliedRoutePolicy p;
  if (s == nullptr) return p;
  p.state = s->route_engine_state;
  p.profileRevision = s->route_profile_revision;
  p.runtimeRevision = s->route_runtime_revision;
  p.policyID = s->route_smart_policy_id;
  p.policyRevision = s->route_smart_policy_revision;
  p.strategy = s->route_smart_policy_strategy;
  // Zero stands for "not applied", so the time keeps its default instead of becoming 1 January
  // 1970.
  if (s->route_applied_unix != 0) p.applied = core::FromUnixSeconds(s->route_applied_unix);
  return p;
}

Result<appliedRoutePolicy> readDesiredRoutePolicy(const std::string& state_dir, std::string_view portal_url,
                                                  bool capture_suspended, std::optional<bool> public_ipv6) {
  ZA_ASSIGN_OR_RETURN(auto profile, routeProfileStore(state_dir).Load());
  appliedRoutePolicy p;
  p.profileRevision = profileRevision(profile.get());
  // The host is judged only when no verdict was passed, which also avoids the possible wait. A
  // passed false counts as a verdict.
  p.runtimeRevision = public_ipv6 ? routeRuntimeRevisionFor(portal_url, capture_suspended, *public_ipv6)
                                  : routeRuntimeRevision(portal_url, capture_suspended);
  // The default goes in first and a cached policy overwrites it; a failed load is not an error,
  // unlike a failed profile load above.
  p.strategy = "cn_split";
  if (auto cached = clientsmartpolicy::Load(state_dir)) {
    p.policyID = cached->PolicyID;
    p.policyRevision = cached->Revision;
    p.strategy = cached->Strategy;
  }
  return p;
}

Result<appliedRoutePolicy> desiredRoutePolicyFor(const std::string& state_dir, const clientstate::Snapshot& s) {
  return readDesiredRoutePolicy(state_dir, s.captive_portal_url, s.capture_suspended, s.route_public_ipv6);
}

std::string encodeProfileChange(const profileChange& c) {
  // An ordered object keeps the keys in the order of these assignments, so reordering them changes
  // the stored text.
  core::ordered_json j = core::ordered_json::object();
  j["operation_id"] = c.operation_id;
  j["revision"] = c.revision;
  j["source"] = c.source;
  j["kind"] = c.kind;
  j["changed_at_unix_ms"] = c.changed_at_unix_ms;
  return core::EncodeJSONCompact(j);
}

Result<profileChange> recordProfileChange(const std::string& state_dir, std::string_view kind,
                                          const v1::RoutingProfile& profile) {
  auto managed = core::Getenv(kManagedByEnv);
  profileChange c{
      .operation_id = domain::NewID("op"),
      .revision = profileRevision(&profile),
      .source = managed && !managed->empty() ? "desktop" : "cli",
      .kind = std::string(kind),
      .changed_at_unix_ms = core::UnixMillis(core::WallNow()),
  };
  ZA_RETURN_IF_ERROR(
      clientstatefile::AtomicWrite(state_dir + "/" + kRouteProfileChangeFile, encodeProfileChange(c) + "\n", 0600));
  return c;
}

std::optional<profileChange> loadProfileChange(const std::string& state_dir, std::string_view revision) {
  auto text = securefile::ReadFile(state_dir + "/" + kRouteProfileChangeFile);
  if (!text) return std::nullopt;
  auto j = core::ParseJSON(*text);
  if (!j || !j->is_object()) return std::nullopt;
  profileChange c;
  // The getters leave a missing field at its default and note a field of the wrong type, which the
  // single Result check below reports.
  core::JSONRecord r(*j);
  r.String("operation_id", c.operation_id);
  r.String("revision", c.revision);
  r.String("source", c.source);
  r.String("kind", c.kind);
  r.Int("changed_at_unix_ms", c.changed_at_unix_ms);
  if (!r.Result()) return std::nullopt;
  // The emptiness checks catch missing fields. They also matter when the caller passes "": an
  // empty stored revision would otherwise match it.
  if (c.operation_id.empty() || c.revision.empty() || c.revision != revision) return std::nullopt;
  if (c.source != "desktop" && c.source != "cli") return std::nullopt;
  return c;
}

clientdaemon::PresenceResult routeDaemonPresence(const core::Context& ctx, const std::string& state_dir) {
  auto opened = clientstatefile::StateDir::Open(state_dir);
  // If the directory cannot be opened, presence is still asked with an empty StateDir, so the
  // caller gets an answer and not an error.
  return residentRuntime().Presence(ctx, opened ? *opened : clientstatefile::StateDir());
}

Result<void> withProfileIn(const std::string& state_dir, std::string_view kind, const profileMutation& mutation,
                           const core::Output& out) {
  v1::RoutingProfile changed;
  ZA_RETURN_IF_ERROR(
      routeProfileStore(state_dir).Mutate(core::Background(), [&](v1::RoutingProfile& p) -> Result<void> {
        ZA_RETURN_IF_ERROR(mutation(p));
        // Copied while the lock is held, so the receipt names the profile this call produced even
        // if another process changes the file right afterwards. The copy is used only once Mutate
        // has succeeded.
        changed.CopyFrom(p);
        return Ok();
      }));

  // The profile is already saved here, so a lost receipt must not make the command fail. Only an
  // error from `out` itself is returned.
  if (auto recorded = recordProfileChange(state_dir, kind, changed); !recorded) {
    ZA_RETURN_IF_ERROR(out("note: settings were saved, but the local change receipt could not be recorded: " +
                           recorded.error().Message() + "\n"));
  }

  const auto presence = routeDaemonPresence(core::Background(), state_dir);
  const std::string connect = clientdaemon::TextFor().ConnectCommand();
  std::string line;
  // A stray daemon also counts as present, so it has to be tested before the plain case.
  if (presence.present && presence.stray) {
    line = "saved — a stray tunnel daemon is running and should apply it within ~30s (`" + connect + "` re-adopts it)";
  } else if (presence.present) {
    line = "saved — the running tunnel applies it within ~30s";
  } else {
    line = "saved — takes effect when you connect (`" + connect + "`)";
  }
  return out(line + "\n");
}

Result<void> withProfile(const cmdline::Invocation& inv, std::string_view kind, const profileMutation& mutation) {
  ZA_ASSIGN_OR_RETURN(std::string dir, stateDirFor(inv));
  return withProfileIn(dir, kind, mutation, inv.cmd.Out());
}

}  // namespace zanthera::cmd
