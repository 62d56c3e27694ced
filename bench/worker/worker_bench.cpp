// worker_bench: what a Worker command costs over the bare start. A fake
// agent with 20 services listens on a socket that a private mount namespace
// puts at /run/zanthera/agent.sock; hyperfine times `za service list` and
// `za --version` in the same run, and /usr/bin/time gives each one's peak
// RSS. Prints both medians, their ratio, and the peak RSS of `service list`.
//
//   sudo build/dev/bench/worker/worker_bench [RUNS]     (default 300)
//
// Needs root (unshare -m), hyperfine, jq and GNU time. Pin it to one core
// (taskset -c N) on a shared machine.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "core/process.h"
#include "protocol/agentv1connect/local.connect.h"
#include "testing/fakeagent/fake_agent.h"
#include "zanthera/agent/v1/local.pb.h"

using namespace zanthera;

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 300;
  for (const char* tool : {"hyperfine", "jq", "unshare"}) {
    if (core::LookPath(tool).empty()) {
      fmt::print(stderr, "worker_bench: needs {}\n", tool);
      return 2;
    }
  }
  if (::access("/usr/bin/time", X_OK) != 0 || ::geteuid() != 0) {
    fmt::print(stderr, "worker_bench: needs root and /usr/bin/time\n");
    return 2;
  }
  auto agent = fakeagent::FakeAgent::Start();
  agent->KeepRequests(0);
  agent::v1::ListServicesResponse list;
  for (int i = 0; i < 20; ++i) {
    auto* s = list.add_services();
    s->set_name(fmt::format("service-{:02}", i));
    s->set_command(fmt::format("python3 -m http.server {}", 8000 + i));
    s->set_restart("always");
    s->set_enabled(true);
    s->set_running(i % 3 != 0);
    s->set_pid(1000 + i);
    s->set_port(static_cast<uint32_t>(8000 + i));
    s->set_health_status("healthy");
    s->set_log_path(fmt::format("/home/worker/.zanthera/logs/service-{:02}.log", i));
  }
  agent->On(std::string(agentv1connect::kLocalServiceListServicesProcedure), fakeagent::Reply::Message(list));

  char tmpl[] = "/tmp/za-worker-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string work = tmpl;
  std::filesystem::create_symlink(ZANTHERA_BINARY, work + "/za");
  const std::string agent_dir = std::filesystem::path(agent->SocketPath()).parent_path().string();
  const std::string script = fmt::format(
      "set -e; mount -t tmpfs tmpfs /run; mkdir -p /run/zanthera; mount --bind {agent} /run/zanthera; cd {work}; "
      "./za service list > /dev/null; "
      "hyperfine -N --warmup 20 --runs {runs} --export-json times.json './za service list' './za --version' "
      "> /dev/null; "
      "rss() {{ m=0; for i in 1 2 3 4 5; do r=$(/usr/bin/time -f %M \"$@\" 2>&1 >/dev/null | tail -n 1); "
      "[ \"$r\" -gt \"$m\" ] && m=$r; done; echo $m; }}; "
      "list=$(jq '.results[0].median' times.json); version=$(jq '.results[1].median' times.json); "
      "rss_list=$(rss ./za service list); rss_version=$(rss ./za --version); "
      "echo \"service list median: $list s\"; echo \"--version median:    $version s\"; "
      "echo \"ratio: $(echo \"$list / $version\" | bc -l | cut -c1-5) (target <= 1.5)\"; "
      "echo \"peak RSS: service list $rss_list KiB, --version $rss_version KiB (target <= 15360 KiB)\"",
      fmt::arg("agent", agent_dir), fmt::arg("work", work), fmt::arg("runs", runs));
  auto ran = core::RunAttached(
      core::Background(), core::SpawnSpec{.path = core::LookPath("unshare"),
                                          .argv = {"unshare", "-m", "--propagation", "private", "sh", "-c", script},
                                          .stdout_fd = STDOUT_FILENO,
                                          .stderr_fd = STDERR_FILENO});
  std::filesystem::remove_all(work);
  if (!ran) fmt::print(stderr, "worker_bench: {}\n", ran.error().Message());
  return ran ? 0 : 1;
}
