#pragma once
// `share`: the device's port publishing rules. Every change goes through
// clientshare::Update (locked, checked, revision + 1); the command then
// waits briefly until the daemon's runtime has applied the new revision and
// the rules it enabled are published. It never talks to the daemon: the
// two meet in the state directory's files.
//
//   root.AddCommand(cmd::shareCmd());
//   // zanthera share add web --local-port 3000 --port 18080 --worker wkr_…
//
// Runs on the caller's task.

#include <memory>
#include <string>

#include "device/share/status.h"
#include "platform/cmdline/command.h"

namespace zanthera::cmd {

std::unique_ptr<cmdline::Command> shareCmd();

// The human form of a status, reduced to one rule when `name` is not empty
// (the header and the Worker lines stay). Fails "port not found".
[[nodiscard]] core::Result<std::string> shareText(const clientshare::Status& st, const std::string& name);

// How long a change waits for publication: 10 s with rules to wait for,
// else 2 s; checked every 50 ms.
inline constexpr auto kShareWaitRules = std::chrono::seconds(10);
inline constexpr auto kShareWaitNone = std::chrono::seconds(2);
inline constexpr auto kShareWaitTick = std::chrono::milliseconds(50);

}  // namespace zanthera::cmd
