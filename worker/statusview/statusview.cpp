/*
 * Builds one-line status texts from agent records. Each function deals with a null record first,
 * then lets the more basic condition decide before it reads finer fields. No state is kept between
 * calls.
 */
#include "worker/statusview/statusview.h"

#include <vector>

#include <fmt/format.h>

#include "zanthera/agent/v1/local.pb.h"

namespace zanthera::statusview {

std::string Control(const agent::v1::GetStatusResponse* status) {
  if (status == nullptr || !status->control_contact_reported()) return "not reported by this agent version";
  // An age of 0 is a real contact and gives "last contact 0s ago"; only negative ages mean there
  // was none.
  std::string text = status->last_control_contact_age_seconds() >= 0
                         ? fmt::format("last contact {}s ago", status->last_control_contact_age_seconds())
                         : "no successful contact since agent start";
  // Added after either text, so an old success and a newer failure can show together.
  if (!status->control_error().empty()) text += "; last attempt failed: " + status->control_error();
  return text;
}

std::string Network(const agent::v1::GetStatusResponse* status) {
  // The order matters: with the interface down, peer count and handshake age are ignored even if
  // they are set.
  if (status == nullptr || !status->network_up()) return "interface down";
  if (status->peers() == 0) return "up, no peers yet";
  if (status->last_handshake_age_seconds() < 0)
    return fmt::format("up, {} peer(s), none connected yet", status->peers());
  return fmt::format("up, {} peer(s), last handshake {}s ago", status->peers(), status->last_handshake_age_seconds());
}

std::string Resources(const agent::v1::ResourceLimits* limits) {
  if (limits == nullptr) return "unknown";
  std::vector<std::string> parts;
  // A zero or negative core count is left out.
  if (limits->cpu_cores() > 0) parts.push_back(fmt::format("{:.2f} cpu", limits->cpu_cores()));
  // The limit decides, not the usage: 100 used with limit 0 shows nothing, while 100 with limit
  // 512 gives "mem 100/512 MB".
  if (limits->mem_limit_mb() != 0)
    parts.push_back(fmt::format("mem {}/{} MB", limits->mem_used_mb(), limits->mem_limit_mb()));
  if (limits->disk_limit_mb() != 0) {
    parts.push_back(fmt::format("disk {}/{} MB", limits->disk_used_mb(), limits->disk_limit_mb()));
  }
  if (limits->proc_limit() != 0) parts.push_back(fmt::format("max {} processes", limits->proc_limit()));
  if (parts.empty()) return "unknown";
  return fmt::format("{}", fmt::join(parts, ", "));
}

}  // namespace zanthera::statusview
