// The Worker-side commands of the web, AI, self-description, catalogue,
// export and feedback families as `za` runs them, in this process against a
// fake local agent and real local programs (a python3 web server, stub AI
// tools, date, jq).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "cmd/zanthera/commands/shared/in_process_run_test.h"
#include "cmd/zanthera/commands/shared/scoped_stdin_test.h"
#include "cmd/zanthera/commands/worker/ai.h"
#include "cmd/zanthera/commands/worker/catalog.h"
#include "cmd/zanthera/commands/worker/export.h"
#include "cmd/zanthera/commands/worker/web.h"
#include "cmd/zanthera/host/program_identity.h"
#include "cmd/zanthera/program/program.h"
#include "core/format.h"
#include "core/process.h"
#include "core/unique_fd.h"
#include "core/utf8.h"
#include "protocol/agentv1connect/local.connect.h"
#include "testing/fakeagent/fake_agent.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/loopback_listener.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"
#include "testing/support/tmux.h"
#include "worker/agent/reference.h"
#include "zanthera/agent/v1/local.pb.h"

namespace zanthera::cmd {
namespace {

namespace fs = std::filesystem;
namespace av1 = agent::v1;
using fakeagent::Reply;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using ZaRun = testutil::InProcessRun;

using StdinFrom = testutil::ScopedStdin;

void WriteExecutable(const std::string& path, const std::string& script) {
  fs::create_directories(fs::path(path).parent_path());
  testsupport::WriteAll(path, script);
  ::chmod(path.c_str(), 0755);
}

class WorkerTools : public ::testing::Test {
 protected:
  ZaRun Za(const std::vector<std::string>& args) {
    core::ScopedOverride socket(AgentSocketPath, [this] { return socket_; });
    return testutil::RunInProcess(args, true);
  }
  template <class M>
  void On(std::string_view procedure, const M& reply) {
    agent_->On(std::string(procedure), Reply::Message(reply));
  }
  std::vector<fakeagent::Received> Sent(std::string_view procedure) { return agent_->Requests(procedure); }
  void Capabilities(bool public_web) {
    av1::GetContextResponse context;
    context.mutable_capabilities()->set_public_web(public_web);
    On(agentv1connect::kLocalServiceGetContextProcedure, context);
  }
  void Services(const std::vector<av1::Service>& services) {
    av1::ListServicesResponse list;
    for (const auto& s : services) *list.add_services() = s;
    On(agentv1connect::kLocalServiceListServicesProcedure, list);
  }
  static av1::Service Svc(const std::string& name, uint32_t port, bool running, std::string health = "") {
    av1::Service s;
    s.set_name(name);
    s.set_port(port);
    s.set_enabled(true);
    s.set_running(running);
    s.set_pid(running ? 321 : 0);
    s.set_health_status(health);
    return s;
  }

  std::unique_ptr<fakeagent::FakeAgent> agent_ = fakeagent::FakeAgent::Start();
  std::string socket_ = agent_->SocketPath();
  testsupport::TempDir tmp_;
};

// ---- web ----

TEST_F(WorkerTools, WebTargetRefusalsComeBeforeTheAgent) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string one =
      "za: name exactly one web target (use --service NAME (recommended), or one compatibility PORT)\n";
  const Case cases[] = {
      {{"web", "check"}, one},
      {{"web", "check", "8080", "--service", "site"}, one},
      {{"web", "check", "0"}, "za: invalid port \"0\": use 1-65535\n"},
      {{"web", "check", "70000"}, "za: invalid port \"70000\": use 1-65535\n"},
      {{"web", "check", "abc"}, "za: invalid port \"abc\": use 1-65535\n"},
      {{"web", "check", "1", "2"}, "za: accepts at most 1 arg(s), received 2\n"},
      {{"web", "publish", "--service", "site"},
       "za: publishing makes this service reachable from the public internet (run `za web check` first, then re-run "
       "with --yes to confirm public exposure)\n"},
      {{"web", "publish", "abc", "--yes"}, "za: invalid port \"abc\": use 1-65535\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    auto r = Za(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(agent_->RequestCount(), 0u);
  // The exposure refusal needs no agent at all.
  socket_ = tmp_ / "none.sock";
  EXPECT_EQ(Za({"web", "publish", "--service", "site"}).status, 2);
}

// A real web server on a port the kernel chose.
class WebServer {
 public:
  explicit WebServer(const std::string& dir) {
    port = testsupport::SilentPort();
    auto pid = core::SpawnProcess(
        core::SpawnSpec{.path = "/usr/bin/python3",
                        .argv = {"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", std::to_string(port)},
                        .dir = dir});
    if (pid) pid_ = *pid;
    for (int i = 0; i < 200 && !Up(); ++i) std::this_thread::sleep_for(25ms);
  }
  ~WebServer() { Stop(); }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
  }
  bool Up() const {
    core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  uint16_t port = 0;

 private:
  pid_t pid_ = 0;
};

TEST_F(WorkerTools, WebCheckDialsTheRealListener) {
  Capabilities(true);
  WebServer server(tmp_.Path());
  ASSERT_TRUE(server.Up());
  const std::string port = std::to_string(server.port);
  auto up = Za({"--json", "web", "check", port});
  ASSERT_EQ(up.status, 0) << up.err;
  auto report = Json::parse(up.out)["data"];
  EXPECT_EQ(
      report.dump(),
      Json({{"ready", true},
            {"capability_state", "available"},
            {"capability_reason", "included"},
            {"port", server.port},
            {"listener", "reachable"},
            {"warnings", {webSecurityNotice(), "A raw port has no managed lifecycle proof; prefer --service NAME."}}})
          .dump());

  server.Stop();
  auto down = Za({"web", "check", port});
  EXPECT_EQ(down.status, 0) << down.err;
  EXPECT_EQ(down.out,
            "ready:      false\n"
            "capability: available (included)\n"
            "listener:   127.0.0.1:" +
                port +
                " (unreachable)\n"
                "warning:    " +
                webSecurityNotice() +
                "\n"
                "warning:    A raw port has no managed lifecycle proof; prefer --service NAME.\n");
  EXPECT_NE(webSecurityNotice().find("never set Domain="), std::string::npos);
}

// A listener whose backlog shows whether anyone connected.
class Backlog {
 public:
  Backlog() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_.fd, 8) == 0 &&
        ::getsockname(fd_.fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
  }
  bool Dialled() const {
    core::UniqueFd c(::accept4(fd_.fd, nullptr, nullptr, SOCK_CLOEXEC));
    return c.valid();
  }
  uint16_t port = 0;

 private:
  core::UniqueFd fd_;
};

TEST_F(WorkerTools, WebCheckOfAManagedService) {
  Capabilities(true);
  Backlog stopped_port, unhealthy_port, healthy_port;
  auto disabled = Svc("off", stopped_port.port, false);
  disabled.set_enabled(false);
  Services({Svc("stopped", stopped_port.port, false), Svc("sick", unhealthy_port.port, true, "unhealthy"),
            Svc("site", healthy_port.port, true, "healthy"), Svc("noport", 0, true), disabled});
  struct Case {
    std::string service;
    std::string state, listener;
    bool ready;
    bool dialled;
    const Backlog* backlog;
  };
  const Case cases[] = {
      {"stopped", "stopped", "service_not_running", false, false, &stopped_port},
      {"off", "disabled", "service_not_running", false, false, &stopped_port},
      {"sick", "running(321)", "reachable", false, true, &unhealthy_port},
      {"site", "running(321)", "reachable", true, true, &healthy_port},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    auto r = Za({"--json", "web", "check", "--service", c.service});
    ASSERT_EQ(r.status, 0) << r.err;
    auto report = Json::parse(r.out)["data"];
    EXPECT_EQ(report["service"], c.service);
    EXPECT_EQ(report["service_state"], c.state);
    EXPECT_EQ(report["listener"], c.listener);
    EXPECT_EQ(report["ready"], c.ready);
    EXPECT_EQ(report["warnings"].size(), 1u);
    EXPECT_EQ(c.backlog->Dialled(), c.dialled);
  }
  auto text = Za({"web", "check", "--service", "sick"});
  EXPECT_EQ(text.out,
            "ready:      false\ncapability: available (included)\n"
            "service:    sick (running(321); health unhealthy)\n"
            "listener:   127.0.0.1:" +
                std::to_string(unhealthy_port.port) +
                " (reachable)\n"
                "warning:    " +
                webSecurityNotice() + "\n");

  auto noport = Za({"web", "check", "--service", "noport"});
  EXPECT_EQ(noport.status, 2);
  EXPECT_EQ(noport.err,
            "za: service \"noport\" declares no TCP port (re-create it with `za service create ... --port PORT`)\n");
  auto missing = Za({"web", "check", "--service", "nope"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, "za: no such service \"nope\" (run `za service list`)\n");
  EXPECT_TRUE(Sent(agentv1connect::kLocalServicePublishWebProcedure).empty());
}

// A port beyond 16 bits from the agent is no port at all: it is neither
// dialled as the port it wraps to nor published.
TEST_F(WorkerTools, WebRefusesAServicePortOutsideTheTcpRange) {
  Capabilities(true);
  Backlog wrapped_to;
  Services({Svc("wide", 65536u + wrapped_to.port, true, "healthy")});
  for (const auto& args : std::vector<std::vector<std::string>>{{"web", "check", "--service", "wide"},
                                                                {"web", "publish", "--service", "wide", "--yes"}}) {
    SCOPED_TRACE(args[1]);
    auto r = Za(args);
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.err,
              "za: service \"wide\" reports port " + std::to_string(65536u + wrapped_to.port) + ", outside 1-65535\n");
  }
  EXPECT_FALSE(wrapped_to.Dialled());
  EXPECT_TRUE(Sent(agentv1connect::kLocalServicePublishWebProcedure).empty());
}

TEST_F(WorkerTools, WebPublishOnlyAfterAReadyPreflight) {
  Backlog port;
  Services({Svc("site", port.port, true, "healthy")});
  v1::PublicWebEndpoint endpoint;
  endpoint.set_hostname("quiet-owl.zanthera.site");
  endpoint.set_target_port(port.port);
  endpoint.set_desired_state(v1::PUBLIC_WEB_DESIRED_STATE_PUBLISHED);
  av1::PublishWebResponse published;
  *published.mutable_endpoint() = endpoint;
  On(agentv1connect::kLocalServicePublishWebProcedure, published);

  Capabilities(false);
  auto refused = Za({"web", "publish", "--service", "site", "--yes"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err,
            "za: web preflight is not ready (run `za web check` and resolve the reported capability, service, or "
            "listener issue)\n");
  EXPECT_TRUE(Sent(agentv1connect::kLocalServicePublishWebProcedure).empty());

  Capabilities(true);
  auto r = Za({"web", "publish", "--service", "site", "--yes"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto sent = Sent(agentv1connect::kLocalServicePublishWebProcedure);
  ASSERT_EQ(sent.size(), 1u);
  auto req = sent[0].Decode<av1::PublishWebRequest>();
  EXPECT_EQ(req.target_port(), port.port);
  EXPECT_EQ(req.kind(), "");
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "published quiet-owl.zanthera.site");
}

TEST_F(WorkerTools, WebEndpointText) {
  const std::string custom = "custom domain: inspect `za web domain status` for availability and setup\n";
  struct Case {
    int state;
    bool domain_enabled;
    std::string domain_host;
    std::string want_tail;
  };
  const Case cases[] = {
      {1, false, "", "state:  published\n" + custom + "\nsecurity: " + webSecurityNotice() + "\n"},
      {2, true, "www.example.com", "state:  paused\ndomain: www.example.com (active)\nnext:   keep the TXT record\n"},
      {3, true, "", "state:  removed\nnext:   keep the TXT record\n"},
      {4, false, "www.example.com", "state:  suspended\n" + custom},
      {9, false, "", "state:  unknown\n" + custom},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    av1::GetWebResponse web;
    auto* e = web.mutable_endpoint();
    e->set_hostname("quiet-owl.zanthera.site");
    e->set_target_port(8080);
    e->set_desired_state(static_cast<v1::PublicWebDesiredState>(c.state));
    if (c.domain_enabled || !c.domain_host.empty()) {
      auto* d = e->mutable_custom_domain();
      d->set_enabled(c.domain_enabled);
      d->set_hostname(c.domain_host);
      d->set_state("active");
      d->set_next_action("keep the TXT record");
    }
    On(agentv1connect::kLocalServiceGetWebProcedure, web);
    auto r = Za({"web", "status"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "url:    https://quiet-owl.zanthera.site\norigin: http://127.0.0.1:8080\n" + c.want_tail);
  }

  On(agentv1connect::kLocalServiceGetWebProcedure, av1::GetWebResponse());
  EXPECT_EQ(Za({"web", "status"}).out, "no public website — run `za web check --service NAME` first\n");
  auto none = Json::parse(Za({"--json", "web", "status"}).out);
  EXPECT_EQ(none["schema"], "zanthera.cli.web/v1");
  EXPECT_EQ(none["data"].dump(), R"({"endpoint":null,"supportsFiles":false})");

  av1::SetWebStateResponse paused;
  paused.mutable_endpoint()->set_hostname("quiet-owl.zanthera.site");
  paused.mutable_endpoint()->set_desired_state(v1::PUBLIC_WEB_DESIRED_STATE_PAUSED);
  On(agentv1connect::kLocalServiceSetWebStateProcedure, paused);
  EXPECT_EQ(Za({"web", "pause"}).out.substr(0, 30), "paused quiet-owl.zanthera.site");
  EXPECT_EQ(Za({"web", "resume"}).out.substr(0, 31), "resumed quiet-owl.zanthera.site");
  EXPECT_EQ(Za({"web", "remove"}).out.substr(0, 31), "removed quiet-owl.zanthera.site");
  auto states = Sent(agentv1connect::kLocalServiceSetWebStateProcedure);
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[0].Decode<av1::SetWebStateRequest>().desired_state(), 2);
  EXPECT_EQ(states[1].Decode<av1::SetWebStateRequest>().desired_state(), 1);
  EXPECT_EQ(states[2].Decode<av1::SetWebStateRequest>().desired_state(), 3);
}

TEST_F(WorkerTools, WebDomainPassesTheActionAndShowsRecords) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"web", "domain", "add"}, {"web", "domain", "verify", "a", "b"}, {"web", "domain", "status", "x"}}) {
    auto r = Za(args);
    EXPECT_EQ(r.status, 2) << args.back();
  }
  EXPECT_EQ(Za({"web", "domain", "add"}).err, "za: accepts 1 arg(s), received 0\n");
  EXPECT_EQ(agent_->RequestCount(), 0u);

  struct Case {
    bool enabled;
    std::string txt_value;
    bool records;
  };
  const Case cases[] = {{true, "zv=1", true}, {true, "", false}, {false, "zv=1", false}, {false, "", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.enabled) + c.txt_value);
    av1::ManageWebDomainResponse answer;
    auto* d = answer.mutable_domain();
    d->set_enabled(c.enabled);
    d->set_state("pending_dns");
    d->set_hostname("App.Example.com");
    d->set_cname_target("quiet-owl.zanthera.site");
    d->set_txt_name("_zanthera.app.example.com");
    d->set_txt_value(c.txt_value);
    On(agentv1connect::kLocalServiceManageWebDomainProcedure, answer);
    auto r = Za({"web", "domain", "add", "App.Example.com"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string want =
        "enabled: " + std::string(c.enabled ? "true" : "false") + "\nstatus:  pending_dns\ndomain:  App.Example.com\n";
    if (c.records) {
      want +=
          "CNAME    App.Example.com  quiet-owl.zanthera.site  (Cloudflare Proxied)\n"
          "TXT      _zanthera.app.example.com  zv=1\n"
          "TLS:     Cloudflare Full; origin certificate identity is not verified. Keep the TXT record.\n";
    }
    want += "next:    \n";
    EXPECT_EQ(r.out, want);
  }
  auto sent = Sent(agentv1connect::kLocalServiceManageWebDomainProcedure);
  auto req = sent.back().Decode<av1::ManageWebDomainRequest>().request();
  EXPECT_EQ(req.action(), "add");
  EXPECT_EQ(req.hostname(), "App.Example.com");

  av1::ManageWebDomainResponse full;
  full.mutable_domain()->set_website_state("published");
  full.mutable_domain()->set_last_error("TXT record not found");
  full.mutable_domain()->set_next_action("add the TXT record");
  On(agentv1connect::kLocalServiceManageWebDomainProcedure, full);
  EXPECT_EQ(Za({"web", "domain", "status"}).out,
            "enabled: false\nstatus:  \nwebsite: published\ndetail:  TXT record not found\nnext:    add the TXT "
            "record\n");
  req = Sent(agentv1connect::kLocalServiceManageWebDomainProcedure)
            .back()
            .Decode<av1::ManageWebDomainRequest>()
            .request();
  EXPECT_EQ(req.action(), "status");
  EXPECT_EQ(req.hostname(), "");

  On(agentv1connect::kLocalServiceManageWebDomainProcedure, av1::ManageWebDomainResponse());
  auto json = Json::parse(Za({"--json", "web", "domain", "remove", "a.example.com"}).out);
  EXPECT_EQ(json["schema"], "zanthera.cli.web-domain/v1");
  EXPECT_EQ(json["data"]["enabled"], false);
  EXPECT_EQ(json["data"]["checkedUnix"], "0");
}

// ---- ai ----

// Stub tools: a system directory, a user's ~/.local/bin and a directory on
// the search path, and the Worker user's home.
class AiTools : public WorkerTools {
 protected:
  AiTools() {
    fs::create_directories(home_ + "/.local/bin");
    fs::create_directories(path_dir_);
    fs::create_directories(system_dir_);
  }
  ZaRun Za(const std::vector<std::string>& args) {
    core::ScopedOverride system(aiSystemDir, [this] { return system_dir_; });
    core::ScopedOverride home(aiHomeDir, [this]() -> core::Result<std::string> { return home_; });
    testsupport::ScopedProcessEnv env({{"PATH", path_dir_ + ":/usr/bin:/bin"}});
    return WorkerTools::Za(args);
  }
  // A tool that prints `version` for --version and answers its sign-in
  // question with `auth` and `auth_status`.
  static std::string Tool(const std::string& version, const std::string& auth, int auth_status = 0) {
    return "#!/bin/sh\n"
           "if [ \"$1\" = --version ]; then printf '\\033[1;32m%s\\033[0m\\n' '" +
           version +
           "'; exit 0; fi\n"
           "printf '%s\\n' '" +
           auth + "'; exit " + std::to_string(auth_status) + "\n";
  }
  Json Status() {
    On(agentv1connect::kLocalServiceListServicesProcedure, av1::ListServicesResponse());
    auto r = Za({"--json", "ai", "status"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0 ? Json::parse(r.out)["data"] : Json();
  }
  std::string home_ = tmp_ / "home";
  std::string path_dir_ = tmp_ / "path";
  std::string system_dir_ = tmp_ / "usr-bin";
};

TEST_F(AiTools, ProbesOfCopiesVersionsAndSignIn) {
  struct Case {
    const char* name;
    std::string codex_on_path, opencode_on_path;  // empty: not on the search path
    std::string codex_auth, codex_method, opencode_auth, opencode_method, detail;
  };
  const Case cases[] = {
      {"codex signed in, opencode with ten credentials", Tool("codex-cli 0.42.0", "Logged in using  ChatGPT "),
       Tool("1.2.3", "\033[0m10 credentials\033[0m"), "authenticated", "ChatGPT", "authenticated",
       "provider credentials", ""},
      {"not logged in after a failure; zero credentials", Tool("codex-cli 0.42.0", "Error: Not logged in", 1),
       Tool("1.2.3", "Credentials ~/.local/share\n0 credentials"), "not_authenticated", "", "not_authenticated", "",
       ""},
      {"a sign-in answer nobody knows; x0 credentials", Tool("codex-cli 0.42.0", "who knows", 1),
       Tool("1.2.3", "x0 credentials"), "unknown", "", "unknown", "", "provider status was not recognized"},
      {"a provider listing that fails", Tool("codex-cli 0.42.0", "Logged in using API key"),
       Tool("1.2.3", "10 credentials", 3), "authenticated", "API key", "unknown", "", "provider status unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteExecutable(path_dir_ + "/codex", c.codex_on_path);
    WriteExecutable(path_dir_ + "/opencode", c.opencode_on_path);
    auto s = Status();
    EXPECT_EQ(s["codex"]["installed"], true);
    EXPECT_EQ(s["codex"]["version"], "0.42.0");
    EXPECT_EQ(s["codex"]["path"], path_dir_ + "/codex");
    EXPECT_EQ(s["codex"]["source"], "custom");
    EXPECT_EQ(s["codex"]["auth_state"], c.codex_auth);
    EXPECT_EQ(s["codex"].value("auth_method", ""), c.codex_method);
    EXPECT_EQ(s["opencode"]["auth_state"], c.opencode_auth);
    EXPECT_EQ(s["opencode"].value("auth_method", ""), c.opencode_method);
    EXPECT_EQ(s["opencode"].value("detail", ""), c.detail);
  }
}

TEST_F(AiTools, ACopyOnlyInTheUserDirectoryIsNotOnThePath) {
  WriteExecutable(home_ + "/.local/bin/codex", Tool("codex-cli 0.50.1", "Logged in using ChatGPT"));
  WriteExecutable(system_dir_ + "/opencode", Tool("opencode 1.0.0", "1 credential"));
  auto s = Status();
  std::vector<std::string> order;
  for (const auto& [k, v] : s["codex"].items()) order.push_back(k);
  EXPECT_EQ(order,
            (std::vector<std::string>{"installed", "source", "selection", "system", "user", "auth_state", "detail"}));
  EXPECT_EQ(s["codex"]["installed"], false);
  EXPECT_EQ(s["codex"]["auth_state"], "not_available");
  EXPECT_EQ(s["codex"]["detail"], "not installed");
  EXPECT_EQ(s["codex"]["source"], "unavailable");
  EXPECT_EQ(s["codex"]["selection"], "auto");
  EXPECT_EQ(s["codex"]["user"].dump(),
            Json({{"installed", true}, {"version", "0.50.1"}, {"path", home_ + "/.local/bin/codex"}}).dump());
  EXPECT_EQ(s["codex"]["system"].dump(), Json({{"installed", false}, {"path", system_dir_ + "/codex"}}).dump());
  EXPECT_EQ(s["opencode"]["system"]["version"], "1.0.0");
  EXPECT_EQ(s["desktop"].dump(),
            R"({"codex_desktop_ssh":"codex_not_installed","opencode_desktop_tunnel":"service_not_running"})");
  EXPECT_EQ(s["native_app_sessions"], "not_available");
  EXPECT_EQ(
      s["opencode_service"].dump(),
      R"({"name":"zanthera-ai-opencode","state":"disabled","enabled":false,"running":false,"endpoint":"127.0.0.1:4096"})");

  // The system copy on the search path is the system source.
  fs::create_symlink(system_dir_ + "/opencode", path_dir_ + "/opencode");
  s = Status();
  EXPECT_EQ(s["opencode"]["source"], "system");
  EXPECT_EQ(s["opencode"]["auth_state"], "authenticated");

  av1::ListServicesResponse list;
  auto* svc = list.add_services();
  svc->set_name("zanthera-ai-opencode");
  svc->set_enabled(true);
  svc->set_running(true);
  svc->set_pid(88);
  svc->set_health_status("healthy");
  On(agentv1connect::kLocalServiceListServicesProcedure, list);
  auto text = Za({"ai", "status"});
  EXPECT_EQ(text.out,
            "codex             not installed auth: not_available; effective: unavailable; selected: auto\n"
            "  system         not installed " +
                system_dir_ +
                "/codex\n"
                "  user           0.50.1       " +
                home_ +
                "/.local/bin/codex\n"
                "opencode          1.0.0        auth: authenticated (provider credentials); effective: system; "
                "selected: auto\n"
                "  system         1.0.0        " +
                system_dir_ +
                "/opencode\n"
                "  user           not installed " +
                home_ +
                "/.local/bin/opencode\n"
                "opencode service  running(88) (127.0.0.1:4096; connect through SSH local forwarding)\n"
                "codex desktop    codex_not_installed\n"
                "opencode desktop available\n"
                "native sessions  not_available\n");
}

TEST_F(AiTools, AHangingProbeIsCutWithItsGrandchild) {
  const std::string pid_file = tmp_ / "grandchild.pid";
  WriteExecutable(path_dir_ + "/codex", "#!/bin/sh\nif [ \"$1\" = --version ]; then sleep 60 & echo $! > " + pid_file +
                                            "; wait; fi\necho 'Not logged in'; exit 1\n");
  auto s = Status();
  EXPECT_EQ(s["codex"]["installed"], true);
  EXPECT_FALSE(s["codex"].contains("version"));
  EXPECT_EQ(s["codex"]["auth_state"], "not_authenticated");
  EXPECT_EQ(s["codex"]["detail"], "version probe unavailable");
  const pid_t grandchild = std::stoi(testsupport::ReadAll(pid_file));
  bool gone = testsupport::TmuxServer::Until([&] { return ::kill(grandchild, 0) != 0; }, 5s);
  EXPECT_TRUE(gone) << "the grandchild outlived its probe";
}

TEST_F(AiTools, SelectionReadsTheSelectorLink) {
  const std::string selector = home_ + "/.zanthera/bin/codex";
  fs::create_directories(home_ + "/.zanthera/bin");
  struct Case {
    std::string target;  // empty: no link
    std::string want;
  };
  const Case cases[] = {
      {"", "auto"},
      {system_dir_ + "/./codex", "system"},
      {home_ + "/.local/bin/../bin/codex", "user"},
      {tmp_ / "nowhere/codex", "custom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    fs::remove(selector);
    if (!c.target.empty()) fs::create_symlink(c.target, selector);
    EXPECT_EQ(Status()["codex"]["selection"], c.want);
  }
}

TEST_F(AiTools, WithoutAHomeOnlyThePathCounts) {
  WriteExecutable(path_dir_ + "/codex", Tool("codex-cli 0.42.0", "Logged in using ChatGPT"));
  core::ScopedOverride no_home(aiHomeDir,
                               []() -> core::Result<std::string> { return core::Fail("$HOME is not defined"); });
  On(agentv1connect::kLocalServiceListServicesProcedure, av1::ListServicesResponse());
  core::ScopedOverride system(aiSystemDir, [this] { return system_dir_; });
  testsupport::ScopedProcessEnv env({{"PATH", path_dir_ + ":/usr/bin:/bin"}});
  auto r = WorkerTools::Za({"--json", "ai", "status"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto codex = Json::parse(r.out)["data"]["codex"];
  EXPECT_EQ(codex["selection"], "unknown");
  EXPECT_FALSE(codex.contains("source"));
  EXPECT_EQ(codex["auth_state"], "authenticated");
  EXPECT_EQ(codex["system"]["path"], "");

  // Only the service listing fails the status.
  agent_->On(std::string(agentv1connect::kLocalServiceListServicesProcedure),
             Reply::Error(connect::Code::kUnavailable, "draining"));
  auto failed = WorkerTools::Za({"--json", "ai", "status"});
  EXPECT_EQ(failed.status, 5);
  EXPECT_EQ(Json::parse(failed.out)["schema"], "zanthera.cli.error/v1");
}

TEST_F(AiTools, UseSwapsTheSelectorAtomically) {
  On(agentv1connect::kLocalServiceGetContextProcedure, av1::GetContextResponse());
  WriteExecutable(system_dir_ + "/codex", Tool("1", ""));
  const std::string dir = home_ + "/.zanthera/bin";

  auto missing = Za({"ai", "use", "codex", "user"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err,
            "za: the user codex version is not installed (install it in ~/.local/bin first, or select the system "
            "version)\n");
  EXPECT_FALSE(fs::exists(dir));
  struct Refusal {
    std::vector<std::string> args;
    std::string err;
  };
  for (const auto& c :
       std::vector<Refusal>{{{"ai", "use", "claude", "user"}, "za: AI tool must be codex or opencode\n"},
                            {{"ai", "use", "codex", "latest"}, "za: AI selection must be system or user\n"},
                            {{"ai", "use", "codex"}, "za: accepts 2 arg(s), received 1\n"}}) {
    auto r = Za(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.err);
  }

  auto r = Za({"ai", "use", "codex", "system"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "codex now uses the system version (" + system_dir_ +
                       "/codex)\nThe user installation, configuration, credentials, and sessions were kept\n");
  EXPECT_EQ(fs::read_symlink(dir + "/codex"), system_dir_ + "/codex");
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);

  WriteExecutable(home_ + "/.local/bin/codex", Tool("2", ""));
  auto json = Za({"--json", "ai", "use", "codex", "user"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(Json::parse(json.out)["data"].dump(),
            Json({{"tool", "codex"}, {"selection", "user"}, {"path", home_ + "/.local/bin/codex"}}).dump());
  EXPECT_EQ(fs::read_symlink(dir + "/codex"), home_ + "/.local/bin/codex");

  // A failed rename leaves the old link and no temporary one.
  {
    core::ScopedOverride rename(aiRename, [](int, const std::string&, const std::string&) {
      errno = EXDEV;
      return -1;
    });
    auto failed = Za({"ai", "use", "codex", "system"});
    EXPECT_EQ(failed.status, 5);
    EXPECT_EQ(failed.err, "za: cannot activate the AI selector\n");
  }
  EXPECT_EQ(fs::read_symlink(dir + "/codex"), home_ + "/.local/bin/codex");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"codex"});

  // Something of the user's at the selector's place is left alone.
  fs::remove(dir + "/codex");
  testsupport::WriteAll(dir + "/codex", "mine");
  auto kept = Za({"ai", "use", "codex", "system"});
  EXPECT_EQ(kept.status, 2);
  EXPECT_EQ(kept.err, "za: " + dir + "/codex is not a Zanthera selector symlink (move that file aside, then retry)\n");
  EXPECT_EQ(testsupport::ReadAll(dir + "/codex"), "mine");
}

// The selector goes only into a directory of the invoking user's own: a link
// planted at either directory, or one another account can write to, would
// let someone else decide where the link lands or swap the temporary link
// before the rename (as root with a user's HOME, anywhere on the system).
TEST_F(AiTools, UseRefusesSelectorDirectoriesItDoesNotOwn) {
  On(agentv1connect::kLocalServiceGetContextProcedure, av1::GetContextResponse());
  WriteExecutable(system_dir_ + "/codex", Tool("1", ""));
  const std::string elsewhere = tmp_ / "elsewhere";
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"a link at ~/.zanthera", [&] { fs::create_directory_symlink(elsewhere, home_ + "/.zanthera"); }},
      {"a link at ~/.zanthera/bin",
       [&] {
         fs::create_directories(home_ + "/.zanthera");
         fs::create_directory_symlink(elsewhere, home_ + "/.zanthera/bin");
       }},
      {"a selector directory others can write to",
       [&] {
         fs::create_directories(home_ + "/.zanthera/bin");
         ::chmod((home_ + "/.zanthera/bin").c_str(), 0777);
       }},
      {"a selector directory of another user",
       [&] {
         fs::create_directories(home_ + "/.zanthera/bin");
         ASSERT_EQ(::chown((home_ + "/.zanthera/bin").c_str(), 65534, 65534), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string_view(c.name) == "a selector directory of another user" && ::geteuid() != 0) continue;
    fs::remove_all(home_ + "/.zanthera");
    fs::remove_all(elsewhere);
    fs::create_directories(elsewhere);
    c.plant();
    auto r = Za({"ai", "use", "codex", "system"});
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.err, "za: cannot create the AI selector directory\n");
    EXPECT_TRUE(fs::is_empty(elsewhere));
    if (!fs::is_symlink(home_ + "/.zanthera/bin") && fs::is_directory(home_ + "/.zanthera/bin")) {
      EXPECT_TRUE(fs::is_empty(home_ + "/.zanthera/bin"));
    }
  }
}

TEST_F(AiTools, OpenCodeService) {
  auto absent = Za({"ai", "opencode", "enable"});
  EXPECT_EQ(absent.status, 5);
  EXPECT_EQ(absent.err.substr(0, 45), "za: OpenCode is not installed on this Worker ");
  EXPECT_EQ(agent_->RequestCount(), 0u);

  On(agentv1connect::kLocalServiceListServicesProcedure, av1::ListServicesResponse());
  auto never = Za({"ai", "opencode", "disable"});
  ASSERT_EQ(never.status, 0) << never.err;
  EXPECT_EQ(never.out, "OpenCode headless disabled; configuration, credentials, and sessions were kept\n");
  EXPECT_EQ(agent_->RequestCount(), 1u);
  EXPECT_EQ(Sent(agentv1connect::kLocalServiceListServicesProcedure).size(), 1u);

  WriteExecutable(system_dir_ + "/opencode", Tool("1", ""));
  av1::CreateServiceResponse created;
  created.mutable_service()->set_name("zanthera-ai-opencode");
  created.mutable_service()->set_enabled(true);
  created.mutable_service()->set_log_path("/home/u/.zanthera/logs/opencode.log");
  On(agentv1connect::kLocalServiceCreateServiceProcedure, created);
  auto enabled = Za({"ai", "opencode", "enable"});
  ASSERT_EQ(enabled.status, 0) << enabled.err;
  EXPECT_EQ(enabled.out,
            "OpenCode headless enabled on 127.0.0.1:4096 (loopback only)\n"
            "Desktop tunnel: ssh -N -L 4096:127.0.0.1:4096 zanthera\n"
            "logs: /home/u/.zanthera/logs/opencode.log\n");
  auto req = Sent(agentv1connect::kLocalServiceCreateServiceProcedure).at(0).Decode<av1::CreateServiceRequest>();
  EXPECT_EQ(req.name(), "zanthera-ai-opencode");
  EXPECT_EQ(req.command(), "exec /usr/bin/opencode serve --hostname 127.0.0.1 --port 4096");
  EXPECT_EQ(req.restart(), "always");
  EXPECT_EQ(req.health_command(), "curl -fsS http://127.0.0.1:4096/global/health >/dev/null");
  EXPECT_EQ(req.health_interval_seconds(), 30u);
  EXPECT_EQ(req.health_timeout_seconds(), 5u);
  EXPECT_EQ(req.health_failure_threshold(), 3u);
  EXPECT_EQ(req.cwd(), "");
  EXPECT_EQ(req.port(), 0u);

  av1::ListServicesResponse list;
  *list.add_services() = created.service();
  On(agentv1connect::kLocalServiceListServicesProcedure, list);
  av1::SetServiceEnabledResponse disabled;
  disabled.mutable_service()->set_name("zanthera-ai-opencode");
  On(agentv1connect::kLocalServiceSetServiceEnabledProcedure, disabled);
  auto off = Za({"--json", "ai", "opencode", "disable"});
  ASSERT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(Json::parse(off.out)["data"].dump(),
            R"({"name":"zanthera-ai-opencode","enabled":false,"running":false,"endpoint":"127.0.0.1:4096"})");
  auto toggle =
      Sent(agentv1connect::kLocalServiceSetServiceEnabledProcedure).at(0).Decode<av1::SetServiceEnabledRequest>();
  EXPECT_EQ(toggle.name(), "zanthera-ai-opencode");
  EXPECT_FALSE(toggle.enabled());
}

// ---- self-description ----

TEST_F(WorkerTools, WelcomeFollowsTheCapabilities) {
  av1::GetContextResponse context;
  context.mutable_capabilities()->set_managed_services(true);
  context.mutable_limits()->set_proc_limit(256);
  On(agentv1connect::kLocalServiceGetContextProcedure, context);
  auto r = Za({"welcome"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string& out = r.out;
  EXPECT_EQ(out.substr(0, 68), "Zanthera\nYour private, continuous workspace.\n\nStart with a goal:\n  C");
  EXPECT_NE(out.find("  Build and publish a website        za service --help -> za web --help [unavailable on this "
                     "Worker]\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("  Keep an app or agent running       za service --help\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  Use the built-in AI workbench      za ai status --json -> za ai --help\n"), std::string::npos);
  EXPECT_NE(out.find("  Understand or diagnose this Worker za context --json\n"), std::string::npos);
  EXPECT_NE(out.find("  - Enforced resources: 256 processes\n"), std::string::npos);
  EXPECT_NE(out.find("  - Home storage protection was not reported; Zanthera does not claim encryption.\n"),
            std::string::npos);
  EXPECT_NE(out.find("  - Independent platform backup is not currently verified."), std::string::npos);
  EXPECT_EQ(out.find("Public Web"), std::string::npos);
  EXPECT_NE(out.find("\nStart here:\n  za                    interactive menu\n  za status             current"),
            std::string::npos);
  EXPECT_TRUE(out.ends_with("then run `za context --json`.\nRun `za welcome` to show this guide again.\n"));

  context.mutable_capabilities()->set_public_web(true);
  context.clear_limits();
  context.mutable_product_contract()->mutable_data()->set_independent_backup(true);
  On(agentv1connect::kLocalServiceGetContextProcedure, context);
  auto web = Za({"welcome"}).out;
  EXPECT_EQ(web.find("[unavailable"), web.find("za web domain status [unavailable on this Worker]") + 21);
  EXPECT_NE(web.find("  - Public Web is internet-facing. Run `za web --help` before publishing and\n    protect"),
            std::string::npos);
  EXPECT_NE(web.find("  - Independent platform backup is currently verified."), std::string::npos);
  EXPECT_EQ(web.find("Enforced resources"), std::string::npos);
  EXPECT_EQ(Json::parse(Za({"--json", "welcome"}).out)["schema"], "zanthera.cli.welcome/v1");
}

TEST_F(WorkerTools, InfoContextAndCapabilities) {
  av1::GetInfoResponse info;
  info.set_worker_id("wkr_01");
  info.set_workspace_id("ws_01");
  info.set_overlay_ip("100.96.0.2");
  info.set_agent_version("1.4.0");
  info.set_contract_version("0.4");
  auto* home = info.add_paths();
  home->set_path("~");
  home->set_purpose("your files");
  home->set_persistent(true);
  home->set_restored_on_rebuild(true);
  auto* tmp = info.add_paths();
  tmp->set_path("/tmp");
  tmp->set_purpose("scratch");
  info.mutable_product_contract()->mutable_data()->set_storage_protection(
      v1::WORKER_STORAGE_PROTECTION_PER_WORKER_ENCRYPTED);
  On(agentv1connect::kLocalServiceGetInfoProcedure, info);
  EXPECT_EQ(Za({"info", "ignored"}).out,
            "worker     wkr_01\nworkspace  ws_01\naddress    100.96.0.2\nagent      1.4.0\ncontract   0.4\n\n"
            "data       Home is encrypted at rest with a separate key for this Worker.\n"
            "backup     independent backup has not been reported\n\n"
            "persistence:\n"
            "  ~            your files                             restart:yes  rebuild:yes\n"
            "  /tmp         scratch                                restart:no   rebuild:no\n");

  av1::GetContextResponse context;
  context.set_workspace_id("ws_01");
  context.set_worker_id("wkr_01");
  context.set_contract_version("0.4");
  context.mutable_capabilities()->set_ssh(true);
  On(agentv1connect::kLocalServiceGetContextProcedure, context);
  const std::string table =
      "  ssh                available   included\n"
      "  private_network    unavailable not_enabled\n"
      "  managed_services   unavailable not_enabled\n"
      "  managed_cron       unavailable not_enabled\n"
      "  private_web        unavailable not_delivered\n"
      "  public_web_domains unavailable not_enabled\n"
      "  public_web         unavailable not_enabled\n"
      "  secrets            unavailable not_enabled\n"
      "  snapshots          unavailable not_delivered\n"
      "  root               unavailable workspace_boundary\n"
      "  sudo               unavailable workspace_boundary\n"
      "  docker             unavailable workspace_boundary\n"
      "  public_ports       unavailable workspace_boundary\n";
  EXPECT_EQ(Za({"capabilities"}).out, table);
  EXPECT_EQ(Za({"context"}).out, "workspace ws_01 / worker wkr_01 (contract 0.4)\n\ncapabilities:\n" + table +
                                     "\ndata: Home storage protection was not reported; Zanthera does not claim "
                                     "encryption.\nrun with --json for the full machine-readable contract\n");

  // The report's keys as jq reads them, in order.
  testsupport::WriteAll(tmp_ / "caps.json", Za({"--json", "capabilities"}).out);
  auto keys = core::RunCombinedOutput(
      core::Background(),
      core::Command{.argv = {"jq", "-c",
                             "[.schema, (.data | keys_unsorted), (.data.details[0] | keys_unsorted), "
                             "(.data.details[1] | keys_unsorted)]",
                             tmp_ / "caps.json"}});
  ASSERT_TRUE(keys.has_value()) << keys.error().Message();
  EXPECT_EQ(*keys,
            R"(["zanthera.cli.capabilities/v1",["root","sudo","docker","publicPorts","ssh","privateNetwork",)"
            R"("managedServices","managedCron","privateWeb","secrets","snapshots","publicWeb","publicWebDomains",)"
            R"("details"],["key","label","available","state","reason"],)"
            R"(["key","label","available","state","reason","user_action"]])"
            "\n");
}

TEST_F(WorkerTools, TrafficHoursOrderAndHeadings) {
  On(agentv1connect::kLocalServiceTrafficDestinationsProcedure, av1::TrafficDestinationsResponse());
  struct Hours {
    std::vector<std::string> flags;
    uint32_t hours;
  };
  for (const auto& c : std::vector<Hours>{{{}, 1},
                                          {{"--since", "90m"}, 2},
                                          {{"--since", "0"}, 1},
                                          {{"--since", "-2h"}, 1},
                                          {{"--since", "3h"}, 3},
                                          {{"--since", "3h1s"}, 4}}) {
    std::vector<std::string> args = {"traffic", "--state", "/nowhere"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = Za(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "no traffic recorded in that window\n");
    EXPECT_EQ(Sent(agentv1connect::kLocalServiceTrafficDestinationsProcedure)
                  .back()
                  .Decode<av1::TrafficDestinationsRequest>()
                  .hours(),
              c.hours);
  }

  const int64_t start = 1'767'600'000 - 1'767'600'000 % 3600;
  av1::TrafficDestinationsResponse traffic;
  auto* w = traffic.add_windows();
  w->set_window_start_unix(start);
  w->set_truncated(true);
  auto add = [&](const std::string& dest, int64_t bytes, int64_t timeouts, int64_t failures) {
    auto* d = w->add_destinations();
    d->set_dest(dest);
    d->set_bytes(bytes);
    d->set_dial_timeouts(timeouts);
    d->set_dial_failures(failures);
    d->set_dials(7);
    d->set_connections(2);
  };
  add("quiet.example", 10, 0, 0);
  add("tie-a.example", 5, 1, 1);
  add("tie-b.example", 5, 0, 2);
  add("more-bytes.example", 900, 2, 0);
  add("worst.example", 1, 3, 0);
  const std::string long_name = "a-very-long-subdomain-name-that.example.com";  // 41 bytes
  add(long_name.substr(0, 41), 0, 0, 0);
  traffic.add_windows()->set_window_start_unix(start - 3600);
  On(agentv1connect::kLocalServiceTrafficDestinationsProcedure, traffic);
  auto r = Za({"traffic", "--failures-only"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto date = [](int64_t at) {
    auto out = core::RunCombinedOutput(
        core::Background(), core::Command{.argv = {"date", "-u", "-d", "@" + std::to_string(at), "+%Y-%m-%d %H:%M"}});
    return out ? std::string(core::TrimSpace(*out)) : "date failed";
  };
  const std::string row = "  %-40s %8d %8d %8d %8d %10d";
  EXPECT_EQ(r.out,
            "\n" + date(start) +
                " UTC — 6 destination(s)  [this hour overflowed the Worker's per-window bound; the tail is folded into "
                "(other)]\n"
                "  destination                               dialled  timeout   failed    conns      bytes\n"
                "  worst.example                                   7        3        0        2          1\n"
                "  more-bytes.example                              7        2        0        2        900\n"
                "  tie-a.example                                   7        1        1        2          5\n"
                "  tie-b.example                                   7        0        2        2          5\n"
                "  quiet.example                                   7        0        0        2         10\n"
                "  a-very-long-subdomain-name-…at.example.c        7        0        0        2          0\n"
                "\n" +
                date(start - 3600) + " UTC — 0 destination(s)\n  (no failed dials this hour)\n");
  EXPECT_EQ(Za({"traffic"}).out.find("(no failed dials"), std::string::npos);

  // Names of several scripts and widths keep the columns: every row is as
  // wide as the heading, and the text stays valid UTF-8.
  av1::TrafficDestinationsResponse wide;
  auto* hour = wide.add_windows();
  hour->set_window_start_unix(start);
  const std::string names[] = {
      "\xc3\xbc" + std::string(60, 'x') + ".example",  // ü, then ASCII
      "ab\xe4\xb8\xad\xe6\x96\x87\xe5\x9f\x9f\xe5\x90\x8d\xe4\xb8\xad\xe6\x96\x87\xe5\x9f\x9f\xe5\x90"
      "\x8d\xe4\xb8\xad\xe6\x96\x87\xe5\x9f\x9f\xe5\x90\x8d\xe4\xb8\xad\xe6\x96\x87\xe5\x9f\x9f\xe5\x90"
      "\x8d.example",  // CJK, two columns each
      "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xbc\xd0\xb5\xd1\x80-" + std::string(40, 'y') + ".example",
      "short.example",
  };
  for (const auto& n : names) {
    auto* d = hour->add_destinations();
    d->set_dest(n);
    d->set_dials(1);
  }
  On(agentv1connect::kLocalServiceTrafficDestinationsProcedure, wide);
  auto columns = Za({"traffic"});
  ASSERT_EQ(columns.status, 0) << columns.err;
  EXPECT_TRUE(core::ValidUTF8(columns.out)) << columns.out;
  std::vector<std::string> rows;
  for (size_t at = 0; at < columns.out.size();) {
    size_t end = columns.out.find('\n', at);
    if (end == std::string::npos) end = columns.out.size();
    if (columns.out.compare(at, 2, "  ") == 0) rows.push_back(columns.out.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(rows.size(), 5u) << columns.out;
  for (const auto& row : rows) {
    SCOPED_TRACE(row);
    EXPECT_EQ(core::DisplayWidth(row), core::DisplayWidth(rows[0]));
  }

  // An hour that no calendar date can name is the agent's fault, reported
  // as such, not a crash of the command.
  av1::TrafficDestinationsResponse beyond;
  beyond.add_windows()->set_window_start_unix(INT64_MAX);
  On(agentv1connect::kLocalServiceTrafficDestinationsProcedure, beyond);
  auto bad = Za({"traffic"});
  EXPECT_EQ(bad.status, 5);
  EXPECT_EQ(bad.err, "za: the agent reported a traffic hour starting at " + std::to_string(INT64_MAX) +
                         ", outside the calendar\n");
}

// ---- catalogue ----

const Json* Entry(const Json& catalog, const std::string& path) {
  for (const auto& e : catalog["commands"]) {
    if (e["path"] == path) return &e;
  }
  return nullptr;
}

TEST_F(WorkerTools, CatalogueEntries) {
  av1::GetContextResponse context;
  context.mutable_capabilities()->set_managed_services(true);
  context.mutable_capabilities()->set_public_web_domains(true);
  On(agentv1connect::kLocalServiceGetContextProcedure, context);
  auto r = Za({"--json", "commands"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto envelope = Json::parse(r.out);
  EXPECT_EQ(envelope["schema"], "zanthera.cli.commands/v1");
  const Json& catalog = envelope["data"];
  struct Want {
    std::string path;
    std::string json;
  };
  const Want wants[] = {
      {"za web domain add",
       R"({"path":"za web domain add","summary":"Get CNAME/TXT instructions for a pending binding","mutates":true,)"
       R"("capability":"public_web_domains","capability_state":"available","capability_reason":"included",)"
       R"("output_modes":["human","json"],"confirmation":"user_intent"})"},
      {"za web", R"({"path":"za web","summary":"Publish one HTTP service as public HTTPS","mutates":false,)"
                 R"("capability":"public_web","capability_state":"unavailable","capability_reason":"not_enabled",)"
                 R"("output_modes":["help"]})"},
      {"za service remove",
       R"({"path":"za service remove","summary":"Stop and forget a service","mutates":true,)"
       R"("capability":"managed_services","capability_state":"available","capability_reason":"included",)"
       R"("output_modes":["text"],"confirmation":"explicit_yes"})"},
      {"za ai status",
       R"({"path":"za ai status","summary":"Show AI tools, account connections, and services","mutates":false,)"
       R"("output_modes":["human","json"]})"},
      {"za web publish",
       R"({"path":"za web publish","summary":"Publish or update the Workspace's public website","mutates":true,)"
       R"("capability":"public_web","capability_state":"unavailable","capability_reason":"not_enabled",)"
       R"("output_modes":["human","json"],"confirmation":"public_exposure"})"},
      {"za secrets set",
       R"({"path":"za secrets set","summary":"Store a secret; the value is read from stdin, never from arguments",)"
       R"("mutates":true,"capability":"secrets","capability_state":"unavailable","capability_reason":"not_enabled",)"
       R"("output_modes":["human","json"],"confirmation":"sensitive_stdin"})"},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.path);
    const Json* e = Entry(catalog, w.path);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->dump(), w.json);
  }
  // Depth first, children in name order; device commands and help are not listed.
  std::vector<std::string> top;
  for (const auto& e : catalog["commands"]) {
    std::string path = e["path"];
    if (path.find(' ', 3) == std::string::npos) top.push_back(path);
  }
  EXPECT_TRUE(std::is_sorted(top.begin(), top.end()));
  EXPECT_EQ(Entry(catalog, "za connect"), nullptr);
  EXPECT_EQ(Entry(catalog, "za help"), nullptr);
  const std::string paths = catalog.dump();
  EXPECT_LT(paths.find("\"za web domain\""), paths.find("\"za web domain add\""));
  EXPECT_LT(paths.find("\"za web domain verify\""), paths.find("\"za web pause\""));

  auto text = Za({"commands"}).out;
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "COMMAND                                    CHANGES  CAPABILITY         OUTPUT");
  EXPECT_NE(text.find("\nza ai status                               no       -                  human,json\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nza ai opencode enable                      yes      managed_services:available human,json\n"),
            std::string::npos);
  // Without public_web every web path but the custom-domain ones is marked unavailable.
  for (const auto& e : catalog["commands"]) {
    const std::string path = e["path"];
    if (!path.starts_with("za web")) continue;
    SCOPED_TRACE(path);
    if (path.starts_with("za web domain")) {
      EXPECT_EQ(e["capability"], "public_web_domains");
      EXPECT_NE(text.find(path + std::string(42 - path.size() + 1, ' ')), std::string::npos);
    } else {
      EXPECT_EQ(e["capability_reason"], "not_enabled");
      EXPECT_NE(text.find("public_web:unavailable"), std::string::npos);
      auto line = text.substr(text.find("\n" + path + " ") + 1);
      EXPECT_EQ(line.substr(52, 22), "public_web:unavailable");
    }
  }
}

TEST(CommandCatalog, HiddenChildrenAndPlaceholders) {
  cmdline::Command root("za");
  auto& files = root.AddCommand(std::make_unique<cmdline::Command>("files"));
  files.SetShort("Browse, transfer and share Worker files");
  files.AddCommand(std::make_unique<cmdline::Command>("ls [PATH]")).SetRun([](const auto&) { return core::Ok(); });
  files.AddCommand(std::make_unique<cmdline::Command>("serve")).SetHidden(true).SetRun([](const auto&) {
    return core::Ok();
  });
  auto& only_hidden = root.AddCommand(std::make_unique<cmdline::Command>("home"));
  only_hidden.AddCommand(std::make_unique<cmdline::Command>("login")).SetHidden(true).SetRun([](const auto&) {
    return core::Ok();
  });
  root.AddCommand(std::make_unique<cmdline::Command>("connect")).SetRun([](const auto&) { return core::Ok(); });
  auto catalog = ToJSON(buildWorkerCommandCatalog(root, av1::Capabilities()));
  std::vector<std::string> paths;
  for (const auto& e : catalog["commands"]) paths.push_back(e["path"]);
  EXPECT_EQ(paths, (std::vector<std::string>{"za files", "za files ls", "za home"}));
  EXPECT_EQ(catalog["commands"][0]["output_modes"], Json::array({"help"}));
  // A group whose children are all hidden has nothing to help with.
  EXPECT_EQ(catalog["commands"][2]["output_modes"], Json::array({"human", "json"}));

  EXPECT_EQ(commandCatalogKey("web domain add x"), "web domain add");
  EXPECT_EQ(commandCatalogKey("  ai  "), "ai");
  EXPECT_EQ(commandConfirmation("home logout-all"), "user_intent");
  EXPECT_EQ(commandConfirmation("web check"), "");
}

// Every visible leaf of the Worker tree either changes something (and is
// then in the safety table) or is known to change nothing. A new command
// that changes something fails here until it is given its class.
TEST_F(WorkerTools, EveryVisibleLeafIsClassified) {
  static const std::set<std::string> kReadOnly = {
      "ai status",      "capabilities",  "commands",     "context",       "cron history",
      "cron list",      "cron logs",     "cron preview", "doctor",        "export-definitions",
      "feedback list",  "feedback show", "files ls",     "files uploads",
      "home",  // not built yet: the placeholder itself
      "info",           "runtime list",  "secrets list", "service list",  "service logs",
      "service status", "status",        "traffic",      "web check",     "web domain status",
      "web status",     "welcome",
  };
  On(agentv1connect::kLocalServiceGetContextProcedure, av1::GetContextResponse());
  auto r = Za({"--json", "commands"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Json catalog = Json::parse(r.out)["data"];
  size_t leaves = 0;
  for (const auto& e : catalog["commands"]) {
    if (e["output_modes"] == Json::array({"help"})) continue;
    ++leaves;
    const std::string key = commandCatalogKey(std::string(e["path"]).substr(3));
    SCOPED_TRACE(key);
    if (e["mutates"] == true) {
      EXPECT_FALSE(kReadOnly.contains(key));
      EXPECT_TRUE(e.contains("confirmation"));
    } else {
      EXPECT_TRUE(kReadOnly.contains(key)) << "neither in the safety table nor known to change nothing";
    }
  }
  EXPECT_GT(leaves, 40u);
}

// The command reference mirrors the tree: every row whose command exists
// carries that command's use line and short help.
TEST(CommandReference, MirrorsTheWorkerTree) {
  core::ScopedOverride side(OnWorker, [] { return true; });
  auto root = newRoot();
  std::function<void(const cmdline::Command&, const std::vector<agent::CommandDoc>&)> check =
      [&](const cmdline::Command& parent, const std::vector<agent::CommandDoc>& rows) {
        for (const auto& row : rows) {
          const std::string name = row.Use.substr(0, row.Use.find(' '));
          const cmdline::Command* cmd = parent.Find(name);
          SCOPED_TRACE(parent.CommandPath() + " " + row.Use);
          if (cmd == nullptr || (!cmd->Runnable() && cmd->Commands().empty() && !row.Subs.empty())) continue;
          EXPECT_EQ(cmd->Short(), row.Short);
          if (cmd->Commands().empty()) continue;
          EXPECT_EQ(cmd->Use(), row.Use);
          check(*cmd, row.Subs);
        }
      };
  check(*root, agent::CommandReference());
}

// ---- export and feedback ----

TEST_F(WorkerTools, ExportDefinitions) {
  av1::ExportDefinitionsResponse doc;
  doc.set_schema_version(3);
  doc.set_worker_id("wkr_01");
  doc.set_agent_version("1.4.0");
  doc.set_contract_version("0.4");
  doc.set_exported_at_rfc3339("2026-01-05T09:00:00Z");
  doc.add_services()->set_name("web");
  doc.add_services()->set_name("api");
  doc.add_cron_jobs()->set_name("backup");
  for (int i = 0; i < 3; ++i) doc.add_cron_runs()->set_id(i);
  doc.add_secrets()->set_name("DB_URL");
  On(agentv1connect::kLocalServiceExportDefinitionsProcedure, doc);
  auto r = Za({"export-definitions"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "worker     wkr_01\n"
            "exported   2026-01-05T09:00:00Z (schema 3, agent 1.4.0, contract 0.4)\n"
            "services   2\n"
            "cron       1 job(s), 3 run(s) of history\n"
            "secrets    1 name(s); no values are exported\n"
            "web        not exported: \n");
  EXPECT_EQ(Sent(agentv1connect::kLocalServiceExportDefinitionsProcedure)
                .at(0)
                .Decode<av1::ExportDefinitionsRequest>()
                .cron_history_limit(),
            0);

  doc.mutable_public_web()->set_hostname("quiet-owl.zanthera.site");
  On(agentv1connect::kLocalServiceExportDefinitionsProcedure, doc);
  auto json = Za({"--json", "export-definitions", "--cron-history", "-1"});
  ASSERT_EQ(json.status, 0) << json.err;
  auto data = Json::parse(json.out)["data"];
  EXPECT_EQ(data["publicWeb"]["hostname"], "quiet-owl.zanthera.site");
  EXPECT_EQ(data["cronRuns"].size(), 3u);
  EXPECT_EQ(Sent(agentv1connect::kLocalServiceExportDefinitionsProcedure)
                .back()
                .Decode<av1::ExportDefinitionsRequest>()
                .cron_history_limit(),
            -1);
  EXPECT_EQ(Za({"export-definitions"}).out.substr(r.out.find("web")), "web        quiet-owl.zanthera.site\n");

  auto wide = Za({"export-definitions", "--cron-history", "4294967296"});
  EXPECT_EQ(wide.status, 2);
  EXPECT_EQ(Sent(agentv1connect::kLocalServiceExportDefinitionsProcedure).size(), 3u);
}

TEST_F(WorkerTools, FeedbackTextIsCheckedBeforeAnythingIsSent) {
  const std::string length = "za: feedback must be between 1 and 4096 bytes\n";
  struct Case {
    const char* name;
    std::string input;
    std::string err;  // empty: sent
    std::string sent;
  };
  const Case cases[] = {
      {"empty", "", length, ""},
      {"blanks", "   \n\t \n", length, ""},
      {"5000 bytes", std::string(5000, 'a'), length, ""},
      {"4097 bytes after blanks", std::string(100, ' ') + std::string(4097, 'a'), length, ""},
      {"over the reader's bound", std::string(70000, ' ') + "a", length, ""},
      {"carriage return", "line one\r\nline two", "za: feedback contains unsupported control characters\n", ""},
      {"escape", "colour \x1b[31mred", "za: feedback contains unsupported control characters\n", ""},
      {"a private key", "-----BEGIN OPENSSH PRIVATE KEY-----\nabc",
       "za: feedback appears to contain a credential or private key\n", ""},
      {"tab and newlines", "\n  col1\tcol2\nnext line\n\n", "", "col1\tcol2\nnext line"},
      {"4096 bytes inside blanks", std::string(100, ' ') + std::string(4096, 'a') + "\n", "", std::string(4096, 'a')},
  };
  On(agentv1connect::kLocalServiceWorkerFeedbackProcedure, av1::WorkerFeedbackResponse());
  size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StdinFrom in(c.input);
    auto r = Za({"feedback", "submit"});
    if (!c.err.empty()) {
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(Sent(agentv1connect::kLocalServiceWorkerFeedbackProcedure).size(), sent);
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    ++sent;
    auto got = Sent(agentv1connect::kLocalServiceWorkerFeedbackProcedure);
    ASSERT_EQ(got.size(), sent);
    auto req = got.back().Decode<av1::WorkerFeedbackRequest>().request();
    EXPECT_EQ(req.content(), c.sent);
    EXPECT_EQ(req.action(), "submit");
    EXPECT_EQ(req.category(), "bug");
    // Piped input: no prompt, only the retry key.
    EXPECT_EQ(r.err,
              "feedback request-id: " + req.request_id() + "; reuse with identical input if delivery is uncertain\n");
    EXPECT_TRUE(RE2::FullMatch(req.request_id(), "[A-Z2-7]{26}")) << req.request_id();
    EXPECT_EQ(r.out, "No matching feedback conversations.\n");
  }
}

TEST_F(WorkerTools, FeedbackRequests) {
  av1::WorkerFeedbackResponse answer;
  auto* c = answer.mutable_feedback()->add_conversations();
  c->set_id("fdbk_01");
  c->set_category("bug");
  c->set_status("open");
  c->set_unread(true);
  c->set_last_sequence(2);
  c->set_expires_unix(1'775'000'000);
  auto* m = c->add_messages();
  m->set_sequence(1);
  m->set_author("user");
  m->set_content("it broke");
  m = c->add_messages();
  m->set_sequence(2);
  m->set_author("support");
  m->set_content("fixed\nnow");
  On(agentv1connect::kLocalServiceWorkerFeedbackProcedure, answer);
  EXPECT_EQ(
      Za({"feedback", "list", "--unread"}).out,
      "fdbk_01  bug  open  unread=true  last=2  expires=1775000000\n\n[1] user\nit broke\n\n[2] support\nfixed\nnow\n");
  auto sent = Sent(agentv1connect::kLocalServiceWorkerFeedbackProcedure);
  EXPECT_TRUE(sent.back().Decode<av1::WorkerFeedbackRequest>().request().unread_only());
  EXPECT_EQ(sent.back().Decode<av1::WorkerFeedbackRequest>().request().action(), "list");

  EXPECT_EQ(Za({"feedback", "ack", "fdbk_01"}).status, 0);
  auto ack = Sent(agentv1connect::kLocalServiceWorkerFeedbackProcedure).back().Decode<av1::WorkerFeedbackRequest>();
  EXPECT_EQ(ack.request().action(), "ack");
  EXPECT_EQ(ack.request().feedback_id(), "fdbk_01");
  EXPECT_EQ(ack.request().through_sequence(), 0u);
  EXPECT_EQ(Za({"feedback", "ack", "fdbk_01", "--through", "2"}).status, 0);
  EXPECT_EQ(Sent(agentv1connect::kLocalServiceWorkerFeedbackProcedure)
                .back()
                .Decode<av1::WorkerFeedbackRequest>()
                .request()
                .through_sequence(),
            2u);
  // What the other side wrote reaches the terminal without its control
  // bytes: tab and newline stay, an escape sequence is shown, not obeyed.
  av1::WorkerFeedbackResponse hostile;
  c = hostile.mutable_feedback()->add_conversations();
  c->set_id("fdbk_\x1b[2J");
  c->set_status("open\r");
  m = c->add_messages();
  m->set_sequence(1);
  m->set_author("support\x1b]0;owned\x07");
  m->set_content("a\tb\nc\x1b]52;c;cm0gLXJmIH4=\x07");
  On(agentv1connect::kLocalServiceWorkerFeedbackProcedure, hostile);
  EXPECT_EQ(Za({"feedback", "show", "fdbk_01"}).out,
            "fdbk_\\x1b[2J    open\\x0d  unread=false  last=0  expires=0\n\n[1] support\\x1b]0;owned\\x07\n"
            "a\tb\nc\\x1b]52;c;cm0gLXJmIH4=\\x07\n");
  EXPECT_EQ(
      Json::parse(
          Za({"--json", "feedback", "show", "fdbk_01"}).out)["data"]["conversations"][0]["messages"][0]["content"],
      "a\tb\nc\x1b]52;c;cm0gLXJmIH4=\x07");
  On(agentv1connect::kLocalServiceWorkerFeedbackProcedure, answer);

  EXPECT_EQ(Za({"feedback", "show", "a", "b"}).err, "za: accepts 1 arg(s), received 2\n");
  EXPECT_EQ(Json::parse(Za({"--json", "feedback", "show", "fdbk_01"}).out)["schema"],
            "zanthera.cli.worker-feedback/v1");

  // A reply keeps the retry key it was given, and shows it before the call,
  // also when the call cannot be made.
  socket_ = tmp_ / "none.sock";
  StdinFrom in("thanks");
  auto reply = Za({"feedback", "reply", "fdbk_01", "--stdin", "--request-id", "RETRYKEY", "--category", "x"});
  EXPECT_EQ(reply.status, 2);  // reply has no --category
  StdinFrom again("thanks");
  auto uncertain = Za({"feedback", "reply", "fdbk_01", "--stdin", "--request-id", "RETRYKEY"});
  EXPECT_EQ(uncertain.status, 5);
  EXPECT_EQ(uncertain.err,
            "feedback request-id: RETRYKEY; reuse with identical input if delivery is uncertain\n"
            "za: cannot reach the Zanthera agent (the agent may still be starting; check again shortly)\n");
}

// On a terminal, without --stdin, the command asks for the text; a device
// that is no terminal (/dev/null) gets no prompt.
TEST_F(WorkerTools, FeedbackPromptsOnATerminal) {
  {
    core::UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    core::UniqueFd saved(::dup(STDIN_FILENO));
    ASSERT_EQ(::dup2(null.fd, STDIN_FILENO), STDIN_FILENO);
    auto r = Za({"feedback", "submit"});
    ::dup2(saved.fd, STDIN_FILENO);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "za: feedback must be between 1 and 4096 bytes\n");
  }
  if (!testsupport::TmuxServer::Available()) ZA_SKIP_MISSING() << "tmux is not installed";
  fs::create_symlink(ZANTHERA_BINARY, tmp_ / "za");
  testsupport::TmuxServer tmux(tmp_ / "tmux.sock");
  ASSERT_TRUE(tmux.Start("f", tmp_ / "za feedback submit; echo \"rc=$?\"; sleep 60"));
  ASSERT_TRUE(tmux.PaneShows("f", "Enter feedback, then press Ctrl-D:")) << tmux.Pane("f");
  ASSERT_TRUE(tmux.Type("f", "typed text"));
  ASSERT_TRUE(tmux.Keys("f", {"Enter", "C-d"}));
  ASSERT_TRUE(tmux.PaneShows("f", "rc=5")) << tmux.Pane("f");
  EXPECT_NE(tmux.Pane("f").find("feedback request-id: "), std::string::npos) << tmux.Pane("f");
}

}  // namespace
}  // namespace zanthera::cmd
