/*
 * Keeps one routing profile as JSON and settles what a reader gets when the file is missing, holds
 * an older mode or names no takeover. DefaultProfile is the fixed base, StoreDefault adjusts it
 * from the smart policy in the same directory, and Load falls back on StoreDefault. Mutate runs
 * Load, the caller's change and Save under the lock, whereas Save alone takes none, so a change
 * based on the stored profile belongs in Mutate.
 */
#include "device/routing/profile_store.h"

#include <cerrno>

#include "core/format.h"
#include "core/os_error.h"
#include "device/networkpolicy/rules.h"
#include "device/smartpolicy/smart_policy.h"
#include "device/statefile/state_dir.h"
#include "foundations/domain/error.h"
#include "protocol/protojson/protojson.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::clientrouting {
namespace {

using core::Fail;

std::string Join(const std::string& dir, std::string_view name) { return dir + "/" + std::string(name); }

// A domain::Error that keeps `cause` reachable behind its text.
core::Err WithCause(const domain::Error& e, const core::Err& cause) {
  return core::Err::WithPayload(e.Text(), e, {cause});
}

// The store's default: the takeover follows the cached smart policy's region.
std::unique_ptr<v1::RoutingProfile> StoreDefault(const std::string& dir) {
  auto p = DefaultProfile();
  auto policy = clientsmartpolicy::Load(dir);
  // A policy that cannot be loaded is no error here; the takeover then stays OFF. Folding makes
  // "CN" and "cn" equal.
  if (policy && core::ToLowerASCII(policy->AccessRegion) == "cn") p->set_takeover(v1::TAKEOVER_MODE_SYSTEM_PROXY);
  return p;
}

}  // namespace

std::unique_ptr<v1::RoutingProfile> DefaultProfile() {
  auto p = std::make_unique<v1::RoutingProfile>();
  p->set_mode(v1::ROUTING_MODE_REGION_SMART);
  p->set_takeover(v1::TAKEOVER_MODE_OFF);
  return p;
}

core::Result<std::unique_ptr<v1::RoutingProfile>> ProfileStore::Load() const {
  const std::string path = Join(Dir, kProfileFile);
  auto text = securefile::ReadFile(path);
  if (!text) {
    // Only a missing file means default. Other read errors are reported, so that Mutate cannot
    // save a default over rules it failed to read.
    if (core::IsErrno(text.error(), ENOENT)) return StoreDefault(Dir);
    return Fail(
        WithCause(domain::New(domain::kCodePlatform, "read route profile: " + text.error().Message()), text.error()));
  }
  auto stored = std::make_unique<v1::RoutingProfile>();
  if (auto ok = protojson::Unmarshal(*text, stored.get()); !ok) {
    return Fail(WithCause(domain::New(domain::kCodeUser, "route profile is malformed: " + ok.error().Message())
                              .WithHint("fix or delete " + path),
                          ok.error()));
  }
  if (stored->mode() == v1::ROUTING_MODE_WORKSPACE_ONLY) {
    auto p = StoreDefault(Dir);
    // OFF replaces even the takeover chosen for cn, and the stored user rules are not carried
    // over.
    p->set_takeover(v1::TAKEOVER_MODE_OFF);
    return p;
  }
  if (stored->mode() == v1::ROUTING_MODE_SMART) {
    auto p = StoreDefault(Dir);
    // An explicit choice survives the conversion: stored SMART with TUN loads as REGION_SMART with
    // TUN, without the stored rules.
    if (stored->takeover() != v1::TAKEOVER_MODE_UNSPECIFIED) p->set_takeover(stored->takeover());
    return p;
  }
  // Filled in memory only; the file keeps its gap until a Save, such as the one in Mutate, writes
  // the resolved value.
  if (stored->takeover() == v1::TAKEOVER_MODE_UNSPECIFIED) stored->set_takeover(StoreDefault(Dir)->takeover());
  return stored;
}

core::Result<void> ProfileStore::Save(const v1::RoutingProfile& profile) const {
  if (auto ok = networkpolicy::ValidateProfile(profile); !ok) {
    return Fail(WithCause(domain::New(domain::kCodeUser, ok.error().Message()), ok.error()));
  }
  ZA_ASSIGN_OR_RETURN(std::string text,
                      protojson::Marshal(profile, protojson::Layout::kIndented, {.EmitUnpopulated = false}));
  text += "\n";
  auto dir = clientstatefile::StateDir::Create(Dir, 0700);
  if (!dir) {
    return Fail(
        WithCause(domain::New(domain::kCodePlatform, "create state dir: " + dir.error().Message()), dir.error()));
  }
  ZA_RETURN_IF_ERROR(dir->AtomicWriteWith(kProfileFile, text, 0600, Prepare));
  if (Written) Written(dir->Join(kProfileFile));
  return core::Ok();
}

core::Result<void> ProfileStore::Mutate(const core::Context& ctx,
                                        const std::function<core::Result<void>(v1::RoutingProfile&)>& change) const {
  // Calling an empty std::function would throw, so this is checked first.
  if (!Acquire) return Fail(domain::New(domain::kCodePlatform, "routing profile lock is not configured"));
  ZA_ASSIGN_OR_RETURN(clientcoord::Release release,
                      Acquire(ctx, Join(Dir, clientcoord::kRoutingProfileLockFile), "routing profile"));
  // Loading under the lock makes the change start from the latest profile saved by other Mutate
  // calls.
  ZA_ASSIGN_OR_RETURN(auto profile, Load());
  ZA_RETURN_IF_ERROR(change(*profile));
  ZA_RETURN_IF_ERROR(Save(*profile));
  release();
  return core::Ok();
}

}  // namespace zanthera::clientrouting
