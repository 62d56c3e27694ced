#pragma once
// ProfileStore: the user's routing profile in route-profile.json of the
// state directory, read on every compile and changed by the routing commands
// under a cross-process lock.
//
//   clientrouting::ProfileStore store{state_dir, clientstatefile::Prepare(state_dir + "/route-profile.json"),
//                                     nullptr, clientcoord::Acquire};
//   ZA_RETURN_IF_ERROR(store.Mutate(ctx, [&](v1::RoutingProfile& p) -> core::Result<void> {
//     *p.add_user_rules() = rule;
//     return core::Ok();
//   }));
//
// The file is the protobuf JSON mapping with fields at their default value
// left out, two-space indented, mode 0600, replaced atomically; unknown
// fields are ignored when reading. A missing file is the default profile
// (REGION_SMART; takeover SYSTEM_PROXY when the cached smart policy puts the
// device in CN, else OFF). Stored legacy modes 1 and 2 load as that default.
//
// Errors are domain::Error records: code 2 for a malformed or invalid
// profile, code 5 for the file system. Readers take no lock and see either
// the old or the new file. The store is a plain value; its methods are
// thread-safe as far as its hooks are.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/err.h"
#include "device/coord/lock.h"
#include "device/networkpolicy/proto_fwd.h"
#include "foundations/securefile/securefile.h"

namespace zanthera::clientrouting {

inline constexpr char kProfileFile[] = "route-profile.json";

// REGION_SMART, no user rules, takeover OFF.
std::unique_ptr<v1::RoutingProfile> DefaultProfile();

struct ProfileStore {
  using AcquireFunc =
      std::function<core::Result<clientcoord::Release>(const core::Context&, const std::string&, std::string_view)>;

  std::string Dir;                                  // the state directory
  securefile::Prepare Prepare;                      // run on the new file before it is written; may be unset
  std::function<void(const std::string&)> Written;  // given the path after every save; may be unset
  AcquireFunc Acquire;                              // the cross-process lock; required by Mutate

  // The stored, converted or default profile. Failures: code 5 "read route
  // profile: <cause>"; code 2 "route profile is malformed: <cause>" with the
  // hint "fix or delete <path>".
  [[nodiscard]] core::Result<std::unique_ptr<v1::RoutingProfile>> Load() const;

  // Validates (code 2 with the validation message), encodes, creates Dir
  // (0700; code 5 "create state dir: <cause>"), writes atomically (its error
  // unchanged) and calls Written.
  [[nodiscard]] core::Result<void> Save(const v1::RoutingProfile& profile) const;

  // Load, change, Save under routing-profile.lock ("routing profile"); the
  // first failure stops it and the file stays as it was. Without Acquire:
  // code 5 "routing profile lock is not configured". Blocks while another
  // process holds the lock, until `ctx` ends.
  [[nodiscard]] core::Result<void> Mutate(const core::Context& ctx,
                                          const std::function<core::Result<void>(v1::RoutingProfile&)>& change) const;
};

}  // namespace zanthera::clientrouting
