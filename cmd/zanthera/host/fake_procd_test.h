#pragma once
// An in-process stand-in for procd, for tests of the procd registration:
// the init script's actions and the ubus listing answer from its state, and
// a start "runs" a daemon that publishes a status snapshot into the state
// directory the installed script names (as the real one does). Tests route
// runProcdInit and procdServiceState to Action and Listing.
//
//   testutil::FakeProcd procd;
//   core::ScopedOverride init(runProcdInit, [&](const std::string& a) { return procd.Action(a); });

#include <sys/types.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "cmd/zanthera/host/openwrt_linux.h"
#include "cmd/zanthera/host/services.h"
#include "core/clock.h"
#include "core/process.h"
#include "device/state/snapshot_store.h"
#include "foundations/securefile/securefile.h"

namespace zanthera::cmd::testutil {

inline core::Err ExitFailure(const std::string& output) {
  return core::Err::WithPayload("exit status 1", core::ProcessFailure{.exit_code = 1, .output = output});
}

struct FakeProcd {
  std::vector<std::string> calls;  // init script actions, in order
  bool enabled = false;
  std::vector<pid_t> running;
  pid_t next_pid = 500;
  pid_t last_stopped = 0;
  struct Failure {
    std::string output;
    int times = 1;  // fails this many runs
    int after = 0;  // once this many runs succeeded
  };
  std::map<std::string, Failure> fail;
  std::set<std::string> silent_states;  // state dirs whose daemon never publishes
  bool reuse_pid = false;               // a start hands out the pid just stopped
  bool stop_hangs = false;              // stop succeeds but the instance stays

  core::Result<std::string> Action(const std::string& action) {
    calls.push_back(action);
    if (auto f = fail.find(action); f != fail.end() && f->second.times > 0) {
      if (f->second.after > 0) {
        --f->second.after;
      } else {
        --f->second.times;
        return core::Fail(ExitFailure(f->second.output));
      }
    }
    if (action == "enabled") {
      if (enabled) return std::string();
      return core::Fail(ExitFailure(""));
    }
    if (action == "enable") enabled = true;
    if (action == "disable") enabled = false;
    if (action == "stop" && !running.empty() && !stop_hangs) {
      last_stopped = running.back();
      running.clear();
    }
    if (action == "start" && running.empty()) Start();
    return std::string();
  }

  void Start() {
    auto script = securefile::ReadFile(ProcdInitPath());
    if (!script) return;  // procd has nothing to run
    std::string state = parseProcdAssignment(*script, "ZANTHERA_STATE");
    if (state.empty()) state = parseLegacyProcdState(*script);
    const pid_t pid = reuse_pid && last_stopped > 0 ? last_stopped : next_pid++;
    running = {pid};
    if (state.empty() || silent_states.contains(state)) return;
    ASSERT_TRUE(snapshotStore(state).Write(clientstate::Snapshot{
        .pid = pid, .lifecycle_state = "running", .written_at_unix = core::UnixSeconds(core::WallNow())}));
  }

  std::string Listing() const {
    std::vector<std::string> inst;
    for (size_t i = 0; i < running.size(); ++i) {
      inst.push_back(fmt::format(R"("instance{}":{{"running":true,"pid":{}}})", i + 1, running[i]));
    }
    return fmt::format(R"({{"zanthera":{{"instances":{{{}}}}}}})", fmt::join(inst, ","));
  }
};

}  // namespace zanthera::cmd::testutil
