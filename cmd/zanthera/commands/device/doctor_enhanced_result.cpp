/*
 * Turns the stored enhanced diagnostic run into text for display or for a report.
 * readEnhancedDiagnosticResult checks size and age from the file's metadata before it reads the
 * content, and answers with a fixed notice where it has no content to give.
 * readEnhancedDiagnosticResultForReport builds on it: RunWithTraces parses that text, and only a
 * well-typed run with at least one trace is split and re-encoded, while other text passes through.
 */
#include "cmd/zanthera/commands/device/doctor_enhanced_result.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <optional>

#include "core/json.h"
#include "device/statefile/state_dir.h"
#include "device/trace/trace_json.h"

namespace zanthera::cmd {

namespace {

core::WallTime ModTime(const struct stat& st) {
  return core::WallTime(std::chrono::duration_cast<core::WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// The traces of a stored run, or nothing when the text is no run with
// traces. The known keys must have their types, as the writer gives them.
std::optional<std::pair<core::ordered_json, std::vector<clienttrace::Trace>>> RunWithTraces(const std::string& text) {
  auto parsed = core::ParseJSON(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  core::ordered_json run = std::move(*parsed);
  // A missing or null key passes. contains is asked first because operator[] on a mutable JSON
  // object would insert the missing key, and it would then appear in the re-encoded run.
  auto typed = [&](const char* key, auto&& is) { return !run.contains(key) || run[key].is_null() || is(run[key]); };
  if (!typed("schema", [](const auto& v) { return v.is_string(); }) ||
      !typed("platform", [](const auto& v) { return v.is_string(); }) ||
      !typed("started_unix_ms", [](const auto& v) { return v.is_number_integer(); }) ||
      !typed("completed_unix_ms", [](const auto& v) { return v.is_number_integer(); }) ||
      !typed("results", [](const auto& v) { return v.is_array(); }) ||
      !typed("route_traces", [](const auto& v) { return v.is_array(); })) {
    return std::nullopt;
  }
  // typed let a missing or null list through, so it is ruled out here.
  if (!run.contains("route_traces") || !run["route_traces"].is_array() || run["route_traces"].empty()) {
    return std::nullopt;
  }
  auto report = clienttrace::ReportFromJSON(core::ordered_json{{"traces", run["route_traces"]}});
  if (!report || report->Traces.empty()) return std::nullopt;
  run.erase("route_traces");
  return std::make_pair(std::move(run), std::move(report->Traces));
}

}  // namespace

std::string readEnhancedDiagnosticResult(const std::string& state_dir, core::WallTime now) {
  auto dir = clientstatefile::StateDir::Open(state_dir);
  if (!dir) return kNoRecentEnhancedRun;
  auto st = dir->Lstat(kEnhancedDiagnosticFile);
  if (!st) return kNoRecentEnhancedRun;
  // Positive for a file from the past, negative for one dated ahead; exactly 24 hours passes
  // either way.
  const auto age = now - ModTime(*st);
  if (st->st_size <= 0 || static_cast<size_t>(st->st_size) > kEnhancedDiagnosticResultLimit ||
      age > kEnhancedDiagnosticResultMaxAge || age < -kEnhancedDiagnosticResultMaxAge) {
    return kNoRecentEnhancedRun;
  }
  // Bounded again: the file may have grown since it was looked at.
  auto content = dir->ReadFile(kEnhancedDiagnosticFile, kEnhancedDiagnosticResultLimit);
  // Lstat found an entry, so a failure here means present but unreadable, as with a symbolic link.
  if (!content) return kEnhancedRunUnreadable;
  if (content->empty()) return kNoRecentEnhancedRun;
  return *content;
}

std::pair<std::string, std::vector<clienttrace::Trace>> readEnhancedDiagnosticResultForReport(
    const std::string& state_dir, core::WallTime now) {
  std::string text = readEnhancedDiagnosticResult(state_dir, now);
  auto split = RunWithTraces(text);
  // The notices end here too, since they are not JSON.
  if (!split) return {std::move(text), {}};
  return {core::EncodeJSON(split->first) + "\n", std::move(split->second)};
}

}  // namespace zanthera::cmd
