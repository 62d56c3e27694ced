#pragma once
// What the daemon's port publishing runtime publishes and the share command
// reads: port-publishing-status.json and port-publishing-events.json.
//
//   ZA_ASSIGN_OR_RETURN(Status st, clientshare::View(state_dir));   // what to show
//   if (clientshare::Fresh(st)) ...                                // a daemon is running
//   ZA_ASSIGN_OR_RETURN(auto events, clientshare::ReadEvents(state_dir));
//
// Plain records and functions; thread-safe.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/err.h"
#include "core/json.h"
#include "device/share/config.h"

namespace zanthera::clientshare {

inline constexpr char kStatusFile[] = "port-publishing-status.json";
inline constexpr char kEventsFile[] = "port-publishing-events.json";
// The events file is kept to this many entries of the last seven days.
inline constexpr size_t kMaxEvents = 1000;
inline constexpr auto kEventAge = std::chrono::hours(24 * 7);

struct EndpointStatus {
  std::string Address;
  bool Ready = false;
  bool operator==(const EndpointStatus&) const = default;
};

struct ServiceStatus {
  Service Rule;  // its keys sit at the top level of the record
  std::string State;
  std::string Reason;
  std::string ReasonCode;
  EndpointStatus WorkerLocal;
  EndpointStatus WorkerPrivate;
  int64_t Connections = 0;
  uint64_t UploadBytes = 0;
  uint64_t DownloadBytes = 0;
  bool operator==(const ServiceStatus&) const = default;
};

struct Event {
  Stamp At;
  std::string Service;
  std::string Kind;
  std::string WorkerID;
  bool operator==(const Event&) const = default;
};

struct Status {
  bool RuleSaved = false;
  clientshare::Config Config;
  bool Supported = true;
  std::string SessionID;
  clientshare::Authority Authority;
  uint64_t AppliedVersion = 0;
  Stamp UpdatedAt;
  // The process that keeps the file current, "<start>-<pid>" (its start in
  // clock ticks since boot, /proc/PID/stat), while it runs; empty in the
  // last file a runtime leaves behind and in files of older daemons.
  std::string Writer;
  std::string State;
  std::string Reason;
  std::vector<ServiceStatus> Services;
  std::vector<Event> Events;
};

core::ordered_json EncodeStatus(const Status& s);
core::ordered_json EncodeEvent(const Event& e);
core::ordered_json EncodeEvents(const std::vector<Event>& events);
[[nodiscard]] core::Result<Status> DecodeStatus(const core::ordered_json& j);
[[nodiscard]] core::Result<Event> DecodeEvent(const core::ordered_json& j);

// The status file, decoded. A missing file is the platform's not-exist error
// (core::IsErrno(err, ENOENT)).
[[nodiscard]] core::Result<Status> ReadStatus(const std::string& state_dir);

// Whether the file is current: its writer still runs (the same process, by
// pid and start), or, for a file with no writer, `updated_at` is set and at
// least 0 and under 2 s old.
bool Fresh(const Status& s);

// This process as a status file's writer, and whether the writer `id` still
// runs; "" when /proc cannot tell.
std::string ThisWriter();
bool WriterRuns(std::string_view id);

// The status to show: the daemon's when it is fresh and has applied the
// stored revision, else a stand-by record ("pending", "waiting for the
// Device daemon"). Failures: Load's; "read sharing status: <cause>".
[[nodiscard]] core::Result<Status> View(const std::string& state_dir);

// The events of the last seven days, at most the newest 1000, oldest first;
// none for a missing file.
[[nodiscard]] core::Result<std::vector<Event>> ReadEvents(const std::string& state_dir);

// The events of `events` that are at most seven days old at `now`, of them
// the newest kMaxEvents.
std::vector<Event> RecentEvents(std::vector<Event> events, core::WallTime now);

// The base state of a rule while nothing publishes it.
std::string BaseState(const Config& c, const Service& s);

}  // namespace zanthera::clientshare
