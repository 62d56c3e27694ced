/*
 * Answers the calls of a desktop tunnel handoff. Those that return a Result go through one helper,
 * which fails with a platform error naming the step. They look at none of their arguments and
 * change nothing, so a caller that stops at the first error leaves the tunnel as it was. The
 * timing text is formatted from its arguments alone.
 */
#include "cmd/zanthera/commands/desktop_handoff.h"

#include <fmt/format.h>

#include "packages/domain/error.h"

namespace zanthera::cmd {

// The handoff steps are not built yet: each refuses, so the desktop keeps
// the tunnel where it is instead of believing it moved.
namespace {
// The step only fills the message, so a log shows which call refused: "preflight" gives "the
// desktop tunnel handoff (preflight) is not built yet".
core::Result<void> notBuilt(std::string_view step) {
  return core::Fail(domain::Newf(domain::kCodePlatform, "the desktop tunnel handoff ({}) is not built yet", step));
}
}  // namespace

core::Result<void> preflightDesktopTunnelHandoff(const core::Context&, const std::string&) {
  return notBuilt("preflight");
}
core::Result<void> commitDesktopHandoffControlURL(const core::Context&, const std::string&, const std::string&,
                                                  const std::string&) {
  return notBuilt("control URL");
}
// None of the three callbacks is invoked, so the replace action does not run.
core::Result<void> completeSupervisedDesktopHandoff(const core::Context&, const std::string&, int,
                                                    const desktopHandoffPreflight&, const desktopHandoffReplace&,
                                                    const desktopHandoffWait&) {
  return notBuilt("supervised");
}
core::Result<void> completeCommittedDesktopHandoff(const std::string&, int, const desktopHandoffWait&,
                                                   std::string_view) {
  return notBuilt("committed");
}
core::Result<void> waitForDesktopTunnelVersion(const std::string&, int, const std::string&, std::chrono::milliseconds) {
  return notBuilt("version wait");
}
// False for any observation, so no caller skips the handoff on the strength of this answer.
bool desktopHandoffAlreadyComplete(const runtimeObservation&) { return false; }
core::Result<void> handoffDirectDesktopTunnel(const core::Context&, const std::string&, const runtimeObservation&,
                                              const ownership&) {
  return notBuilt("direct");
}
// Phase "wait", outcome "ok" and 1500 ms give "desktop handoff wait ok 1500ms".
std::string formatDesktopHandoffTiming(std::string_view phase, std::string_view outcome,
                                       std::chrono::milliseconds elapsed) {
  return fmt::format("desktop handoff {} {} {}ms", phase, outcome, elapsed.count());
}
void recordDesktopHandoffTiming(std::string_view, std::string_view, std::chrono::steady_clock::time_point) {}

}  // namespace zanthera::cmd
