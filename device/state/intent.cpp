/*
 * Stores the user's connect intent as JSON in a state file, reads it back, and judges whether a
 * connection is wanted now. A write first reads the stored record to carry its start time over,
 * then encodes the merged record and replaces the file. A read turns a missing, damaged or foreign
 * file into no intent, which Wants takes as not wanted.
 */
#include "device/state/intent.h"

#include <unistd.h>

#include <cerrno>

#include "core/json.h"
#include "core/json_record.h"
#include "core/os_error.h"

namespace zanthera::clientstate {

std::string EncodeIntent(const Intent& intent) {
  core::ordered_json j;
  j["schema"] = intent.schema;
  j["connected"] = intent.connected;
  if (!intent.account_id.empty()) j["account_id"] = intent.account_id;
  if (!intent.device_id.empty()) j["device_id"] = intent.device_id;
  if (!intent.iface.empty()) j["iface"] = intent.iface;
  // Zero stands for unset and is left out; decoding starts from the same default, so the value
  // survives the round trip.
  if (intent.since_unix != 0) j["since_unix"] = intent.since_unix;
  core::ordered_json by = core::ordered_json::object();
  if (!intent.by.product.empty()) by["product"] = intent.by.product;
  if (!intent.by.version.empty()) by["version"] = intent.by.version;
  j["by"] = std::move(by);
  if (intent.paused_until_unix != 0) j["paused_until_unix"] = intent.paused_until_unix;
  return core::EncodeJSONCompact(j);
}

[[nodiscard]] core::Result<Intent> DecodeIntent(std::string_view text) {
  ZA_ASSIGN_OR_RETURN(auto j, core::ParseJSON(text));
  if (!j.is_object()) return core::Fail("intent: not an object");
  Intent intent;
  core::JSONRecord f(j);
  f.String("schema", intent.schema);
  f.Bool("connected", intent.connected);
  f.String("account_id", intent.account_id);
  f.String("device_id", intent.device_id);
  f.String("iface", intent.iface);
  f.Int("since_unix", intent.since_unix);
  if (auto by = f.Object("by")) {
    by->String("product", intent.by.product);
    by->String("version", intent.by.version);
    // The nested record has a result of its own, so a wrong type inside `by` is returned here,
    // ahead of the outer check.
    ZA_RETURN_IF_ERROR(by->Result());
  }
  f.Int("paused_until_unix", intent.paused_until_unix);
  ZA_RETURN_IF_ERROR(f.Result());
  return intent;
}

bool Wants(const std::optional<Intent>& intent, core::WallTime now) {
  if (!intent || !intent->connected) return false;
  // The pause is over in its own final second: with paused_until_unix 100 the intent is wanted at
  // 100 but not at 99.
  return intent->paused_until_unix == 0 || core::UnixSeconds(now) >= intent->paused_until_unix;
}

std::optional<Intent> IntentStore::Read() const {
  auto text = securefile::ReadFile(Path());
  if (!text) return std::nullopt;
  auto intent = DecodeIntent(*text);
  // A record without a schema key still decodes, with an empty schema; this comparison is what
  // turns it away.
  if (!intent || intent->schema != kIntentSchema) return std::nullopt;
  return *intent;
}

core::Result<void> IntentStore::Write(core::WallTime now, Intent intent) const {
  intent.schema = kIntentSchema;
  auto current = Read();
  // While `connected` is unchanged the stored time wins even over the caller's: stored 1000 and
  // passed 42 keeps 1000.
  if (current && current->connected == intent.connected && current->since_unix > 0) {
    intent.since_unix = current->since_unix;
  } else if (intent.since_unix == 0) {
    intent.since_unix = core::UnixSeconds(now);
  }
  const std::string text = EncodeIntent(intent);
  auto written = securefile::AtomicWriteFile(Path(), text, 0600, prepare_);
  // A failed connected write ends here with its error, because the removal below would lose the
  // stored intent.
  if (written || intent.connected) return written;
  const int err = core::ErrnoOf(written.error());
  if (err != ENOSPC && err != EDQUOT) return written;
  // No room for the replacement: a disconnect still has to stick, and no
  // intent reads as not connected. Removing the old one also frees its
  // space for a second try at the full record.
  if (::unlink(Path().c_str()) != 0 && errno != ENOENT) return written;
  (void)securefile::AtomicWriteFile(Path(), text, 0600, prepare_);
  return core::Ok();
}

}  // namespace zanthera::clientstate
