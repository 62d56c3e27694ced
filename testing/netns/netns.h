#pragma once
// Network namespaces for tests: create namespaces and veth pairs, run
// commands and background programs inside them, clean up.
//
//   if (!netns::HaveRoot()) ZA_SKIP_MISSING() << "needs root for network namespaces";
//   ASSERT_TRUE(netns::PrivateMounts({"/run/wireguard"}));  // decoy system dirs
//   auto a = netns::Namespace::Create();  auto b = netns::Namespace::Create();
//   ASSERT_TRUE(netns::ConnectVeth(**a, "192.168.241.1/24", **b, "192.168.241.2/24"));
//   auto ping = (*a)->Run({"ping", "-c1", "-W1", "192.168.241.2"});
//   auto srv = (*b)->Start({"iperf3", "-s"}, "/tmp/x/iperf.log");
//
// Every command runs with an argv, never through a shell, with a deadline.
// A Namespace deletes itself (and everything in it) when destroyed; a
// Process is stopped (SIGTERM, then SIGKILL) and reaped when destroyed.
// Not thread-safe; one test drives its namespaces.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/err.h"

namespace zanthera::netns {

// True when the process may create namespaces (runs as root).
bool HaveRoot();

// Moves this process into a mount namespace of its own (private
// propagation) and mounts an empty tmpfs on each directory, so programs
// with fixed paths (/run/wireguard) work on decoys. Call before starting
// threads; later calls only mount.
[[nodiscard]] core::Result<void> PrivateMounts(const std::vector<std::string>& dirs);

// A program running in the background.
class Process {
 public:
  ~Process();
  pid_t Pid() const { return pid_; }
  // Writes to the program's standard input.
  [[nodiscard]] core::Result<void> Write(std::string_view data);
  // Closes the program's standard input (it sees the end of input).
  void CloseInput();
  // Waits up to `limit` for the program to exit; its status, or -1 while it
  // still runs.
  int Wait(std::chrono::milliseconds limit);
  // True while the program runs.
  bool Running();
  // SIGTERM, up to `grace` to exit, then SIGKILL; reaps. Returns the exit
  // status (or 128 + signal). Idempotent.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  // What it wrote so far (standard output and error).
  std::string Output() const;

 private:
  friend class Namespace;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int status_ = -1;
  std::string log_path_;
};

class Namespace {
 public:
  // A fresh namespace with its loopback up, named "za<pid>n<k>".
  [[nodiscard]] static core::Result<std::unique_ptr<Namespace>> Create();
  ~Namespace();
  const std::string& Name() const { return name_; }
  // Runs to completion inside the namespace; the output, or a failure
  // carrying it (core::ProcessFailure).
  [[nodiscard]] core::Result<std::string> Run(const std::vector<std::string>& argv,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // Starts in the background inside the namespace, with `env` added
  // ("K=V"), output to `log_path`.
  [[nodiscard]] core::Result<std::unique_ptr<Process>> Start(const std::vector<std::string>& argv,
                                                             const std::string& log_path,
                                                             const std::vector<std::string>& env = {}) const;

 private:
  explicit Namespace(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// A veth pair between two namespaces, each end with its address and up;
// the ends are named "veth0" in `a` and "veth1" in `b`.
[[nodiscard]] core::Result<void> ConnectVeth(const Namespace& a, const std::string& a_cidr, const Namespace& b,
                                             const std::string& b_cidr);

// Runs `fn` on a thread of its own that entered `ns`'s network stack, and
// waits for it: sockets it opens live in `ns`, and this thread stays where
// it was. False (and `fn` not run) when the thread could not enter `ns`.
bool RunOnThreadIn(const Namespace& ns, const std::function<void()>& fn);

}  // namespace zanthera::netns
