// The program itself run as `za`, in a mount namespace of its own whose /run
// holds the agent socket (a fake agent, a stale socket or none) and whose
// /opt holds fake image runtimes, so that nothing on the host changes.

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/zanthera/commands/shared/program_run_test.h"
#include "cmd/zanthera/commands/shared/tcp_probe.h"
#include "core/process.h"
#include "core/unique_fd.h"
#include "protocol/agentv1connect/local.connect.h"
#include "protocol/connect/code.h"
#include "testing/fakeagent/fake_agent.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/temp_dir.h"
#include "worker/runtime/workerruntime.h"
#include "zanthera/agent/v1/local.pb.h"

namespace zanthera::cmd {
namespace {

namespace fs = std::filesystem;
using fakeagent::Reply;

// With nothing listening, a dial whose kernel-chosen source port equals the
// port dialled meets itself (a simultaneous open) and completes: that is no
// listener. Shown in a network namespace of this thread alone whose only
// local port is the one dialled.
TEST(TcpProbe, AConnectionToItselfIsNoListener) {
  // unshare(CLONE_NEWNET) needs privilege, so without root the test is skipped and not failed.
  if (::geteuid() != 0) ZA_SKIP_MISSING() << "needs root for a network namespace";
  std::string failure;
  bool accepted = true;
  // unshare moves only the calling thread, so the rest of the test process keeps its network.
  std::thread inside([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      failure = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    // A new network namespace starts with its loopback interface down. Without raising it the dial
    // would fail for want of a route, and the test would pass without a self-connection having
    // been possible.
    core::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq lo{};
    std::strcpy(lo.ifr_name, "lo");
    lo.ifr_flags = IFF_UP;
    if (!s.valid() || ::ioctl(s.fd, SIOCSIFFLAGS, &lo) != 0) {
      failure = std::string("lo up: ") + std::strerror(errno);
      return;
    }
    // A range of one port leaves the kernel no choice: the source port becomes 40000, the same as
    // the port dialled below.
    testsupport::WriteAll("/proc/sys/net/ipv4/ip_local_port_range", "40000 40000\n");
    accepted = tcpAccepts("127.0.0.1", 40000, std::chrono::seconds(2));
  });
  // `failure` and `accepted` are plain variables written by the thread, so they may be read only
  // after the join. The failure is checked first, since `accepted` still holds its initial true
  // when the thread returned early.
  inside.join();
  ASSERT_EQ(failure, "");
  EXPECT_FALSE(accepted);
}

// Each test gets its own directory with a link to the program and a Home owned by nobody, and
// passes a shell script to Inside, which runs it over fresh /run and /opt mounts. The tests
// compare the whole stdout and stderr, so anything extra that a shell or start-up file prints
// makes them fail.
class WorkerProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) ZA_SKIP_MISSING() << "needs root for a mount namespace";
    // unshare makes the mount namespace and setpriv drops from root to the Worker user.
    if (core::LookPath("unshare").empty() || core::LookPath("setpriv").empty()) {
      ZA_SKIP_MISSING() << "unshare and setpriv (util-linux) are not installed";
    }
    fs::create_symlink(ZANTHERA_BINARY, dir_ / "za");
    home_ = dir_ / "home";
    // A start-up file bash would read if the environment still named it.
    testsupport::WriteAll(dir_ / "bash_env", "echo start-up file read\n");
    ::chmod((dir_ / "bash_env").c_str(), 0644);
    fs::create_directories(home_);
    // The Worker user (nobody) reaches its Home and the program's link.
    ::chmod(dir_.Path().c_str(), 0755);
    ::chown(home_.c_str(), 65534, 65534);
  }

  // Runs `script` with sh inside a private mount namespace: /run and /opt
  // are fresh tmpfs mounts, `agent_dir` (when given) is /run/zanthera, and
  // /opt/zanthera/runtimes holds fake node@22.23.2 and python@3.13.15.
  // $ZA runs the program as `za` as the Worker user (nobody, HOME=$HOME).
  testutil::ProgramRun Inside(const std::string& script, const std::string& agent_dir = {}) {
    std::string setup =
        "set -e; mount -t tmpfs tmpfs /run; mount -t tmpfs tmpfs /opt; mkdir -p /run/zanthera; "
        "for r in node@22.23.2:node python@3.13.15:python3 node@24.20.0:node; do "
        "  id=${r%:*}; exe=${r#*:}; mkdir -p /opt/zanthera/runtimes/$id/bin; "
        "  printf '#!/bin/sh\\necho %s \"$@\"\\n' $id > /opt/zanthera/runtimes/$id/bin/$exe; "
        "  chmod 755 /opt/zanthera/runtimes/$id/bin/$exe; done; ";
    // Must follow the tmpfs on /run, which would otherwise cover it.
    if (!agent_dir.empty()) setup += "mount --bind " + agent_dir + " /run/zanthera; ";
    // The scripts run commands that are meant to fail and read $? afterwards, so the shell must go
    // on after an error.
    setup += "set +e; ";
    // Private propagation keeps the mounts from spreading back to the host. ZA holds several words
    // and works only unquoted in the scripts, where the shell splits it into setpriv, its options
    // and the program.
    return testutil::RunProgram("/usr/bin/unshare", {"-m", "--propagation", "private", "sh", "-c", setup + script}, "",
                                std::vector<std::string>{
                                    "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                    "HOME=" + home_,
                                    "ZA=setpriv --reuid=65534 --regid=65534 --clear-groups -- " + dir_ / "za",
                                    "ZA_ROOT=" + dir_ / "za",
                                    "BASH_ENV=" + dir_ / "bash_env",
                                    "ENV=" + dir_ / "bash_env",
                                });
  }

  testsupport::TempDir dir_;
  std::string home_;
};

TEST_F(WorkerProgram, AgentReachabilityAsTheUserSeesIt) {
  auto agent = fakeagent::FakeAgent::Start();
  // The message contains "connection refused" although the agent itself answered. Status 6 below
  // shows that the error code decides, not the words; an unreachable agent gives 5.
  agent->On(std::string(agentv1connect::kLocalServiceListServicesProcedure),
            Reply::Error(connect::Code::kFailedPrecondition, "upstream dial 127.0.0.1:5432: connection refused"));
  // The directory is mounted, not the socket, so the socket keeps its own file name under
  // /run/zanthera. The stale one is named agent.sock for the same reason.
  const std::string agent_dir = fs::path(agent->SocketPath()).parent_path().string();
  testsupport::TempDir stale_dir;
  fakeagent::MakeStaleSocket(stale_dir / "agent.sock");
  const std::string unreachable =
      "za: cannot reach the Zanthera agent (the agent may still be starting; check again shortly)\n";
  struct Case {
    const char* name;
    std::string agent_dir;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"no socket", "", 5, unreachable},
      {"stale socket", stale_dir.Path(), 5, unreachable},
      {"refusal that names a refused upstream", agent_dir, 6, "za: upstream dial 127.0.0.1:5432: connection refused\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Inside("exec $ZA_ROOT service list", c.agent_dir);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // Just the third case reached the agent; the other two ended at the dial.
  EXPECT_EQ(agent->Requests(agentv1connect::kLocalServiceListServicesProcedure).size(), 1u);
}

TEST_F(WorkerProgram, RuntimeRunThroughRealBash) {
  // printf repeats its format for each argument, so the four arguments print four bars and the
  // empty one shows as the doubled bar at the end. `$HOME` comes through unexpanded because no
  // shell on the way evaluates it again.
  auto r = Inside(
      "$ZA runtime run -- printf '%s|' \"it's\" 'a\"b' '$HOME' ''; echo \" rc=$?\"; "
      "$ZA runtime run -- sh -c 'echo \"$PATH\"; node; python3'; "
      "$ZA runtime run -- sh -c 'exit 3'; echo \"rc=$?\"; "
      "$ZA runtime run --runtime node@24 -- node x; "
      "$ZA runtime install recommended; "
      "ls -a $HOME/.local/share/zanthera/runtimes | tr '\\n' ' '");
  const std::string runtimes = home_ + "/.local/share/zanthera/runtimes";
  EXPECT_EQ(r.out, "it's|a\"b|$HOME|| rc=0\n" +
                       (runtimes + "/node@22.23.2/bin:" + runtimes + "/python@3.13.15/bin:" + home_ +
                        "/.zanthera/bin:" + home_ + "/.local/bin:/usr/local/bin:/usr/bin:/bin\n") +
                       "node@22.23.2\npython@3.13.15\n"
                       "rc=5\n"
                       "node@24.20.0 x\n" +
                       "node@22.23.2: " + runtimes + "/node@22.23.2\n" + "python@3.13.15: " + runtimes +
                       "/python@3.13.15\n" + ". .. node@22.23.2 node@24.20.0 python@3.13.15 ")
      << r.err;
  EXPECT_EQ(r.err, "za: exit status 3\n");
  // The status of the last pipeline in the script, not of the failing run in the middle.
  EXPECT_EQ(r.status, 0);
  // What the Worker user installed belongs to it.
  struct stat st {};
  ASSERT_EQ(::stat((runtimes + "/node@22.23.2/bin/node").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
}

TEST_F(WorkerProgram, RuntimeRunEndsWithAnInterrupt) {
  // `exec` lets sleep take over the pid that the shell wrote, and setpriv likewise becomes the
  // program, so both pids name the processes meant. The interrupt goes to the program alone; that
  // the child is gone afterwards shows that the program ended it. The loops wait at most 10 and 5
  // seconds (200 and 100 rounds of 0.05).
  auto r = Inside(
      "$ZA runtime run -- sh -c 'echo $$ > $HOME/child; exec sleep 30' & zp=$!; "
      "i=0; while [ ! -s $HOME/child ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done; "
      "kill -INT $zp; wait $zp; echo \"rc=$?\"; "
      "i=0; while kill -0 $(cat $HOME/child) 2>/dev/null && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done; "
      "kill -0 $(cat $HOME/child) 2>/dev/null && echo alive || echo gone");
  // Ended by the interrupt: the interrupt's status, 128 + SIGINT.
  EXPECT_EQ(r.out, "rc=130\ngone\n") << r.err;
  EXPECT_EQ(r.err, "za: context canceled\n");
}

TEST_F(WorkerProgram, RootMayNotInstallRuntimes) {
  // The empty listing of Home shows that the refusal came before any directory was made.
  auto r = Inside("$ZA_ROOT runtime install node@22; echo \"rc=$?\"; ls $HOME");
  EXPECT_EQ(r.out, "rc=5\n");
  EXPECT_EQ(r.err, "za: runtime installation must run as the Worker user, not root\n");
}

// The image's AI tools are stubs laid over /usr/bin (an overlay inside the
// namespace); the Worker user probes them, selects one and enables OpenCode.
TEST_F(WorkerProgram, AiToolsOfTheImage) {
  const std::string stub = dir_ / "stub";
  fs::create_directories(stub);
  ::chmod(stub.c_str(), 0755);
  // The stub wraps its version in terminal escapes and answers every other call with its sign-in
  // text. The expected output holds neither the escapes nor the "codex-cli" prefix, so the probe
  // has to strip both.
  auto tool = [&](const std::string& name, const std::string& version, const std::string& auth) {
    testsupport::WriteAll(stub + "/" + name, "#!/bin/sh\nif [ \"$1\" = --version ]; then printf '\\033[2m" + version +
                                                 "\\033[0m\\n'; exit 0; fi\necho '" + auth + "'\n");
    ::chmod((stub + "/" + name).c_str(), 0755);
  };
  tool("codex", "codex-cli 0.42.0", "Logged in using ChatGPT");
  tool("opencode", "1.2.3", "2 credentials");

  auto agent = fakeagent::FakeAgent::Start();
  // The agent's socket belongs to root while the program runs as nobody: it needs search
  // permission on the directory and write permission on the socket to connect.
  const std::string agent_dir = fs::path(agent->SocketPath()).parent_path().string();
  ::chmod(agent_dir.c_str(), 0755);
  ::chmod(agent->SocketPath().c_str(), 0777);
  // No services at all, which `status` prints as disabled; `enable` then creates the service.
  agent->On(std::string(agentv1connect::kLocalServiceListServicesProcedure),
            Reply::Message(agent::v1::ListServicesResponse()));
  agent->On(std::string(agentv1connect::kLocalServiceGetContextProcedure),
            Reply::Message(agent::v1::GetContextResponse()));
  agent::v1::CreateServiceResponse created;
  created.mutable_service()->set_name("zanthera-ai-opencode");
  created.mutable_service()->set_enabled(true);
  agent->On(std::string(agentv1connect::kLocalServiceCreateServiceProcedure), Reply::Message(created));

  // The leftmost lower directory wins, so the stubs hide tools of the same name in /usr/bin and
  // everything else there stays usable. If the mount fails, 99 ends the script before it could
  // probe the host's own tools.
  auto r = Inside("mount -t overlay overlay -o lowerdir=" + stub +
                      ":/usr/bin /usr/bin || exit 99; "
                      "$ZA ai status; $ZA ai use codex system; readlink $HOME/.zanthera/bin/codex; "
                      "$ZA ai opencode enable",
                  agent_dir);
  EXPECT_EQ(r.err, "");
  // The lone "/usr/bin/codex" line is readlink's: the selector that `use` made points at the
  // system copy.
  EXPECT_EQ(r.out,
            "codex             0.42.0       auth: authenticated (ChatGPT); effective: system; selected: auto\n"
            "  system         0.42.0       /usr/bin/codex\n"
            "  user           not installed " +
                home_ +
                "/.local/bin/codex\n"
                "opencode          1.2.3        auth: authenticated (provider credentials); effective: system; "
                "selected: auto\n"
                "  system         1.2.3        /usr/bin/opencode\n"
                "  user           not installed " +
                home_ +
                "/.local/bin/opencode\n"
                "opencode service  disabled\n"
                "codex desktop    available\n"
                "opencode desktop service_not_running\n"
                "native sessions  not_available\n"
                "codex now uses the system version (/usr/bin/codex)\n"
                "The user installation, configuration, credentials, and sessions were kept\n"
                "/usr/bin/codex\n"
                "OpenCode headless enabled on 127.0.0.1:4096 (loopback only)\n"
                "Desktop tunnel: ssh -N -L 4096:127.0.0.1:4096 zanthera\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(agent->Requests(agentv1connect::kLocalServiceCreateServiceProcedure).size(), 1u);
}

}  // namespace
}  // namespace zanthera::cmd
