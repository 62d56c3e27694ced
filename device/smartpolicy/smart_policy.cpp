/*
 * Turns a policy descriptor into a small JSON cache record and reads that record back under the
 * same rules. Both directions go through the two constant tables: Save looks up the descriptor's
 * values and stores the table's names, and Load accepts a record only when its names fit the same
 * rows. Save also calls Load to decide whether a write is needed, so the file is the only state
 * shared between calls.
 */
#include "device/smartpolicy/smart_policy.h"

#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "core/format.h"
#include "core/json.h"
#include "core/json_record.h"
#include "device/statefile/state_dir.h"
#include "foundations/securefile/securefile.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::clientsmartpolicy {
namespace {

using core::Fail;

struct Row {
  std::string_view policy_id;
  uint64_t revision;
  v1::SmartPolicyStrategy strategy;
  std::string_view strategy_name;
};

// Id and revision must both match, so raising a revision here also makes caches saved under the
// old one unsupported.
constexpr Row kKnown[] = {
    {"smart-cn-v1", 3, v1::SMART_POLICY_STRATEGY_CN_SPLIT, "cn_split"},
    {"smart-standard-v1", 2, v1::SMART_POLICY_STRATEGY_STANDARD, "standard"},
};

// UNSPECIFIED has no entry, which is how Save comes to refuse a descriptor without a reason.
constexpr std::pair<v1::SmartPolicySelectionReason, std::string_view> kReasons[] = {
    {v1::SMART_POLICY_SELECTION_REASON_PINNED, "pinned"},
    {v1::SMART_POLICY_SELECTION_REASON_COHORT, "cohort"},
    {v1::SMART_POLICY_SELECTION_REASON_OBSERVED, "observed"},
    {v1::SMART_POLICY_SELECTION_REASON_FALLBACK, "fallback"},
};

bool ValidRegion(std::string_view r) {
  if (r == "unknown") return true;
  return r.size() == 2 && r[0] >= 'A' && r[0] <= 'Z' && r[1] >= 'A' && r[1] <= 'Z';
}

const Row* FindRow(std::string_view id, uint64_t revision) {
  for (const auto& row : kKnown)
    if (row.policy_id == id && row.revision == revision) return &row;
  return nullptr;
}

std::optional<std::string_view> ReasonName(v1::SmartPolicySelectionReason r) {
  for (const auto& [value, name] : kReasons)
    if (value == r) return name;
  return std::nullopt;
}

bool KnownReasonName(std::string_view n) {
  for (const auto& [value, name] : kReasons)
    if (name == n) return true;
  return false;
}

bool ValidState(const State& s) {
  const Row* row = FindRow(s.PolicyID, s.Revision);
  return ValidRegion(s.AccessRegion) && row != nullptr && row->strategy_name == s.Strategy &&
         KnownReasonName(s.SelectionReason);
}

// Protobuf gives an empty name for a number outside the enum, so value 9 is reported as "9".
std::string StrategyName(v1::SmartPolicyStrategy s) {
  const std::string& name = v1::SmartPolicyStrategy_Name(s);
  return name.empty() ? std::to_string(static_cast<int>(s)) : name;
}

// ordered_json keeps insertion order, so the order of these assignments is the key order in the
// file.
std::string Encode(const State& s) {
  core::ordered_json j = core::ordered_json::object();
  j["policy_id"] = s.PolicyID;
  j["revision"] = s.Revision;
  j["access_region"] = s.AccessRegion;
  j["strategy"] = s.Strategy;
  j["selection_reason"] = s.SelectionReason;
  j["refresh_after_unix"] = s.RefreshAfterUnix;
  j["updated_unix"] = s.UpdatedUnix;
  return core::EncodeJSON(j) + "\n";
}

}  // namespace

// The row and the stored name must agree; a default State (empty id, revision 0) matches no row
// and gives CN_SPLIT.
v1::SmartPolicyStrategy State::StrategyEnum() const {
  const Row* row = FindRow(PolicyID, Revision);
  if (row != nullptr && row->strategy == v1::SMART_POLICY_STRATEGY_STANDARD && Strategy == row->strategy_name) {
    return v1::SMART_POLICY_STRATEGY_STANDARD;
  }
  return v1::SMART_POLICY_STRATEGY_CN_SPLIT;
}

v1::SmartPolicyStrategy StrategyEnum(const State* state) {
  return state != nullptr ? state->StrategyEnum() : v1::SMART_POLICY_STRATEGY_CN_SPLIT;
}

core::Result<void> Save(const std::string& state_dir, const v1::SmartPolicyDescriptor* d, core::WallTime now) {
  if (d == nullptr) return core::Ok();
  const Row* row = FindRow(d->policy_id(), d->revision());
  auto reason = ReasonName(d->selection_reason());
  // Runs before the directory is created, so a refused descriptor leaves nothing on disk. The null
  // test must stay ahead of row->strategy.
  if (!ValidRegion(d->access_region()) || row == nullptr || row->strategy != d->strategy() || !reason) {
    return Fail(fmt::format("unsupported Smart policy {} revision {} strategy {}", core::Quote(d->policy_id()),
                            d->revision(), StrategyName(d->strategy())));
  }
  auto dir = clientstatefile::StateDir::Create(state_dir, 0700);
  if (!dir) return Fail(core::Wrap(dir.error(), "create state dir"));

  // Initialised by position, so the values must follow the member order of State.
  State next{d->policy_id(),       d->revision(),           d->access_region(),    std::string(row->strategy_name),
             std::string(*reason), d->refresh_after_unix(), core::UnixSeconds(now)};
  // Any Load error counts as having no cache: a missing, malformed or unsupported file leads to
  // the write below.
  if (auto cached = Load(state_dir)) {
    // A new refresh time alone is not a difference. With 2000 cached and 5000 arriving, a call at
    // 1500 writes nothing, while one at 2000 fails the strict < and stores 5000.
    if (cached->PolicyID == next.PolicyID && cached->Revision == next.Revision &&
        cached->AccessRegion == next.AccessRegion && cached->Strategy == next.Strategy &&
        cached->SelectionReason == next.SelectionReason && now < core::FromUnixSeconds(cached->RefreshAfterUnix)) {
      return core::Ok();
    }
  }
  return dir->AtomicWrite(kCacheFile, Encode(next), 0600);
}

core::Result<State> Load(const std::string& state_dir) {
  ZA_ASSIGN_OR_RETURN(std::string text, securefile::ReadFile(state_dir + "/" + kCacheFile));
  auto json = core::ParseJSON(text);
  if (!json) return Fail(core::Wrap(json.error(), "Smart policy cache is malformed"));
  if (!json->is_object()) return Fail("Smart policy cache is malformed: not a JSON object");
  State s;
  core::JSONRecord r(*json);
  r.String("policy_id", s.PolicyID);
  r.Uint("revision", s.Revision);
  r.String("access_region", s.AccessRegion);
  r.String("strategy", s.Strategy);
  r.String("selection_reason", s.SelectionReason);
  r.Int("refresh_after_unix", s.RefreshAfterUnix);
  r.Int("updated_unix", s.UpdatedUnix);
  if (auto ok = r.Result(); !ok) return Fail(core::Wrap(ok.error(), "Smart policy cache is malformed"));
  // Catches records that decode well but break the table, such as smart-cn-v1 with "standard".
  if (!ValidState(s)) return Fail("Smart policy cache is unsupported");
  return s;
}

}  // namespace zanthera::clientsmartpolicy
