/*
 * Converts the sharing status and the event list to and from JSON, and reads them back from the
 * state directory. A reader starts from the saved config and takes the status file as it stands
 * only if its writer is alive and has applied that same config version; otherwise it builds a
 * waiting status from the config. Whether the writer is alive is judged by a mark of process start
 * time and pid, checked against /proc, or by the age of the file's time stamp when there is no
 * mark. Events come from a file of their own and are trimmed by age and number on every read.
 */
#include "device/share/status.h"

#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "core/clock.h"
#include "core/json_fold.h"
#include "core/json_record.h"
#include "core/os_error.h"
#include "foundations/securefile/securefile.h"

namespace zanthera::clientshare {

using core::Fail;
using core::ordered_json;
using core::Result;

namespace {

// The events file may hold a thousand entries.
constexpr size_t kEventsLimit = 4 << 20;

// The decoders pass these lists to FoldKeys, which ignores other keys. A new field has to be added
// here as well as to its encoder and decoder.
constexpr std::string_view kStatusKeys[] = {"rule_saved", "config",          "supported",  "session_id",
                                            "authority",  "applied_version", "updated_at", "writer",
                                            "state",      "reason",          "services",   "events"};
// The rule's own keys are absent because they lie in the same JSON object and DecodeService reads
// them from there.
constexpr std::string_view kServiceStatusKeys[] = {"state",          "reason",      "reason_code",  "worker_local",
                                                   "worker_private", "connections", "upload_bytes", "download_bytes"};
constexpr std::string_view kEndpointKeys[] = {"address", "ready"};
constexpr std::string_view kEventKeys[] = {"at", "service", "kind", "worker_id"};

ordered_json EncodeEndpoint(const EndpointStatus& e) {
  ordered_json j = ordered_json::object();
  if (!e.Address.empty()) j["address"] = e.Address;
  j["ready"] = e.Ready;
  return j;
}

Result<EndpointStatus> DecodeEndpoint(const ordered_json& j) {
  EndpointStatus e;
  if (!j.is_object()) return Fail("cannot decode endpoint");
  ZA_ASSIGN_OR_RETURN(ordered_json f, core::FoldKeys(j, kEndpointKeys, core::UnknownKeys::kIgnore));
  core::JSONRecord r(f);
  r.String("address", e.Address);
  r.Bool("ready", e.Ready);
  ZA_RETURN_IF_ERROR(r.Result());
  return e;
}

Result<ServiceStatus> DecodeServiceStatus(const ordered_json& j) {
  ServiceStatus s;
  ZA_ASSIGN_OR_RETURN(s.Rule, DecodeService(j));
  ZA_ASSIGN_OR_RETURN(ordered_json f, core::FoldKeys(j, kServiceStatusKeys, core::UnknownKeys::kIgnore));
  core::JSONRecord r(f);
  r.String("state", s.State);
  r.String("reason", s.Reason);
  r.String("reason_code", s.ReasonCode);
  r.Int("connections", s.Connections);
  r.Uint("upload_bytes", s.UploadBytes);
  r.Uint("download_bytes", s.DownloadBytes);
  // The calls above go unchecked, so an error in any of them is picked up here.
  ZA_RETURN_IF_ERROR(r.Result());
  // A missing or null endpoint keeps its default value and is not an error.
  if (auto it = f.find("worker_local"); it != f.end() && !it->is_null()) {
    ZA_ASSIGN_OR_RETURN(s.WorkerLocal, DecodeEndpoint(*it));
  }
  if (auto it = f.find("worker_private"); it != f.end() && !it->is_null()) {
    ZA_ASSIGN_OR_RETURN(s.WorkerPrivate, DecodeEndpoint(*it));
  }
  return s;
}

}  // namespace

ordered_json EncodeEvent(const Event& e) {
  ordered_json j = ordered_json::object();
  j["at"] = e.At.Text();
  if (!e.Service.empty()) j["service"] = e.Service;
  j["kind"] = e.Kind;
  if (!e.WorkerID.empty()) j["worker_id"] = e.WorkerID;
  return j;
}

ordered_json EncodeEvents(const std::vector<Event>& events) {
  ordered_json list = ordered_json::array();
  for (const auto& e : events) list.push_back(EncodeEvent(e));
  return list;
}

Result<Event> DecodeEvent(const ordered_json& j) {
  if (!j.is_object()) return Fail("cannot decode event");
  ZA_ASSIGN_OR_RETURN(ordered_json f, core::FoldKeys(j, kEventKeys, core::UnknownKeys::kIgnore));
  Event e;
  core::JSONRecord r(f);
  r.String("service", e.Service);
  r.String("kind", e.Kind);
  r.String("worker_id", e.WorkerID);
  ZA_RETURN_IF_ERROR(r.Result());
  ZA_ASSIGN_OR_RETURN(auto at, detail::StampAt(f, "at"));
  // An event without a time is accepted with At unset, and RecentEvents never drops such an event
  // for its age.
  if (at) e.At = *at;
  return e;
}

ordered_json EncodeStatus(const Status& s) {
  ordered_json j = ordered_json::object();
  if (s.RuleSaved) j["rule_saved"] = true;
  j["config"] = EncodeConfig(s.Config);
  j["supported"] = s.Supported;
  j["session_id"] = s.SessionID;
  j["authority"] = EncodeAuthority(s.Authority);
  j["applied_version"] = s.AppliedVersion;
  j["updated_at"] = s.UpdatedAt.Text();
  if (!s.Writer.empty()) j["writer"] = s.Writer;
  j["state"] = s.State;
  if (!s.Reason.empty()) j["reason"] = s.Reason;
  ordered_json services = ordered_json::array();
  for (const auto& r : s.Services) {
    // The rule's object is extended in place, so rule and status share one flat object, as
    // DecodeServiceStatus expects.
    ordered_json e = EncodeService(r.Rule);
    e["state"] = r.State;
    if (!r.Reason.empty()) e["reason"] = r.Reason;
    if (!r.ReasonCode.empty()) e["reason_code"] = r.ReasonCode;
    e["worker_local"] = EncodeEndpoint(r.WorkerLocal);
    e["worker_private"] = EncodeEndpoint(r.WorkerPrivate);
    e["connections"] = r.Connections;
    e["upload_bytes"] = r.UploadBytes;
    e["download_bytes"] = r.DownloadBytes;
    services.push_back(std::move(e));
  }
  j["services"] = std::move(services);
  // Left out when empty, unlike "services", which is written even as an empty array.
  if (!s.Events.empty()) j["events"] = EncodeEvents(s.Events);
  return j;
}

Result<Status> DecodeStatus(const ordered_json& j) {
  if (!j.is_object()) return Fail("cannot decode status");
  ZA_ASSIGN_OR_RETURN(ordered_json f, core::FoldKeys(j, kStatusKeys, core::UnknownKeys::kIgnore));
  Status s;
  core::JSONRecord r(f);
  r.Bool("rule_saved", s.RuleSaved);
  r.Bool("supported", s.Supported);
  r.String("session_id", s.SessionID);
  r.Uint("applied_version", s.AppliedVersion);
  r.String("state", s.State);
  r.String("reason", s.Reason);
  r.String("writer", s.Writer);
  ZA_RETURN_IF_ERROR(r.Result());
  ZA_ASSIGN_OR_RETURN(auto at, detail::StampAt(f, "updated_at"));
  if (at) s.UpdatedAt = *at;
  if (auto it = f.find("config"); it != f.end() && !it->is_null()) {
    if (!it->is_object()) return Fail("cannot decode config");
    ZA_ASSIGN_OR_RETURN(s.Config, DecodeConfig(*it));
  }
  if (auto it = f.find("authority"); it != f.end() && !it->is_null()) {
    if (!it->is_object()) return Fail("cannot decode authority");
    ZA_ASSIGN_OR_RETURN(s.Authority, DecodeAuthority(*it));
  }
  ZA_ASSIGN_OR_RETURN(s.Services, detail::DecodeObjects<ServiceStatus>(f, "services", DecodeServiceStatus));
  ZA_ASSIGN_OR_RETURN(s.Events, detail::DecodeObjects<Event>(f, "events", DecodeEvent));
  return s;
}

Result<Status> ReadStatus(const std::string& state_dir) {
  // The file error is passed on unchanged, because View must tell a missing file from other
  // failures.
  ZA_ASSIGN_OR_RETURN(std::string text, securefile::ReadFile(state_dir + "/" + kStatusFile));
  ZA_ASSIGN_OR_RETURN(ordered_json j, core::ParseJSON(text));
  return DecodeStatus(j);
}

namespace {

// Field 22 of /proc/PID/stat, the process's start in clock ticks since boot.
std::string StartTicks(const std::string& pid) {
  auto stat = securefile::ReadFile("/proc/" + pid + "/stat", 4096);
  if (!stat) return "";
  // The command name in field 2 is in parentheses and may itself contain spaces or ")". In "7 (a
  // b) c) S 1" only the last ")" ends it.
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream fields(stat->substr(close + 1));
  std::string field;
  // The text after the name begins with field 3, so the count starts there and the 20th word read
  // is field 22.
  for (int i = 3; i <= 22 && (fields >> field); ++i) {
    if (i == 22) return field;
  }
  return "";
}

}  // namespace

// Gives for example "81234-512" for start tick 81234 and pid 512, or an empty string when the
// start cannot be read.
std::string ThisWriter() {
  const std::string pid = std::to_string(::getpid());
  const std::string start = StartTicks(pid);
  return start.empty() ? "" : start + "-" + pid;
}

// The pid alone would not do, since the system reuses pids: a new process 512 has another start
// tick, and the comparison at the end fails.
bool WriterRuns(std::string_view id) {
  const size_t dash = id.rfind('-');
  // Refuses an id without a dash or with an empty half, such as "-512" or "81234-".
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == id.size()) return false;
  const std::string pid(id.substr(dash + 1));
  if (pid.find_first_not_of("0123456789") != std::string::npos) return false;
  const std::string start = StartTicks(pid);
  return !start.empty() && start == id.substr(0, dash);
}

bool Fresh(const Status& s) {
  // A writer mark decides alone, however old the time stamp is.
  if (!s.Writer.empty()) return WriterRuns(s.Writer);
  if (!s.UpdatedAt.IsSet()) return false;
  const auto age = core::WallNow() - *s.UpdatedAt.At;
  // 1.9 s is fresh and 2 s is not. A stamp in the future, as after the clock was set back, gives a
  // negative age and is not fresh.
  return age >= std::chrono::nanoseconds::zero() && age < std::chrono::seconds(2);
}

std::string BaseState(const Config& c, const Service& s) {
  if (s.Enabled) return c.AllPaused ? "paused" : "pending";
  // A disabled rule that was published before is "paused"; one that never was is a "draft".
  return s.PublishedAt.IsSet() ? "paused" : "draft";
}

Result<Status> View(const std::string& state_dir) {
  ZA_ASSIGN_OR_RETURN(Config cfg, Load(state_dir));
  auto read = ReadStatus(state_dir);
  // A missing status file is normal and leads to the waiting status below; any other read failure
  // is returned.
  if (!read && !core::IsErrno(read.error(), ENOENT)) return Fail(core::Wrap(read.error(), "read sharing status"));
  const bool fresh = read && Fresh(*read);
  // With the config at version 5 and a status that applied 4, the file describes old rules and is
  // not shown.
  if (fresh && read->AppliedVersion == cfg.Version) {
    Status current = std::move(*read);
    current.Writer.clear();  // the file's own bookkeeping
    return current;
  }
  Status s;
  s.State = "pending";
  s.Reason = "waiting for the Device daemon";
  s.Config = cfg;
  s.Supported = true;
  // The session id is taken only from a live writer, while the authority is kept even from a stale
  // status.
  if (fresh) s.SessionID = read->SessionID;
  if (read) s.Authority = read->Authority;
  for (const auto& rule : cfg.Services) {
    ServiceStatus st;
    st.Rule = rule;
    st.State = BaseState(cfg, rule);
    st.ReasonCode = "device_not_connected";
    s.Services.push_back(std::move(st));
  }
  return s;
}

std::vector<Event> RecentEvents(std::vector<Event> events, core::WallTime now) {
  std::vector<Event> kept;
  for (auto& e : events) {
    if (e.At.IsSet() && now - *e.At.At > kEventAge) continue;
    kept.push_back(std::move(e));
  }
  // Cuts from the front, so the entries at the end of the list stay: with three more than
  // kMaxEvents, the first three go.
  if (kept.size() > kMaxEvents) kept.erase(kept.begin(), kept.end() - static_cast<long>(kMaxEvents));
  return kept;
}

Result<std::vector<Event>> ReadEvents(const std::string& state_dir) {
  auto text = securefile::ReadFile(state_dir + "/" + kEventsFile, kEventsLimit);
  if (!text) {
    if (core::IsErrno(text.error(), ENOENT)) return std::vector<Event>{};
    return Fail(text.error());
  }
  ZA_ASSIGN_OR_RETURN(ordered_json j, core::ParseJSON(*text));
  std::vector<Event> events;
  if (!j.is_null()) {
    if (!j.is_array()) return Fail("cannot decode events");
    for (const auto& e : j) {
      // One entry that cannot be decoded fails the whole read.
      ZA_ASSIGN_OR_RETURN(Event ev, DecodeEvent(e));
      events.push_back(std::move(ev));
    }
  }
  return RecentEvents(std::move(events), core::WallNow());
}

}  // namespace zanthera::clientshare
