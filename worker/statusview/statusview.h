#pragma once
// One-line texts of the Worker agent's status, as the Worker's `status` shows
// them.
//
//   const auto* res = status.has_resources() ? &status.resources() : nullptr;
//   fmt::print("control    {}\nnetwork    {}\nresources  {}\n",
//              statusview::Control(&status), statusview::Network(&status), statusview::Resources(res));
//
// A null pointer stands for an absent record. Pure functions, thread-safe.

#include <string>

namespace zanthera::agent::v1 {
class GetStatusResponse;
class ResourceLimits;
}  // namespace zanthera::agent::v1

namespace zanthera::statusview {

// The Worker's contact with the control plane: "not reported by this agent
// version" (no response, or not reported), "last contact %ds ago" or "no
// successful contact since agent start" (negative age), followed by "; last
// attempt failed: <error>" when the agent has a control error.
std::string Control(const agent::v1::GetStatusResponse* status);

// The overlay: "interface down", "up, no peers yet", "up, %d peer(s), none
// connected yet" (negative handshake age) or "up, %d peer(s), last handshake
// %ds ago".
std::string Network(const agent::v1::GetStatusResponse* status);

// "%.2f cpu", "mem %d/%d MB" (used/limit), "disk %d/%d MB" and "max %d
// processes", each only when set, joined by ", "; "unknown" when none is.
std::string Resources(const agent::v1::ResourceLimits* limits);

}  // namespace zanthera::statusview
