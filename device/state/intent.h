#pragma once
// The connect intent: what the user last asked for, kept in intent.json of
// the state directory so that it outlives the daemon.
//
//   clientstate::IntentStore store(state_dir, clientstatefile::Prepare(state_dir + "/intent.json"));
//   clientstate::Intent intent{.connected = true, .iface = "za0", .by = {"cli", version}};
//   if (auto r = store.Write(core::WallNow(), intent); !r) ...
//   bool want = clientstate::Wants(store.Read(), core::WallNow());
//
// The file is one compact JSON object with the schema
// "zanthera.client.intent/v1"; a file of another schema reads as no intent.
// IntentStore is a value without state of its own; concurrent writers are
// kept apart by the callers (the tunnel-action lock) and readers by the
// atomic replace.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/err.h"
#include "foundations/securefile/securefile.h"

namespace zanthera::clientstate {

inline constexpr char kIntentSchema[] = "zanthera.client.intent/v1";
inline constexpr char kIntentFile[] = "intent.json";

// Who wrote an intent: "cli", "desktop" or "unknown", and its version.
struct IntentAuthor {
  std::string product;
  std::string version;
  bool operator==(const IntentAuthor&) const = default;
};

struct Intent {
  std::string schema;
  bool connected = false;
  std::string account_id;
  std::string device_id;
  std::string iface;
  int64_t since_unix = 0;  // since when `connected` has had its value
  IntentAuthor by;
  int64_t paused_until_unix = 0;  // 0: not paused
  bool operator==(const Intent&) const = default;
};

// The record as stored (compact JSON): keys in the fixed order, empty
// optional keys left out, `by` always present.
std::string EncodeIntent(const Intent& intent);
// Decodes a stored record; fails on a value of the wrong type.
[[nodiscard]] core::Result<Intent> DecodeIntent(std::string_view text);

// False for no intent or a disconnected one; for a connected one, true unless
// it is paused until after `now`.
bool Wants(const std::optional<Intent>& intent, core::WallTime now);

class IntentStore {
 public:
  explicit IntentStore(std::string state_dir, securefile::Prepare prepare = nullptr)
      : dir_(std::move(state_dir)), prepare_(std::move(prepare)) {}

  std::string Path() const { return dir_ + "/" + kIntentFile; }

  // The stored intent, or nothing when the file is missing, unreadable, does
  // not decode, or has another schema.
  std::optional<Intent> Read() const;

  // Stamps the schema; keeps the stored since_unix when the stored intent has
  // the same `connected` value and a positive since_unix, else uses the
  // caller's non-zero since_unix or `now`; then replaces the file atomically
  // (0600, through the store's prepare hook). On failure the previous file
  // stays, except for a disconnected intent on a file system with no room
  // (ENOSPC, EDQUOT): the connected one is removed (no intent reads as not
  // connected), the record tried once more, and the write succeeds.
  [[nodiscard]] core::Result<void> Write(core::WallTime now, Intent intent) const;

 private:
  std::string dir_;
  securefile::Prepare prepare_;
};

}  // namespace zanthera::clientstate
