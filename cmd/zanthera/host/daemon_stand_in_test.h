#pragma once
// A stand-in for the resident daemon of a state directory, for tests of the
// commands that ask whether one runs: this program is a script whose name
// is unique to the test ("zanthera-<n>", so real daemons on the machine never
// match), run as `connect --foreground`, and wg.pid names it.
//
//   testutil::DaemonStandIn daemon(state_dir);   // no process yet
//   daemon.Start();                              // runs until the value ends

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"
#include "core/seam.h"
#include "device/daemon/process_runtime.h"
#include "testing/support/temp_dir.h"

namespace zanthera::cmd::testutil {

class DaemonStandIn {
 public:
  explicit DaemonStandIn(std::string state_dir)
      : state_(std::move(state_dir)),
        program_(tmp_ / ("zanthera-" + std::to_string(::getpid() % 100000))),
        self_(clientdaemon::SelfExecutable, [p = program_]() -> core::Result<std::string> { return p; }) {
    // It waits on a FIFO it holds open for reading and writing, which never
    // ends, instead of starting a `sleep`: the fork before that exec is a
    // second process with the stand-in's arguments, which a scan for daemons
    // can catch.
    const std::string fifo = tmp_ / "hold";
    ::mkfifo(fifo.c_str(), 0600);
    testsupport::WriteAll(program_, "#!/bin/sh\nread -r line <>'" + fifo + "'\n");
    ::chmod(program_.c_str(), 0755);
  }
  ~DaemonStandIn() { Stop(); }
  DaemonStandIn(const DaemonStandIn&) = delete;
  DaemonStandIn& operator=(const DaemonStandIn&) = delete;

  // Starts the process, waits until it looks like a daemon and records it in
  // wg.pid.
  void Start() {
    core::SpawnSpec spec;
    spec.group = core::SpawnSpec::Group::kNewProcessGroup;
    spec.path = program_;
    spec.argv = {program_, "connect", "--foreground"};
    auto pid = core::SpawnProcess(spec);
    if (!pid) return;
    pid_ = *pid;
    // Until the shell has exec'd the script, the process has the test's name.
    for (int i = 0; i < 1000 && !clientdaemon::ProcessRuntime{}.IsDaemonProcess(pid_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    testsupport::WriteAll(state_ + "/wg.pid", std::to_string(pid_) + "\n");
  }

  // Kills the script (and its process group), then reaps it.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

  pid_t pid() const { return pid_; }

 private:
  testsupport::TempDir tmp_;
  std::string state_;
  std::string program_;
  core::ScopedOverride<core::Result<std::string>()> self_;
  pid_t pid_ = 0;
};

}  // namespace zanthera::cmd::testutil
