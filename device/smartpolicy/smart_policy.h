#pragma once
// The smart policy the control plane assigned to this device, checked
// against the policies this program knows and cached in smart-policy.json of
// the state directory.
//
//   ZA_RETURN_IF_ERROR(clientsmartpolicy::Save(state_dir, &resp.smart_policy(), core::WallNow()));
//   auto state = clientsmartpolicy::Load(state_dir);
//   auto strategy = clientsmartpolicy::StrategyEnum(state ? &*state : nullptr);
//
// Only two rows are known: "smart-cn-v1" revision 3 with CN_SPLIT
// ("cn_split") and "smart-standard-v1" revision 2 with STANDARD
// ("standard"). A reader that finds no usable cache gets CN_SPLIT.
//
// Stateless functions; the file is replaced atomically, so concurrent readers
// see a whole record. Thread-safe.

#include <cstdint>
#include <string>

#include "core/clock.h"
#include "core/err.h"

namespace zanthera::v1 {
class SmartPolicyDescriptor;
enum SmartPolicyStrategy : int;
}  // namespace zanthera::v1

namespace zanthera::clientsmartpolicy {

inline constexpr char kCacheFile[] = "smart-policy.json";

// The cache record; JSON keys in this order.
struct State {
  std::string PolicyID;          // "policy_id"
  uint64_t Revision = 0;         // "revision"
  std::string AccessRegion;      // "access_region": "unknown" or two letters A-Z
  std::string Strategy;          // "strategy": "cn_split" or "standard"
  std::string SelectionReason;   // "selection_reason": "pinned", "cohort", "observed", "fallback"
  int64_t RefreshAfterUnix = 0;  // "refresh_after_unix"
  int64_t UpdatedUnix = 0;       // "updated_unix": when it was saved

  bool operator==(const State&) const = default;

  // STANDARD for the "smart-standard-v1" row, else CN_SPLIT.
  v1::SmartPolicyStrategy StrategyEnum() const;
};

// StrategyEnum of the state, or CN_SPLIT when there is none.
v1::SmartPolicyStrategy StrategyEnum(const State* state);

// Checks and caches `descriptor` (null: nothing happens). Refused:
// "unsupported Smart policy %q revision %d strategy %s" (strategy by its enum
// name), the cache unchanged. The same policy, reason and region as the cache
// before the cache's refresh time writes nothing. Other failures: "create
// state dir: %w" and the atomic write's own error. The file is 0600, handed
// to the invoking user under root.
[[nodiscard]] core::Result<void> Save(const std::string& state_dir, const v1::SmartPolicyDescriptor* descriptor,
                                      core::WallTime now);

// The cached state. Read errors (a missing file included) are returned
// unchanged; "Smart policy cache is malformed: %w" for a file that is not a
// State object; "Smart policy cache is unsupported" for a state that is not
// a known policy.
[[nodiscard]] core::Result<State> Load(const std::string& state_dir);

}  // namespace zanthera::clientsmartpolicy
