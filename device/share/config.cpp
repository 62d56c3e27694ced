/*
 * Reads, checks, edits and stores the port publishing configuration of a state directory, and
 * decides which overlay address a published rule may accept as its Worker. Load reads without a
 * lock and takes it only when the file is missing; Update holds it throughout, edits a copy,
 * raises the version, checks the whole and writes it atomically. Decoding checks only types and
 * ranges, while Validate holds the rules, so a stored configuration that breaks a rule can still
 * be shown to the caller. Expiry changes also work on copies, so a failed call leaves the service
 * as it was. An Authority is built from the current network document and WireGuard configuration,
 * and its Source method ties a Worker's address to exactly one peer.
 */
#include "device/share/config.h"

#include <cerrno>
#include <ctime>
#include <map>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/format.h"
#include "core/json_fold.h"
#include "core/json_record.h"
#include "core/os_error.h"
#include "core/timestamp.h"
#include "device/coord/lock.h"
#include "device/networkpolicy/wireguard.h"
#include "device/statefile/statefile.h"
#include "foundations/securefile/securefile.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::clientshare {

using core::Fail;
using core::Ok;
using core::ordered_json;
using core::Result;

namespace {

// The longest publication, 30 days; the limit itself is allowed.
constexpr auto kMaxPublication = std::chrono::hours(720);
// The text of an unset stamp. ParseStamp turns it back into an unset one, so a file can be read
// and written again without inventing a date.
constexpr char kZeroTime[] = "0001-01-01T00:00:00Z";

// Adds the offset to the instant and then formats the sum as if it were UTC, which gives the local
// wall time without the process's time zone. For example, 1700000000 with an offset of 7200
// becomes 2023-11-15T00:13:20+02:00.
std::string FormatStamp(const Stamp& s, bool fraction) {
  if (!s.At) return kZeroTime;
  using namespace std::chrono;
  const auto local = *s.At + seconds(s.OffsetSeconds);
  const auto since = duration_cast<nanoseconds>(local.time_since_epoch());
  auto secs = duration_cast<seconds>(since);
  auto nanos = (since - secs).count();
  // duration_cast rounds toward zero, so an instant before 1970 can leave a negative remainder. A
  // quarter second before the epoch gives 0 s and -250,000,000 ns, which becomes -1 s and
  // 750,000,000 ns.
  if (nanos < 0) {
    secs -= seconds(1);
    nanos += 1'000'000'000;
  }
  const time_t tt = static_cast<time_t>(secs.count());
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Nine digits keep the leading zeros, then trailing zeros go: 500,000,000 ns is written as .5
  // and 1,000 ns as .000001. A whole second gets no fraction at all.
  if (fraction && nanos != 0) {
    std::string digits = fmt::format("{:09d}", nanos);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  if (s.OffsetSeconds == 0) return out + "Z";
  // The sign is printed separately, so the division works on the absolute value: -12600 gives 3
  // hours and 30 minutes, written -03:30.
  const int off = s.OffsetSeconds < 0 ? -s.OffsetSeconds : s.OffsetSeconds;
  return out + fmt::format("{}{:02d}:{:02d}", s.OffsetSeconds < 0 ? '-' : '+', off / 3600, (off / 60) % 60);
}

// Accepts 1 to 64 ASCII characters starting with a letter or digit, so web-1 passes and -web does
// not. Letters outside ASCII fail, since their bytes match none of the ranges.
bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!alnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

// The key lists are passed to FoldKeys before the fields are read. A new field needs its key here
// as well as in the matching encode and decode functions.
constexpr std::string_view kServiceKeys[] = {"name",     "target",     "worker_id",    "access",
                                             "port",     "enabled",    "published_at", "expiry",
                                             "duration", "expires_at", "session_id"};
constexpr std::string_view kConfigKeys[] = {"schema_version", "revision",        "all_paused",
                                            "device_id",      "workspace_id",    "upload_mbps",
                                            "download_mbps",  "max_connections", "services"};
constexpr std::string_view kAuthorityKeys[] = {"device_id", "workspace_id", "address", "workers"};
constexpr std::string_view kWorkerKeys[] = {"id", "ip"};

Result<Worker> DecodeWorker(const ordered_json& e) {
  ZA_ASSIGN_OR_RETURN(ordered_json f, core::FoldKeys(e, kWorkerKeys, core::UnknownKeys::kIgnore));
  Worker w;
  core::JSONRecord r(f);
  r.String("id", w.ID);
  r.String("ip", w.IP);
  ZA_RETURN_IF_ERROR(r.Result());
  return w;
}

// Decodes without calling Validate. The read error is returned as it came, because callers test it
// for ENOENT to tell a missing file from a broken one.
Result<Config> LoadConfigFile(const std::string& dir) {
  auto text = securefile::ReadFile(dir + "/" + kConfigFile);
  if (!text) return Fail(text.error());
  ZA_ASSIGN_OR_RETURN(ordered_json j, core::ParseJSON(*text));
  ZA_ASSIGN_OR_RETURN(Config c, DecodeConfig(j));
  return c;
}

}  // namespace

// ---- Stamps ----

std::string Stamp::Text() const { return FormatStamp(*this, true); }
std::string Stamp::TextSeconds() const { return FormatStamp(*this, false); }

// Takes the offset in force at t itself and not the current one, so a deadline beyond a daylight
// saving change carries the offset of its own day.
Stamp LocalStamp(core::WallTime t) {
  const time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  return Stamp{.At = t, .OffsetSeconds = static_cast<int>(tm.tm_gmtoff)};
}

// Gives three outcomes: nullopt for text that is no timestamp, an unset Stamp for the zero time in
// UTC, and otherwise the instant with the offset it was written in.
std::optional<Stamp> ParseStamp(std::string_view text) {
  if (text.size() >= 20 && text.substr(0, 19) == "0001-01-01T00:00:00") {
    // The zero time in any spelling of UTC is unset.
    const size_t at = text.find_first_of("Zz+-", 19);
    const std::string_view zone = at == std::string_view::npos ? std::string_view() : text.substr(at);
    if (zone == "Z" || zone == "z" || zone == "+00:00" || zone == "-00:00") return Stamp{};
  }
  auto at = core::ParseRFC3339(text);
  if (!at) return std::nullopt;
  Stamp s{.At = *at};
  const char last = text.back();
  // The text has already parsed as RFC 3339, so without a final Z its last six characters are a
  // sign, two digits, a colon and two digits. +05:30 gives 5 * 3600 + 30 * 60 = 19800.
  if (last != 'Z' && last != 'z' && text.size() >= 6) {
    const std::string_view off = text.substr(text.size() - 6);
    const int hh = (off[1] - '0') * 10 + (off[2] - '0');
    const int mm = (off[4] - '0') * 10 + (off[5] - '0');
    s.OffsetSeconds = (off[0] == '-' ? -1 : 1) * (hh * 3600 + mm * 60);
  }
  return s;
}

// ---- Targets and checks ----

Result<TargetAddr> Target(std::string_view text) {
  static const core::Err kBad("target must be a loopback or private IPv4 address and TCP port");
  // Splits at the last colon. An IPv6 address is split there too, but its address part then fails
  // the Is4 check.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return Fail(kBad);
  auto ip = core::IPAddr::Parse(text.substr(0, colon));
  auto port = core::ParseDecimal<uint16_t>(text.substr(colon + 1));
  if (!ip || !ip->Is4() || !port || *port == 0) return Fail(kBad);
  // A zone or a mapped form never gets here: Is4 holds only for dotted IPv4.
  if (!ip->IsLoopback() && !ip->IsPrivate()) return Fail(kBad);
  return TargetAddr{.IP = *ip, .Port = *port};
}

// Identifies the listening side of a rule. The Worker is part of the key, so two rules may use the
// same port on different Workers.
std::string Service::EndpointKey() const { return fmt::format("{}:{}", WorkerID, Port); }

Result<void> Service::Validate() const {
  if (!ValidName(Name)) return Fail("name: use 1–64 letters, digits, underscores or hyphens");
  // The qualified name is needed because the member Target hides the function of the same name
  // inside this method.
  if (auto t = clientshare::Target(Target); !t) return Fail(t.error());
  if (WorkerID.empty()) return Fail("choose a Worker for this rule");
  // Only the lower bound is tested here; for a rule read from a file, DecodeService has already
  // refused ports above 65535.
  if (Port < 1024) return Fail("Worker port must be in 1024–65535; automatic allocation is not supported");
  if (Access != "private" && Access != "worker") return Fail("access must be private or worker");
  if (Expiry == "session") {
    // A disabled rule may wait without a session; StartExpiry fills it in when the rule is
    // started.
    if (Enabled && SessionID.empty()) return Fail("connect this Device before choosing session expiry");
  } else if (Expiry == "deadline") {
    // An enabled rule needs a fixed deadline. A disabled one may have just a usable duration, from
    // which StartExpiry computes the deadline later. The clock is not consulted, so a deadline in
    // the past still passes this check.
    if (!ExpiresAt.IsSet() && (Enabled || !detail::PublicationDuration(Duration))) {
      return Fail("invalid expiry deadline");
    }
  } else if (Expiry != "persistent") {
    return Fail("invalid service expiry");
  }
  return Ok();
}

Result<void> Config::Validate() const {
  if (SchemaVersion != kSchemaVersion) return Fail("unsupported port publishing configuration format");
  auto in = [](int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; };
  // The bounds are inclusive. Zero means unlimited for the two rates, but the connection limit
  // must be at least 1.
  if (!in(UploadMbps, 0, 10000) || !in(DownloadMbps, 0, 10000) || !in(MaxConnections, 1, 256)) {
    return Fail("limits: 0–10000 Mbps (0 unlimited), 1–256 connections");
  }
  if (Services.size() > 10) return Fail("at most 10 published ports");
  // These views point into the names of Services, which stays unchanged while the loop runs.
  std::vector<std::string_view> names;
  std::vector<std::string> endpoints;
  for (const Service& s : Services) {
    if (!ValidName(s.Name) || std::find(names.begin(), names.end(), s.Name) != names.end()) {
      return Fail("port names must be valid and unique");
    }
    names.push_back(s.Name);
    if (auto v = s.Validate(); !v) return Fail(core::Wrap(v.error(), s.Name));
    // The two IDs are required only by an enabled rule, so an unauthorized Device can still store
    // disabled ones.
    if (s.Enabled && (DeviceID.empty() || WorkspaceID.empty())) {
      return Fail("authorize this Device before publishing");
    }
    // Disabled rules claim their Worker port as well, so enabling one later cannot collide with
    // another.
    std::string key = s.EndpointKey();
    if (std::find(endpoints.begin(), endpoints.end(), key) != endpoints.end()) {
      return Fail("Worker port is already used by another rule on this Device");
    }
    endpoints.push_back(std::move(key));
  }
  return Ok();
}

namespace detail {

// A missing or null key is a success with an empty optional. Anything else must be a string that
// ParseStamp accepts; the zero time gives a present but unset stamp.
Result<std::optional<Stamp>> StampAt(const ordered_json& f, const char* key) {
  auto it = f.find(key);
  if (it == f.end() || it->is_null()) return std::optional<Stamp>();
  if (!it->is_string()) return Fail(std::string("cannot decode ") + key);
  auto s = ParseStamp(it->get<std::string>());
  if (!s) return Fail(std::string("cannot decode ") + key);
  return std::optional<Stamp>(*s);
}

// Returns nullopt for text that does not parse, for zero and negative durations and for anything
// above 720h.
std::optional<std::chrono::nanoseconds> PublicationDuration(std::string_view text) {
  auto d = core::ParseDuration(text);
  if (!d || *d <= std::chrono::nanoseconds::zero() || *d > kMaxPublication) return std::nullopt;
  return *d;
}

std::string AddressOf(const networkpolicy::WGConfig& wg) {
  return wg.Interface.Address.IsValid() ? wg.Interface.Address.Addr().String() : "";
}

}  // namespace detail

// Replaces the expiry of a rule and starts it anew. The old deadline, session and duration are
// cleared first; otherwise StartExpiry would keep the old deadline or refuse the new session, and
// a renewal would have no effect.
Result<void> SetExpiry(Service& service, std::string_view expiry, std::string_view session, core::WallTime now) {
  Service next = service;
  next.ExpiresAt = {};
  next.SessionID.clear();
  next.Duration.clear();
  if (expiry == "session" || expiry == "persistent") {
    next.Expiry = std::string(expiry);
  } else {
    if (!detail::PublicationDuration(expiry))
      return Fail("expiry must be session, persistent or a duration up to 720h");
    next.Expiry = "deadline";
    next.Duration = std::string(expiry);
  }
  // The time runs only for a rule that is enabled or was published before. Setting 2h on a
  // disabled rule that was never published stores the duration and leaves the deadline to a later
  // StartExpiry.
  if (next.Enabled || next.PublishedAt.IsSet()) ZA_RETURN_IF_ERROR(next.StartExpiry(session, now));
  service = std::move(next);
  return Ok();
}

// May be called again for a running rule: a deadline, session or publication time that is already
// set is kept, so repeated calls do not extend the expiry.
Result<void> Service::StartExpiry(std::string_view session, core::WallTime now) {
  Service next = *this;
  if (next.Expiry == "session") {
    if (session.empty()) return Fail("connect this Device before choosing session expiry");
    // A rule bound to an earlier connection session is refused and not moved to the new one.
    // SetExpiry is the way out, since it clears the binding.
    if (!next.SessionID.empty() && next.SessionID != session) {
      return Fail("connection session ended; explicitly renew --expires");
    }
    next.SessionID = std::string(session);
  } else if (next.Expiry == "deadline") {
    if (!next.ExpiresAt.IsSet()) {
      auto d = detail::PublicationDuration(next.Duration);
      if (!d) return Fail("invalid publication duration");
      next.ExpiresAt = LocalStamp(now + std::chrono::duration_cast<core::WallTime::duration>(*d));
    }
    // ExpiresAt is set on both paths by now, so At can be dereferenced. A deadline equal to now
    // has already passed.
    if (!(now < *next.ExpiresAt.At)) return Fail("authorization expired; explicitly renew --expires");
  }
  if (!next.PublishedAt.IsSet()) next.PublishedAt = LocalStamp(now);
  *this = std::move(next);
  return Ok();
}

// ---- JSON ----

ordered_json EncodeService(const Service& s) {
  // Empty duration and session_id are left out, while both timestamps are always written, an unset
  // one as the zero time. Keys keep the order of insertion.
  ordered_json j = ordered_json::object();
  j["name"] = s.Name;
  j["target"] = s.Target;
  j["worker_id"] = s.WorkerID;
  j["access"] = s.Access;
  j["port"] = s.Port;
  j["enabled"] = s.Enabled;
  j["published_at"] = s.PublishedAt.Text();
  j["expiry"] = s.Expiry;
  if (!s.Duration.empty()) j["duration"] = s.Duration;
  j["expires_at"] = s.ExpiresAt.Text();
  if (!s.SessionID.empty()) j["session_id"] = s.SessionID;
  return j;
}

ordered_json EncodeConfig(const Config& c) {
  ordered_json services = ordered_json::array();
  for (const auto& s : c.Services) services.push_back(EncodeService(s));
  return ordered_json{{"schema_version", c.SchemaVersion}, {"revision", c.Version},
                      {"all_paused", c.AllPaused},         {"device_id", c.DeviceID},
                      {"workspace_id", c.WorkspaceID},     {"upload_mbps", c.UploadMbps},
                      {"download_mbps", c.DownloadMbps},   {"max_connections", c.MaxConnections},
                      {"services", std::move(services)}};
}

// Writes only the IDs, the address and the Workers. The interface name, the freshness times and
// the WireGuard configuration stay in memory.
ordered_json EncodeAuthority(const Authority& a) {
  ordered_json workers = ordered_json::array();
  for (const auto& w : a.Workers) workers.push_back(ordered_json{{"id", w.ID}, {"ip", w.IP}});
  return ordered_json{{"device_id", a.DeviceID},
                      {"workspace_id", a.WorkspaceID},
                      {"address", a.Address},
                      {"workers", std::move(workers)}};
}

Result<Service> DecodeService(const ordered_json& j) {
  ZA_ASSIGN_OR_RETURN(ordered_json f, core::FoldKeys(j, kServiceKeys, core::UnknownKeys::kIgnore));
  Service s;
  core::JSONRecord r(f);
  r.String("name", s.Name);
  r.String("target", s.Target);
  r.String("worker_id", s.WorkerID);
  r.String("access", s.Access);
  // Read into a wider type so that a port that is too large is reported: 65537 put straight into
  // 16 bits would become 1.
  uint32_t port = 0;
  r.Uint("port", port);
  r.Bool("enabled", s.Enabled);
  r.String("expiry", s.Expiry);
  r.String("duration", s.Duration);
  r.String("session_id", s.SessionID);
  ZA_RETURN_IF_ERROR(r.Result());
  if (port > 65535) return Fail("cannot decode port");
  s.Port = static_cast<uint16_t>(port);
  ZA_ASSIGN_OR_RETURN(auto published, detail::StampAt(f, "published_at"));
  ZA_ASSIGN_OR_RETURN(auto expires, detail::StampAt(f, "expires_at"));
  // A missing or null timestamp leaves the stamp of the new Service at its default.
  if (published) s.PublishedAt = *published;
  if (expires) s.ExpiresAt = *expires;
  return s;
}

Result<Config> DecodeConfig(const ordered_json& j) {
  ZA_ASSIGN_OR_RETURN(ordered_json f, core::FoldKeys(j, kConfigKeys, core::UnknownKeys::kIgnore));
  Config c;
  core::JSONRecord r(f);
  int64_t schema = c.SchemaVersion;
  r.Int("schema_version", schema);
  r.Uint("revision", c.Version);
  r.Bool("all_paused", c.AllPaused);
  r.String("device_id", c.DeviceID);
  r.String("workspace_id", c.WorkspaceID);
  r.Int("upload_mbps", c.UploadMbps);
  r.Int("download_mbps", c.DownloadMbps);
  r.Int("max_connections", c.MaxConnections);
  ZA_RETURN_IF_ERROR(r.Result());
  // Checked before narrowing, because 4294967297 would otherwise turn into 1 and could pass for
  // another format version. Whether the version is supported is for Validate to decide.
  if (schema < INT32_MIN || schema > INT32_MAX) return Fail("cannot decode schema_version");
  c.SchemaVersion = static_cast<int>(schema);
  ZA_ASSIGN_OR_RETURN(c.Services, detail::DecodeObjects<Service>(f, "services", DecodeService));
  return c;
}

// Restores what EncodeAuthority writes and no WireGuard configuration, so Source cannot approve a
// Worker from a decoded Authority alone.
Result<Authority> DecodeAuthority(const ordered_json& j) {
  ZA_ASSIGN_OR_RETURN(ordered_json f, core::FoldKeys(j, kAuthorityKeys, core::UnknownKeys::kIgnore));
  Authority a;
  core::JSONRecord r(f);
  r.String("device_id", a.DeviceID);
  r.String("workspace_id", a.WorkspaceID);
  r.String("address", a.Address);
  ZA_RETURN_IF_ERROR(r.Result());
  ZA_ASSIGN_OR_RETURN(a.Workers, detail::DecodeObjects<Worker>(f, "workers", DecodeWorker));
  return a;
}

// ---- Files ----

Result<void> WriteJSON(const std::string& dir, std::string_view name, const ordered_json& value) {
  // The file is readable and writable by its owner only.
  return clientstatefile::AtomicWrite(dir + "/" + std::string(name), core::EncodeJSON(value), 0600);
}

namespace {

// The file as stored, with the check's verdict; a missing file is the
// platform's not-exist error.
Result<Config> loadConfig(const std::string& dir, std::optional<Config>* decoded = nullptr) {
  ZA_ASSIGN_OR_RETURN(Config c, LoadConfigFile(dir));
  // Copied before the check, so a caller can still show a configuration that decodes but breaks a
  // rule.
  if (decoded != nullptr) *decoded = c;
  ZA_RETURN_IF_ERROR(c.Validate());
  return c;
}

// Retires an older sharing file once: it is switched off and its version
// raised, so an older client reading it stops sharing.
Result<void> DisableLegacy(const std::string& dir) {
  auto text = securefile::ReadFile(dir + "/" + kLegacyFile);
  // Returned without a prefix because loadOrInitialize tests this error for ENOENT, the ordinary
  // case of no older file.
  if (!text) return Fail(text.error());
  auto parsed = core::ParseJSON(*text);
  if (!parsed) return Fail(core::Wrap(parsed.error(), "disable old sharing configuration"));
  if (parsed->is_null()) return Fail("invalid old sharing configuration");
  if (!parsed->is_object()) {
    return Fail(core::Wrap(core::Err(fmt::format("json: cannot decode {} into an object", parsed->type_name())),
                           "disable old sharing configuration"));
  }
  // A missing version, or one that is not an unsigned number, counts as 0 and is written back as
  // 1; a stored 7 becomes 8.
  uint64_t version = 0;
  if (auto it = parsed->find("version"); it != parsed->end() && it->is_number_unsigned()) {
    version = it->get<uint64_t>();
  }
  // The map puts the keys in alphabetical order. Keys that are unknown here are carried over, so
  // only enabled and version change.
  std::map<std::string, ordered_json> sorted;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) sorted[it.key()] = it.value();
  sorted["enabled"] = false;
  sorted["version"] = version + 1;
  ordered_json out = ordered_json::object();
  for (auto& [k, v] : sorted) out[k] = std::move(v);
  return WriteJSON(dir, kLegacyFile, out);
}

// loadConfig, or the defaults (with the legacy file retired) when the file
// is missing; `decoded` gets what was read even when the check failed.
Result<Config> loadOrInitialize(const std::string& dir, std::optional<Config>* decoded) {
  // Runs under the lock and reads again, since another process may have created the file between
  // Load's first attempt and its getting the lock.
  auto loaded = loadConfig(dir, decoded);
  if (loaded || !core::IsErrno(loaded.error(), ENOENT)) return loaded;
  ZA_RETURN_IF_ERROR(clientstatefile::ValidatePrivilegedDir(dir));
  if (auto legacy = DisableLegacy(dir); !legacy) {
    // With neither file present the defaults are returned and nothing is written; the
    // configuration file is then first created by a successful Update.
    if (core::IsErrno(legacy.error(), ENOENT)) return Config{};
    return Fail(legacy.error());
  }
  Config defaults;
  if (decoded != nullptr) *decoded = defaults;
  // The older file is switched off before this write. In the reverse order, a failure to switch it
  // off would not be retried, because the next load would find the new file and never come here.
  ZA_RETURN_IF_ERROR(WriteJSON(dir, kConfigFile, EncodeConfig(defaults)));
  return defaults;
}

}  // namespace

// The lock is needed only when the file is missing. A corrupt or invalid file is returned as an
// error and is not replaced by defaults.
Result<Config> Load(const std::string& state_dir) {
  auto loaded = loadConfig(state_dir);
  if (loaded || !core::IsErrno(loaded.error(), ENOENT)) return loaded;
  // The three seconds bound the wait for the lock, not the work done after it is held.
  auto [ctx, cancel] = core::WithTimeout(core::Background(), std::chrono::seconds(3));
  auto lock = clientcoord::Acquire(ctx, state_dir + "/" + kLockFile, "port publishing initialization");
  cancel();
  if (!lock) return Fail(lock.error());
  return loadOrInitialize(state_dir, nullptr);
}

UpdateResult Update(const core::Context& ctx, const std::string& state_dir,
                    const std::function<Result<void>(Config&)>& edit) {
  UpdateResult out;
  auto lock = clientcoord::Acquire(ctx, state_dir + "/" + kLockFile, "port publishing");
  if (!lock) {
    out.error = lock.error();
    return out;
  }
  if (auto ok = clientstatefile::ValidatePrivilegedDir(state_dir); !ok) {
    out.error = ok.error();
    return out;
  }
  std::optional<Config> decoded;
  auto loaded = loadOrInitialize(state_dir, &decoded);
  if (!loaded) {
    // Lets the caller display a stored configuration that failed its check; edit is not run on it.
    if (decoded) out.config = *decoded;
    out.error = loaded.error();
    return out;
  }
  // edit changes only this copy. Until the write succeeds, out.config stays the stored
  // configuration, so a failed Update reports what is still on disk.
  Config next = *loaded;
  out.config = *loaded;
  if (auto e = edit(next); !e) {
    out.error = e.error();
    return out;
  }
  // Raised after edit, so the callback sees the stored version and cannot decide the new one by
  // itself. The version goes up even when edit changed nothing.
  next.Version++;
  if (auto v = next.Validate(); !v) {
    out.error = v.error();
    return out;
  }
  if (auto w = WriteJSON(state_dir, kConfigFile, EncodeConfig(next)); !w) {
    out.error = w.error();
    return out;
  }
  out.config = std::move(next);
  return out;
}

// ---- Authority ----

Authority NewAuthority(std::string device_id, std::string interface_name, const v1::NetworkConfig* doc,
                       std::shared_ptr<const networkpolicy::WGConfig> wg) {
  Authority a;
  a.DeviceID = std::move(device_id);
  a.Interface = std::move(interface_name);
  a.FreshAt = core::WallNow();
  // Both clocks are read at the moment of building, so the age can also be measured on the
  // monotonic clock, which is not affected by changes to the wall time.
  a.FreshMono = core::MonoNow();
  // Without both the document and the WireGuard configuration the workspace, address and Workers
  // stay empty.
  if (doc != nullptr && wg != nullptr) {
    a.WorkspaceID = doc->workspace_id();
    a.Address = detail::AddressOf(*wg);
    for (const auto& p : doc->peers()) {
      // Only peers whose reference begins with wkr_ count as Workers. The address is kept as text
      // and is parsed first in Source.
      if (p.node_ref().size() >= 4 && p.node_ref().starts_with("wkr_")) {
        a.Workers.push_back(Worker{.ID = p.node_ref(), .IP = p.overlay_ip()});
      }
    }
  }
  a.Config = std::move(wg);
  return a;
}

// Returns the overlay address of a Worker only if the WireGuard configuration ties that address to
// this Worker's peer and to no other. Each doubt along the way ends in an error and not in a
// guess.
Result<core::IPAddr> Authority::Source(const clientshare::Config& config, std::string_view worker_id) const {
  if (DeviceID != config.DeviceID || WorkspaceID != config.WorkspaceID) {
    return Fail("device or workspace changed; authorize sharing again");
  }
  if (Config == nullptr) return Fail("WireGuard is not configured");
  const Worker* found = nullptr;
  for (const auto& w : Workers) {
    if (w.ID == worker_id) found = &w;
  }
  std::optional<core::IPAddr> ip;
  if (found != nullptr) {
    if (auto p = core::IPAddr::Parse(found->IP); p && p->Is4()) ip = *p;
  }
  if (!ip) return Fail("authorized Worker is absent from current configuration");
  // Finds the longest allowed prefix that contains the address, the same choice WireGuard makes
  // between peers. If one peer has a matching /24 and another the /32, the /32 wins whatever their
  // order.
  int best_bits = -1;
  const networkpolicy::WGPeer* best = nullptr;
  bool tie = false;
  for (const auto& peer : Config->Peers) {
    for (const auto& prefix : peer.AllowedIPs) {
      if (!prefix.Masked().Contains(*ip)) continue;
      if (prefix.Bits() > best_bits) {
        best_bits = prefix.Bits();
        best = &peer;
        // A longer prefix settles an earlier tie between shorter ones.
        tie = false;
      } else if (prefix.Bits() == best_bits && best != nullptr && peer.NodeRef != best->NodeRef) {
        // The same prefix listed twice for one peer is no tie; the node references must differ.
        tie = true;
      }
    }
  }
  // The prefix must be a /32, since a wider one would let the peer send from other addresses too.
  // The public key must decode to the 32 bytes of a WireGuard key; a failed decode becomes an
  // empty string and is refused by the same test.
  const bool bound = best != nullptr && best_bits == 32 && best->NodeRef == worker_id && !tie &&
                     core::Base64DecodeStrict(best->PublicKey).value_or("").size() == 32;
  if (!bound) return Fail("Worker source is not bound to a unique authenticated WireGuard peer");
  return *ip;
}

}  // namespace zanthera::clientshare
