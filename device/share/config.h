#pragma once
// The port publishing rules of one device (port-publishing.json), their
// checks and expiry bookkeeping, the locked read-modify-write of the file,
// and the Authority that says which Workers a rule may use.
//
//   ZA_ASSIGN_OR_RETURN(Config cfg, clientshare::Load(state_dir));
//   auto updated = clientshare::Update(ctx, state_dir, [&](Config& c) -> core::Result<void> {
//     c.AllPaused = true;
//     return core::Ok();
//   });                                 // revision + 1, validated, written atomically
//   auto ip = authority.Source(cfg, "wkr_01");   // the Worker's verified overlay IPv4 address
//
// Plain values and functions; thread-safe. Load and Update take the
// cross-process lock service-sharing.lock (Update for its whole call, Load
// only while it writes the defaults of a new device).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/err.h"
#include "core/ip.h"
#include "core/json.h"
#include "device/networkpolicy/proto_fwd.h"

namespace zanthera::networkpolicy {
struct WGConfig;
}

namespace zanthera::clientshare {

inline constexpr char kConfigFile[] = "port-publishing.json";
inline constexpr char kLegacyFile[] = "service-sharing.json";
inline constexpr char kLockFile[] = "service-sharing.lock";
inline constexpr int kSchemaVersion = 2;

// A time as the files store it: an instant with the UTC offset it was
// written in (events print it in that zone), or unset (the zero time,
// "0001-01-01T00:00:00Z").
struct Stamp {
  std::optional<core::WallTime> At;
  int OffsetSeconds = 0;

  bool IsSet() const { return At.has_value(); }
  // RFC 3339 with up to nine fraction digits, in the stamp's own offset.
  std::string Text() const;
  // As Text with whole seconds.
  std::string TextSeconds() const;
  // Equal instants and offsets.
  bool operator==(const Stamp&) const = default;
};

// `t` in the machine's local offset.
Stamp LocalStamp(core::WallTime t);
// An RFC 3339 text; the zero time reads as unset. Nothing for anything else.
std::optional<Stamp> ParseStamp(std::string_view text);

struct Service {
  std::string Name;
  std::string Target;
  std::string WorkerID;
  std::string Access;
  uint16_t Port = 0;
  bool Enabled = false;
  Stamp PublishedAt;
  std::string Expiry;
  std::string Duration;
  Stamp ExpiresAt;
  std::string SessionID;

  // "<worker_id>:<port>": the Worker port the rule occupies.
  std::string EndpointKey() const;
  // The first failing check of the rule (see Validate of Config).
  [[nodiscard]] core::Result<void> Validate() const;
  // Called when a rule is enabled or resumed: binds a "session" rule to
  // `session`, fixes a "deadline" rule's end, records PublishedAt.
  // Failures: "connect this Device before choosing session expiry",
  // "connection session ended; explicitly renew --expires",
  // "invalid publication duration", "authorization expired; explicitly renew
  // --expires". A failure leaves the rule as it was.
  [[nodiscard]] core::Result<void> StartExpiry(std::string_view session, core::WallTime now);

  bool operator==(const Service&) const = default;
};

struct Config {
  int SchemaVersion = kSchemaVersion;
  uint64_t Version = 0;  // "revision"
  bool AllPaused = false;
  std::string DeviceID;
  std::string WorkspaceID;
  int64_t UploadMbps = 10;
  int64_t DownloadMbps = 10;
  int64_t MaxConnections = 32;
  std::vector<Service> Services;

  [[nodiscard]] core::Result<void> Validate() const;
  bool operator==(const Config&) const = default;
};

struct Worker {
  std::string ID;
  std::string IP;
  bool operator==(const Worker&) const = default;
};

struct Authority {
  std::string DeviceID;
  std::string WorkspaceID;
  std::string Address;
  std::vector<Worker> Workers;
  std::string Interface;                                  // not written
  std::optional<core::WallTime> FreshAt;                  // not written
  std::optional<core::MonoTime> FreshMono;                // not written: FreshAt on the monotonic clock
  std::shared_ptr<const networkpolicy::WGConfig> Config;  // not written; may be absent

  // The Worker's verified overlay IPv4 address (see the .cpp for the checks).
  // Failures: "device or workspace changed; authorize sharing again",
  // "WireGuard is not configured", "authorized Worker is absent from current
  // configuration", "Worker source is not bound to a unique authenticated
  // WireGuard peer".
  [[nodiscard]] core::Result<core::IPAddr> Source(const clientshare::Config& config, std::string_view worker_id) const;
};

// A rule target: a loopback or private dotted IPv4 address and a non-zero
// port. Failure: "target must be a loopback or private IPv4 address and TCP
// port".
struct TargetAddr {
  core::IPAddr IP;
  uint16_t Port = 0;
};
[[nodiscard]] core::Result<TargetAddr> Target(std::string_view text);

// Sets the rule's expiry afresh from the user's text ("session",
// "persistent" or a duration up to 720h) and starts it at once when the rule
// is enabled or was published before. Failure: "expiry must be session,
// persistent or a duration up to 720h", or StartExpiry's.
[[nodiscard]] core::Result<void> SetExpiry(Service& service, std::string_view expiry, std::string_view session,
                                           core::WallTime now);

// The rules of `state_dir`: the defaults (after migrating an older
// service-sharing.json) when the file is missing; a file that fails its
// checks comes back decoded together with the check's error.
[[nodiscard]] core::Result<Config> Load(const std::string& state_dir);

// The result of Update: the record as it stood at the end of the call, and
// the first error.
struct UpdateResult {
  Config config;
  std::optional<core::Err> error;
};

// Changes the file under service-sharing.lock (waiting as long as `ctx`
// allows): loads it, runs `edit`, raises the revision by one, checks and
// writes it. Nothing is written when the edit or the check fails.
UpdateResult Update(const core::Context& ctx, const std::string& state_dir,
                    const std::function<core::Result<void>(Config&)>& edit);

// Writes `value` as two-space-indented JSON, no final line break, mode 0600,
// atomically, handed to the invoking user when running as root.
[[nodiscard]] core::Result<void> WriteJSON(const std::string& dir, std::string_view name,
                                           const core::ordered_json& value);

// The Authority of the daemon's current state; FreshAt is now.
Authority NewAuthority(std::string device_id, std::string interface_name, const v1::NetworkConfig* doc,
                       std::shared_ptr<const networkpolicy::WGConfig> wg);

// The JSON forms of the records (keys as the files write them) and back.
// Decoding matches keys without regard to case and ignores unknown ones.
core::ordered_json EncodeService(const Service& s);
core::ordered_json EncodeConfig(const Config& c);
core::ordered_json EncodeAuthority(const Authority& a);
[[nodiscard]] core::Result<Service> DecodeService(const core::ordered_json& j);
[[nodiscard]] core::Result<Config> DecodeConfig(const core::ordered_json& j);
[[nodiscard]] core::Result<Authority> DecodeAuthority(const core::ordered_json& j);

namespace detail {
// The stamp at `key` of a folded object: nothing when absent or null,
// "cannot decode <key>" for anything but an RFC 3339 text.
[[nodiscard]] core::Result<std::optional<Stamp>> StampAt(const core::ordered_json& f, const char* key);
// The array of objects at `key` of a folded object, each decoded by
// `decode` (absent or null: none); anything else fails "cannot decode <key>".
template <class T, class F>
[[nodiscard]] core::Result<std::vector<T>> DecodeObjects(const core::ordered_json& f, const char* key, F decode) {
  std::vector<T> out;
  auto it = f.find(key);
  if (it == f.end() || it->is_null()) return out;
  if (!it->is_array()) return core::Fail(std::string("cannot decode ") + key);
  for (const auto& e : *it) {
    if (!e.is_object()) return core::Fail(std::string("cannot decode ") + key);
    ZA_ASSIGN_OR_RETURN(T v, decode(e));
    out.push_back(std::move(v));
  }
  return out;
}
// The address part of an interface prefix as text.
std::string AddressOf(const networkpolicy::WGConfig& wg);
// A duration above zero and at most 720 hours.
std::optional<std::chrono::nanoseconds> PublicationDuration(std::string_view text);
}  // namespace detail

}  // namespace zanthera::clientshare
